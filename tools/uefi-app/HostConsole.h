// SPDX-License-Identifier: BSD-2-Clause-Patent
// The application's result lines on ConOut (which OVMF sends to the serial line) and the
// checkpoint handshake with the runner on the host.
//
// Every line starts with "SMMRTC <kind> <name>" and goes on with " key=value" fields:
//   MARK    the runner samples QEMU's clock; the application waits for its key press (at
//           most 10 s: after one wait that long it takes it that no runner is attached, says
//           so on a NOTE no-runner line and waits no more)
//   CHECK   a result judged against QEMU's clock: sampled like MARK, then judged
//   RESULT  a result judged on its own values; no wait
//   RECORD  a record of the firmware's that a later RESULT line is judged with; no wait
//   NOTE    an observation of the platform, reported and not judged; no wait
//   END     the last line before power-off
#pragma once

#include "tools/uefi-app/HostUefi.h"

// The start of an application that reports on the console: the firmware's watchdog off (a
// judged boot may take longer than its five minutes) and the console ready for lines.
void ApplicationStart(EFI_SYSTEM_TABLE *SystemTable);
// The application's END line, then power-off: the host sees QEMU end.
void ApplicationEnd(EFI_SYSTEM_TABLE *SystemTable);

class ResultLine {
 public:
  ResultLine(const char *Kind, const char *Name);
  ResultLine &Text(const char *Key, const char *Value);
  ResultLine &Decimal(const char *Key, UINT64 Value);
  ResultLine &Hex(const char *Key, UINT64 Value);
  ResultLine &Time(const char *Key, const EFI_TIME &Time);
  // The GUID in its registry form, XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (lower case).
  ResultLine &Guid(const char *Key, const EFI_GUID &Guid);
  // A comma-separated list: List opens it, each Item adds "hh" or "hh:hh" in hex.
  ResultLine &List(const char *Key);
  ResultLine &Item(UINT8 Value);
  ResultLine &Item(UINT8 First, UINT8 Second);
  // Sends the line; a MARK or CHECK line then waits for the runner's acknowledgement.
  void Emit();

 private:
  void Append(const char *Ascii);
  void AppendNumber(UINT64 Value, UINT64 Base, UINTN MinimumDigits);
  void StartField(const char *Key);

  static constexpr UINTN CAPACITY = 250;
  CHAR16 mText[CAPACITY + 3];
  UINTN mLength = 0;
  bool mWaits = false;
  bool mListEmpty = true;
};

inline ResultLine Mark(const char *Name) {
  return ResultLine("MARK", Name);
}
inline ResultLine Check(const char *Name) {
  return ResultLine("CHECK", Name);
}
inline ResultLine Result(const char *Name) {
  return ResultLine("RESULT", Name);
}
inline ResultLine Note(const char *Name) {
  return ResultLine("NOTE", Name);
}
inline ResultLine Record(const char *Name) {
  return ResultLine("RECORD", Name);
}
