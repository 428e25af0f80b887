// SPDX-License-Identifier: BSD-2-Clause-Patent
// Result lines and the checkpoint handshake: a MARK or CHECK line is followed by a wait for
// one key stroke on ConIn, which the runner types on the serial console once it has paused
// the guest, read QEMU's clock and resumed it. A person at the console can press any key.
// Started with no runner attached, the first wait ends after a time-out and no later
// checkpoint waits: the application runs to its end and powers off by itself.
#include "tools/uefi-app/HostConsole.h"

#include "src/uefi/UefiStatus.h"

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *mConOut;
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *mConIn;
EFI_BOOT_SERVICES *mBootServices;

constexpr UINTN KEY_POLL_MICROSECONDS = 1000;
// The runner answers within milliseconds of guest time (the guest stands still while the
// runner has it paused), so a wait this long means that nobody is there.
constexpr UINTN ACKNOWLEDGEMENT_LIMIT_MICROSECONDS = 10 * 1000 * 1000;
bool mRunnerAttached = true;

bool StringsEqual(const char *Left, const char *Right) {
  while (*Left != '\0' && *Left == *Right) {
    ++Left;
    ++Right;
  }
  return *Left == *Right;
}

void WaitForAcknowledgement() {
  EFI_INPUT_KEY Key;
  for (UINTN Waited = 0; mRunnerAttached; Waited += KEY_POLL_MICROSECONDS) {
    if (!EFI_ERROR(mConIn->ReadKeyStroke(mConIn, &Key))) {
      return;
    }
    if (Waited >= ACKNOWLEDGEMENT_LIMIT_MICROSECONDS) {
      mRunnerAttached = false;
      Note("no-runner").Decimal("waited_s", Waited / 1000000).Emit();
      return;
    }
    mBootServices->Stall(KEY_POLL_MICROSECONDS);
  }
}

}  // namespace

void ApplicationStart(EFI_SYSTEM_TABLE *SystemTable) {
  mConOut = SystemTable->ConOut;
  mConIn = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL *>(SystemTable->ConIn);
  mBootServices = SystemTable->BootServices;
  reinterpret_cast<EFI_SET_WATCHDOG_TIMER>(mBootServices->SetWatchdogTimer)(0, 0, 0, nullptr);
  mConIn->Reset(mConIn, FALSE);
}

void ApplicationEnd(EFI_SYSTEM_TABLE *SystemTable) {
  ResultLine("END", "done").Emit();
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

ResultLine::ResultLine(const char *Kind, const char *Name) {
  mWaits = StringsEqual(Kind, "MARK") || StringsEqual(Kind, "CHECK");
  Append("SMMRTC ");
  Append(Kind);
  Append(" ");
  Append(Name);
}

ResultLine &ResultLine::Text(const char *Key, const char *Value) {
  StartField(Key);
  Append(Value);
  return *this;
}

ResultLine &ResultLine::Decimal(const char *Key, UINT64 Value) {
  StartField(Key);
  AppendNumber(Value, 10, 1);
  return *this;
}

ResultLine &ResultLine::Hex(const char *Key, UINT64 Value) {
  StartField(Key);
  Append("0x");
  AppendNumber(Value, 16, 1);
  return *this;
}

ResultLine &ResultLine::Time(const char *Key, const EFI_TIME &Time) {
  StartField(Key);
  AppendNumber(Time.Year, 10, 4);
  Append("-");
  AppendNumber(Time.Month, 10, 2);
  Append("-");
  AppendNumber(Time.Day, 10, 2);
  Append("T");
  AppendNumber(Time.Hour, 10, 2);
  Append(":");
  AppendNumber(Time.Minute, 10, 2);
  Append(":");
  AppendNumber(Time.Second, 10, 2);
  return *this;
}

ResultLine &ResultLine::Guid(const char *Key, const EFI_GUID &Guid) {
  StartField(Key);
  AppendNumber(Guid.Data1, 16, 8);
  Append("-");
  AppendNumber(Guid.Data2, 16, 4);
  Append("-");
  AppendNumber(Guid.Data3, 16, 4);
  for (UINTN Index = 0; Index < sizeof(Guid.Data4); ++Index) {
    Append(Index == 0 || Index == 2 ? "-" : "");
    AppendNumber(Guid.Data4[Index], 16, 2);
  }
  return *this;
}

ResultLine &ResultLine::List(const char *Key) {
  StartField(Key);
  mListEmpty = true;
  return *this;
}

ResultLine &ResultLine::Item(UINT8 Value) {
  Append(mListEmpty ? "" : ",");
  mListEmpty = false;
  AppendNumber(Value, 16, 2);
  return *this;
}

ResultLine &ResultLine::Item(UINT8 First, UINT8 Second) {
  Item(First);
  Append(":");
  AppendNumber(Second, 16, 2);
  return *this;
}

void ResultLine::Emit() {
  // A line cut short by the capacity still ends cleanly; the runner then fails to parse
  // the missing fields and says so.
  mText[mLength++] = '\r';
  mText[mLength++] = '\n';
  mText[mLength] = 0;
  mConOut->OutputString(mConOut, mText);
  if (mWaits) {
    WaitForAcknowledgement();
  }
}

void ResultLine::Append(const char *Ascii) {
  for (; *Ascii != '\0' && mLength < CAPACITY; ++Ascii) {
    mText[mLength++] = static_cast<CHAR16>(*Ascii);
  }
}

void ResultLine::AppendNumber(UINT64 Value, UINT64 Base, UINTN MinimumDigits) {
  char Digits[64];
  UINTN Count = 0;
  do {
    Digits[Count++] = "0123456789abcdef"[Value % Base];
    Value /= Base;
  } while (Value != 0 || Count < MinimumDigits);
  while (Count > 0 && mLength < CAPACITY) {
    mText[mLength++] = static_cast<CHAR16>(Digits[--Count]);
  }
}

void ResultLine::StartField(const char *Key) {
  Append(" ");
  Append(Key);
  Append("=");
}
