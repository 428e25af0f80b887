// SPDX-License-Identifier: BSD-2-Clause-Patent
// Bad input to the four services: every field that a caller's time can hold out of range,
// each alone at the values just outside its range; every combination of NULL pointers;
// every Enable byte. A refused call makes no port access at all and writes nothing.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/robustness/RobustnessBench.h"
#include "tests/robustness/ServiceSteps.h"

namespace robustness_test {
namespace {

class BadInput : public ::testing::TestWithParam<driver_images::DRIVER_IMAGE> {
 protected:
  // A fresh BCD 24-hour clock reading NOW, with an alarm flag latched in register C, which a
  // read clears, plugged into the services.
  std::unique_ptr<emulation::ScriptedClock> PluggedClock() {
    auto Clock = std::make_unique<emulation::ScriptedClock>();
    LoadClock(*Clock, {FORMATS[0].RegisterB, AF, 0x0C});
    Clock->ReadClearsRegisterC = true;
    Services.Plug(*Clock);
    return Clock;
  }

  ServicesUnderTest Services{GetParam()};
};

// A page that may be neither read nor written: a record placed there that a service
// touches crashes the test.
class ForbiddenPage {
 public:
  ForbiddenPage() : Page(mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~ForbiddenPage() { munmap(Page, PAGE_SIZE); }
  EFI_TIME *Time() const { return static_cast<EFI_TIME *>(Page); }

 private:
  static constexpr std::size_t PAGE_SIZE = 4096;
  void *Page;
};

EFI_TIME TimeOf(const WALL_TIME &Time) {
  return services_test::MakeTime(Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute,
                                 Time.Second);
}

bool SameRecord(const EFI_TIME &Left, const EFI_TIME &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_TIME)) == 0;
}

// One caller's time: WAKEUP with one field changed.
struct TIME_CASE {
  std::string Name;
  EFI_TIME Time;
};

template <typename CHANGE>
TIME_CASE Changed(std::string Name, CHANGE Change) {
  EFI_TIME Time = TimeOf(WAKEUP);
  Change(Time);
  return {std::move(Name), Time};
}

// A date with a valid year and month but a day outside it.
TIME_CASE OnDay(int Year, int Month, int Day) {
  return Changed(
      "day " + std::to_string(Year) + "-" + std::to_string(Month) + "-" + std::to_string(Day),
      [&](EFI_TIME &Time) {
        Time.Year = static_cast<UINT16>(Year);
        Time.Month = static_cast<UINT8>(Month);
        Time.Day = static_cast<UINT8>(Day);
      });
}

const int DAY_TEST_YEARS[] = {1980, 1981, 2000, 2071, 2072, 2099};

// Each field out of range alone, just past each end of its range (and at its widest).
std::vector<TIME_CASE> RejectedTimes() {
  std::vector<TIME_CASE> Cases;
  for (const UINT16 Year : {1979, 2100, 0, 0xFFFF}) {
    Cases.push_back(Changed("year " + std::to_string(Year), [=](EFI_TIME &T) { T.Year = Year; }));
  }
  for (const UINT8 Month : {0, 13, 0xFF}) {
    Cases.push_back(
        Changed("month " + std::to_string(Month), [=](EFI_TIME &T) { T.Month = Month; }));
  }
  for (const int Year : DAY_TEST_YEARS) {
    for (int Month = 1; Month <= 12; Month++) {
      Cases.push_back(OnDay(Year, Month, 0));
      Cases.push_back(OnDay(Year, Month, static_cast<int>(LastDayOf(Month, Year)) + 1));
    }
  }
  Cases.push_back(OnDay(2071, 5, 0xFF));
  for (const UINT8 Value : {24, 0xFF}) {
    Cases.push_back(Changed("hour " + std::to_string(Value), [=](EFI_TIME &T) { T.Hour = Value; }));
  }
  for (const UINT8 Value : {60, 0xFF}) {
    Cases.push_back(
        Changed("minute " + std::to_string(Value), [=](EFI_TIME &T) { T.Minute = Value; }));
    Cases.push_back(
        Changed("second " + std::to_string(Value), [=](EFI_TIME &T) { T.Second = Value; }));
  }
  for (const UINT32 Value : {1000000000u, 0xFFFFFFFFu}) {
    Cases.push_back(
        Changed("nanosecond " + std::to_string(Value), [=](EFI_TIME &T) { T.Nanosecond = Value; }));
  }
  for (const INT16 Zone : {-1441, 1441, 0x7FE, 0x800, -32768, 32767}) {
    Cases.push_back(
        Changed("time zone " + std::to_string(Zone), [=](EFI_TIME &T) { T.TimeZone = Zone; }));
  }
  for (int Daylight = 4; Daylight <= 0xFF; Daylight++) {
    Cases.push_back(Changed("daylight " + std::to_string(Daylight),
                            [=](EFI_TIME &T) { T.Daylight = static_cast<UINT8>(Daylight); }));
  }
  return Cases;
}

// Fields that the clock does not keep, at the ends of their ranges: arming accepts them
// with the wake-up time unchanged.
std::vector<TIME_CASE> AcceptedUnkeptFields() {
  std::vector<TIME_CASE> Cases;
  Cases.push_back(Changed("nanosecond 999999999", [](EFI_TIME &T) { T.Nanosecond = 999999999; }));
  for (const INT16 Zone : {-1440, 1440, 0x7FF, 0}) {
    Cases.push_back(
        Changed("time zone " + std::to_string(Zone), [=](EFI_TIME &T) { T.TimeZone = Zone; }));
  }
  for (const UINT8 Daylight : {0, 1, 2, 3}) {
    Cases.push_back(Changed("daylight " + std::to_string(Daylight),
                            [=](EFI_TIME &T) { T.Daylight = Daylight; }));
  }
  Cases.push_back(Changed("pads 0xFF", [](EFI_TIME &T) { T.Pad1 = T.Pad2 = 0xFF; }));
  return Cases;
}

// Every field at the ends of its range: SetTime accepts them all.
std::vector<TIME_CASE> AcceptedTimes() {
  std::vector<TIME_CASE> Cases = AcceptedUnkeptFields();
  for (const UINT16 Year : {1980, 2099}) {
    Cases.push_back(Changed("year " + std::to_string(Year), [=](EFI_TIME &T) { T.Year = Year; }));
  }
  for (const int Year : DAY_TEST_YEARS) {
    for (int Month = 1; Month <= 12; Month++) {
      Cases.push_back(OnDay(Year, Month, 1));
      Cases.push_back(OnDay(Year, Month, static_cast<int>(LastDayOf(Month, Year))));
    }
  }
  Cases.push_back(Changed("00:00:00", [](EFI_TIME &T) { T.Hour = T.Minute = T.Second = 0; }));
  Cases.push_back(Changed("23:59:59", [](EFI_TIME &T) {
    T.Hour = 23;
    T.Minute = T.Second = 59;
  }));
  return Cases;
}

// A refused call: EFI_INVALID_PARAMETER before any SmmIo call, the caller's time as passed.
void CheckRefused(Mismatches &Found, EFI_STATUS Status, const emulation::ScriptedClock &Clock) {
  Found.Compare("status", Status, EFI_INVALID_PARAMETER);
  Found.Require("no port access", Clock.Calls == 0);
}

TEST_P(BadInput, TimesOutOfRangeAreRefusedBySetTimeAndByArming) {
  ASSERT_NE(Services.Record(), nullptr);
  SweepTally Tally(std::string("bad input, times out of range (") + GetParam().Name + ")");
  for (const TIME_CASE &Case : RejectedTimes()) {
    for (const bool Arming : {false, true}) {
      const auto Clock = PluggedClock();
      EFI_TIME Time = Case.Time;
      const EFI_STATUS Status = Arming ? Services.Record()->SetWakeupTime(TRUE, &Time)
                                       : Services.Record()->SetTime(&Time);
      Mismatches Found;
      CheckRefused(Found, Status, *Clock);
      Found.Require("the caller's time unchanged", SameRecord(Time, Case.Time));
      Tally.Record(std::string(Arming ? "arming" : "SetTime") + " with " + Case.Name, Found);
    }
  }
}

TEST_P(BadInput, TimesAtTheEndsOfEachRangeAreAccepted) {
  ASSERT_NE(Services.Record(), nullptr);
  SweepTally Tally(std::string("bad input, times at the ends of the ranges (") + GetParam().Name +
                   ")");
  for (const TIME_CASE &Case : AcceptedTimes()) {
    const auto Clock = PluggedClock();
    EFI_TIME Time = Case.Time;
    Mismatches Found;
    Found.Compare("SetTime", Services.Record()->SetTime(&Time), EFI_SUCCESS);
    Found.Compare("the clock's time",
                  Text(DecodeTime(services_test::StoredTimeBytes(*Clock), FORMATS[0].RegisterB)),
                  Text(WallTimeOf(Case.Time)));
    Tally.Record("SetTime with " + Case.Name, Found);
  }
  for (const TIME_CASE &Case : AcceptedUnkeptFields()) {
    const auto Clock = PluggedClock();
    EFI_TIME Time = Case.Time;
    Mismatches Found;
    Found.Compare("arming", Services.Record()->SetWakeupTime(TRUE, &Time), EFI_SUCCESS);
    Tally.Record("arming with " + Case.Name, Found);
  }
}

TEST_P(BadInput, EveryCombinationOfNullPointersIsRefused) {
  ASSERT_NE(Services.Record(), nullptr);
  const SMM_RTC_PROTOCOL &Record = *Services.Record();
  SweepTally Tally(std::string("bad input, NULL pointers (") + GetParam().Name + ")");
  for (const bool WithCapabilities : {false, true}) {
    const auto Clock = PluggedClock();
    EFI_TIME_CAPABILITIES Capabilities{7, 7, 7};
    Mismatches Found;
    CheckRefused(Found, Record.GetTime(nullptr, WithCapabilities ? &Capabilities : nullptr),
                 *Clock);
    Found.Require("capabilities untouched", Capabilities.Resolution == 7 &&
                                                Capabilities.Accuracy == 7 &&
                                                Capabilities.SetsToZero == 7);
    Tally.Record(WithCapabilities ? "GetTime(NULL, capabilities)" : "GetTime(NULL, NULL)", Found);
  }
  for (unsigned Present = 0; Present < 7; Present++) {
    const auto Clock = PluggedClock();
    BOOLEAN Enabled = 7;
    BOOLEAN Pending = 7;
    EFI_TIME Time = services_test::UnwrittenTime();
    const EFI_STATUS Status = Record.GetWakeupTime((Present & 1) != 0 ? &Enabled : nullptr,
                                                   (Present & 2) != 0 ? &Pending : nullptr,
                                                   (Present & 4) != 0 ? &Time : nullptr);
    Mismatches Found;
    CheckRefused(Found, Status, *Clock);
    Found.Require("outputs untouched",
                  Enabled == 7 && Pending == 7 && SameRecord(Time, services_test::UnwrittenTime()));
    Tally.Record("GetWakeupTime with pointers present " + std::to_string(Present), Found);
  }
  const auto Clock = PluggedClock();
  Mismatches Found;
  CheckRefused(Found, Record.SetTime(nullptr), *Clock);
  Tally.Record("SetTime(NULL)", Found);
}

// Any non-zero Enable arms: it refuses a NULL or invalid time and stores a valid one.
// Enable 0 disarms and never reads the time, so a pointer to a page that cannot be read
// does no harm. Both clear the alarm flag that the clock holds.
TEST_P(BadInput, EveryEnableByteArmsOrDisarms) {
  ASSERT_NE(Services.Record(), nullptr);
  const SMM_RTC_PROTOCOL &Record = *Services.Record();
  const ForbiddenPage Forbidden;
  SweepTally Tally(std::string("bad input, Enable bytes (") + GetParam().Name + ")");
  const UINT8 RegisterB = FORMATS[0].RegisterB;
  for (int Byte = 0; Byte <= 0xFF; Byte++) {
    const auto Enable = static_cast<BOOLEAN>(Byte);
    const std::string Name = "Enable " + std::to_string(Byte);
    if (Enable == 0) {
      for (EFI_TIME *Time : {static_cast<EFI_TIME *>(nullptr), Forbidden.Time()}) {
        const auto Clock = PluggedClock();
        Clock->Cmos[RTC_REG_B] |= AIE;
        const ALARM_BYTES Alarm = services_test::StoredAlarmBytes(*Clock);
        Mismatches Found;
        Found.Compare("status", Record.SetWakeupTime(Enable, Time), EFI_SUCCESS);
        Found.Compare("register B", Clock->Cmos[RTC_REG_B], RegisterB);
        Found.Compare("register C", Clock->Cmos[RTC_REG_C], UINT8{0});
        Found.Compare("alarm registers", services_test::StoredAlarmBytes(*Clock), Alarm);
        Tally.Record(Name + (Time == nullptr ? ", NULL" : ", unreadable time"), Found);
      }
      continue;
    }
    for (const UINT16 Year : {0, 2100}) {
      const auto Clock = PluggedClock();
      EFI_TIME Time = TimeOf(WAKEUP);
      Time.Year = Year;
      Mismatches Found;
      CheckRefused(Found, Record.SetWakeupTime(Enable, Year == 0 ? nullptr : &Time), *Clock);
      Tally.Record(Name + (Year == 0 ? ", NULL" : ", year 2100"), Found);
    }
    const auto Clock = PluggedClock();
    EFI_TIME Time = TimeOf(WAKEUP);
    Mismatches Found;
    Found.Compare("status", Record.SetWakeupTime(Enable, &Time), EFI_SUCCESS);
    Found.Compare("register B", Clock->Cmos[RTC_REG_B], static_cast<UINT8>(RegisterB | AIE));
    Found.Compare("register C", Clock->Cmos[RTC_REG_C], UINT8{0});
    Found.Compare("alarm registers", services_test::StoredAlarmBytes(*Clock),
                  EncodeTimeOfDay(WAKEUP, RegisterB));
    Tally.Record(Name + ", a time in the window", Found);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, BadInput, ::testing::ValuesIn(ImagesAndHost()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace robustness_test
