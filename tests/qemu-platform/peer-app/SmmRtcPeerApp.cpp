// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmmRtcPeerApp: a UEFI application that puts SmmRtc beside Linux, its peer on the same
// clock. It reaches the services one of two ways: through the SMI front when the firmware
// has one (the SMM boots), else by loading SmmRtc.efi from its own volume under the host SMM
// base, as SmmRtcHost does. Then it asks the runner for one command line on the serial
// console (an ASK line), runs its words in order, each reported on a line of its own, and
// last boots Linux from the same volume with the command line's tail, or powers off:
//
//   format=B         register B written directly (the clock's format, SET and AIE clear)
//   time=T           SetTime(T), T as YYYY-MM-DDTHH:MM:SS
//   alarm=T          SetWakeupTime(TRUE, T)
//   alarm-ahead=N    SetWakeupTime(TRUE, GetTime's time plus N seconds, N below a day)
//   century-from=R   the century byte put back from the spare CMOS byte R, where Linux kept
//                    the byte it wrote, in an update stopped by SET
//   read             GetTime and GetWakeupTime between two checkpoints, and register B
//   off              power-off
//   linux ARGS...    the kernel (\vmlinuz) started with ARGS after the console and initramfs
//
// A word it does not know ends the command, reported; so does a failed boot of Linux.
#include "include/smmrtc/SmmRtcProtocol.h"
#include "src/time/Calendar.h"
#include "src/uefi/UefiStatus.h"
#include "src/uefi/UefiTime.h"
#include "tests/qemu-platform/common/PortIo.h"
#include "tests/qemu-platform/common/SmmRtcSmiClient.h"
#include "tests/qemu-platform/host-app/HostSmmPlatform.h"
#include "tools/uefi-app/HostConsole.h"
#include "tools/uefi-app/VolumeFilePath.h"

extern "C" {
EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;
}

namespace {

EFI_BOOT_SERVICES *mBootServices;
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *mConIn;
EFI_HANDLE mImageHandle;
SMM_RTC_PROTOCOL *mRtc;

EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

constexpr char DRIVER_FILE_NAME[] = "\\SmmRtc.efi";
constexpr char KERNEL_FILE_NAME[] = "\\vmlinuz";
constexpr char KERNEL_BASE_ARGUMENTS[] = "console=ttyS0 quiet initrd=\\initrd.img rdinit=/init ";
constexpr UINTN PATH_CAPACITY = 512;
UINT8 mPath[PATH_CAPACITY];

constexpr UINTN COMMAND_CAPACITY = 400;
char mCommand[COMMAND_CAPACITY + 1];
CHAR16 mKernelArguments[sizeof(KERNEL_BASE_ARGUMENTS) + COMMAND_CAPACITY];

constexpr UINT32 SECONDS_PER_DAY = 86400;
constexpr UINTN KEY_POLL_MICROSECONDS = 1000;
// The runner answers an ASK line at once; a minute without a command means nobody is there.
constexpr UINTN COMMAND_LIMIT_MICROSECONDS = 60 * 1000 * 1000;

// ---- The record ----

// SmmRtc.efi from the application's volume, run 1 as a dispatcher makes it under the host
// SMM base, then the record that run 2 publishes.
EFI_STATUS StartDriverFromVolume() {
  RETURN_IF_ERROR(InstallHostSmmBase(mImageHandle, mBootServices));
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  RETURN_IF_ERROR(FilePathOnImageVolume(mBootServices, mImageHandle, DRIVER_FILE_NAME, mPath,
                                        PATH_CAPACITY, &Path));
  EFI_HANDLE Driver = nullptr;
  RETURN_IF_ERROR(mBootServices->LoadImage(FALSE, mImageHandle, Path, nullptr, 0, &Driver));
  RETURN_IF_ERROR(mBootServices->StartImage(Driver, nullptr, nullptr));
  return mBootServices->LocateProtocol(&gSmmRtcProtocolGuid, nullptr,
                                       reinterpret_cast<VOID **>(&mRtc));
}

// The services through the SMI front when the firmware can send SMIs and the front answers
// a GetTime, else from the volume.
void FindRecord() {
  EFI_TIME Time;
  if (!EFI_ERROR(SmiClientInitialize(mBootServices)) &&
      !EFI_ERROR(gSmiClientRecord.GetTime(&Time, nullptr))) {
    mRtc = &gSmiClientRecord;
    Result("peer-driver").Text("way", "smi").Hex("status", EFI_SUCCESS).Emit();
    return;
  }
  const EFI_STATUS Status = StartDriverFromVolume();
  if (EFI_ERROR(Status)) {
    mRtc = nullptr;
  }
  Result("peer-driver").Text("way", "volume").Hex("status", Status).Emit();
}

// ---- The command line ----

// One line from the serial console, up to its carriage return: EFI_SUCCESS, EFI_TIMEOUT when
// none comes, EFI_BAD_BUFFER_SIZE for a line longer than COMMAND_CAPACITY (none of which runs).
EFI_STATUS ReadCommand() {
  UINTN Length = 0;
  bool TooLong = false;
  EFI_INPUT_KEY Key;
  for (UINTN Waited = 0; Waited < COMMAND_LIMIT_MICROSECONDS;) {
    if (EFI_ERROR(mConIn->ReadKeyStroke(mConIn, &Key))) {
      mBootServices->Stall(KEY_POLL_MICROSECONDS);
      Waited += KEY_POLL_MICROSECONDS;
      continue;
    }
    if (Key.UnicodeChar == '\r' || Key.UnicodeChar == '\n') {
      mCommand[Length] = '\0';
      return TooLong ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
    }
    if (Key.UnicodeChar >= ' ' && Key.UnicodeChar < 0x7F) {
      TooLong = TooLong || Length == COMMAND_CAPACITY;
      if (!TooLong) {
        mCommand[Length++] = static_cast<char>(Key.UnicodeChar);
      }
    }
  }
  return EFI_TIMEOUT;
}

// Whether Word starts with Prefix; Rest then points past it.
bool Starts(const char *Word, const char *Prefix, const char **Rest) {
  while (*Prefix != '\0' && *Word == *Prefix) {
    ++Word;
    ++Prefix;
  }
  *Rest = Word;
  return *Prefix == '\0';
}

// The digits of Text up to Count of them, or up to the first non-digit; Text moves past them.
bool Digits(const char **Text, UINTN Count, UINT32 *Value) {
  *Value = 0;
  for (UINTN Index = 0; Index < Count; ++Index, ++*Text) {
    if (**Text < '0' || **Text > '9') {
      return false;
    }
    *Value = *Value * 10 + static_cast<UINT32>(**Text - '0');
  }
  return true;
}

// YYYY-MM-DDTHH:MM:SS into Time, its other fields as GetTime leaves them.
bool ParseTime(const char *Text, EFI_TIME *Time) {
  constexpr struct {
    UINTN Digits;
    char Separator;
  } FIELDS[] = {{4, '-'}, {2, '-'}, {2, 'T'}, {2, ':'}, {2, ':'}, {2, '\0'}};
  UINT32 Values[6];
  for (UINTN Index = 0; Index < 6; ++Index) {
    if (!Digits(&Text, FIELDS[Index].Digits, &Values[Index]) || *Text != FIELDS[Index].Separator) {
      return false;
    }
    if (*Text != '\0') {
      ++Text;
    }
  }
  *Time = {};
  Time->Year = static_cast<UINT16>(Values[0]);
  Time->Month = static_cast<UINT8>(Values[1]);
  Time->Day = static_cast<UINT8>(Values[2]);
  Time->Hour = static_cast<UINT8>(Values[3]);
  Time->Minute = static_cast<UINT8>(Values[4]);
  Time->Second = static_cast<UINT8>(Values[5]);
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return true;
}

// Seconds in decimal, more than none and less than a day.
bool ParseSeconds(const char *Text, UINT32 *Seconds) {
  *Seconds = 0;
  for (; *Text >= '0' && *Text <= '9' && *Seconds < SECONDS_PER_DAY; ++Text) {
    *Seconds = *Seconds * 10 + static_cast<UINT32>(*Text - '0');
  }
  return *Text == '\0' && *Seconds > 0 && *Seconds < SECONDS_PER_DAY;
}

// A byte in hexadecimal after 0x.
bool ParseByte(const char *Text, UINT8 *Value) {
  const char *Digit = nullptr;
  if (!Starts(Text, "0x", &Digit) || *Digit == '\0') {
    return false;
  }
  UINT32 Sum = 0;
  for (; *Digit != '\0'; ++Digit) {
    const char C = *Digit;
    const UINT32 Place = C >= '0' && C <= '9'   ? static_cast<UINT32>(C - '0')
                         : C >= 'a' && C <= 'f' ? static_cast<UINT32>(C - 'a' + 10)
                                                : 16;
    if (Place == 16 || Sum > 0xF) {
      return false;
    }
    Sum = Sum * 16 + Place;
  }
  *Value = static_cast<UINT8>(Sum);
  return true;
}

// ---- The words ----

void WriteFormat(UINT8 RegisterB) {
  CmosWrite(RTC_REG_B, RegisterB);
  Result("peer-format").Hex("b", CmosRead(RTC_REG_B)).Emit();
}

void SetTime(EFI_TIME *Time) {
  const EFI_STATUS Status = mRtc->SetTime(Time);
  Result("peer-settime").Hex("status", Status).Time("time", *Time).Emit();
}

void SetAlarm(EFI_TIME *Time) {
  const EFI_STATUS Status = mRtc->SetWakeupTime(TRUE, Time);
  Result("peer-setalarm")
      .Hex("status", Status)
      .Time("alarm", *Time)
      .Hex("b", CmosRead(RTC_REG_B))
      .Emit();
}

void NextDay(EFI_TIME *Time) {
  if (Time->Day < DaysInMonth(Time->Month, Time->Year)) {
    ++Time->Day;
    return;
  }
  Time->Day = 1;
  if (Time->Month < 12) {
    ++Time->Month;
    return;
  }
  Time->Month = 1;
  ++Time->Year;
}

// The alarm Seconds after the time GetTime returns, so that it is armed on the clock's
// own date whatever the clock holds.
void SetAlarmAhead(UINT32 Seconds) {
  EFI_TIME Time = {};
  const EFI_STATUS Status = mRtc->GetTime(&Time, nullptr);
  if (EFI_ERROR(Status)) {
    Result("peer-setalarm").Hex("status", Status).Text("failed", "gettime").Emit();
    return;
  }
  UINT32 OfDay = Time.Hour * 3600u + Time.Minute * 60u + Time.Second + Seconds;
  if (OfDay >= SECONDS_PER_DAY) {
    OfDay -= SECONDS_PER_DAY;
    NextDay(&Time);
  }
  Time.Hour = static_cast<UINT8>(OfDay / 3600);
  Time.Minute = static_cast<UINT8>(OfDay / 60 % 60);
  Time.Second = static_cast<UINT8>(OfDay % 60);
  SetAlarm(&Time);
}

// Century byte back from the spare byte, with updates stopped so that the clock takes it.
void RestoreCentury(UINT8 Spare) {
  const UINT8 Found = CmosRead(RTC_REG_CENTURY);
  const UINT8 Kept = CmosRead(Spare);
  const UINT8 RegisterB = CmosRead(RTC_REG_B);
  CmosWrite(RTC_REG_B, RegisterB | SET);
  CmosWrite(RTC_REG_CENTURY, Kept);
  CmosWrite(RTC_REG_B, RegisterB);
  Result("peer-century").Hex("found", Found).Hex("kept", Kept).Emit();
}

void Read() {
  const UINT8 RegisterB = CmosRead(RTC_REG_B);
  Mark("peer-read-before").Emit();
  EFI_TIME Time = {};
  const EFI_STATUS TimeStatus = mRtc->GetTime(&Time, nullptr);
  EFI_TIME Alarm = {};
  BOOLEAN Enabled = 2;
  BOOLEAN Pending = 2;
  const EFI_STATUS AlarmStatus = mRtc->GetWakeupTime(&Enabled, &Pending, &Alarm);
  Check("peer-read")
      .Hex("status", TimeStatus)
      .Time("time", Time)
      .Hex("alarm_status", AlarmStatus)
      .Time("alarm", Alarm)
      .Decimal("enabled", Enabled)
      .Decimal("pending", Pending)
      .Hex("b", RegisterB)
      .Emit();
}

// The kernel from the application's volume with the base arguments and Arguments as its
// command line. Returns only when it could not be started.
void BootLinux(const char *Arguments) {
  const char *const Parts[] = {KERNEL_BASE_ARGUMENTS, Arguments};
  UINTN Length = 0;
  for (const char *Text : Parts) {
    for (; *Text != '\0'; ++Text) {
      mKernelArguments[Length++] = static_cast<CHAR16>(*Text);
    }
  }
  mKernelArguments[Length++] = 0;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_HANDLE Kernel = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = FilePathOnImageVolume(mBootServices, mImageHandle, KERNEL_FILE_NAME, mPath,
                                            PATH_CAPACITY, &Path);
  if (!EFI_ERROR(Status)) {
    Status = mBootServices->LoadImage(FALSE, mImageHandle, Path, nullptr, 0, &Kernel);
  }
  if (!EFI_ERROR(Status)) {
    Status = mBootServices->HandleProtocol(Kernel, &mLoadedImageProtocolGuid,
                                           reinterpret_cast<VOID **>(&Image));
  }
  Result("peer-linux").Hex("load", Status).Decimal("arguments", Length - 1).Emit();
  if (EFI_ERROR(Status)) {
    return;
  }
  Image->LoadOptions = mKernelArguments;
  Image->LoadOptionsSize = static_cast<UINT32>(Length * sizeof(CHAR16));
  Status = mBootServices->StartImage(Kernel, nullptr, nullptr);
  Result("peer-linux-returned").Hex("status", Status).Emit();
}

// Runs the command's words in order, up to "linux" (whose tail is the kernel's) or "off".
void RunCommand() {
  char *Word = mCommand;
  while (*Word != '\0') {
    char *End = Word;
    while (*End != '\0' && *End != ' ') {
      ++End;
    }
    const bool Last = *End == '\0';
    *End = '\0';
    const char *Value = nullptr;
    EFI_TIME Time;
    UINT8 Byte = 0;
    UINT32 Seconds = 0;
    if (Starts(Word, "format=", &Value) && ParseByte(Value, &Byte)) {
      WriteFormat(Byte);
    } else if (Starts(Word, "time=", &Value) && ParseTime(Value, &Time)) {
      SetTime(&Time);
    } else if (Starts(Word, "alarm=", &Value) && ParseTime(Value, &Time)) {
      SetAlarm(&Time);
    } else if (Starts(Word, "alarm-ahead=", &Value) && ParseSeconds(Value, &Seconds)) {
      SetAlarmAhead(Seconds);
    } else if (Starts(Word, "century-from=", &Value) && ParseByte(Value, &Byte)) {
      RestoreCentury(Byte);
    } else if (Starts(Word, "read", &Value) && *Value == '\0') {
      Read();
    } else if (Starts(Word, "linux", &Value) && *Value == '\0') {
      BootLinux(Last ? "" : End + 1);
      return;
    } else if (!(Starts(Word, "off", &Value) && *Value == '\0')) {
      Result("peer-command").Text("unknown", Word).Emit();
      return;
    } else {
      return;
    }
    Word = Last ? End : End + 1;
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmRtcPeerMain(IN EFI_HANDLE ImageHandle,
                                            IN EFI_SYSTEM_TABLE *SystemTable) {
  mBootServices = SystemTable->BootServices;
  mConIn = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL *>(SystemTable->ConIn);
  mImageHandle = ImageHandle;
  ApplicationStart(SystemTable);
  FindRecord();
  if (mRtc != nullptr) {
    ResultLine("ASK", "command").Emit();
    const EFI_STATUS Status = ReadCommand();
    if (Status == EFI_SUCCESS) {
      RunCommand();
    } else if (Status == EFI_TIMEOUT) {
      Note("no-runner").Emit();
    } else {
      Result("peer-command").Text("refused", "longer-than-capacity").Emit();
    }
  }
  ApplicationEnd(SystemTable);
  return EFI_SUCCESS;
}
