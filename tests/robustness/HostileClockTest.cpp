// SPDX-License-Identifier: BSD-2-Clause-Patent
// Hostile clocks: an update that never ends, a refresh toggle that stops, contents that
// are not valid, and every byte value in every time and alarm register in each format.
// Every call returns, and with what the rules say: the wait gives up within its budget,
// an invalid clock is neither read nor written, and garbage reads as the decoding rules
// make it, with the out-of-range months handled as the calendar's choices say.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/robustness/RobustnessBench.h"
#include "tests/robustness/ServiceSteps.h"

namespace robustness_test {
namespace {

using services_test::In;
using services_test::Out;

class HostileClock : public ::testing::TestWithParam<driver_images::DRIVER_IMAGE> {
 protected:
  std::unique_ptr<emulation::ScriptedClock> PluggedClock(const CLOCK_SETUP &Setup) {
    auto Clock = std::make_unique<emulation::ScriptedClock>();
    LoadClock(*Clock, Setup);
    Services.Plug(*Clock);
    return Clock;
  }

  std::string Named(const std::string &Sweep) const { return Sweep + " (" + GetParam().Name + ")"; }

  ServicesUnderTest Services{GetParam()};
};

CLOCK_SETUP SetupOf(const FORMAT &Format) {
  return {Format.RegisterB, 0x00, 0x8D};
}

// The registers a trace selects, the NMI-disable bit left out.
std::set<UINT8> SelectedRegisters(const emulation::PortTrace &Trace) {
  std::set<UINT8> Registers;
  for (std::size_t I = 1; I + 1 < Trace.size(); I++) {
    if (Trace[I].Dir == Out && Trace[I].Port == RTC_INDEX_PORT) {
      Registers.insert(Trace[I].Value & 0x7F);
    }
  }
  return Registers;
}

// A call whose first update wait never got to an end: after the save it touched only
// registers A and D (and port 0x61), made its second VRT test last, and restored the
// index port; the caller's records are as the call left them right after the save.
void CheckGaveUpInTheWait(Mismatches &Found, const OPERATION &Operation, const CLOCK_SETUP &Setup,
                          const SERVICE_RESULT &Result, const emulation::ScriptedClock &Clock,
                          const std::array<UINT8, 128> &Before) {
  const std::vector<STEP> Steps = Operation.Steps(Setup);
  const emulation::PortTrace &Trace = Clock.Trace;
  Found.Compare("caller's records", Result.Output, Operation.Output(Steps, Setup, 1));
  Found.Compare("clock", Clock.Cmos, Before);
  Found.Compare("registers selected", SelectedRegisters(Trace), std::set<UINT8>{0x0A, 0x0D});
  Found.Require("starts with the save and ends with the restore",
                Trace.size() > 4 &&
                    Trace.front() == emulation::PortAccess{In, 0x70, Setup.IndexPort} &&
                    Trace.back() == emulation::PortAccess{Out, 0x70, Setup.IndexPort});
  Found.Require(
      "register D is tested last",
      Trace.size() > 4 && Trace[Trace.size() - 3].Value ==
                              static_cast<UINT8>(RTC_REG_D | (Setup.IndexPort & RTC_NMI_DISABLE)));
}

// A refresh toggle that runs, that never changes at either level, that changes once and
// then stops, or that runs for a while and then stops.
struct TOGGLE {
  const char *Name;
  emulation::ToggleMode Mode;
  std::vector<UINT8> Script;
};

std::vector<TOGGLE> Toggles() {
  std::vector<UINT8> RunsThenStops;
  for (int Read = 0; Read < 1000; Read++) {
    RunsThenStops.push_back(Read % 2 == 0 ? 0x00 : 0x10);
  }
  return {
      {"running", emulation::ToggleMode::FlipEveryRead, {}},
      {"stuck low", emulation::ToggleMode::Stuck, {}},
      {"stuck high", emulation::ToggleMode::Scripted, {0xFF}},
      {"stopping after one change", emulation::ToggleMode::Scripted, {0x00, 0x10}},
      {"stopping after 1000 reads", emulation::ToggleMode::Scripted, RunsThenStops},
  };
}

// UIP never clears: every operation gives up with EFI_TIMEOUT, however the refresh toggle
// behaves, or with EFI_DEVICE_ERROR when VRT is clear by the second test.
TEST_P(HostileClock, UpdateThatNeverEndsGivesUpWithinTheBudget) {
  ASSERT_NE(Services.Record(), nullptr);
  SweepTally Tally(Named("update never ending"));
  for (const TOGGLE &Toggle : Toggles()) {
    std::size_t Port61Reads = 0;
    for (const OPERATION &Operation : Operations()) {
      for (const bool ValidAtTheEnd : {true, false}) {
        const CLOCK_SETUP Setup = SetupOf(FORMATS[0]);
        const auto Clock = PluggedClock(Setup);
        Clock->Cmos[RTC_REG_A] = 0x26 | UIP;
        Clock->Toggle = Toggle.Mode;
        Clock->ToggleScript = Toggle.Script;
        if (!ValidAtTheEnd) {
          Clock->ScriptReads(RTC_REG_D, {VRT, 0x00});
        }
        const std::array<UINT8, 128> Before = Clock->Cmos;
        const SERVICE_RESULT Result = Operation.Call(*Services.Record());
        Mismatches Found;
        Found.Compare("status", Result.Status, ValidAtTheEnd ? EFI_TIMEOUT : EFI_DEVICE_ERROR);
        CheckGaveUpInTheWait(Found, Operation, Setup, Result, *Clock, Before);
        Tally.Record(std::string(Operation.Name) + ", toggle " + Toggle.Name +
                         (ValidAtTheEnd ? "" : ", VRT clear at the second test"),
                     Found);
        Port61Reads = std::max(Port61Reads, Clock->Port61Reads);
      }
    }
    std::cout << "  toggle " << Toggle.Name << ": at most " << Port61Reads
              << " port 0x61 reads in one wait" << std::endl;
  }
}

// VRT clear at any test of any update wait: EFI_DEVICE_ERROR right after that test, the
// time registers neither read nor written after it, the index port restored.
TEST_P(HostileClock, InvalidContentsAreNeitherReadNorWritten) {
  ASSERT_NE(Services.Record(), nullptr);
  SweepTally Tally(Named("VRT clear"));
  for (const OPERATION &Operation : Operations()) {
    for (const FORMAT &Format : FORMATS) {
      const CLOCK_SETUP Setup = SetupOf(Format);
      const std::vector<STEP> Steps = Operation.Steps(Setup);
      const emulation::PortTrace Normal = PortAccessesOf(Steps, Setup.IndexPort);
      std::vector<UINT8> RegisterD;  // the bytes the D reads give, the last one invalid
      for (std::size_t Position = 0; Position < Normal.size(); Position++) {
        const bool ReadsD = Normal[Position].Dir == In && Normal[Position].Port == RTC_DATA_PORT &&
                            (Normal[Position - 1].Value & 0x7F) == RTC_REG_D;
        if (!ReadsD) {
          continue;
        }
        for (const UINT8 Invalid : {0x00, 0x7F}) {
          const auto Clock = PluggedClock(Setup);
          std::vector<UINT8> Script = RegisterD;
          Script.push_back(Invalid);
          Clock->ScriptReads(RTC_REG_D, Script);
          const std::array<UINT8, 128> Before = Clock->Cmos;
          const SERVICE_RESULT Result = Operation.Call(*Services.Record());

          emulation::PortTrace Expected(Normal.begin(),
                                        Normal.begin() + static_cast<std::ptrdiff_t>(Position) + 1);
          Expected.back().Value = Invalid;
          Expected.push_back(Normal.back());
          Mismatches Found;
          Found.Compare("status", Result.Status, EFI_DEVICE_ERROR);
          Found.Compare("port accesses", Clock->Trace, Expected);
          Found.Compare("clock", Clock->Cmos, ClockAfter(Before, Steps, Position + 1));
          Found.Compare("caller's records", Result.Output,
                        Operation.Output(Steps, Setup, Position + 1));
          Tally.Record(std::string(Operation.Name) + ", " + Format.Name + ", register D test " +
                           std::to_string(RegisterD.size() + 1) + " reading " +
                           std::to_string(Invalid),
                       Found);
        }
        RegisterD.push_back(VRT);
      }
    }
  }
}

// The clock of a byte sweep: Now in the format, with one register holding Byte.
struct SWEPT_CLOCK {
  TIME_BYTES Time;
  ALARM_BYTES Alarm;
};

SWEPT_CLOCK SweptBytes(UINT8 RegisterB, std::size_t Index, UINT8 Byte, const WALL_TIME &Now = NOW) {
  SWEPT_CLOCK Bytes = {EncodeTime(Now, RegisterB), EncodeTimeOfDay(ALARM, RegisterB)};
  if (Index < Bytes.Time.size()) {
    Bytes.Time[Index] = Byte;
  } else {
    Bytes.Alarm[Index - Bytes.Time.size()] = Byte;
  }
  return Bytes;
}

void Load(emulation::ScriptedClock &Clock, const SWEPT_CLOCK &Bytes) {
  services_test::LoadTimeBytes(Clock, Bytes.Time);
  services_test::LoadAlarmBytes(Clock, Bytes.Alarm);
}

std::string SweptName(const FORMAT &Format, std::size_t Index, int Byte) {
  const UINT8 Register =
      Index < 7 ? services_test::TIME_REGISTERS[Index] : services_test::ALARM_REGISTERS[Index - 7];
  char Text[80];
  std::snprintf(Text, sizeof Text, "%s, register 0x%02X holding 0x%02X", Format.Name, Register,
                Byte);
  return Text;
}

bool UnkeptFieldsAsReturned(const EFI_TIME &Time) {
  return services_test::UnkeptFieldsOf(Time) == services_test::UNKEPT_AS_RETURNED;
}

TEST_P(HostileClock, GetTimeReadsEveryByteOfEveryTimeRegister) {
  ASSERT_NE(Services.Record(), nullptr);
  SweepTally Tally(Named("byte sweep, GetTime"));
  for (const FORMAT &Format : FORMATS) {
    for (std::size_t Index = 0; Index < 7; Index++) {
      for (int Byte = 0; Byte <= 0xFF; Byte++) {
        const SWEPT_CLOCK Bytes = SweptBytes(Format.RegisterB, Index, static_cast<UINT8>(Byte));
        const auto Clock = PluggedClock(SetupOf(Format));
        Load(*Clock, Bytes);
        EFI_TIME Time = services_test::UnwrittenTime();
        Mismatches Found;
        Found.Compare("status", Services.Record()->GetTime(&Time, nullptr), EFI_SUCCESS);
        Found.Compare("time", Text(WallTimeOf(Time)),
                      Text(DecodeTime(Bytes.Time, Format.RegisterB)));
        Found.Require("Nanosecond 0, TimeZone 0x7FF, Daylight 0, pads kept",
                      UnkeptFieldsAsReturned(Time));
        Tally.Record(SweptName(Format, Index, Byte), Found);
      }
    }
  }
}

TEST_P(HostileClock, GetWakeupTimeReadsEveryByteOfEveryTimeAndAlarmRegister) {
  ASSERT_NE(Services.Record(), nullptr);
  SweepTally Tally(Named("byte sweep, GetWakeupTime"));
  // Around an ordinary day, and around the last day of the last year the alarm's date
  // can roll forward from into the next month and year.
  const WALL_TIME LAST_DAY = {2099, 12, 31, 14, 30, 45};
  for (const WALL_TIME &Now : {NOW, LAST_DAY}) {
    for (const FORMAT &Format : FORMATS) {
      for (std::size_t Index = 0; Index < 10; Index++) {
        for (int Byte = 0; Byte <= 0xFF; Byte++) {
          const SWEPT_CLOCK Bytes =
              SweptBytes(Format.RegisterB, Index, static_cast<UINT8>(Byte), Now);
          const auto Clock = PluggedClock(SetupOf(Format));
          Load(*Clock, Bytes);
          BOOLEAN Enabled = 7;
          BOOLEAN Pending = 7;
          EFI_TIME Time = services_test::UnwrittenTime();
          const EFI_STATUS Status = Services.Record()->GetWakeupTime(&Enabled, &Pending, &Time);

          // The alarm takes the current date before it is rolled forward.
          TIME_BYTES AlarmImage = Bytes.Time;
          std::copy(Bytes.Alarm.begin(), Bytes.Alarm.end(), AlarmImage.begin());
          const WALL_TIME Alarm = AlarmDate(DecodeTime(AlarmImage, Format.RegisterB),
                                            DecodeTime(Bytes.Time, Format.RegisterB));
          Mismatches Found;
          Found.Compare("status", Status, EFI_SUCCESS);
          Found.Compare("alarm", Text(WallTimeOf(Time)), Text(Alarm));
          Found.Require("Enabled 0 and Pending 0", Enabled == 0 && Pending == 0);
          Found.Require("Nanosecond 0, TimeZone 0x7FF, Daylight 0, pads kept",
                        UnkeptFieldsAsReturned(Time));
          Tally.Record(Text(Now) + ", " + SweptName(Format, Index, Byte), Found);
        }
      }
    }
  }
}

// Arming measures the window from the current time as read, whatever the registers hold:
// a request is stored exactly when it lies 2 to 86,400 seconds after that reading, and then
// clears the alarm flag that an earlier match left in register C.
TEST_P(HostileClock, ArmingMeasuresTheWindowFromAGarbageCurrentTime) {
  ASSERT_NE(Services.Record(), nullptr);
  const WALL_TIME Requests[] = {{2071, 5, 10, 14, 30, 47}, {2071, 5, 11, 14, 30, 45}, WAKEUP};
  SweepTally Tally(Named("byte sweep, arming"));
  std::size_t Armed = 0;
  for (const FORMAT &Format : FORMATS) {
    for (std::size_t Index = 0; Index < 7; Index++) {
      for (int Byte = 0; Byte <= 0xFF; Byte++) {
        for (const WALL_TIME &Request : Requests) {
          const SWEPT_CLOCK Bytes = SweptBytes(Format.RegisterB, Index, static_cast<UINT8>(Byte));
          const auto Clock = PluggedClock({Format.RegisterB, AF, 0x8D});
          Clock->ReadClearsRegisterC = true;
          Load(*Clock, Bytes);
          const std::array<UINT8, 128> Before = Clock->Cmos;
          EFI_TIME Time = services_test::MakeTime(Request.Year, Request.Month, Request.Day,
                                                  Request.Hour, Request.Minute, Request.Second);
          const EFI_STATUS Status = Services.Record()->SetWakeupTime(TRUE, &Time);

          const bool InWindow = IsInWakeupWindow(Request, DecodeTime(Bytes.Time, Format.RegisterB));
          std::array<UINT8, 128> After = Before;
          if (InWindow) {
            After[RTC_REG_B] |= AIE;
            After[RTC_REG_C] = 0;
            const ALARM_BYTES Alarm = EncodeTimeOfDay(Request, Format.RegisterB);
            for (std::size_t I = 0; I < Alarm.size(); I++) {
              After[services_test::ALARM_REGISTERS[I]] = Alarm[I];
            }
          }
          Mismatches Found;
          Found.Compare("status", Status, InWindow ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
          Found.Compare("clock", Clock->Cmos, After);
          Tally.Record(SweptName(Format, Index, Byte) + ", arming for " + Text(Request), Found);
          Armed += InWindow ? 1 : 0;
        }
      }
    }
  }
  std::cout << "  " << Armed << " of them in the window" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Builds, HostileClock, ::testing::ValuesIn(ImagesAndHost()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace robustness_test
