// SPDX-License-Identifier: BSD-2-Clause-Patent
// GetTime calls in a row between two RESULT lines: "timing-start" and "timing" with the
// calls made, the failures and the time-stamp counter ticks they took.
#include "platform/common/GetTimeTiming.h"

#include "internal/UefiStatus.h"
#include "platform/common/HostConsole.h"

namespace {

UINT64 ReadTimeStampCounter() {
  UINT32 Low;
  UINT32 High;
  __asm__ volatile("rdtsc" : "=a"(Low), "=d"(High));
  return static_cast<UINT64>(High) << 32 | Low;
}

}  // namespace

void ReportGetTimeTiming(IN const char *Name, IN const SMM_RTC_PROTOCOL *Record, IN UINTN Calls) {
  Result("timing-start").Text("way", Name).Emit();
  UINTN Failures = 0;
  const UINT64 Start = ReadTimeStampCounter();
  for (UINTN Call = 0; Call < Calls; ++Call) {
    EFI_TIME Time;
    Failures += EFI_ERROR(Record->GetTime(&Time, nullptr)) ? 1 : 0;
  }
  const UINT64 Ticks = ReadTimeStampCounter() - Start;
  Result("timing")
      .Text("way", Name)
      .Decimal("calls", Calls)
      .Decimal("failures", Failures)
      .Decimal("tsc", Ticks)
      .Emit();
}
