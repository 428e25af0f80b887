// SPDX-License-Identifier: BSD-2-Clause-Patent
// GetWakeupTime and SetWakeupTime on the host build: the alarm's flags, the date it is
// reported with, the wake-up window, the alarm bytes in each register format, disarming,
// and what every kind of failure leaves in the clock and in the caller's records.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "src/services/RtcServices.h"
#include "tests/services/ServiceBench.h"
#include "tests/services/ServiceTraceCases.h"

namespace services_test {
namespace {

// 15:30:00 in BCD 24-hour form, the alarm the clocks hold unless a case says otherwise.
constexpr ALARM_BYTES BCD_153000 = {0x00, 0x30, 0x15};

// Reads the alarm back through GetWakeupTime, expects success and returns the date and time as
// text. Both flags go through locals because the service refuses NULL for them, while a test may
// leave either one out. The call adds its own accesses to the clock's trace and call count, so
// tests that check those must do so before calling this.
std::string ReadWakeup(BOOLEAN *Enabled = nullptr, BOOLEAN *Pending = nullptr) {
  BOOLEAN EnabledOut = 7;
  BOOLEAN PendingOut = 7;
  EFI_TIME Time = UnwrittenTime();
  const EFI_STATUS Status = CmosRtcGetWakeupTime(&EnabledOut, &PendingOut, &Time);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(Status, EFI_SUCCESS);
  if (Enabled != nullptr) {
    *Enabled = EnabledOut;
  }
  if (Pending != nullptr) {
    *Pending = PendingOut;
  }
  EXPECT_EQ(UnkeptFieldsOf(Time), UNKEPT_AS_RETURNED);
  return DateTimeOf(Time);
}

// Every byte here reads the same in all four formats: 2005-05-05 05:05:05, alarm 06:06:06.
TEST(WakeupServices, FlagsComeFromAieAndAf) {
  struct Case {
    UINT8 RegisterB;
    UINT8 RegisterC;
    BOOLEAN Enabled;
    BOOLEAN Pending;
  };
  // 0xDF has every bit set except 0x20, so the second case shows that neither flag is taken from a
  // neighbouring bit. The last two cases set one flag without the other, so Enabled must come from
  // register B and Pending from register C.
  const Case Cases[] = {
      {0x22, 0x20, 1, 1}, {0xDF, 0xDF, 0, 0}, {0x20, 0x00, 1, 0}, {0x02, 0x20, 0, 1}};
  for (const Case &C : Cases) {
    // The bytes must suit all formats because the register B values differ in format too: 0x20 is
    // BCD 12-hour, 0x22 BCD 24-hour and 0xDF binary 24-hour. A digit below 10 is the same in BCD
    // and binary, and an hour of 5 without bit 7 is 5 AM in either hour mode.
    TestClock Clock(C.RegisterB, {0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x20});
    Clock.Cmos[RTC_REG_C] = C.RegisterC;
    Clock.LoadAlarm({0x06, 0x06, 0x06});
    BOOLEAN Enabled = 7;
    BOOLEAN Pending = 7;
    // The braces turn the UINT8 into an int, so that a failure message shows a number and not a
    // character.
    EXPECT_EQ(ReadWakeup(&Enabled, &Pending), "2005-05-05 06:06:06") << int{C.RegisterB};
    EXPECT_EQ(Enabled, C.Enabled) << int{C.RegisterB};
    EXPECT_EQ(Pending, C.Pending) << int{C.RegisterC};
  }
}

// The alarm takes today's date, or the next day's when its time of day is not later than
// the current one.
TEST(WakeupServices, AlarmDateRollsForward) {
  struct Case {
    const char *Name;
    UINT8 RegisterB;
    TIME_BYTES Now;
    ALARM_BYTES Alarm;
    const char *Reported;
  };
  const TIME_BYTES May10 = BCD_2071_05_10_143045;
  const ALARM_BYTES At0600 = {0x00, 0x00, 0x06};
  // The alarm registers hold only a time of day, so the date has to be worked out from the current
  // time. At 14:30:45 an alarm of 14:30:46 is still today, but one of 14:30:45 is tomorrow. The
  // February cases cover the leap year rule: 2076 and 2000 have a 29th, 2071 and 1900 do not. The
  // end of 2099 is reported as 2100, a year that SetTime itself refuses.
  const Case Cases[] = {
      {"an hour later", BCD_24_HOUR, May10, BCD_153000, "2071-05-10 15:30:00"},
      {"a second later", BCD_24_HOUR, May10, {0x46, 0x30, 0x14}, "2071-05-10 14:30:46"},
      {"equal", BCD_24_HOUR, May10, {0x45, 0x30, 0x14}, "2071-05-11 14:30:45"},
      {"earlier", BCD_24_HOUR, May10, At0600, "2071-05-11 06:00:00"},
      {"end of April",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x30, 0x04, 0x71, 0x20},
       At0600,
       "2071-05-01 06:00:00"},
      {"within December",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x10, 0x12, 0x71, 0x20},
       At0600,
       "2071-12-11 06:00:00"},
      {"end of 1999",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x31, 0x12, 0x99, 0x19},
       At0600,
       "2000-01-01 06:00:00"},
      {"end of 2099",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x31, 0x12, 0x99, 0x20},
       At0600,
       "2100-01-01 06:00:00"},
      {"2076-02-28, leap year",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x28, 0x02, 0x76, 0x20},
       At0600,
       "2076-02-29 06:00:00"},
      {"2076-02-29",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x29, 0x02, 0x76, 0x20},
       At0600,
       "2076-03-01 06:00:00"},
      {"2071-02-28",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x28, 0x02, 0x71, 0x20},
       At0600,
       "2071-03-01 06:00:00"},
      {"2000-02-28, divisible by 400",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x28, 0x02, 0x00, 0x20},
       At0600,
       "2000-02-29 06:00:00"},
      {"1900-02-28, divisible by 100",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x28, 0x02, 0x00, 0x19},
       At0600,
       "1900-03-01 06:00:00"},
      {"BCD 12-hour, 1 PM before 2 PM",
       BCD_12_HOUR,
       {0x45, 0x30, 0x82, 0x10, 0x05, 0x71, 0x20},
       {0x00, 0x30, 0x81},
       "2071-05-11 13:30:00"},
      {"binary 12-hour, 3 PM after 2 PM",
       BINARY_12_HOUR,
       {0x2D, 0x1E, 0x82, 0x0A, 0x05, 0x47, 0x20},
       {0x00, 0x1E, 0x83},
       "2071-05-10 15:30:00"},
      // A month register the clock should never hold has no days: the date moves on to the
      // first of the next month, here past December.
      {"month register 0x13",
       BCD_24_HOUR,
       {0x45, 0x30, 0x14, 0x10, 0x13, 0x71, 0x20},
       At0600,
       "2072-01-01 06:00:00"},
  };
  for (const Case &C : Cases) {
    TestClock Clock(C.RegisterB, C.Now);
    Clock.LoadAlarm(C.Alarm);
    EXPECT_EQ(ReadWakeup(), C.Reported) << C.Name;
  }
}

// With the clock at 2071-05-10 14:30:45, a wake-up time is accepted 2 to 86,400 seconds
// ahead, measured as written. A refused request only reads the current time.
TEST(WakeupServices, WakeupWindow) {
  struct Case {
    const char *Name;
    EFI_TIME Request;
    EFI_STATUS Status;
    // Defaults to TRUE, so only the two cases that check another nonzero value need to name it.
    BOOLEAN Enable = TRUE;
  };
  // Takes the time by value and returns the changed copy, so it can be used inside the table
  // below.
  const auto With = [](EFI_TIME Time, INT16 TimeZone, UINT8 Daylight, UINT32 Nanosecond) {
    Time.TimeZone = TimeZone;
    Time.Daylight = Daylight;
    Time.Nanosecond = Nanosecond;
    return Time;
  };
  // From 14:30:45 to midnight is 34,155 seconds, and 21,600 more reach 06:00:00, which gives the
  // 55,755. The zone and daylight cases show that the fields are not used to shift the request: it
  // is still 2 seconds ahead with a zone of -60. Nanoseconds are not rounded up either, so 1
  // second and 999,999,999 ns is refused like 1 second.
  const Case Cases[] = {
      {"a day in the past", MakeTime(2071, 5, 9, 15, 0, 0), EFI_INVALID_PARAMETER},
      {"a second in the past", MakeTime(2071, 5, 10, 14, 30, 44), EFI_INVALID_PARAMETER},
      {"0 seconds", MakeTime(2071, 5, 10, 14, 30, 45), EFI_INVALID_PARAMETER},
      {"1 second", MakeTime(2071, 5, 10, 14, 30, 46), EFI_INVALID_PARAMETER},
      {"2 seconds", MakeTime(2071, 5, 10, 14, 30, 47), EFI_SUCCESS},
      {"1 second, Enable 2", MakeTime(2071, 5, 10, 14, 30, 46), EFI_INVALID_PARAMETER, 2},
      {"2 seconds, Enable 2", MakeTime(2071, 5, 10, 14, 30, 47), EFI_SUCCESS, 2},
      {"55,755 seconds", MakeTime(2071, 5, 11, 6, 0, 0), EFI_SUCCESS},
      {"86,400 seconds", MakeTime(2071, 5, 11, 14, 30, 45), EFI_SUCCESS},
      {"86,401 seconds", MakeTime(2071, 5, 11, 14, 30, 46), EFI_INVALID_PARAMETER},
      {"a year ahead", MakeTime(2072, 5, 10, 15, 0, 0), EFI_INVALID_PARAMETER},
      {"2 seconds, TimeZone -60", With(MakeTime(2071, 5, 10, 14, 30, 47), -60, 0, 0), EFI_SUCCESS},
      {"2 seconds, in daylight", With(MakeTime(2071, 5, 10, 14, 30, 47), 0x07FF, 3, 0),
       EFI_SUCCESS},
      {"1 second and 999,999,999 ns", With(MakeTime(2071, 5, 10, 14, 30, 46), 0x07FF, 0, 999999999),
       EFI_INVALID_PARAMETER},
      {"86,401 seconds, TimeZone 60", With(MakeTime(2071, 5, 11, 14, 30, 46), 60, 0, 0),
       EFI_INVALID_PARAMETER},
  };
  // Relies on GetTime being the first entry of ExactTraceCases, and on this test's clock holding
  // the same time, register B and index port value as that case.
  const emulation::PortTrace GetTimeTrace = ExactTraceCases().front().Trace;
  for (const Case &C : Cases) {
    TestClock Clock(BCD_24_HOUR);
    Clock.LoadAlarm(BCD_153000);
    EFI_TIME Request = C.Request;
    EXPECT_EQ(CmosRtcSetWakeupTime(C.Enable, &Request), C.Status) << C.Name;
    if (C.Status == EFI_SUCCESS) {
      BOOLEAN Enabled = 0;
      // Reading back must give the requested date although only the time of day is stored. This
      // works at the far end of the window too: 86,400 seconds ahead is the same time of day as
      // now, and an equal time is reported as the next day's.
      EXPECT_EQ(ReadWakeup(&Enabled), DateTimeOf(C.Request)) << C.Name;
      EXPECT_EQ(Enabled, TRUE) << C.Name;
    } else {
      // The same accesses as GetTime and nothing more: the refusal comes before the second update
      // wait, so register B and the alarm registers are not written.
      EXPECT_EQ(Clock.Trace, GetTimeTrace) << C.Name;
    }
  }
}

// Arming for 18:05:09 with the clock at 14:30:45 of the same day, in its own format: SET
// and AIE in the first and last writes of register B, the alarm bytes between them.
TEST(WakeupServices, ArmingStoresTheTimeOfDayInTheClocksFormat) {
  struct Case {
    const char *Name;
    UINT8 RegisterB;
    // Must be 14:30:45 in the format that RegisterB selects, because arming reads it to check the
    // window. Bytes in another format would decode to another time and could get the request
    // refused.
    TIME_BYTES Now;
    BOOLEAN Enable;
    std::vector<REGISTER_WRITE> Writes;
  };
  const TIME_BYTES BinaryNow = {0x2D, 0x1E, 0x82, 0x0A, 0x05, 0x47, 0x20};
  // Seconds 9 and minutes 5 have the same bytes in all formats, so the hour tells them apart: 18
  // is 0x18 in BCD 24-hour, 0x12 in binary 24-hour, and 0x80 + 6 = 0x86 in both 12-hour formats.
  // The last write of register B adds AIE, 0x20, and drops SET, 0x80, keeping the rest: 0xC2
  // becomes 0x62.
  const Case Cases[] = {
      {"BCD 24-hour",
       0x02,
       BCD_2071_05_10_143045,
       TRUE,
       {{0x0B, 0x82}, {0x01, 0x09}, {0x03, 0x05}, {0x05, 0x18}, {0x0B, 0x22}}},
      {"BCD 12-hour",
       0x00,
       {0x45, 0x30, 0x82, 0x10, 0x05, 0x71, 0x20},
       TRUE,
       {{0x0B, 0x80}, {0x01, 0x09}, {0x03, 0x05}, {0x05, 0x86}, {0x0B, 0x20}}},
      {"binary 12-hour",
       0x04,
       BinaryNow,
       TRUE,
       {{0x0B, 0x84}, {0x01, 0x09}, {0x03, 0x05}, {0x05, 0x86}, {0x0B, 0x24}}},
      {"binary 24-hour",
       0x06,
       {0x2D, 0x1E, 0x0E, 0x0A, 0x05, 0x47, 0x20},
       TRUE,
       {{0x0B, 0x86}, {0x01, 0x09}, {0x03, 0x05}, {0x05, 0x12}, {0x0B, 0x26}}},
      {"armed already",
       0x22,
       BCD_2071_05_10_143045,
       TRUE,
       {{0x0B, 0xA2}, {0x01, 0x09}, {0x03, 0x05}, {0x05, 0x18}, {0x0B, 0x22}}},
      {"SET left set, periodic interrupt on",
       0xC2,
       BCD_2071_05_10_143045,
       TRUE,
       {{0x0B, 0xC2}, {0x01, 0x09}, {0x03, 0x05}, {0x05, 0x18}, {0x0B, 0x62}}},
      {"Enable 2",
       0x02,
       BCD_2071_05_10_143045,
       2,
       {{0x0B, 0x82}, {0x01, 0x09}, {0x03, 0x05}, {0x05, 0x18}, {0x0B, 0x22}}},
  };
  for (const Case &C : Cases) {
    TestClock Clock(C.RegisterB, C.Now);
    EFI_TIME Request = MakeTime(2071, 5, 10, 18, 5, 9);
    EXPECT_EQ(CmosRtcSetWakeupTime(C.Enable, &Request), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(RegisterWrites(Clock.Trace), C.Writes) << C.Name;
    EXPECT_EQ(ReadWakeup(), "2071-05-10 18:05:09") << C.Name;
  }
}

// Disarming reads neither the current time nor Time, clears AIE in the final write of
// register B and leaves the alarm registers, so the old alarm is still reported.
TEST(WakeupServices, DisarmingKeepsTheAlarmTime) {
  struct Case {
    const char *Name;
    UINT8 RegisterB;
    const char *Time;  // "none", "invalid" or "unreadable"
    std::vector<REGISTER_WRITE> Writes;
  };
  // The first write adds SET and leaves AIE as found; the second drops both and keeps the other
  // bits. 0xE2 is thus written back unchanged and then as 0x42, with the periodic interrupt still
  // on.
  const Case Cases[] = {
      {"armed, Time NULL", 0x22, "none", {{0x0B, 0xA2}, {0x0B, 0x02}}},
      {"armed, Time invalid", 0x22, "invalid", {{0x0B, 0xA2}, {0x0B, 0x02}}},
      {"armed, Time unreadable", 0x22, "unreadable", {{0x0B, 0xA2}, {0x0B, 0x02}}},
      {"SET left set, periodic interrupt on", 0xE2, "none", {{0x0B, 0xE2}, {0x0B, 0x42}}},
      {"disarmed already", 0x02, "none", {{0x0B, 0x82}, {0x0B, 0x02}}},
  };
  for (const Case &C : Cases) {
    TestClock Clock(C.RegisterB);
    Clock.LoadAlarm(BCD_153000);
    // Month 13, day 0, hour 25, minute 61 and second 61 would all be refused if Time were checked,
    // so success shows that it is not.
    auto Record = std::make_unique<EFI_TIME>(MakeTime(0, 13, 0, 25, 61, 61));
    EFI_TIME *Time = std::string(C.Time) == "none" ? nullptr : Record.get();
    if (std::string(C.Time) == "unreadable") {
      // With AddressSanitizer built in, a read of the record by instrumented code now stops the
      // test, which catches even a read whose value is not used. Without it the macro does nothing
      // and the case is the same as the invalid one.
      ASAN_POISON_MEMORY_REGION(Time, sizeof *Time);
    }
    EXPECT_EQ(CmosRtcSetWakeupTime(FALSE, Time), EFI_SUCCESS) << C.Name;
    // Makes the record accessible again before Record frees it. It uses Record.get() because Time
    // may be null, and unpoisoning a record that was not poisoned changes nothing.
    ASAN_UNPOISON_MEMORY_REGION(Record.get(), sizeof *Record);
    EXPECT_EQ(RegisterWrites(Clock.Trace), C.Writes) << C.Name;
    // One save, six for the update wait, two each for reading B, writing B, reading C and the
    // final B, and one restore make 16. This has to be checked before ReadWakeup below, which
    // makes calls of its own.
    EXPECT_EQ(Clock.Calls, 16u) << C.Name << ": no reading of the current time";
    BOOLEAN Enabled = 7;
    EXPECT_EQ(ReadWakeup(&Enabled), "2071-05-10 15:30:00") << C.Name;
    EXPECT_EQ(Enabled, FALSE) << C.Name;
  }
}

// GetWakeupTime's SmmIo calls: 0 save, 1-6 update wait, 7-8 register B, 9-10 register C,
// 11-24 the time registers, 25-30 the alarm registers 0x01, 0x03, 0x05, 31 restore.
TEST(WakeupServices, GetWakeupTimeFailures) {
  struct Case {
    const char *Name;
    std::vector<FAULT> Faults;
    UINT8 RegisterD;
    EFI_STATUS Status;
    // Both flags are written together, once registers B and C have been read. A failure at
    // register C, call 10, therefore leaves even Enabled untouched, while one at the first time
    // register, call 12, comes after both were written.
    bool FlagsWritten;
    bool TimeWritten;
    std::size_t Calls;
  };
  // With register D at 0x00 the wait ends at its first read, so the calls are the save, the
  // selection, the read and the restore: 4. The last case returns the status of call 12, not that
  // of the failed restore at 13.
  const Case Cases[] = {
      {"save fails", {{0, PORT_ERROR}}, 0x80, PORT_ERROR, false, false, 1},
      {"contents not valid", {}, 0x00, EFI_DEVICE_ERROR, false, false, 4},
      {"register B read fails", {{8, PORT_ERROR}}, 0x80, PORT_ERROR, false, false, 10},
      {"register C read fails", {{10, PORT_ERROR}}, 0x80, PORT_ERROR, false, false, 12},
      {"seconds read fails", {{12, PORT_ERROR}}, 0x80, PORT_ERROR, true, false, 14},
      {"century read fails", {{24, PORT_ERROR}}, 0x80, PORT_ERROR, true, false, 26},
      {"seconds alarm selection fails", {{25, PORT_ERROR}}, 0x80, PORT_ERROR, true, false, 27},
      {"hours alarm read fails", {{30, PORT_ERROR}}, 0x80, PORT_ERROR, true, false, 32},
      {"restore fails", {{31, PORT_ERROR}}, 0x80, PORT_ERROR, true, true, 32},
      {"core and restore fail",
       {{12, PORT_ERROR}, {13, EFI_UNSUPPORTED}},
       0x80,
       PORT_ERROR,
       true,
       false,
       14},
  };
  for (const Case &C : Cases) {
    TestClock Clock(0x22);
    Clock.Cmos[RTC_REG_C] = 0x20;
    Clock.Cmos[RTC_REG_D] = C.RegisterD;
    Clock.LoadAlarm(BCD_153000);
    Inject(Clock, C.Faults);
    BOOLEAN Enabled = 7;
    BOOLEAN Pending = 7;
    EFI_TIME Time = UnwrittenTime();
    EXPECT_EQ(CmosRtcGetWakeupTime(&Enabled, &Pending, &Time), C.Status) << C.Name;
    // Register B 0x22 has AIE set and register C 0x20 has AF set, so both flags read 1 when
    // written, and 7 is the filler left in place.
    EXPECT_EQ(Enabled, C.FlagsWritten ? 1 : 7) << C.Name;
    EXPECT_EQ(Pending, C.FlagsWritten ? 1 : 7) << C.Name;
    const std::string Written = "2071-05-10 15:30:00, " + std::string(UNKEPT_AS_RETURNED);
    EXPECT_EQ(RecordOf(Time), C.TimeWritten ? Written : RecordOf(UnwrittenTime())) << C.Name;
    ExpectWorkEndsAfter(Clock, C.Calls, C.Name);
  }
}

// Arming for 18:05:09 (alarm bytes 0x09, 0x05, 0x18) over an alarm of 15:30:00, and
// disarming. Arming's SmmIo calls: 0 save, 1-22 the current time (update wait, register
// B, time registers), 23-28 second update wait, 29-30 read register B, 31-32 write B with
// SET, 33-38 the alarm registers (selection, then write), 39-40 read register C, 41-42
// final B, 43 restore. Disarming's: 0 save, 1-6 update wait, 7-8 read B, 9-10 write B with
// SET, 11-12 read C, 13-14 final B, 15 restore.
TEST(WakeupServices, SetWakeupTimeFailures) {
  struct Case {
    const char *Name;
    BOOLEAN Enable;
    std::vector<FAULT> Faults;
    std::vector<UINT8> RegisterD;  // scripted reads of register D
    EFI_STATUS Status;
    std::size_t NewAlarmRegisters;  // how many of the three, in order, hold 18:05:09
    // Register B after the call. Arming starts from 0x02 and disarming from 0x22, so a failure
    // after the SET write but before the final one leaves 0x82 or 0xA2: SET still on and AIE as it
    // was found.
    UINT8 RegisterB;
    std::size_t Calls;
  };
  // Each update wait reads register D twice, so the script 0x80, 0x80, 0x00 passes the first wait
  // and fails at the first read of the second. That read is call 24, and the restore makes 26
  // calls. The fault at 35 hits the selection for the minutes alarm after calls 33 and 34 have
  // stored the seconds, which gives 1 new register and, with the restore, 37 calls.
  const Case Cases[] = {
      {"arming: save fails", TRUE, {{0, PORT_ERROR}}, {}, PORT_ERROR, 0, 0x02, 1},
      {"arming: current time, register D read fails",
       TRUE,
       {{2, PORT_ERROR}},
       {},
       PORT_ERROR,
       0,
       0x02,
       4},
      {"arming: current time, contents not valid", TRUE, {}, {0x00}, EFI_DEVICE_ERROR, 0, 0x02, 4},
      {"arming: current time, minutes read fails",
       TRUE,
       {{12, PORT_ERROR}},
       {},
       PORT_ERROR,
       0,
       0x02,
       14},
      {"arming: second wait, register A read fails",
       TRUE,
       {{26, PORT_ERROR}},
       {},
       PORT_ERROR,
       0,
       0x02,
       28},
      {"arming: second wait, contents not valid",
       TRUE,
       {},
       {0x80, 0x80, 0x00},
       EFI_DEVICE_ERROR,
       0,
       0x02,
       26},
      {"arming: register B read fails", TRUE, {{30, PORT_ERROR}}, {}, PORT_ERROR, 0, 0x02, 32},
      {"arming: SET write fails", TRUE, {{32, PORT_ERROR}}, {}, PORT_ERROR, 0, 0x02, 34},
      {"arming: seconds alarm write fails", TRUE, {{34, PORT_ERROR}}, {}, PORT_ERROR, 0, 0x82, 36},
      {"arming: minutes alarm selection fails",
       TRUE,
       {{35, PORT_ERROR}},
       {},
       PORT_ERROR,
       1,
       0x82,
       37},
      {"arming: hours alarm write fails", TRUE, {{38, PORT_ERROR}}, {}, PORT_ERROR, 2, 0x82, 40},
      {"arming: register C selection fails", TRUE, {{39, PORT_ERROR}}, {}, PORT_ERROR, 3, 0x82, 41},
      {"arming: register C read fails", TRUE, {{40, PORT_ERROR}}, {}, PORT_ERROR, 3, 0x82, 42},
      {"arming: final register B write fails",
       TRUE,
       {{42, PORT_ERROR}},
       {},
       PORT_ERROR,
       3,
       0x82,
       44},
      {"arming: restore fails", TRUE, {{43, PORT_ERROR}}, {}, PORT_ERROR, 3, 0x22, 44},
      {"arming: core and restore fail",
       TRUE,
       {{34, PORT_ERROR}, {35, EFI_UNSUPPORTED}},
       {},
       PORT_ERROR,
       0,
       0x82,
       36},
      {"disarming: register A read fails", FALSE, {{4, PORT_ERROR}}, {}, PORT_ERROR, 0, 0x22, 6},
      {"disarming: register B read fails", FALSE, {{8, PORT_ERROR}}, {}, PORT_ERROR, 0, 0x22, 10},
      {"disarming: SET write fails", FALSE, {{10, PORT_ERROR}}, {}, PORT_ERROR, 0, 0x22, 12},
      {"disarming: register C read fails", FALSE, {{12, PORT_ERROR}}, {}, PORT_ERROR, 0, 0xA2, 14},
      {"disarming: final register B selection fails",
       FALSE,
       {{13, PORT_ERROR}},
       {},
       PORT_ERROR,
       0,
       0xA2,
       15},
      {"disarming: final register B write fails",
       FALSE,
       {{14, PORT_ERROR}},
       {},
       PORT_ERROR,
       0,
       0xA2,
       16},
      {"disarming: restore fails", FALSE, {{15, PORT_ERROR}}, {}, PORT_ERROR, 0, 0x02, 16},
  };
  const ALARM_BYTES NewAlarm = {0x09, 0x05, 0x18};
  for (const Case &C : Cases) {
    TestClock Clock(C.Enable ? 0x02 : 0x22);
    Clock.LoadAlarm(BCD_153000);
    // The list is empty for cases that need no special reads, and these rely on the clock's usual
    // register D, with VRT set.
    Clock.ScriptReads(RTC_REG_D, C.RegisterD);
    Inject(Clock, C.Faults);
    EFI_TIME Request = MakeTime(2071, 5, 10, 18, 5, 9);
    EXPECT_EQ(CmosRtcSetWakeupTime(C.Enable, &Request), C.Status) << C.Name;
    ALARM_BYTES Expected = BCD_153000;
    // Puts the first NewAlarmRegisters bytes over the old alarm: a count of 2 gives 0x09, 0x05 and
    // the old hour 0x15. The disarming cases use 0, because they must leave the alarm bytes alone
    // although Request holds another time.
    std::copy_n(NewAlarm.begin(), C.NewAlarmRegisters, Expected.begin());
    EXPECT_EQ(Clock.StoredAlarm(), Expected) << C.Name;
    EXPECT_EQ(Clock.Cmos[RTC_REG_B], C.RegisterB) << C.Name;
    // The current time must survive every case, since neither arming nor disarming writes the time
    // registers, even while SET is on.
    EXPECT_EQ(Clock.StoredTime(), BCD_2071_05_10_143045) << C.Name;
    ExpectWorkEndsAfter(Clock, C.Calls, C.Name);
  }
}

}  // namespace
}  // namespace services_test
