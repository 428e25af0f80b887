// SPDX-License-Identifier: BSD-2-Clause-Patent
// Register access, the index-port save and restore, and the update wait, on the host
// build against the scripted clock.
#include <gtest/gtest.h>

#include "src/cmos/CmosAccess.h"
#include "src/cmos/CmosRtc.h"
#include "src/entry/SmmRtcDriver.h"
#include "src/uefi/UefiStatus.h"
#include "tests/support/ScriptedClock.h"

namespace {

using emulation::Direction;
using emulation::PortTrace;
using emulation::SelectAndRead;
using emulation::SelectAndWrite;

constexpr EFI_STATUS WARNING = EFI_WARN_UNKNOWN_GLYPH;
constexpr UINT8 UIP_SET = UIP | 0x26;
constexpr UINT8 UIP_CLEAR = 0x26;

// The number of passes after which a budget of 100000 first drops below zero.
constexpr int PASSES_TO_TIMEOUT = 3334;

// How often a trace selects register A and reads it.
std::size_t RegisterAReads(const PortTrace &Trace) {
  std::size_t Reads = 0;
  for (std::size_t I = 1; I < Trace.size(); I++) {
    const bool SelectsA =
        Trace[I - 1].Port == RTC_INDEX_PORT && (Trace[I - 1].Value & 0x7F) == RTC_REG_A;
    Reads += SelectsA && Trace[I].Port == RTC_DATA_PORT ? 1 : 0;
  }
  return Reads;
}

class CmosAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    gSmst = Clock.Smst();
    Clock.SetValidIdle(0x02);
  }
  void TearDown() override { gSmst = nullptr; }

  // Saves an index byte as a service call would at its start, then forgets that access.
  void SaveIndex(UINT8 Index) {
    Clock.IndexPort = Index;
    ASSERT_EQ(SaveCmosIndex(), EFI_SUCCESS);
    Clock.Trace.clear();
    Clock.Calls = 0;
  }

  emulation::ScriptedClock Clock;
};

TEST_F(CmosAccess, SelectionCarriesOnlyTheSavedNmiBit) {
  struct Case {
    UINT8 Saved;
    UINT8 Selection;
  };
  for (const Case C : {Case{0x8D, 0x8B}, Case{0x0D, 0x0B}, Case{0xFF, 0x8B}, Case{0x7F, 0x0B}}) {
    SaveIndex(C.Saved);
    Clock.Cmos[RTC_REG_B] = 0x5A;
    UINT8 Value = 0;
    EXPECT_EQ(ReadCmosRegister(RTC_REG_B, &Value), EFI_SUCCESS);
    EXPECT_EQ(WriteCmosRegister(RTC_REG_B, 0x33), EFI_SUCCESS);
    EXPECT_EQ(Value, 0x5A);
    EXPECT_EQ(
        Clock.Trace,
        (emulation::Concat({SelectAndRead(C.Selection, 0x5A), SelectAndWrite(C.Selection, 0x33)})))
        << "saved 0x" << std::hex << int{C.Saved};
  }
}

TEST_F(CmosAccess, RestoreWritesBackTheWholeSavedByte) {
  SaveIndex(0x8D);
  UINT8 Value = 0;
  ASSERT_EQ(ReadCmosRegister(RTC_REG_C, &Value), EFI_SUCCESS);
  ASSERT_EQ(RestoreCmosIndex(), EFI_SUCCESS);
  EXPECT_EQ(Clock.Trace.back(), (emulation::PortAccess{Direction::Out, RTC_INDEX_PORT, 0x8D}));
  EXPECT_EQ(Clock.IndexPort, 0x8D);
}

TEST_F(CmosAccess, FailedIndexWriteLeavesTheDataPortAlone) {
  SaveIndex(0x00);
  Clock.FailCall(0, EFI_DEVICE_ERROR);
  Clock.FailCall(1, EFI_UNSUPPORTED);
  Clock.Cmos[RTC_REG_YEAR] = 0x71;
  UINT8 Value = 0xA5;
  EXPECT_EQ(WriteCmosRegister(RTC_REG_YEAR, 0x99), EFI_DEVICE_ERROR);
  EXPECT_EQ(ReadCmosRegister(RTC_REG_YEAR, &Value), EFI_UNSUPPORTED);
  EXPECT_EQ(Value, 0xA5);
  EXPECT_EQ(Clock.Cmos[RTC_REG_YEAR], 0x71);
  EXPECT_EQ(Clock.Calls, 2u) << "no data-port access after a failed selection";
}

TEST_F(CmosAccess, FailedDataAccessIsReturnedUnchanged) {
  SaveIndex(0x00);
  Clock.FailCall(1, EFI_DEVICE_ERROR);
  Clock.FailCall(3, EFI_UNSUPPORTED);
  UINT8 Value = 0xA5;
  EXPECT_EQ(ReadCmosRegister(RTC_REG_B, &Value), EFI_DEVICE_ERROR);
  EXPECT_EQ(Value, 0xA5);
  EXPECT_EQ(WriteCmosRegister(RTC_REG_B, 0x99), EFI_UNSUPPORTED);
  EXPECT_EQ(Clock.Cmos[RTC_REG_B], 0x02);
}

TEST_F(CmosAccess, SaveAndRestoreReturnPortErrorsUnchanged) {
  Clock.IndexPort = 0x8D;
  Clock.FailCall(0, EFI_DEVICE_ERROR);
  EXPECT_EQ(SaveCmosIndex(), EFI_DEVICE_ERROR);
  Clock.FailCall(1, EFI_UNSUPPORTED);
  EXPECT_EQ(RestoreCmosIndex(), EFI_UNSUPPORTED);
}

TEST_F(CmosAccess, WarningsCountAsSuccessAndTheAccessHappens) {
  Clock.IndexPort = 0x0D;
  for (std::size_t Position = 0; Position < 8; Position++) {
    Clock.FailCall(Position, WARNING);
  }
  Clock.Cmos[RTC_REG_MONTH] = 0x12;
  UINT8 Value = 0;
  EXPECT_EQ(SaveCmosIndex(), EFI_SUCCESS);
  EXPECT_EQ(ReadCmosRegister(RTC_REG_MONTH, &Value), EFI_SUCCESS);
  EXPECT_EQ(WriteCmosRegister(RTC_REG_YEAR, 0x72), EFI_SUCCESS);
  EXPECT_EQ(RestoreCmosIndex(), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x12);
  EXPECT_EQ(Clock.Cmos[RTC_REG_YEAR], 0x72);
  EXPECT_EQ(Clock.IndexPort, 0x0D);
}

// The wait's verdicts on a clock that is not updating: register A is read only when the
// contents are valid, and the second validity test decides the result.
TEST_F(CmosAccess, UpdateWaitOnAnIdleClock) {
  struct Case {
    const char *Name;
    std::vector<UINT8> RegisterD;
    EFI_STATUS Status;
    PortTrace Trace;
  };
  const Case Cases[] = {
      {"valid",
       {VRT, VRT},
       EFI_SUCCESS,
       emulation::Concat({SelectAndRead(RTC_REG_D, VRT), SelectAndRead(RTC_REG_A, UIP_CLEAR),
                          SelectAndRead(RTC_REG_D, VRT)})},
      {"invalid at first", {0x00}, EFI_DEVICE_ERROR, SelectAndRead(RTC_REG_D, 0x00)},
      {"invalid at second",
       {VRT, 0x7F},
       EFI_DEVICE_ERROR,
       emulation::Concat({SelectAndRead(RTC_REG_D, VRT), SelectAndRead(RTC_REG_A, UIP_CLEAR),
                          SelectAndRead(RTC_REG_D, 0x7F)})},
  };
  for (const Case &C : Cases) {
    emulation::ScriptedClock Fresh;
    gSmst = Fresh.Smst();
    Fresh.SetValidIdle(0x02);
    Fresh.ScriptReads(RTC_REG_D, C.RegisterD);
    EXPECT_EQ(WaitForRtcUpdate(), C.Status) << C.Name;
    EXPECT_EQ(Fresh.Trace, C.Trace) << C.Name;
    EXPECT_EQ(Fresh.Port61Reads, 0u) << C.Name;
  }
}

// UIP seen set for a number of register A reads, then clear: the budget of 100000 falls
// by 30 a pass, so it is 10 after pass 3333 and -20 after pass 3334.
TEST_F(CmosAccess, UpdateWaitBudgetEdges) {
  struct Case {
    int PassesWithUipSet;
    UINT8 FinalRegisterD;
    EFI_STATUS Status;
    std::size_t RegisterAReads;
  };
  const Case Cases[] = {
      {1, VRT, EFI_SUCCESS, 2},
      {PASSES_TO_TIMEOUT - 1, VRT, EFI_SUCCESS, PASSES_TO_TIMEOUT},
      {PASSES_TO_TIMEOUT, VRT, EFI_TIMEOUT, PASSES_TO_TIMEOUT + 1},
      {PASSES_TO_TIMEOUT + 50, VRT, EFI_TIMEOUT, PASSES_TO_TIMEOUT + 1},
      {PASSES_TO_TIMEOUT + 50, 0x00, EFI_DEVICE_ERROR, PASSES_TO_TIMEOUT + 1},
  };
  for (const Case &C : Cases) {
    emulation::ScriptedClock Fresh;
    gSmst = Fresh.Smst();
    Fresh.SetValidIdle(0x02);
    // The first read and the reads after passes 1 to N-1 show UIP; the one after pass N not.
    Fresh.ScriptReads(RTC_REG_A, std::vector<UINT8>(C.PassesWithUipSet, UIP_SET));
    Fresh.ScriptReads(RTC_REG_D, {VRT, C.FinalRegisterD});
    EXPECT_EQ(WaitForRtcUpdate(), C.Status) << C.PassesWithUipSet << " passes";
    EXPECT_EQ(RegisterAReads(Fresh.Trace), C.RegisterAReads) << C.PassesWithUipSet << " passes";
    // A flip on every read: one read for the starting level and one for each change.
    const std::size_t Passes = C.RegisterAReads - 1;
    EXPECT_EQ(Fresh.Port61Reads, 3 * Passes) << C.PassesWithUipSet << " passes";
    EXPECT_EQ(Fresh.Trace.back(),
              (emulation::PortAccess{Direction::In, RTC_DATA_PORT, C.FinalRegisterD}));
  }
}

// A pass waits for two changes of the refresh toggle, however many reads each takes,
// and a failed read of port 0x61 counts as no change rather than ending the wait.
TEST_F(CmosAccess, UpdatePassWaitsForTwoToggleChanges) {
  Clock.Toggle = emulation::ToggleMode::Scripted;
  Clock.ToggleScript = {0x10, 0xFF, 0xEF, 0xEF, 0x00, 0x10, 0x10, 0x10, 0x00, 0x10};
  Clock.ScriptReads(RTC_REG_A, {UIP_SET, UIP_SET, UIP_CLEAR});
  // Positions: 0-3 select and read D and A, 4 the first port 0x61 read. Fail the sixth read
  // of port 0x61, which would otherwise see the level change.
  Clock.FailCall(4 + 5, EFI_DEVICE_ERROR);
  EXPECT_EQ(WaitForRtcUpdate(), EFI_SUCCESS);
  // Pass 1: 0x10 start, 0xFF same, 0xEF change (0x00), 0xEF same, 0x00 same, 0x10 would
  // change but fails (stays 0x00), 0x10 change. Pass 2: 0x10 start, 0x00, 0x10.
  EXPECT_EQ(Clock.Port61Reads, 10u);
  EXPECT_EQ(RegisterAReads(Clock.Trace), 3u);
}

// A refresh toggle that never changes ends the wait as a used-up budget would, once each
// half-pass has polled its limit, with the second validity test still made.
TEST_F(CmosAccess, StuckRefreshToggleEndsTheWait) {
  for (const UINT8 FinalD : {VRT, UINT8{0x00}}) {
    emulation::ScriptedClock Fresh;
    gSmst = Fresh.Smst();
    Fresh.SetValidIdle(0x02);
    Fresh.Cmos[RTC_REG_A] = UIP_SET;
    Fresh.Toggle = emulation::ToggleMode::Stuck;
    Fresh.ScriptReads(RTC_REG_D, {VRT, FinalD});
    EXPECT_EQ(WaitForRtcUpdate(), FinalD == VRT ? EFI_TIMEOUT : EFI_DEVICE_ERROR);
    EXPECT_EQ(Fresh.Port61Reads, 1u + RTC_TOGGLE_POLL_LIMIT);
    EXPECT_EQ(Fresh.Trace.back(), (emulation::PortAccess{Direction::In, RTC_DATA_PORT, FinalD}));
  }
}

// An error of any register read inside the wait ends it at once with that error.
TEST_F(CmosAccess, UpdateWaitReturnsRegisterReadErrorsAtOnce) {
  Clock.ScriptReads(RTC_REG_A, {UIP_SET, UIP_SET});
  // Positions: 0 select D, 1 read D, 2 select A, 3 read A (UIP set), 4-6 port 0x61,
  // 7 select A, 8 read A (UIP set), 9-11 port 0x61, 12 select A, 13 read A, 14-15 D.
  const struct {
    std::size_t Position;
    std::size_t Calls;
  } Cases[] = {{0, 1}, {1, 2}, {3, 4}, {8, 9}, {13, 14}, {14, 15}, {15, 16}};
  for (const auto &C : Cases) {
    emulation::ScriptedClock Fresh;
    gSmst = Fresh.Smst();
    Fresh.SetValidIdle(0x02);
    Fresh.ScriptReads(RTC_REG_A, {UIP_SET, UIP_SET});
    Fresh.FailCall(C.Position, EFI_UNSUPPORTED);
    EXPECT_EQ(WaitForRtcUpdate(), EFI_UNSUPPORTED) << "position " << C.Position;
    EXPECT_EQ(Fresh.Calls, C.Calls) << "position " << C.Position;
  }
}

}  // namespace
