// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzzes the four services of the host build against a fuzzed clock (register bytes, scripts
// for registers A and D, the refresh toggle), a fuzzed fault plan for the SmmIo calls and
// fuzzed caller input, and checks the rules every call must keep whatever happens: the
// statuses it may return, no port access for refused input, only the clock's registers
// touched, the index port restored exactly when it was saved, register C read only where
// a wake-up service may, and on success the effect the rules in
// tests/robustness/ClockRules.h describe.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "src/cmos/CmosRtc.h"
#include "src/uefi/UefiStatus.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/HostDriver.h"
#include "tests/support/ScriptedClock.h"

namespace {

using namespace robustness_test;
using fuzz::Consume;
using fuzz::Require;

enum OPERATION { GET_TIME, SET_TIME, GET_WAKEUP_TIME, SET_WAKEUP_TIME, OPERATION_COUNT };

// Errors the driver never makes itself, so that each one seen was passed on, and warnings.
const EFI_STATUS INJECTED_STATUSES[] = {
    EFI_UNSUPPORTED, EFI_NOT_READY, EFI_LOAD_ERROR, EFI_OUT_OF_RESOURCES, EFI_WARN_UNKNOWN_GLYPH, 2,
};

const UINT8 SELECTABLE[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07,
                            0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x32};
const UINT8 WRITABLE[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0B, 0x32};

template <std::size_t N>
bool IsOneOf(UINT8 Value, const UINT8 (&Set)[N]) {
  return std::find(std::begin(Set), std::end(Set), Value) != std::end(Set);
}

// One fuzzed call: what the caller passes and the clock it meets.
struct CALL_PLAN {
  OPERATION Operation;
  BOOLEAN Enable;
  bool NullPointer[3];  // the call's pointer parameters, in order
  EFI_TIME Time;        // the caller's time for SetTime and arming
  UINT8 RegisterB;
  UINT8 RegisterC;
  UINT8 IndexPort;
  TIME_BYTES Now;
  ALARM_BYTES Alarm;
  std::map<std::size_t, EFI_STATUS> Faults;  // by position of the SmmIo call
};

std::vector<UINT8> ConsumeScript(FuzzedDataProvider &Input, std::size_t Longest) {
  return Input.ConsumeBytes<UINT8>(Input.ConsumeIntegralInRange<std::size_t>(0, Longest));
}

// Reads the plan and loads the clock with it.
CALL_PLAN ConsumePlan(FuzzedDataProvider &Input, emulation::ScriptedClock &Clock) {
  CALL_PLAN Plan{};
  const auto Shape = Consume<UINT8>(Input);
  const auto Nulls = Consume<UINT8>(Input);
  Plan.Operation = static_cast<OPERATION>(Shape % OPERATION_COUNT);
  for (unsigned I = 0; I < 3; I++) {
    Plan.NullPointer[I] = (Nulls & 0xF0) == 0xF0 && (Nulls & (1u << I)) != 0;
  }
  Plan.Enable = Consume<UINT8>(Input);
  const auto Time = Consume<EFI_TIME>(Input);
  Plan.Time = (Shape & 0x08) != 0 ? fuzz::FoldedIntoRange(Time) : Time;
  Plan.RegisterB = Consume<UINT8>(Input);
  Plan.RegisterC = Consume<UINT8>(Input);
  Plan.IndexPort = Consume<UINT8>(Input);
  Plan.Now = Consume<TIME_BYTES>(Input);
  Plan.Alarm = Consume<ALARM_BYTES>(Input);
  if ((Shape & 0x10) != 0) {
    const WALL_TIME Valid = WallTimeOf(fuzz::FoldedIntoRange(Consume<EFI_TIME>(Input)));
    Plan.Now = EncodeTime(Valid, Plan.RegisterB);
    Plan.Alarm = EncodeTimeOfDay(WallTimeOf(fuzz::FoldedIntoRange(Consume<EFI_TIME>(Input))),
                                 Plan.RegisterB);
  }
  // An update that never ends costs ten thousand port calls: one input in eight gets it.
  const UINT8 KeptUip = (Shape & 0xE0) == 0xE0 ? UIP : 0;
  Clock.Cmos[RTC_REG_A] = static_cast<UINT8>((Consume<UINT8>(Input) & ~UIP) | KeptUip);
  Clock.Cmos[RTC_REG_D] = Consume<UINT8>(Input);
  Clock.ScriptReads(RTC_REG_A, ConsumeScript(Input, 8));
  Clock.ScriptReads(RTC_REG_D, ConsumeScript(Input, 4));
  // A toggle that stops costs a hundred thousand reads of port 0x61: one input in eight
  // gets a stuck one, one in eight a scripted one.
  const auto Toggle = Consume<UINT8>(Input) % 8;
  Clock.Toggle = Toggle == 0   ? emulation::ToggleMode::Stuck
                 : Toggle == 1 ? emulation::ToggleMode::Scripted
                               : emulation::ToggleMode::FlipEveryRead;
  Clock.ToggleScript = ConsumeScript(Input, 8);
  const auto Faults = Input.ConsumeIntegralInRange<unsigned>(0, 3);
  for (unsigned I = 0; I < Faults; I++) {
    const auto Position = Consume<UINT8>(Input);
    const EFI_STATUS Status = Input.PickValueInArray(INJECTED_STATUSES);
    Clock.FailCall(Position, Status);
    Plan.Faults[Position] = Status;
  }
  Clock.Cmos[RTC_REG_B] = Plan.RegisterB;
  Clock.Cmos[RTC_REG_C] = Plan.RegisterC;
  services_test::LoadTimeBytes(Clock, Plan.Now);
  services_test::LoadAlarmBytes(Clock, Plan.Alarm);
  Clock.IndexPort = Plan.IndexPort;
  return Plan;
}

// The caller's records, filled with values no service writes.
struct CALLER {
  EFI_TIME Time = services_test::UnwrittenTime();
  EFI_TIME_CAPABILITIES Capabilities{7, 7, 7};
  BOOLEAN Enabled = 7;
  BOOLEAN Pending = 7;
};

template <typename T>
T *Unless(bool Null, T *Pointer) {
  return Null ? nullptr : Pointer;
}

EFI_STATUS Call(const CALL_PLAN &Plan, CALLER &Caller) {
  const bool *Null = Plan.NullPointer;
  switch (Plan.Operation) {
    case GET_TIME:
      return mSmmRtcProtocol.GetTime(Unless(Null[0], &Caller.Time),
                                     Unless(Null[1], &Caller.Capabilities));
    case SET_TIME:
      return mSmmRtcProtocol.SetTime(Unless(Null[0], &Caller.Time));
    case GET_WAKEUP_TIME:
      return mSmmRtcProtocol.GetWakeupTime(Unless(Null[0], &Caller.Enabled),
                                           Unless(Null[1], &Caller.Pending),
                                           Unless(Null[2], &Caller.Time));
    default:
      return mSmmRtcProtocol.SetWakeupTime(Plan.Enable, Unless(Null[0], &Caller.Time));
  }
}

bool IsRefused(const CALL_PLAN &Plan) {
  const bool *Null = Plan.NullPointer;
  switch (Plan.Operation) {
    case GET_TIME:
      return Null[0];
    case SET_TIME:
      return Null[0] || !IsAcceptedTime(Plan.Time);
    case GET_WAKEUP_TIME:
      return Null[0] || Null[1] || Null[2];
    default:
      return Plan.Enable != 0 && (Null[0] || !IsAcceptedTime(Plan.Time));
  }
}

bool SameRecord(const EFI_TIME &Left, const EFI_TIME &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_TIME)) == 0;
}

void CheckStatus(const CALL_PLAN &Plan, EFI_STATUS Status) {
  const bool Own = Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER ||
                   Status == EFI_DEVICE_ERROR || Status == EFI_TIMEOUT;
  const bool PassedOn =
      EFI_ERROR(Status) && std::any_of(Plan.Faults.begin(), Plan.Faults.end(),
                                       [&](const auto &Fault) { return Fault.second == Status; });
  Require(Own || PassedOn, "a service returns its own statuses or an error of the port service");
}

// Every access is one of the clock's ports, each selection a register the driver uses with
// the saved NMI-disable bit, each write one of the registers it may write; the index port
// is written back at the end exactly when it was saved.
void CheckPortAccesses(const CALL_PLAN &Plan, const emulation::ScriptedClock &Clock, bool Saved) {
  const emulation::PortTrace &Trace = Clock.Trace;
  Require(Clock.OddCalls == 0, "every port access is 8 bits wide, one at a time");
  if (!Saved) {
    Require(Trace.size() <= 1, "a failed save ends the call");
    return;
  }
  Require(Trace.back() ==
              emulation::PortAccess{emulation::Direction::Out, RTC_INDEX_PORT, Plan.IndexPort},
          "the saved index byte is written back last");
  UINT8 Selected = 0;
  for (std::size_t I = 1; I + 1 < Trace.size(); I++) {
    const emulation::PortAccess &Access = Trace[I];
    if (Access.Port == RTC_INDEX_PORT) {
      Require(Access.Dir == emulation::Direction::Out, "the index port is read only by the save");
      Selected = Access.Value & 0x7F;
      Require(IsOneOf(Selected, SELECTABLE), "only the clock's registers are selected");
      Require((Access.Value & RTC_NMI_DISABLE) == (Plan.IndexPort & RTC_NMI_DISABLE),
              "each selection keeps the saved NMI-disable bit");
    } else if (Access.Port == RTC_DATA_PORT) {
      Require(Access.Dir == emulation::Direction::In || IsOneOf(Selected, WRITABLE),
              "only time, alarm and register B bytes are written");
    } else {
      Require(Access.Port == SYSTEM_CONTROL_PORT_B && Access.Dir == emulation::Direction::In,
              "port 0x61 is only read");
    }
  }
}

void CheckRefusal(EFI_STATUS Status, const emulation::ScriptedClock &Clock, const CALLER &Caller,
                  const CALLER &Before) {
  Require(Status == EFI_INVALID_PARAMETER, "refused input gives EFI_INVALID_PARAMETER");
  Require(Clock.Calls == 0, "refused input makes no port access");
  Require(SameRecord(Caller.Time, Before.Time) && Caller.Enabled == 7 && Caller.Pending == 7 &&
              Caller.Capabilities.Resolution == 7,
          "refused input writes nothing");
}

// Whether the planned fault at Position is an error.
bool FailsAt(const CALL_PLAN &Plan, std::size_t Position) {
  const auto Fault = Plan.Faults.find(Position);
  return Fault != Plan.Faults.end() && EFI_ERROR(Fault->second);
}

// Whether the core ran to its end: the call succeeded, or only the final restore failed.
bool CoreSucceeded(const CALL_PLAN &Plan, EFI_STATUS Status,
                   const emulation::ScriptedClock &Clock) {
  if (Status == EFI_SUCCESS) {
    return true;
  }
  const std::size_t Last = Clock.Calls - 1;
  for (std::size_t Position = 0; Position < Last; Position++) {
    if (FailsAt(Plan, Position)) {
      return false;
    }
  }
  return Last > 0 && FailsAt(Plan, Last) && Plan.Faults.at(Last) == Status;
}

void CheckGetTime(const CALL_PLAN &Plan, bool CoreDone, const CALLER &Caller, const CALLER &Before,
                  bool Saved) {
  if (!Plan.NullPointer[1]) {
    Require((Caller.Capabilities.Resolution == 1) == Saved,
            "capabilities are filled once the index port is saved");
  }
  if (!CoreDone) {
    Require(SameRecord(Caller.Time, Before.Time), "a failed GetTime leaves the time alone");
    return;
  }
  Require(WallTimeOf(Caller.Time) == DecodeTime(Plan.Now, Plan.RegisterB),
          "GetTime reads the registers by the decoding rules");
  Require(services_test::UnkeptFieldsOf(Caller.Time) == services_test::UNKEPT_AS_RETURNED,
          "GetTime sets the fields the clock does not keep and leaves the pads");
}

void CheckGetWakeupTime(const CALL_PLAN &Plan, bool CoreDone, const CALLER &Caller,
                        const CALLER &Before) {
  const BOOLEAN Enabled = (Plan.RegisterB & AIE) != 0 ? 1 : 0;
  const BOOLEAN Pending = (Plan.RegisterC & AF) != 0 ? 1 : 0;
  const bool FlagsUnwritten = Caller.Enabled == 7 && Caller.Pending == 7;
  Require(FlagsUnwritten || (Caller.Enabled == Enabled && Caller.Pending == Pending),
          "Enabled and Pending are written together, from AIE and AF");
  if (!CoreDone) {
    Require(SameRecord(Caller.Time, Before.Time), "a failed GetWakeupTime leaves the time alone");
    return;
  }
  TIME_BYTES AlarmImage = Plan.Now;
  std::copy(Plan.Alarm.begin(), Plan.Alarm.end(), AlarmImage.begin());
  const WALL_TIME Now = DecodeTime(Plan.Now, Plan.RegisterB);
  Require(!FlagsUnwritten, "a GetWakeupTime that reads the alarm writes the flags");
  Require(WallTimeOf(Caller.Time) == AlarmDate(DecodeTime(AlarmImage, Plan.RegisterB), Now),
          "the alarm reads with today's date, or the next day's when not later than now");
}

void CheckSetting(const CALL_PLAN &Plan, EFI_STATUS Status, bool CoreDone,
                  const emulation::ScriptedClock &Clock, const CALLER &Caller,
                  const CALLER &Before) {
  const UINT8 B = Clock.Cmos[RTC_REG_B];
  const bool Arming = Plan.Operation == SET_WAKEUP_TIME && Plan.Enable != 0;
  const bool Disarming = Plan.Operation == SET_WAKEUP_TIME && Plan.Enable == 0;
  const UINT8 Kept = static_cast<UINT8>(~(SET | (Plan.Operation == SET_TIME ? 0 : AIE)));
  Require(SameRecord(Caller.Time, Before.Time), "a setting service leaves the caller's time");
  Require((B & Kept) == (Plan.RegisterB & Kept), "register B keeps its other bits");
  if (Plan.Operation == SET_WAKEUP_TIME) {
    Require(services_test::StoredTimeBytes(Clock) == Plan.Now,
            "SetWakeupTime leaves the time registers alone");
  }
  if (Status == EFI_INVALID_PARAMETER && Arming) {
    Require(!IsInWakeupWindow(WallTimeOf(Plan.Time), DecodeTime(Plan.Now, Plan.RegisterB)),
            "arming refuses only times outside the window");
    Require(services_test::RegisterWrites(Clock.Trace).empty(),
            "a refused wake-up time writes nothing");
  }
  if (!CoreDone) {
    return;
  }
  Require((B & SET) == 0, "a write that runs to its end leaves SET clear");
  if (Plan.Operation == SET_TIME) {
    Require(
        DecodeTime(services_test::StoredTimeBytes(Clock), Plan.RegisterB) == WallTimeOf(Plan.Time),
        "SetTime stores the time in the clock's format");
    Require(services_test::StoredAlarmBytes(Clock) == Plan.Alarm,
            "SetTime leaves the alarm registers alone");
  } else if (Arming) {
    Require(IsInWakeupWindow(WallTimeOf(Plan.Time), DecodeTime(Plan.Now, Plan.RegisterB)),
            "arming accepts only times in the window");
    Require(services_test::StoredAlarmBytes(Clock) ==
                EncodeTimeOfDay(WallTimeOf(Plan.Time), Plan.RegisterB),
            "arming stores the time of day in the clock's format");
    Require((B & AIE) != 0, "arming sets AIE");
  } else if (Disarming) {
    Require(services_test::StoredAlarmBytes(Clock) == Plan.Alarm,
            "disarming leaves the alarm registers alone");
    Require((B & AIE) == 0, "disarming clears AIE");
  }
}

// One register access of a trace: the register selected and the data access that followed.
struct REGISTER_ACCESS {
  UINT8 Register;
  emulation::Direction Dir;
  UINT8 Value;
};

std::vector<REGISTER_ACCESS> RegisterAccessesOf(const emulation::PortTrace &Trace) {
  std::vector<REGISTER_ACCESS> Accesses;
  UINT8 Selected = 0;
  for (const emulation::PortAccess &Access : Trace) {
    if (Access.Port == RTC_INDEX_PORT && Access.Dir == emulation::Direction::Out) {
      Selected = Access.Value & 0x7F;
    } else if (Access.Port == RTC_DATA_PORT) {
      Accesses.push_back({Selected, Access.Dir, Access.Value});
    }
  }
  return Accesses;
}

bool IsWrite(const REGISTER_ACCESS &Access, UINT8 Register) {
  return Access.Register == Register && Access.Dir == emulation::Direction::Out;
}

// Register C, whose read clears AF, is read by GetWakeupTime and by a wake-up write, never by
// the time services. A wake-up write reads it at most once, while SET holds the clock: right
// after the hours alarm write when arming, right after the write that sets SET when
// disarming, and right before the write of register B that ends the hold. One that runs to
// its end reads it exactly once.
void CheckAlarmFlagRead(const CALL_PLAN &Plan, const emulation::ScriptedClock &Clock,
                        bool CoreDone) {
  const std::vector<REGISTER_ACCESS> Accesses = RegisterAccessesOf(Clock.Trace);
  std::vector<std::size_t> Reads;
  for (std::size_t I = 0; I < Accesses.size(); I++) {
    if (Accesses[I].Register == RTC_REG_C) {
      Require(Accesses[I].Dir == emulation::Direction::In, "register C is never written");
      Reads.push_back(I);
    }
  }
  if (Plan.Operation == GET_TIME || Plan.Operation == SET_TIME) {
    Require(Reads.empty(), "the time services leave register C alone");
    return;
  }
  Require(Reads.size() <= 1, "a wake-up service reads register C at most once");
  if (Plan.Operation == GET_WAKEUP_TIME) {
    return;
  }
  Require(!CoreDone || Reads.size() == 1, "a wake-up write that completes reads register C");
  if (Reads.empty()) {
    return;
  }
  const std::size_t Read = Reads.front();
  const REGISTER_ACCESS &Before = Accesses[Read - (Read > 0 ? 1 : 0)];
  const bool Held =
      Read > 0 && (Plan.Enable != 0 ? IsWrite(Before, RTC_REG_HOURS_ALARM)
                                    : IsWrite(Before, RTC_REG_B) && (Before.Value & SET) != 0);
  Require(Held, "register C is read right after the alarm or SET write that comes before it");
  Require(Accesses.size() - Read <= 2 &&
              (Accesses.size() - Read == 1 || IsWrite(Accesses[Read + 1], RTC_REG_B)),
          "only the final write of register B follows the read of register C");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  emulation::ScriptedClock Clock;
  const CALL_PLAN Plan = ConsumePlan(Input, Clock);
  CALLER Caller;
  if (Plan.Operation == SET_TIME || Plan.Operation == SET_WAKEUP_TIME) {
    Caller.Time = Plan.Time;
  }
  const CALLER Before = Caller;
  host_driver::PlugHostClock(Clock);
  const EFI_STATUS Status = Call(Plan, Caller);
  host_driver::UnplugHostClock();

  CheckStatus(Plan, Status);
  if (IsRefused(Plan)) {
    CheckRefusal(Status, Clock, Caller, Before);
    return 0;
  }
  Require(Clock.Calls > 0, "accepted input reaches the clock");
  const bool Saved = !FailsAt(Plan, 0);
  const bool CoreDone = CoreSucceeded(Plan, Status, Clock);
  CheckPortAccesses(Plan, Clock, Saved);
  CheckAlarmFlagRead(Plan, Clock, CoreDone);
  switch (Plan.Operation) {
    case GET_TIME:
      CheckGetTime(Plan, CoreDone, Caller, Before, Saved);
      break;
    case GET_WAKEUP_TIME:
      CheckGetWakeupTime(Plan, CoreDone, Caller, Before);
      break;
    default:
      CheckSetting(Plan, Status, CoreDone, Clock, Caller, Before);
  }
  return 0;
}
