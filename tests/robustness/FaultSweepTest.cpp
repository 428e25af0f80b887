// SPDX-License-Identifier: BSD-2-Clause-Patent
// Faults at every platform call of the real images. Services, on the three images: each of the five
// operations in each register format, with the alarm armed and not, has each SmmIo call of its
// normal run fail or warn in turn; what it returns, the port accesses it makes, the clock it leaves
// and the caller's records it fills all follow from the steps it had got through. Start-up of the
// Framework image: each platform call of both runs fails or warns in turn (the PI SMM and
// Standalone MM images' start-up rows: tests/driver/DriverStartupTest.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/robustness/RobustnessBench.h"
#include "tests/robustness/ServiceSteps.h"
#include "tools/emulation/FakePlatform.h"

namespace robustness_test {
namespace {

struct FAULT_PLAN {
  const char *Name;
  EFI_STATUS AtCall;
  std::optional<EFI_STATUS> AtRestore;  // the bracket's restore fails as well
};

const FAULT_PLAN FAULT_PLANS[] = {
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR, std::nullopt},
    {"EFI_UNSUPPORTED", EFI_UNSUPPORTED, std::nullopt},
    {"warning 1", EFI_WARN_UNKNOWN_GLYPH, std::nullopt},
    {"EFI_DEVICE_ERROR and then EFI_UNSUPPORTED from the restore", EFI_DEVICE_ERROR,
     EFI_UNSUPPORTED},
};

// Each format with the alarm off (alarm flag set in register C, NMI enabled at port 0x70)
// and on (register C clear, NMI disabled), so that every flag shows on its own.
std::vector<CLOCK_SETUP> ClockSetups() {
  std::vector<CLOCK_SETUP> Setups;
  for (const FORMAT &Format : FORMATS) {
    Setups.push_back({Format.RegisterB, AF, 0x0C});
    Setups.push_back({static_cast<UINT8>(Format.RegisterB | AIE), 0x00, 0x8D});
  }
  return Setups;
}

std::string CaseName(const OPERATION &Operation, const CLOCK_SETUP &Setup, std::size_t Position,
                     const FAULT_PLAN &Plan) {
  char Text[160];
  std::snprintf(Text, sizeof Text, "%s, register B 0x%02X, call %zu: %s", Operation.Name,
                Setup.RegisterB, Position, Plan.Name);
  return Text;
}

class ServiceFaultSweep : public ::testing::TestWithParam<driver_images::DRIVER_IMAGE> {};

TEST_P(ServiceFaultSweep, EveryServiceCallOfTheImageFailingOrWarningInTurn) {
  ServicesUnderTest Image(GetParam());
  ASSERT_NE(Image.Record(), nullptr);
  SweepTally Tally(std::string("fault sweep (") + GetParam().Name + ")");
  for (const OPERATION &Operation : Operations()) {
    for (const CLOCK_SETUP &Setup : ClockSetups()) {
      const std::vector<STEP> Steps = Operation.Steps(Setup);
      const emulation::PortTrace Normal = PortAccessesOf(Steps, Setup.IndexPort);
      for (std::size_t Position = 0; Position < Normal.size(); Position++) {
        for (const FAULT_PLAN &Plan : FAULT_PLANS) {
          const bool Saved = Position > 0;
          const bool RestoreIsLater = Saved && Position + 1 < Normal.size();
          if (Plan.AtRestore && !RestoreIsLater) {
            continue;
          }
          emulation::ScriptedClock Clock;
          LoadClock(Clock, Setup);
          Clock.FailCall(Position, Plan.AtCall);
          if (Plan.AtRestore) {
            Clock.FailCall(Position + 1, *Plan.AtRestore);
          }
          const std::array<UINT8, 128> Before = Clock.Cmos;
          Image.Plug(Clock);
          const SERVICE_RESULT Result = Operation.Call(*Image.Record());

          // A warning changes nothing; an error ends the run at the failed access, after
          // which only the restore follows, and it is the error returned.
          const bool Warning = !EFI_ERROR(Plan.AtCall);
          const std::size_t Reached = Warning ? Normal.size() : Position;
          if (!Warning) {
            BlankFailedRead(Clock.Trace, Position);
          }
          Mismatches Found;
          Found.Compare("status", Result.Status, Warning ? EFI_SUCCESS : Plan.AtCall);
          Found.Compare("caller's records", Result.Output, Operation.Output(Steps, Setup, Reached));
          Found.Compare("port accesses", Clock.Trace,
                        Warning ? Normal : AccessesUpToFailure(Normal, Position));
          Found.Compare("clock", Clock.Cmos, ClockAfter(Before, Steps, Reached));
          Found.Require("the saved index byte is written back exactly when the save succeeded",
                        (Clock.Trace.back() == Normal.back()) == (Saved || Warning));
          Found.Compare("calls of another width or count", Clock.OddCalls, std::size_t{0});
          Tally.Record(CaseName(Operation, Setup, Position, Plan), Found);
        }
      }
    }
  }
  ExpectNoPlatformCallSinceStart(Image);
}

INSTANTIATE_TEST_SUITE_P(Images, ServiceFaultSweep,
                         ::testing::ValuesIn(driver_images::mDriverImages),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Start-up. The platform calls of a normal start in order: run 1, then run 2 nested in
// run 1's Register.
const char *const LOCATE_SMM_BASE = "BootServices.LocateProtocol[EFI_SMM_BASE_PROTOCOL]";
const char *const LOCATE_STATUS_CODE = "BootServices.LocateProtocol[EFI_SMM_STATUS_CODE_PROTOCOL]";
const char *const LOCATE_DEBUG_MASK = "BootServices.LocateProtocol[EFI_DEBUG_MASK_PROTOCOL]";
const char *const GET_DEBUG_MASK = "DebugMask.GetDebugMask";
const char *const FIND_LOADED_IMAGE = "BootServices.HandleProtocol[EFI_LOADED_IMAGE_PROTOCOL]";
const char *const IN_SMM = "SmmBase.InSmm";
const char *const FIND_DEVICE_PATH =
    "BootServices.HandleProtocol[EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL]";
const char *const REGISTER = "SmmBase.Register";
const char *const GET_SMST = "SmmBase.GetSmstLocation";
const char *const INSTALL = "BootServices.InstallProtocolInterface[SMM_RTC_PROTOCOL]";

using CALL_NAMES = std::vector<std::string>;

const CALL_NAMES NORMAL_START = {
    LOCATE_SMM_BASE, LOCATE_STATUS_CODE, LOCATE_DEBUG_MASK, GET_DEBUG_MASK, FIND_LOADED_IMAGE,
    IN_SMM,          FIND_DEVICE_PATH,   REGISTER,  // run 1
    LOCATE_SMM_BASE, LOCATE_STATUS_CODE, LOCATE_DEBUG_MASK, GET_DEBUG_MASK, FIND_LOADED_IMAGE,
    IN_SMM,          GET_SMST,           INSTALL,  // run 2
};

CALL_NAMES FirstCalls(std::size_t Count, CALL_NAMES Then = {}) {
  CALL_NAMES Calls(NORMAL_START.begin(), NORMAL_START.begin() + static_cast<std::ptrdiff_t>(Count));
  Calls.insert(Calls.end(), Then.begin(), Then.end());
  return Calls;
}

CALL_NAMES AllCallsBut(std::initializer_list<std::size_t> Skipped) {
  CALL_NAMES Calls;
  for (std::size_t Position = 0; Position < NORMAL_START.size(); Position++) {
    if (std::find(Skipped.begin(), Skipped.end(), Position) == Skipped.end()) {
      Calls.push_back(NORMAL_START[Position]);
    }
  }
  return Calls;
}

// Stands for the error that the failing call returned.
constexpr EFI_STATUS INJECTED = ~EFI_STATUS{0};

// What an error at each position of NORMAL_START does, by the start-up's failure table.
struct STARTUP_FAILURE {
  const char *Row;
  CALL_NAMES Calls;
  EFI_STATUS Run1;
  std::optional<EFI_STATUS> Run2;  // nullopt: the SMRAM copy never ran
  bool Published;
};

const STARTUP_FAILURE STARTUP_FAILURES[] = {
    {"run 1: no SMM base protocol", FirstCalls(1), INJECTED, std::nullopt, false},
    {"run 1: no status code protocol, so no debug mask lookup", AllCallsBut({2, 3}), EFI_SUCCESS,
     EFI_SUCCESS, true},
    {"run 1: no debug mask protocol", AllCallsBut({3}), EFI_SUCCESS, EFI_SUCCESS, true},
    {"run 1: GetDebugMask failing, ignored", NORMAL_START, EFI_SUCCESS, EFI_SUCCESS, true},
    {"run 1: no loaded image protocol", FirstCalls(5), INJECTED, std::nullopt, false},
    {"run 1: InSmm failing, ignored; the flag stays FALSE", NORMAL_START, EFI_SUCCESS, EFI_SUCCESS,
     true},
    {"run 1: no loaded image device path", FirstCalls(7), INJECTED, std::nullopt, false},
    {"run 1: Register failing", FirstCalls(8), INJECTED, std::nullopt, false},
    {"run 2: no SMM base protocol", FirstCalls(9), INJECTED, INJECTED, false},
    {"run 2: no status code protocol, so no debug mask lookup", AllCallsBut({10, 11}), EFI_SUCCESS,
     EFI_SUCCESS, true},
    {"run 2: no debug mask protocol", AllCallsBut({11}), EFI_SUCCESS, EFI_SUCCESS, true},
    {"run 2: GetDebugMask failing, ignored", NORMAL_START, EFI_SUCCESS, EFI_SUCCESS, true},
    {"run 2: no loaded image protocol", FirstCalls(13), INJECTED, INJECTED, false},
    // The flag stays FALSE, so the copy takes itself for run 1 and registers again, which
    // the platform, with room for one copy, refuses.
    {"run 2: InSmm failing, ignored; the flag stays FALSE",
     FirstCalls(14, {FIND_DEVICE_PATH, REGISTER}), EFI_UNSUPPORTED, EFI_UNSUPPORTED, false},
    {"run 2: GetSmstLocation failing, ignored; gSmst stays NULL", FirstCalls(15), EFI_NOT_FOUND,
     EFI_NOT_FOUND, false},
    {"run 2: InstallProtocolInterface failing", NORMAL_START, INJECTED, INJECTED, false},
};

static_assert(std::size(STARTUP_FAILURES) == 16, "one row for each call of a normal start");

EFI_STATUS Resolved(EFI_STATUS Expected, EFI_STATUS Injected) {
  return Expected == INJECTED ? Injected : Expected;
}

CALL_NAMES NamesOf(const std::vector<emulation::PlatformCall> &Calls) {
  CALL_NAMES Names;
  for (const emulation::PlatformCall &Call : Calls) {
    Names.push_back(Call.Service + (Call.Protocol.empty() ? "" : "[" + Call.Protocol + "]"));
  }
  return Names;
}

// Whether the published record, if any, comes from the SMRAM copy and reads the clock.
bool PublishedRecordWorks(const emulation::FakePlatform &Platform) {
  const SMM_RTC_PROTOCOL *Record = Platform.FindRecord();
  if (Record == nullptr || Platform.SecondCopy() == nullptr ||
      !Platform.SecondCopy()->Contains(Record)) {
    return false;
  }
  EFI_TIME Time{};
  return Record->GetTime(&Time, nullptr) == EFI_SUCCESS && WallTimeOf(Time) == NOW &&
         Platform.BootServiceCallsAfterStart().empty();
}

TEST(FaultSweep, EveryStartUpCallOfTheImageFailingOrWarningInTurn) {
  SweepTally Tally("start-up fault sweep");
  for (std::size_t Position = 0; Position < NORMAL_START.size(); Position++) {
    for (const EFI_STATUS Status : {EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_WARN_UNKNOWN_GLYPH}) {
      emulation::ScriptedClock Clock;
      LoadClock(Clock, {FORMATS[0].RegisterB, 0x00, 0x0C});
      emulation::FakePlatform Platform(SMMRTC_IMAGE_PATH, Clock.Smst(),
                                       {.CallStatus = {{Position, Status}}});
      const EFI_STATUS Run1 = Platform.Start();

      const STARTUP_FAILURE Normal = {"a warning counts as success", NORMAL_START, EFI_SUCCESS,
                                      EFI_SUCCESS, true};
      const STARTUP_FAILURE &Expected = EFI_ERROR(Status) ? STARTUP_FAILURES[Position] : Normal;
      std::optional<EFI_STATUS> Run2;
      if (Expected.Run2) {
        Run2 = Resolved(*Expected.Run2, Status);
      }
      Mismatches Found;
      Found.Compare("platform calls", NamesOf(Platform.Calls()), Expected.Calls);
      Found.Compare("run 1", Run1, Resolved(Expected.Run1, Status));
      Found.Compare("run 2", Platform.SecondRunStatus(), Run2);
      if (Expected.Published) {
        Found.Require("a working record published by the SMRAM copy",
                      PublishedRecordWorks(Platform));
      } else {
        Found.Require("no record published", Platform.FindRecord() == nullptr);
      }
      Tally.Record(std::string(NORMAL_START[Position]) + " at call " + std::to_string(Position) +
                       " returning " + emulation::StatusName(Status) + " (" + Expected.Row + ")",
                   Found);
    }
  }
}

}  // namespace
}  // namespace robustness_test
