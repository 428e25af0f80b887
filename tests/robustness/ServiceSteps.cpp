// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/robustness/ServiceSteps.h"

#include <cstring>

namespace robustness_test {
namespace {

using services_test::In;
using services_test::Out;

// Builds, for a real-time clock service, the register steps a call should take, and derives from
// them what a call cut short at any port access leaves behind. The step builders nest small
// sequences inside one save and restore of the index port. The trace, clock and output functions
// then walk the same step list, counting accesses with one shared rule, so a change to a sequence
// carries through to each expectation. Operations() ties each step list to the real call and to
// its expected output.
constexpr UINT8 IDLE_REGISTER_A = 0x26;

// One pass is enough because 0x26 has the update-in-progress bit (bit 7) clear. Register D is read
// on both sides of register A, and both reads expect the clock to be valid.
std::vector<STEP> UpdateWait() {
  return {{ACTION::Read, RTC_REG_D, VRT},
          {ACTION::Read, RTC_REG_A, IDLE_REGISTER_A},
          {ACTION::Read, RTC_REG_D, VRT}};
}

// Pairs registers and bytes by index; the shared Count makes arrays of different lengths a compile
// error.
template <std::size_t Count>
std::vector<STEP> RegisterSteps(ACTION Action, const std::array<UINT8, Count> &Registers,
                                const std::array<UINT8, Count> &Bytes) {
  std::vector<STEP> Steps;
  for (std::size_t I = 0; I < Count; I++) {
    Steps.push_back({Action, Registers[I], Bytes[I]});
  }
  return Steps;
}

std::vector<STEP> Join(std::initializer_list<std::vector<STEP>> Parts) {
  std::vector<STEP> Steps;
  for (const std::vector<STEP> &Part : Parts) {
    Steps.insert(Steps.end(), Part.begin(), Part.end());
  }
  return Steps;
}

// The zero values are placeholders: PortAccessesOf takes the byte of both steps from the index
// port instead.
std::vector<STEP> Bracket(std::vector<STEP> Core) {
  return Join({{{ACTION::Save, RTC_INDEX_PORT, 0}}, Core, {{ACTION::Restore, RTC_INDEX_PORT, 0}}});
}

// Clear is applied last, so a bit in both masks ends up cleared. With(0x02, 0x20, 0x80) gives
// 0x22.
UINT8 With(UINT8 RegisterB, UINT8 Set, UINT8 Clear) {
  return static_cast<UINT8>((RegisterB | Set) & ~Clear);
}

// Left without a bracket so that ArmSteps can run it inside its own single save and restore.
std::vector<STEP> ReadTime(const CLOCK_SETUP &Clock) {
  return Join({UpdateWait(),
               {{ACTION::Read, RTC_REG_B, Clock.RegisterB}},
               RegisterSteps(ACTION::Read, services_test::TIME_REGISTERS,
                             EncodeTime(NOW, Clock.RegisterB))});
}

std::vector<STEP> GetTimeSteps(const CLOCK_SETUP &Clock) {
  return Bracket(ReadTime(Clock));
}

// SET stays on while the seven time bytes are written, which holds off clock updates that could
// mix old and new fields. The final write clears SET and keeps the other bits of register B.
std::vector<STEP> SetTimeSteps(const CLOCK_SETUP &Clock) {
  const UINT8 B = Clock.RegisterB;
  return Bracket(
      Join({UpdateWait(),
            {{ACTION::Read, RTC_REG_B, B}, {ACTION::Write, RTC_REG_B, With(B, SET, 0)}},
            RegisterSteps(ACTION::Write, services_test::TIME_REGISTERS, EncodeTime(NEW_TIME, B)),
            {{ACTION::Write, RTC_REG_B, With(B, 0, SET)}}}));
}

std::vector<STEP> GetWakeupTimeSteps(const CLOCK_SETUP &Clock) {
  const UINT8 B = Clock.RegisterB;
  return Bracket(Join(
      {UpdateWait(),
       {{ACTION::Read, RTC_REG_B, B}, {ACTION::Read, RTC_REG_C, Clock.RegisterC}},
       RegisterSteps(ACTION::Read, services_test::TIME_REGISTERS, EncodeTime(NOW, B)),
       RegisterSteps(ACTION::Read, services_test::ALARM_REGISTERS, EncodeTimeOfDay(ALARM, B))}));
}

// The current time is read first, then a second wait precedes the alarm writes. Register C is read
// before AIE is turned on, since on this kind of clock that read clears a stale alarm flag. The
// last write sets AIE and releases SET together.
std::vector<STEP> ArmSteps(const CLOCK_SETUP &Clock) {
  const UINT8 B = Clock.RegisterB;
  return Bracket(Join(
      {ReadTime(Clock),
       UpdateWait(),
       {{ACTION::Read, RTC_REG_B, B}, {ACTION::Write, RTC_REG_B, With(B, SET, 0)}},
       RegisterSteps(ACTION::Write, services_test::ALARM_REGISTERS, EncodeTimeOfDay(WAKEUP, B)),
       {{ACTION::Read, RTC_REG_C, Clock.RegisterC},
        {ACTION::Write, RTC_REG_B, With(B, AIE, SET)}}}));
}

std::vector<STEP> DisarmSteps(const CLOCK_SETUP &Clock) {
  const UINT8 B = Clock.RegisterB;
  return Bracket(Join({UpdateWait(),
                       {{ACTION::Read, RTC_REG_B, B},
                        {ACTION::Write, RTC_REG_B, With(B, SET, 0)},
                        {ACTION::Read, RTC_REG_C, Clock.RegisterC},
                        {ACTION::Write, RTC_REG_B, With(B, 0, SET | AIE)}}}));
}

// A register access is a selection and a data access, so it counts two. This must agree with the
// number of entries PortAccessesOf emits for each step.
std::size_t AccessesOf(const STEP &Step) {
  return Step.Action == ACTION::Read || Step.Action == ACTION::Write ? 2 : 1;
}

// The port accesses up to and including the first step that reads Register.
std::size_t AccessesThroughRead(const std::vector<STEP> &Steps, UINT8 Register) {
  std::size_t Accesses = 0;
  for (const STEP &Step : Steps) {
    Accesses += AccessesOf(Step);
    if (Step.Action == ACTION::Read && Step.Register == Register) {
      break;
    }
  }
  // If no step reads Register, this is the count of all accesses.
  return Accesses;
}

std::size_t AllAccesses(const std::vector<STEP> &Steps) {
  std::size_t Accesses = 0;
  for (const STEP &Step : Steps) {
    Accesses += AccessesOf(Step);
  }
  return Accesses;
}

// A returned time is complete once every register read is done: only the restore remains.
std::string ReturnedTime(const std::vector<STEP> &Steps, std::size_t Reached,
                         const WALL_TIME &Time) {
  // GetTime makes 24 accesses: the save, eleven register reads of two each, and the restore. The
  // time is therefore complete from Reached 23, even if the restore fails.
  if (Reached + 1 >= AllAccesses(Steps)) {
    return Text(Time) + ", " + services_test::UNKEPT_AS_RETURNED;
  }
  return services_test::RecordOf(services_test::UnwrittenTime());
}

std::string GetTimeOutput(const std::vector<STEP> &Steps, const CLOCK_SETUP &,
                          std::size_t Reached) {
  const bool CapabilitiesFilled = Reached >= 1;  // right after the save
  return ReturnedTime(Steps, Reached, NOW) + ", capabilities " +
         (CapabilitiesFilled ? "1 50000000 0" : "7 7 7");
}

std::string GetWakeupTimeOutput(const std::vector<STEP> &Steps, const CLOCK_SETUP &Clock,
                                std::size_t Reached) {
  // Both flags appear together, only after register C is read, although the enabled flag comes
  // from register B. That is at access 11: the save, then five reads of two.
  const bool FlagsWritten = Reached >= AccessesThroughRead(Steps, RTC_REG_C);
  const std::string Enabled = FlagsWritten ? ((Clock.RegisterB & AIE) != 0 ? "1" : "0") : "7";
  const std::string Pending = FlagsWritten ? ((Clock.RegisterC & AF) != 0 ? "1" : "0") : "7";
  return "enabled " + Enabled + ", pending " + Pending + ", " +
         ReturnedTime(Steps, Reached, ALARM_AS_REPORTED);
}

// The setting services leave the caller's record as it was.
std::string NoOutput(const std::vector<STEP> &, const CLOCK_SETUP &, std::size_t) {
  return "";
}

EFI_TIME TimeOf(const WALL_TIME &Time) {
  return services_test::MakeTime(Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute,
                                 Time.Second);
}

SERVICE_RESULT Setting(const WALL_TIME &Wall,
                       const std::function<EFI_STATUS(EFI_TIME *)> &CallWith) {
  EFI_TIME Time = TimeOf(Wall);
  const EFI_TIME Before = Time;
  const EFI_STATUS Status = CallWith(&Time);
  // Compares the whole record byte by byte, so a change to any field shows up, and an untouched
  // record gives the empty text that NoOutput expects.
  return {Status, std::memcmp(&Time, &Before, sizeof Time) == 0 ? "" : "caller's record changed"};
}

}  // namespace

// Time and alarm are encoded in the format register B selects, with the same calls the step
// builders use for their expected reads; the two must change together.
void LoadClock(emulation::ScriptedClock &Clock, const CLOCK_SETUP &Setup) {
  Clock.SetValidIdle(Setup.RegisterB);
  Clock.Cmos[RTC_REG_C] = Setup.RegisterC;
  services_test::LoadTimeBytes(Clock, EncodeTime(NOW, Setup.RegisterB));
  services_test::LoadAlarmBytes(Clock, EncodeTimeOfDay(ALARM, Setup.RegisterB));
  Clock.IndexPort = Setup.IndexPort;
}

const std::vector<OPERATION> &Operations() {
  static const std::vector<OPERATION> All = {
      {"GetTime", GetTimeSteps, services_test::GetTimeThrough, GetTimeOutput},
      {"SetTime", SetTimeSteps,
       [](const SMM_RTC_PROTOCOL &Services) {
         return Setting(NEW_TIME, [&](EFI_TIME *Time) { return Services.SetTime(Time); });
       },
       NoOutput},
      {"GetWakeupTime", GetWakeupTimeSteps, services_test::GetWakeupTimeThrough,
       GetWakeupTimeOutput},
      {"SetWakeupTime arming", ArmSteps,
       [](const SMM_RTC_PROTOCOL &Services) {
         return Setting(WAKEUP, [&](EFI_TIME *Time) { return Services.SetWakeupTime(TRUE, Time); });
       },
       NoOutput},
      {"SetWakeupTime disarming", DisarmSteps,
       [](const SMM_RTC_PROTOCOL &Services) -> SERVICE_RESULT {
         // Disarming passes no time record, so there is none to compare.
         return {Services.SetWakeupTime(FALSE, nullptr), ""};
       },
       NoOutput},
  };
  return All;
}

emulation::PortTrace PortAccessesOf(const std::vector<STEP> &Steps, UINT8 IndexPort) {
  // Only the NMI bit is carried into selections: with 0x8D saved, register 0x0B is selected as
  // 0x8B. The restore writes the full 0x8D.
  const UINT8 NmiBit = IndexPort & RTC_NMI_DISABLE;
  emulation::PortTrace Trace;
  for (const STEP &Step : Steps) {
    switch (Step.Action) {
      case ACTION::Save:
        Trace.push_back({In, RTC_INDEX_PORT, IndexPort});
        break;
      case ACTION::Restore:
        Trace.push_back({Out, RTC_INDEX_PORT, IndexPort});
        break;
      case ACTION::Read:
        Trace.push_back({Out, RTC_INDEX_PORT, static_cast<UINT8>(Step.Register | NmiBit)});
        Trace.push_back({In, RTC_DATA_PORT, Step.Value});
        break;
      case ACTION::Write:
        Trace.push_back({Out, RTC_INDEX_PORT, static_cast<UINT8>(Step.Register | NmiBit)});
        Trace.push_back({Out, RTC_DATA_PORT, Step.Value});
        break;
    }
  }
  return Trace;
}

std::array<UINT8, 128> ClockAfter(std::array<UINT8, 128> Cmos, const std::vector<STEP> &Steps,
                                  std::size_t Reached) {
  std::size_t Accesses = 0;
  for (const STEP &Step : Steps) {
    Accesses += AccessesOf(Step);
    // A write counts only once its data access is done. In SetTime the first write to register B
    // is accesses 10 and 11, so Reached 10 leaves the byte unchanged and 11 stores it.
    if (Step.Action == ACTION::Write && Accesses <= Reached) {
      Cmos[Step.Register] = Step.Value;
    }
  }
  return Cmos;
}

// Failed must be a valid index into Normal, and Normal must end with the restore.
emulation::PortTrace AccessesUpToFailure(const emulation::PortTrace &Normal, std::size_t Failed) {
  emulation::PortTrace Trace(Normal.begin(),
                             Normal.begin() + static_cast<std::ptrdiff_t>(Failed) + 1);
  BlankFailedRead(Trace, Failed);
  // A failed save leaves nothing to restore, and a failed restore is already the last entry
  // copied. For GetTime, Failed 5 gives six accesses plus the restore, while Failed 23 gives just
  // the 24.
  if (Failed > 0 && Failed + 1 < Normal.size()) {
    Trace.push_back(Normal.back());
  }
  return Trace;
}

void BlankFailedRead(emulation::PortTrace &Trace, std::size_t Failed) {
  // A failed write keeps its value, since the trace shows the byte the service sent. A trace that
  // ended before Failed is left alone.
  if (Failed < Trace.size() && Trace[Failed].Dir == In) {
    Trace[Failed].Value = 0;
  }
}

}  // namespace robustness_test
