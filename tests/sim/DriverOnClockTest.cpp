// SPDX-License-Identifier: BSD-2-Clause-Patent
// The real image on the fake platform, its services reaching the emulated MC146818 clock
// on virtual time: what it reads follows the clock across calendar boundaries in all four
// register formats, what it writes runs on, the alarm fires once, arming and disarming clear
// a latched alarm flag, and no call made at any phase of the clock's second returns a time
// the clock never held.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "src/cmos/CmosRtc.h"
#include "src/uefi/UefiStatus.h"
#include "tools/emulation/FakePlatform.h"
#include "tools/emulation/Mc146818Clock.h"

namespace {

using emulation::CenturyMode;
using emulation::ClockTime;
using emulation::Mc146818Clock;
using std::chrono::sys_seconds;

constexpr UINT64 SECOND = Mc146818Clock::MICROSECONDS_PER_SECOND;

struct Format {
  const char *Name;
  UINT8 RegisterB;
};

constexpr Format FORMATS[] = {{"BCD 24-hour", emulation::RTC_FORMAT_BCD_24},
                              {"BCD 12-hour", emulation::RTC_FORMAT_BCD_12},
                              {"binary 24-hour", emulation::RTC_FORMAT_BINARY_24},
                              {"binary 12-hour", emulation::RTC_FORMAT_BINARY_12}};

// The independent calendar: std::chrono's proleptic Gregorian seconds.
sys_seconds Seconds(int Year, unsigned Month, unsigned Day, unsigned Hour, unsigned Minute,
                    unsigned Second) {
  using namespace std::chrono;
  return sys_days{year{Year} / month{Month} / day{Day}} + hours{Hour} + minutes{Minute} +
         seconds{Second};
}

sys_seconds Seconds(const ClockTime &Time) {
  return Seconds(Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute, Time.Second);
}

sys_seconds Seconds(const EFI_TIME &Time) {
  return Seconds(Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute, Time.Second);
}

EFI_TIME EfiTime(sys_seconds Moment) {
  using namespace std::chrono;
  const sys_days Day = floor<days>(Moment);
  const year_month_day Date{Day};
  const hh_mm_ss Clock{Moment - Day};
  EFI_TIME Time{};
  Time.Year = static_cast<UINT16>(static_cast<int>(Date.year()));
  Time.Month = static_cast<UINT8>(static_cast<unsigned>(Date.month()));
  Time.Day = static_cast<UINT8>(static_cast<unsigned>(Date.day()));
  Time.Hour = static_cast<UINT8>(Clock.hours().count());
  Time.Minute = static_cast<UINT8>(Clock.minutes().count());
  Time.Second = static_cast<UINT8>(Clock.seconds().count());
  return Time;
}

ClockTime ClockTimeOf(sys_seconds Moment) {
  const EFI_TIME Time = EfiTime(Moment);
  return {Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute, Time.Second};
}

std::string Text(sys_seconds Moment) {
  const EFI_TIME Time = EfiTime(Moment);
  char Buffer[32];
  snprintf(Buffer, sizeof Buffer, "%04u-%02u-%02uT%02u:%02u:%02u", Time.Year, Time.Month, Time.Day,
           Time.Hour, Time.Minute, Time.Second);
  return Buffer;
}

// The image started on a fake platform whose SMM system table reaches the clock.
class DriverOnClock {
 public:
  explicit DriverOnClock(UINT8 RegisterB, CenturyMode Century = CenturyMode::PlainRam)
      : Clock(RegisterB, Century), Platform(SMMRTC_IMAGE_PATH, Clock.Smst()) {
    EXPECT_EQ(Platform.Start(), EFI_SUCCESS);
    Record = Platform.FindRecord();
    EXPECT_NE(Record, nullptr);
  }

  sys_seconds GetTime() {
    EFI_TIME Time{};
    EXPECT_EQ(Record->GetTime(&Time, nullptr), EFI_SUCCESS);
    return Seconds(Time);
  }

  void SetTime(sys_seconds Moment) {
    EFI_TIME Time = EfiTime(Moment);
    EXPECT_EQ(Record->SetTime(&Time), EFI_SUCCESS);
  }

  // Lets virtual time pass until Count (at least 1) more updates have ended.
  void RunUpdates(UINT64 Count) {
    Clock.Advance(Clock.NextUpdate() - Clock.Now() + (Count - 1) * SECOND);
  }

  Mc146818Clock Clock;
  emulation::FakePlatform Platform;
  const SMM_RTC_PROTOCOL *Record = nullptr;
};

struct Boundary {
  const char *Name;
  CenturyMode Century;
  sys_seconds Start;
  UINT64 Elapsed;  // seconds
};

const Boundary BOUNDARIES[] = {
    {"second", CenturyMode::PlainRam, Seconds(2071, 5, 10, 14, 30, 45), 1},
    {"minute", CenturyMode::PlainRam, Seconds(2071, 5, 10, 14, 30, 59), 1},
    {"noon", CenturyMode::PlainRam, Seconds(2071, 5, 10, 11, 59, 59), 1},
    {"1 PM", CenturyMode::PlainRam, Seconds(2071, 5, 10, 12, 59, 59), 1},
    {"day", CenturyMode::PlainRam, Seconds(2071, 5, 10, 23, 59, 59), 1},
    {"30-day month", CenturyMode::PlainRam, Seconds(2071, 4, 30, 23, 59, 58), 3},
    {"February", CenturyMode::PlainRam, Seconds(2071, 2, 28, 23, 59, 59), 1},
    {"leap day", CenturyMode::PlainRam, Seconds(2072, 2, 28, 23, 59, 59), 1},
    {"after leap day", CenturyMode::PlainRam, Seconds(2072, 2, 28, 23, 59, 59), 86401},
    {"2000's leap day", CenturyMode::AdvancesWithYear, Seconds(2000, 2, 28, 12, 0, 0), 43200},
    {"year", CenturyMode::PlainRam, Seconds(2071, 12, 31, 23, 59, 59), 1},
    {"century", CenturyMode::AdvancesWithYear, Seconds(1999, 12, 31, 23, 59, 59), 1},
    {"days on end", CenturyMode::PlainRam, Seconds(2071, 6, 28, 14, 30, 45), 3 * 86400 + 3661},
};

// Each GetTime reads what std::chrono counts from the start after the updates that ran.
TEST(DriverOnClockTest, TimeReadTracksVirtualTime) {
  for (const Format &Format : FORMATS) {
    for (const Boundary &Case : BOUNDARIES) {
      DriverOnClock Driver(Format.RegisterB, Case.Century);
      Driver.Clock.SetTime(ClockTimeOf(Case.Start));
      EXPECT_EQ(Text(Driver.GetTime()), Text(Case.Start)) << Format.Name << ", " << Case.Name;
      Driver.RunUpdates(Case.Elapsed);
      const sys_seconds Expected = Case.Start + std::chrono::seconds{Case.Elapsed};
      EXPECT_EQ(Text(Driver.GetTime()), Text(Expected)) << Format.Name << ", " << Case.Name;
    }
  }
}

// SetTime writes the clock in its own format, which then runs on from the time written.
TEST(DriverOnClockTest, ClockRunsOnFromSetTime) {
  struct Case {
    sys_seconds Set;
    UINT64 Elapsed;
  };
  const Case CASES[] = {{Seconds(2071, 5, 10, 14, 30, 45), 5},
                        {Seconds(2071, 12, 31, 23, 59, 58), 3},
                        {Seconds(2072, 2, 28, 23, 59, 59), 2},
                        {Seconds(1980, 1, 1, 0, 0, 0), 3600}};
  for (const Format &Format : FORMATS) {
    for (const Case &Case : CASES) {
      DriverOnClock Driver(Format.RegisterB, CenturyMode::AdvancesWithYear);
      Driver.Clock.SetUpdatePhase(300000);
      Driver.SetTime(Case.Set);
      EXPECT_EQ(Text(Seconds(Driver.Clock.Time())), Text(Case.Set)) << Format.Name;
      EXPECT_EQ(Driver.Clock.Cmos[RTC_REG_B], Format.RegisterB) << Format.Name;
      Driver.RunUpdates(Case.Elapsed);
      EXPECT_EQ(Text(Driver.GetTime()), Text(Case.Set + std::chrono::seconds{Case.Elapsed}))
          << Format.Name;
    }
  }
}

// An alarm armed through the record raises AF at the update that reaches it, and
// GetWakeupTime reports it pending once: its read of register C clears the flag.
TEST(DriverOnClockTest, ArmedAlarmFiresAndIsPendingOnce) {
  struct Case {
    sys_seconds Now;
    UINT64 Ahead;  // seconds
  };
  const Case CASES[] = {{Seconds(2071, 5, 10, 14, 30, 45), 5},
                        {Seconds(2071, 5, 10, 23, 59, 58), 3},
                        {Seconds(2071, 5, 10, 11, 59, 50), 10},
                        {Seconds(2071, 2, 28, 23, 59, 59), 86400}};
  for (const Format &Format : FORMATS) {
    for (const Case &Case : CASES) {
      DriverOnClock Driver(Format.RegisterB);
      Driver.SetTime(Case.Now);
      const sys_seconds WakeUp = Case.Now + std::chrono::seconds{Case.Ahead};
      EFI_TIME Requested = EfiTime(WakeUp);
      ASSERT_EQ(Driver.Record->SetWakeupTime(TRUE, &Requested), EFI_SUCCESS) << Format.Name;

      BOOLEAN Enabled = FALSE;
      BOOLEAN Pending = TRUE;
      EFI_TIME Reported{};
      ASSERT_EQ(Driver.Record->GetWakeupTime(&Enabled, &Pending, &Reported), EFI_SUCCESS);
      EXPECT_EQ(Text(Seconds(Reported)), Text(WakeUp)) << Format.Name;
      EXPECT_EQ(Enabled, TRUE);
      EXPECT_EQ(Pending, FALSE);

      Driver.RunUpdates(Case.Ahead - 1);
      EXPECT_EQ(Driver.Clock.Cmos[RTC_REG_C] & AF, 0) << Format.Name << ": a second early";
      Driver.RunUpdates(1);
      EXPECT_EQ(Text(Seconds(Driver.Clock.Time())), Text(WakeUp));
      EXPECT_NE(Driver.Clock.Cmos[RTC_REG_C] & AF, 0) << Format.Name << ", " << Text(WakeUp);
      for (const BOOLEAN Expected : {TRUE, FALSE}) {
        ASSERT_EQ(Driver.Record->GetWakeupTime(&Enabled, &Pending, &Reported), EFI_SUCCESS);
        EXPECT_EQ(Pending, Expected) << Format.Name << ", " << Text(WakeUp);
        EXPECT_EQ(Enabled, TRUE);
      }
    }
  }
}

// The clock latches AF at every match of its alarm registers and keeps it until register C
// is read. An alarm that went off unread leaves AF set: arming anew clears it, so the new
// alarm is not pending before its time, and disarming after it went off acknowledges it.
TEST(DriverOnClockTest, ArmingAndDisarmingClearALatchedAlarmFlag) {
  const auto Arm = [](DriverOnClock &Driver, sys_seconds WakeUp) {
    EFI_TIME Requested = EfiTime(WakeUp);
    return Driver.Record->SetWakeupTime(TRUE, &Requested);
  };
  const auto Flags = [](DriverOnClock &Driver) {
    BOOLEAN Enabled = 7;
    BOOLEAN Pending = 7;
    EFI_TIME Reported{};
    EXPECT_EQ(Driver.Record->GetWakeupTime(&Enabled, &Pending, &Reported), EFI_SUCCESS);
    return std::string(Enabled != 0 ? "Enabled" : "not Enabled") +
           (Pending != 0 ? ", Pending" : ", not Pending");
  };
  for (const Format &Format : FORMATS) {
    DriverOnClock Driver(Format.RegisterB);
    Driver.SetTime(Seconds(2071, 5, 10, 23, 59, 58));
    ASSERT_EQ(Arm(Driver, Seconds(2071, 5, 11, 0, 0, 0)), EFI_SUCCESS) << Format.Name;
    Driver.RunUpdates(2);
    ASSERT_NE(Driver.Clock.Cmos[RTC_REG_C] & AF, 0) << Format.Name << ": the first alarm fired";

    ASSERT_EQ(Arm(Driver, Seconds(2071, 5, 11, 0, 10, 0)), EFI_SUCCESS) << Format.Name;
    EXPECT_EQ(Driver.Clock.Cmos[RTC_REG_C] & AF, 0) << Format.Name << ": arming cleared AF";
    EXPECT_EQ(Flags(Driver), "Enabled, not Pending") << Format.Name << ", just armed";
    Driver.RunUpdates(599);
    EXPECT_EQ(Flags(Driver), "Enabled, not Pending") << Format.Name << ", a second early";
    Driver.RunUpdates(1);
    ASSERT_NE(Driver.Clock.Cmos[RTC_REG_C] & AF, 0) << Format.Name << ": the alarm fired";

    ASSERT_EQ(Driver.Record->SetWakeupTime(FALSE, nullptr), EFI_SUCCESS) << Format.Name;
    EXPECT_EQ(Driver.Clock.Cmos[RTC_REG_C] & AF, 0) << Format.Name << ": disarming cleared AF";
    EXPECT_EQ(Flags(Driver), "not Enabled, not Pending") << Format.Name << ", disarmed";
  }
}

// The alarm date GetWakeupTime reports for an alarm at AlarmOfDay when the clock reads Now.
sys_seconds NextAlarm(sys_seconds Now, std::chrono::seconds AlarmOfDay) {
  const auto Day = std::chrono::floor<std::chrono::days>(Now);
  const sys_seconds Today = Day + AlarmOfDay;
  return Today > Now ? Today : Today + std::chrono::days{1};
}

// Calls made at random phases, many of them inside the UIP window, on a clock at the end
// of a year where an update changes every register: each result is the clock's time just
// before or just after the call, never a mix; a time set stays whole.
TEST(DriverOnClockTest, NoTornTimeAtAnyPhase) {
  constexpr int CALLS = 400;
  constexpr UINT64 NEAR_UPDATE = 400;  // us; half the calls start this close to an update
  const ClockTime YEAR_END{2071, 12, 31, 23, 59, 59};
  std::mt19937_64 Random(1);
  std::uniform_int_distribution<UINT64> AnyPhase(0, SECOND - 1);
  std::uniform_int_distribution<UINT64> LatePhase(SECOND - NEAR_UPDATE, SECOND - 1);
  for (const Format &Format : FORMATS) {
    DriverOnClock Driver(Format.RegisterB, CenturyMode::AdvancesWithYear);
    Driver.Clock.Cmos[RTC_REG_HOURS_ALARM] = emulation::EncodeClockHours(
        0, RtcBcdMode(Format.RegisterB) != 0, RtcTwelveHourMode(Format.RegisterB) != 0);
    for (int Call = 0; Call < CALLS; Call++) {
      Driver.Clock.SetTime(YEAR_END);
      Driver.Clock.SetUpdatePhase(Call % 2 == 0 ? AnyPhase(Random) : LatePhase(Random));
      const sys_seconds Before = Seconds(Driver.Clock.Time());
      const sys_seconds Read = Driver.GetTime();
      const sys_seconds After = Seconds(Driver.Clock.Time());
      EXPECT_TRUE(Read == Before || Read == After)
          << Format.Name << ": GetTime read " << Text(Read) << " between " << Text(Before)
          << " and " << Text(After);

      Driver.Clock.SetTime(YEAR_END);
      Driver.Clock.SetUpdatePhase(Call % 2 == 0 ? AnyPhase(Random) : LatePhase(Random));
      const sys_seconds WakeBefore = NextAlarm(Seconds(Driver.Clock.Time()), {});
      BOOLEAN Enabled = FALSE;
      BOOLEAN Pending = FALSE;
      EFI_TIME Alarm{};
      ASSERT_EQ(Driver.Record->GetWakeupTime(&Enabled, &Pending, &Alarm), EFI_SUCCESS);
      const sys_seconds WakeAfter = NextAlarm(Seconds(Driver.Clock.Time()), {});
      EXPECT_TRUE(Seconds(Alarm) == WakeBefore || Seconds(Alarm) == WakeAfter)
          << Format.Name << ": GetWakeupTime reported " << Text(Seconds(Alarm));

      Driver.Clock.SetUpdatePhase(LatePhase(Random));
      const sys_seconds Set = Seconds(YEAR_END);
      Driver.SetTime(Set);
      const sys_seconds Held = Seconds(Driver.Clock.Time());
      EXPECT_TRUE(Held == Set || Held == Set + std::chrono::seconds{1})
          << Format.Name << ": SetTime left " << Text(Held);
    }
  }
}

}  // namespace
