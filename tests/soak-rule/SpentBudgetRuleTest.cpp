// SPDX-License-Identifier: BSD-2-Clause-Patent
// The rule by which the QEMU soak lets a failed GetTime through: an EFI_TIMEOUT counts only
// when the call's own port trace shows the whole update budget spent with UIP set
// (IoTraceSpentUpdateBudget). Each trace here is what a build of the driver really did on a
// scripted clock, recorded as the test platform's SmmIo records it, so the rule is shown to
// accept exactly the timeout the driver gives when UIP never clears on QEMU's toggle, and
// none of the calls that failed, or timed out, another way.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "src/cmos/CmosRtc.h"
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/SmmIoTrace.h"
#include "tests/robustness/RobustnessBench.h"
#include "tests/robustness/ServiceSteps.h"

namespace {

// 100,000 microseconds of budget at 30 a pass, rounded up.
constexpr UINTN PASSES = 3334;
constexpr std::size_t ALWAYS = std::numeric_limits<std::size_t>::max();
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
// The SmmIo call that polls the toggle for its first change in pass 200: after the save and
// the first register D test (calls 0 to 2), each pass is five calls (select A, read A, three
// port 0x61 reads on a toggle that flips on every read).
constexpr std::size_t A_TOGGLE_POLL = 1001;

// What a GetTime meets: the clock and what the platform does with its SmmIo calls.
struct SETUP {
  std::size_t UipSetReads;   // register A reads with UIP set before it reads clear
  std::size_t TogglePeriod;  // port 0x61 reads the refresh toggle holds each level for
  std::size_t ToggleReads;   // port 0x61 reads before the toggle stops (ALWAYS: never)
  bool ValidAtTheEnd;        // VRT at the wait's second register D test
  std::size_t RefusedCall;   // the SmmIo call the platform refuses, or NONE
};

struct TRACE_CASE {
  const char *Name;
  SETUP Setup;
  EFI_STATUS Status;       // GetTime's
  UPDATE_WAIT_TRACE Wait;  // what IoTraceUpdateWait reads in the call's trace
  bool Spent;              // IoTraceSpentUpdateBudget
};

// On QEMU the toggle flips on every read (period 1).
const TRACE_CASE CASES[] = {
    {"UIP never clears",
     {ALWAYS, 1, ALWAYS, true, NONE},
     EFI_TIMEOUT,
     {PASSES + 1, PASSES, TRUE},
     true},
    // The read after the last pass ends the wait whatever it shows: still EFI_TIMEOUT.
    {"UIP clear only on the final read",
     {PASSES, 1, ALWAYS, true, NONE},
     EFI_TIMEOUT,
     {PASSES + 1, PASSES, TRUE},
     true},
    {"UIP clear on the last read within the budget",
     {PASSES - 1, 1, ALWAYS, true, NONE},
     EFI_SUCCESS,
     {PASSES, PASSES - 1, TRUE},
     false},
    {"UIP clears mid-wait, VRT then clear",
     {1000, 1, ALWAYS, false, NONE},
     EFI_DEVICE_ERROR,
     {1001, 1000, TRUE},
     false},
    // The same wait as the first, but one toggle read refused and so not recorded.
    {"UIP never clears, one access refused",
     {ALWAYS, 1, ALWAYS, true, A_TOGGLE_POLL},
     EFI_TIMEOUT,
     {PASSES + 1, PASSES, FALSE},
     false},
    // A toggle as slow as a real one: the budget's accesses overflow the trace, whose 32,768
    // hold 1,023 whole passes.
    {"UIP never clears, toggle 15 reads a level",
     {ALWAYS, 15, ALWAYS, true, NONE},
     EFI_TIMEOUT,
     {1024, 1023, FALSE},
     false},
    // The stuck half-pass polls the toggle 100,000 times before the wait gives up.
    {"UIP never clears, toggle stops after 1000 passes",
     {ALWAYS, 1, 3000, true, NONE},
     EFI_TIMEOUT,
     {1001, 1000, FALSE},
     false},
};

// The refresh toggle's port 0x61 bytes, read after read, for a wait of the whole budget;
// a script that ends repeats its last byte, a stopped toggle.
std::vector<UINT8> ToggleScript(const SETUP &Setup) {
  const std::size_t Reads =
      Setup.ToggleReads != ALWAYS ? Setup.ToggleReads : (PASSES + 1) * (2 * Setup.TogglePeriod + 2);
  std::vector<UINT8> Script(Reads);
  for (std::size_t Read = 0; Read < Reads; ++Read) {
    Script[Read] = (Read / Setup.TogglePeriod) % 2 == 0 ? 0x00 : REFRESH_TOGGLE;
  }
  return Script;
}

// Records the clock's SmmIo calls as the test platform's traced SmmIo does
// (tests/qemu-platform/common/SmmIoTrace.cpp): every call counted, a refused one or one of
// another form counted as refused and not recorded, the rest recorded up to capacity.
void RecordAsPlatform(const emulation::PortTrace &Calls, std::size_t RefusedCall, IO_TRACE *Trace) {
  IoTraceReset(Trace);
  for (std::size_t Position = 0; Position < Calls.size(); ++Position) {
    const emulation::PortAccess &Call = Calls[Position];
    ++Trace->Calls;
    if (Position == RefusedCall || Call.Width != SMM_IO_UINT8 || Call.Count != 1) {
      ++Trace->RefusedCalls;
    } else if (Trace->Recorded < IO_TRACE_CAPACITY) {
      Trace->Accesses[Trace->Recorded++] = {Call.Port, Call.Value,
                                            Call.Dir == emulation::Direction::Out};
    }
  }
}

class SpentBudgetRule : public ::testing::TestWithParam<driver_images::DRIVER_IMAGE> {};

TEST_P(SpentBudgetRule, AcceptsOnlyTheTimeoutOfAWaitThatUipHeldForTheWholeBudget) {
  robustness_test::ServicesUnderTest Services(GetParam());
  ASSERT_NE(Services.Record(), nullptr);
  const auto Trace = std::make_unique<IO_TRACE>();
  for (const TRACE_CASE &Case : CASES) {
    SCOPED_TRACE(Case.Name);
    emulation::ScriptedClock Clock;
    robustness_test::LoadClock(Clock, {0x02, 0x00, 0xFF});  // port 0x70 reads 0xFF, as on QEMU
    if (Case.Setup.UipSetReads == ALWAYS) {
      Clock.Cmos[RTC_REG_A] |= UIP;
    } else {
      Clock.ScriptReads(RTC_REG_A, std::vector<UINT8>(Case.Setup.UipSetReads, 0x26 | UIP));
    }
    Clock.Toggle = emulation::ToggleMode::Scripted;
    Clock.ToggleScript = ToggleScript(Case.Setup);
    if (!Case.Setup.ValidAtTheEnd) {
      Clock.ScriptReads(RTC_REG_D, {VRT, 0x00});
    }
    if (Case.Setup.RefusedCall != NONE) {
      Clock.FailCall(Case.Setup.RefusedCall, EFI_INVALID_PARAMETER);  // as the platform refuses
    }
    Services.Plug(Clock);

    EFI_TIME Time{};
    EXPECT_EQ(Services.Record()->GetTime(&Time, nullptr), Case.Status);
    if (Case.Setup.RefusedCall != NONE) {
      ASSERT_GT(Clock.Trace.size(), Case.Setup.RefusedCall);
      EXPECT_EQ(Clock.Trace[Case.Setup.RefusedCall].Port, SYSTEM_CONTROL_PORT_B);
    }
    RecordAsPlatform(Clock.Trace, Case.Setup.RefusedCall, Trace.get());
    const UPDATE_WAIT_TRACE Wait = IoTraceUpdateWait(Trace.get());
    EXPECT_EQ(Wait.RegisterAReads, Case.Wait.RegisterAReads);
    EXPECT_EQ(Wait.UipPasses, Case.Wait.UipPasses);
    EXPECT_EQ(Wait.Complete, Case.Wait.Complete);
    EXPECT_EQ(IoTraceSpentUpdateBudget(Trace.get()) != FALSE, Case.Spent);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, SpentBudgetRule,
                         ::testing::ValuesIn(robustness_test::ImagesAndHost()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
