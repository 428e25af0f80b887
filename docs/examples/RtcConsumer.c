/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/*
 * RtcConsumer: an SMM driver that uses SmmRtc, with an entry for each kind of firmware: as a
 * PI SMM driver (entry RtcConsumerEntry), the firmware's SMM core loads it into SMRAM, and as
 * a Standalone MM driver (entry RtcConsumerMmEntry), the MM core loads it into MMRAM, each
 * once SmmRtc has published its record (the driver's firmware file has the dependency
 * PUSH 7DCCA335-10F2-46DA-A364-F3D285587FCE; END). The PI SMM entry finds the PI SMM system
 * table through EFI_SMM_BASE2_PROTOCOL; the Standalone MM entry is handed the MM system table,
 * and there are no boot services. Either looks the record up in the SMM (MM) handle database,
 * calls every service (reads the clock, sets it, arms the alarm an hour later and disarms it,
 * and makes calls that the services refuse) and writes one line per call to QEMU's debug
 * console, port 0x402. A driver of your own keeps the record's pointer for its SMI handlers.
 *
 * It needs SmmRtc's installed headers and nothing else: the few PI declarations it uses are
 * written below, at the offsets the firmware lays them out. Build it with the compile and
 * link lines of the consumer guide's "An SMM driver that uses SmmRtc".
 */
#include <stddef.h>

#include <smmrtc/SmmRtcProtocol.h>

/* The UEFI and PI tables the entry walks, each up to the member it calls. */
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol,
                                                IN VOID *Registration OPTIONAL,
                                                OUT VOID **Interface);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *Services[37]; /* RaiseTPL (24) to InstallConfigurationTable and the image services */
  EFI_LOCATE_PROTOCOL LocateProtocol;
} EFI_BOOT_SERVICES;
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 320, BsLocate);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *Members[9]; /* FirmwareVendor (24) to RuntimeServices (88) */
  EFI_BOOT_SERVICES *BootServices;
} EFI_SYSTEM_TABLE;
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 96, StBoot);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *Members[23]; /* SmmFirmwareVendor (24) to SmmLocateHandle (200) */
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
} EFI_SMM_SYSTEM_TABLE2;
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208,
                      SmstLocate);

/* Standalone MM firmware's MM system table has the PI SMM system table's layout. */
typedef EFI_SMM_SYSTEM_TABLE2 EFI_MM_SYSTEM_TABLE;

typedef struct EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_STATUS(EFIAPI *InSmm)(IN EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram);
  EFI_STATUS(EFIAPI *GetSmstLocation)
  (IN EFI_SMM_BASE2_PROTOCOL *This, OUT EFI_SMM_SYSTEM_TABLE2 **Smst);
};
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8, Base2Smst);

static EFI_GUID mSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

/* Defined here, as the module is built by its own compile lines (an EDK II build of an INF
 * that names the package, include/SmmRtc.dec, defines it instead). */
EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;

#define EFI_ERROR(Status) (((Status)&0x8000000000000000ULL) != 0)
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF
#define DEBUG_CONSOLE_PORT 0x402

/* The clock the driver sets, the last seconds of a leap day, and the alarm it arms an hour
 * later: the wake-up time must lie 2 to 86,400 seconds after the clock when SmmRtc reads it. */
static const EFI_TIME mTimeToSet = {2040, 2, 29, 23, 59, 50, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
static const EFI_TIME mWakeupToSet = {2040, 3, 1, 0, 59, 50, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};

/* The record, kept for the driver's SMI handlers. */
static SMM_RTC_PROTOCOL *mRtc;

/* The image has no C library: a structure copy or zeroing that the compiler turns into a
 * call needs these two. */
void *memcpy(void *Destination, const void *Source, size_t Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  while (Length-- > 0) {
    *To++ = *From++;
  }
  return Destination;
}

void *memset(void *Destination, int Value, size_t Length) {
  UINT8 *To = (UINT8 *)Destination;
  while (Length-- > 0) {
    *To++ = (UINT8)Value;
  }
  return Destination;
}

static void PutChar(char Character) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Character), "Nd"(DEBUG_CONSOLE_PORT));
}

static void PutString(const char *Text) {
  while (*Text != '\0') {
    PutChar(*Text++);
  }
}

/* Value in decimal, with at least Digits digits. */
static void PutDecimal(UINT64 Value, int Digits) {
  char Text[20];
  int Length = 0;
  do {
    Text[Length++] = (char)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0 || Length < Digits);
  while (Length > 0) {
    PutChar(Text[--Length]);
  }
}

static void PutHex(UINT64 Value) {
  int Shift = 60;
  PutString("0x");
  while (Shift > 0 && (Value >> Shift) == 0) {
    Shift -= 4;
  }
  for (; Shift >= 0; Shift -= 4) {
    PutChar("0123456789abcdef"[(Value >> Shift) & 0xF]);
  }
}

static void PutStatus(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS:
      PutString("EFI_SUCCESS");
      return;
    case EFI_INVALID_PARAMETER:
      PutString("EFI_INVALID_PARAMETER");
      return;
    case EFI_DEVICE_ERROR:
      PutString("EFI_DEVICE_ERROR");
      return;
    case EFI_NOT_FOUND:
      PutString("EFI_NOT_FOUND");
      return;
    case EFI_TIMEOUT:
      PutString("EFI_TIMEOUT");
      return;
    default:
      PutHex(Status);
  }
}

/* Time as 2040-02-29T23:59:50. */
static void PutTime(const EFI_TIME *Time) {
  PutDecimal(Time->Year, 4);
  PutChar('-');
  PutDecimal(Time->Month, 2);
  PutChar('-');
  PutDecimal(Time->Day, 2);
  PutChar('T');
  PutDecimal(Time->Hour, 2);
  PutChar(':');
  PutDecimal(Time->Minute, 2);
  PutChar(':');
  PutDecimal(Time->Second, 2);
}

/* Starts a report line: "RtcConsumer CALL STATUS". */
static void Report(const char *Call, EFI_STATUS Status) {
  PutString("RtcConsumer ");
  PutString(Call);
  PutChar(' ');
  PutStatus(Status);
}

/* GetTime, reported with the time read: "RtcConsumer GetTime EFI_SUCCESS 2040-02-29T23:59:50". */
static EFI_STATUS ReadClock(EFI_TIME *Time) {
  EFI_TIME_CAPABILITIES Capabilities;
  EFI_STATUS Status = mRtc->GetTime(Time, &Capabilities);
  Report("GetTime", Status);
  if (!EFI_ERROR(Status)) {
    PutChar(' ');
    PutTime(Time);
    PutString(" Resolution ");
    PutDecimal(Capabilities.Resolution, 1);
    PutString(" Accuracy ");
    PutDecimal(Capabilities.Accuracy, 1);
  }
  PutChar('\n');
  return Status;
}

/* GetWakeupTime, reported: "RtcConsumer GetWakeupTime EFI_SUCCESS Enabled 1 Pending 0 TIME". */
static void ReadAlarm(void) {
  BOOLEAN Enabled = 0;
  BOOLEAN Pending = 0;
  EFI_TIME Time;
  EFI_STATUS Status = mRtc->GetWakeupTime(&Enabled, &Pending, &Time);
  Report("GetWakeupTime", Status);
  if (!EFI_ERROR(Status)) {
    PutString(" Enabled ");
    PutDecimal(Enabled, 1);
    PutString(" Pending ");
    PutDecimal(Pending, 1);
    PutChar(' ');
    PutTime(&Time);
  }
  PutChar('\n');
}

/* The record's services, each called as a consumer would, then calls that must be refused. */
static void CallEveryService(void) {
  EFI_TIME Time;
  EFI_TIME Wakeup;
  EFI_TIME Invalid = mTimeToSet;

  ReadClock(&Time);
  Time = mTimeToSet;
  Report("SetTime", mRtc->SetTime(&Time));
  PutChar(' ');
  PutTime(&mTimeToSet);
  PutChar('\n');
  ReadClock(&Time);
  Wakeup = mWakeupToSet;
  Report("SetWakeupTime", mRtc->SetWakeupTime(1, &Wakeup));
  PutString(" arm ");
  PutTime(&mWakeupToSet);
  PutChar('\n');
  ReadAlarm();
  Report("SetWakeupTime", mRtc->SetWakeupTime(0, NULL));
  PutString(" disarm\n");
  ReadAlarm();

  Report("GetTime", mRtc->GetTime(NULL, NULL));
  PutString(" refused: no Time\n");
  Invalid.Month = 13;
  Report("SetTime", mRtc->SetTime(&Invalid));
  PutString(" refused: month 13\n");
  if (!EFI_ERROR(ReadClock(&Time))) {
    Report("SetWakeupTime", mRtc->SetWakeupTime(1, &Time));
    PutString(" refused: not 2 s ahead\n");
  }
  Report("SetWakeupTime", mRtc->SetWakeupTime(1, NULL));
  PutString(" refused: no Time\n");
}

/* Takes the record that Lookup found, or reports that it found none. */
static EFI_STATUS UseRecord(const char *Lookup, EFI_STATUS Status, VOID *Interface) {
  Report(Lookup, Status);
  if (EFI_ERROR(Status) || Interface == NULL ||
      ((SMM_RTC_PROTOCOL *)Interface)->Size < sizeof(SMM_RTC_PROTOCOL)) {
    PutString(" no record\n");
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  mRtc = (SMM_RTC_PROTOCOL *)Interface;
  PutString(" record ");
  PutHex((UINT64)(UINTN)mRtc);
  PutString(" Size ");
  PutDecimal(mRtc->Size, 1);
  PutChar('\n');
  CallEveryService();
  PutString("RtcConsumer done\n");
  return EFI_SUCCESS;
}

/* The PI SMM entry: the PI SMM system table through the SMM base 2, then the record. */
EFI_STATUS EFIAPI RtcConsumerEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = NULL;
  EFI_SMM_SYSTEM_TABLE2 *Smst = NULL;
  VOID *Interface = NULL;
  EFI_STATUS Status;

  (void)ImageHandle;
  Status =
      SystemTable->BootServices->LocateProtocol(&mSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  if (!EFI_ERROR(Status)) {
    Status = SmmBase2->GetSmstLocation(SmmBase2, &Smst);
  }
  if (!EFI_ERROR(Status) && Smst != NULL) {
    Status = Smst->SmmLocateProtocol(&gSmmRtcProtocolGuid, NULL, &Interface);
  }
  return UseRecord("SmmLocateProtocol", Status, Interface);
}

/* The Standalone MM entry: the MM system table is its second argument. */
EFI_STATUS EFIAPI RtcConsumerMmEntry(IN EFI_HANDLE ImageHandle,
                                     IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  VOID *Interface = NULL;
  EFI_STATUS Status;

  (void)ImageHandle;
  Status = MmSystemTable->SmmLocateProtocol(&gSmmRtcProtocolGuid, NULL, &Interface);
  return UseRecord("MmLocateProtocol", Status, Interface);
}
