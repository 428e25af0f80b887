// SPDX-License-Identifier: BSD-2-Clause-Patent
// Rounds of GetTime calls in a row after a "timing-start" line, each ended by a "timing"
// line with the calls made, the failures so far and the time-stamp counter ticks it took.
#include "tests/qemu-platform/common/GetTimeTiming.h"

#include "src/uefi/UefiStatus.h"
#include "tools/uefi-app/HostConsole.h"

namespace {

// Rounds of calls, each timed on its own: the fastest is the one least slowed by other work
// on the host.
constexpr UINTN TIMING_ROUNDS = 5;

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
  for (UINTN Round = 0; Round < TIMING_ROUNDS; ++Round) {
    const UINT64 Start = ReadTimeStampCounter();
    for (UINTN Call = 0; Call < Calls; ++Call) {
      EFI_TIME Time;
      Failures += EFI_ERROR(Record->GetTime(&Time, nullptr)) ? 1 : 0;
    }
    const UINT64 Ticks = ReadTimeStampCounter() - Start;
    Result("timing")
        .Text("way", Name)
        .Decimal("round", Round)
        .Decimal("calls", Calls)
        .Decimal("failures", Failures)
        .Decimal("tsc", Ticks)
        .Emit();
  }
}
