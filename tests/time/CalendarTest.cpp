// SPDX-License-Identifier: BSD-2-Clause-Patent
// Calendar rules, validation of caller-supplied times and the seconds count, checked
// against std::chrono's proleptic Gregorian calendar.
#include "src/time/Calendar.h"

#include <gtest/gtest.h>

#include "src/uefi/UefiStatus.h"
#include "src/uefi/UefiTime.h"
#include "tests/time/TimeRecords.h"

namespace {

using namespace std::chrono;

constexpr INT64 SECONDS_PER_DAY = 86400;

// Month must be 1 to 12, because chrono gives no defined last day for another month. Callers that
// loop over whole bytes check the range first.
unsigned LastDay(int Year, int Month) {
  return unsigned(year_month_day_last{year{Year} / month{unsigned(Month)} / last}.day());
}

bool IsCalendarDate(int Year, int Month, int Day) {
  // The order matters: the month is checked before LastDay uses it, and Day >= 1 before the cast
  // to unsigned, which would turn a negative day into a huge one.
  return Month >= 1 && Month <= 12 && Day >= 1 && unsigned(Day) <= LastDay(Year, Month);
}

// Seconds from 0001-01-01 00:00:00, by std::chrono.
INT64 ChronoSeconds(year_month_day Date, int Hour, int Minute, int Second) {
  // The difference of two sys_days is a plain day count: 1970-01-01 gives 719,162.
  const INT64 Days = (sys_days{Date} - sys_days{year{1} / 1 / 1}).count();
  // Days is 64 bits wide, so the product is too; the counts for 1980 and later are above 62
  // billion and would overflow 32 bits.
  return Days * SECONDS_PER_DAY + Hour * 3600 + Minute * 60 + Second;
}

// The cast to a signed count gives both sides of the comparisons with ChronoSeconds the same type.
INT64 Seconds(const EFI_TIME &Time) {
  return static_cast<INT64>(EfiTimeToSeconds(&Time));
}

// A valid time whose fields the clock does not keep hold values of their own.
EFI_TIME ValidTime() {
  // The tests change one or a few fields of this record, so the rest must stay valid. Day 10
  // exists in every month, which lets a test change Month alone.
  EFI_TIME Time = MakeTime(2071, 5, 10, 14, 30, 45);
  Time.Nanosecond = 500;
  Time.TimeZone = -60;
  Time.Daylight = EFI_TIME_ADJUST_DAYLIGHT;
  return Time;
}

TEST(IsLeapYearTest, GregorianRule) {
  // The century rows separate the rules: 1900 and 2100 divide by 100 but not by 400, while 2000,
  // 2400 and 65200 (163 * 400) divide by both. Year 0 is a leap year by the same arithmetic.
  const struct {
    UINT16 Year;
    BOOLEAN Leap;
  } Cases[] = {{1980, TRUE},  {1981, FALSE}, {1900, FALSE}, {2000, TRUE},   {2004, TRUE},
               {2099, FALSE}, {2100, FALSE}, {2400, TRUE},  {0, TRUE},      {1, FALSE},
               {4, TRUE},     {100, FALSE},  {400, TRUE},   {65535, FALSE}, {65200, TRUE}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(IsLeapYear(Case.Year), Case.Leap) << Case.Year;
  }
  // 32767 is the largest year std::chrono::year can hold, so the years above it are checked only
  // by rows of the table.
  for (int Year = 1; Year <= 32767; Year++) {
    ASSERT_EQ(IsLeapYear(static_cast<UINT16>(Year)), year{Year}.is_leap() ? TRUE : FALSE) << Year;
  }
}

TEST(DaysInMonthTest, MatchesTheCalendarForEveryMonthOfYearsOneTo9999) {
  for (int Year = 1; Year <= 9999; Year++) {
    for (int Month = 1; Month <= 12; Month++) {
      ASSERT_EQ(DaysInMonth(static_cast<UINT8>(Month), static_cast<UINT16>(Year)),
                LastDay(Year, Month))
          << Year << "-" << Month;
    }
  }
}

// A month byte that names no month has no days; under the sanitizers this also shows that
// no month byte reads outside the table.
TEST(DaysInMonthTest, EveryMonthByte) {
  // 1900 and 2100 are century years without a leap day, 2000 is one with it, and 2001 and 2099 are
  // ordinary years, so February is expected with both 28 and 29 days.
  for (const UINT16 Year : {1900, 2000, 2001, 2099, 2100}) {
    for (int Month = 0; Month <= 0xFF; Month++) {
      const unsigned Expected = (Month >= 1 && Month <= 12) ? LastDay(Year, Month) : 0;
      EXPECT_EQ(DaysInMonth(static_cast<UINT8>(Month), Year), Expected) << Year << "-" << Month;
    }
  }
}

TEST(IsValidEfiTimeTest, FieldBoundaries) {
  using CHANGE = void (*)(EFI_TIME *);
  // The lambdas capture nothing, so they convert to this plain function pointer and each row can
  // carry its own edit.
  const struct {
    const char *Name;
    CHANGE Change;
    BOOLEAN Valid;
  } Cases[] = {
      {"first accepted time", [](EFI_TIME *T) { *T = MakeTime(1980, 1, 1, 0, 0, 0); }, TRUE},
      {"last accepted time", [](EFI_TIME *T) { *T = MakeTime(2099, 12, 31, 23, 59, 59); }, TRUE},
      {"Year 1979", [](EFI_TIME *T) { T->Year = 1979; }, FALSE},
      {"Year 1980", [](EFI_TIME *T) { T->Year = 1980; }, TRUE},
      {"Year 2099", [](EFI_TIME *T) { T->Year = 2099; }, TRUE},
      {"Year 2100", [](EFI_TIME *T) { T->Year = 2100; }, FALSE},
      {"Year 0", [](EFI_TIME *T) { T->Year = 0; }, FALSE},
      {"Year 0xFFFF", [](EFI_TIME *T) { T->Year = 0xFFFF; }, FALSE},
      {"Month 0", [](EFI_TIME *T) { T->Month = 0; }, FALSE},
      {"Month 1", [](EFI_TIME *T) { T->Month = 1; }, TRUE},
      {"Month 12", [](EFI_TIME *T) { T->Month = 12; }, TRUE},
      {"Month 13", [](EFI_TIME *T) { T->Month = 13; }, FALSE},
      {"Day 0", [](EFI_TIME *T) { T->Day = 0; }, FALSE},
      {"Day 1", [](EFI_TIME *T) { T->Day = 1; }, TRUE},
      {"2000-02-29", [](EFI_TIME *T) { *T = MakeTime(2000, 2, 29); }, TRUE},
      {"1980-02-29", [](EFI_TIME *T) { *T = MakeTime(1980, 2, 29); }, TRUE},
      {"2099-02-29", [](EFI_TIME *T) { *T = MakeTime(2099, 2, 29); }, FALSE},
      {"2000-02-30", [](EFI_TIME *T) { *T = MakeTime(2000, 2, 30); }, FALSE},
      {"2099-04-30", [](EFI_TIME *T) { *T = MakeTime(2099, 4, 30); }, TRUE},
      {"2099-04-31", [](EFI_TIME *T) { *T = MakeTime(2099, 4, 31); }, FALSE},
      {"Hour 23", [](EFI_TIME *T) { T->Hour = 23; }, TRUE},
      {"Hour 24", [](EFI_TIME *T) { T->Hour = 24; }, FALSE},
      {"Minute 59", [](EFI_TIME *T) { T->Minute = 59; }, TRUE},
      {"Minute 60", [](EFI_TIME *T) { T->Minute = 60; }, FALSE},
      {"Second 59", [](EFI_TIME *T) { T->Second = 59; }, TRUE},
      {"Second 60", [](EFI_TIME *T) { T->Second = 60; }, FALSE},
      {"Nanosecond 999999999", [](EFI_TIME *T) { T->Nanosecond = 999999999; }, TRUE},
      {"Nanosecond 1000000000", [](EFI_TIME *T) { T->Nanosecond = 1000000000; }, FALSE},
      {"Nanosecond 0xFFFFFFFF", [](EFI_TIME *T) { T->Nanosecond = 0xFFFFFFFF; }, FALSE},
  };
  for (const auto &Case : Cases) {
    // Each row starts from a fresh valid record, so no edit carries over to the next. Rows that
    // assign MakeTime replace the whole record instead of one field.
    EFI_TIME Time = ValidTime();
    Case.Change(&Time);
    EXPECT_EQ(IsValidEfiTime(&Time), Case.Valid) << Case.Name;
  }
}

// Every year, with January 1 and February 29: only 1980 to 2099 pass, the leap day only in
// leap years.
TEST(IsValidEfiTimeTest, EveryYear) {
  // The counter is an int because a UINT16 would wrap from 0xFFFF to 0 and the loop would never
  // end.
  for (int Year = 0; Year <= 0xFFFF; Year++) {
    const bool InRange = Year >= 1980 && Year <= 2099;
    EFI_TIME Time = ValidTime();
    Time.Year = static_cast<UINT16>(Year);
    Time.Month = 1;
    Time.Day = 1;
    ASSERT_EQ(IsValidEfiTime(&Time), InRange ? TRUE : FALSE) << Year << "-01-01";
    Time.Month = 2;
    Time.Day = 29;
    // InRange is tested first, so year{Year} is built only for 1980 to 2099 and never for a value
    // above chrono's largest year.
    ASSERT_EQ(IsValidEfiTime(&Time), (InRange && year{Year}.is_leap()) ? TRUE : FALSE)
        << Year << "-02-29";
  }
}

// Every month byte with every day byte; months outside 1 to 12 never reach the table.
TEST(IsValidEfiTimeTest, EveryMonthAndDayByte) {
  // All four years lie in the accepted range, so only month and day decide the answer. 1980 and
  // 2000 accept February 29, 2001 and 2099 do not.
  for (const int Year : {1980, 2000, 2001, 2099}) {
    for (int Month = 0; Month <= 0xFF; Month++) {
      for (int Day = 0; Day <= 0xFF; Day++) {
        EFI_TIME Time = ValidTime();
        Time.Year = static_cast<UINT16>(Year);
        Time.Month = static_cast<UINT8>(Month);
        Time.Day = static_cast<UINT8>(Day);
        // ASSERT ends the test at the first mismatch, which keeps a broken rule from printing up
        // to 262,144 failures.
        ASSERT_EQ(IsValidEfiTime(&Time), IsCalendarDate(Year, Month, Day) ? TRUE : FALSE)
            << Year << "-" << Month << "-" << Day;
      }
    }
  }
}

// TimeZone is the unspecified marker or -1440 to 1440 minutes (e.g. 0x7FE and 0x800 fail).
TEST(IsValidEfiTimeTest, EveryTimeZone) {
  for (int Bits = 0; Bits <= 0xFFFF; Bits++) {
    EFI_TIME Time = ValidTime();
    // The loop covers all 65,536 bit patterns, and the cast makes the upper half negative: 0xFFFF
    // is -1 and 0xFA60 is -1440, the lowest offset accepted.
    Time.TimeZone = static_cast<INT16>(Bits);
    const int Minutes = Time.TimeZone;
    // The marker 0x07FF is 2047, outside the range of minutes, so it needs a test of its own.
    const bool Valid = Minutes == 0x07FF || (Minutes >= -1440 && Minutes <= 1440);
    ASSERT_EQ(IsValidEfiTime(&Time), Valid ? TRUE : FALSE) << "TimeZone " << Minutes;
  }
}

TEST(IsValidEfiTimeTest, EveryDaylight) {
  for (int Daylight = 0; Daylight <= 0xFF; Daylight++) {
    EFI_TIME Time = ValidTime();
    Time.Daylight = static_cast<UINT8>(Daylight);
    // The accepted values 0 to 3 are the combinations of the two lowest bits; any higher bit makes
    // the time invalid.
    EXPECT_EQ(IsValidEfiTime(&Time), Daylight <= 3 ? TRUE : FALSE) << "Daylight " << Daylight;
  }
}

// Pad1 and Pad2 never change the answer, for a valid time and for times failing late checks.
TEST(IsValidEfiTimeTest, PadsAreNotExamined) {
  EFI_TIME BadDaylight = ValidTime();
  // 4 is the smallest rejected Daylight, and 1441 below is one minute past the largest accepted
  // offset, so each record fails by one field only.
  BadDaylight.Daylight = 4;
  EFI_TIME BadTimeZone = ValidTime();
  BadTimeZone.TimeZone = 1441;
  const struct {
    EFI_TIME Time;
    BOOLEAN Valid;
  } Cases[] = {{ValidTime(), TRUE}, {BadDaylight, FALSE}, {BadTimeZone, FALSE}};
  for (const auto &Case : Cases) {
    for (int Pad1 = 0; Pad1 <= 0xFF; Pad1++) {
      for (int Pad2 = 0; Pad2 <= 0xFF; Pad2++) {
        EFI_TIME Time = Case.Time;
        Time.Pad1 = static_cast<UINT8>(Pad1);
        Time.Pad2 = static_cast<UINT8>(Pad2);
        ASSERT_EQ(IsValidEfiTime(&Time), Case.Valid) << "Pad1 " << Pad1 << " Pad2 " << Pad2;
      }
    }
  }
}

TEST(EfiTimeToSecondsTest, WorkedCounts) {
  // The expected counts are written out, so this test does not lean on chrono. 1980-01-01 is
  // 722,814 days * 86,400 = 62,451,129,600. March 1, 2000 comes 60 days (31 + 29) after January 1,
  // and the row before it is one second less, which pins the leap day.
  const struct {
    EFI_TIME Time;
    INT64 Seconds;
  } Cases[] = {
      {MakeTime(1, 1, 1, 0, 0, 0), 0},
      {MakeTime(1980, 1, 1, 0, 0, 0), 62451129600},
      {MakeTime(2000, 1, 1, 0, 0, 0), 63082281600},
      {MakeTime(2000, 2, 29, 23, 59, 59), 63087465599},
      {MakeTime(2000, 3, 1, 0, 0, 0), 63087465600},
      {MakeTime(2001, 1, 1, 0, 0, 0), 63082281600 + 366 * SECONDS_PER_DAY},
      {MakeTime(2099, 12, 31, 23, 59, 59), 66238041599},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(Seconds(Case.Time), Case.Seconds) << ::testing::PrintToString(DateTimeOf(Case.Time));
  }
}

TEST(EfiTimeToSecondsTest, MatchesChronoEveryDayFrom1980To2100) {
  // The first and last second of the day catch a count that slips into a neighbouring day;
  // 13:47:29 gives hour, minute and second different values.
  const struct { int Hour, Minute, Second; } TimesOfDay[] = {{0, 0, 0}, {13, 47, 29}, {23, 59, 59}};
  // The range runs a year past the last one IsValidEfiTime accepts, to take in 2100, a century
  // year without a leap day. EfiTimeToSeconds is checked there on its own.
  ForEachDay(year{1980} / 1 / 1, year{2100} / 12 / 31, [&](year_month_day Date) {
    for (const auto &[Hour, Minute, Second] : TimesOfDay) {
      const INT64 Expected = ChronoSeconds(Date, Hour, Minute, Second);
      const INT64 Actual = Seconds(MakeTime(Date, Hour, Minute, Second));
      if (Actual != Expected) {
        // The lambda returns a bool, so it cannot use ASSERT, which returns nothing. It records
        // the failure and returns false at the first wrong count.
        ADD_FAILURE() << ::testing::PrintToString(DateTimeOf(MakeTime(Date, Hour, Minute, Second)))
                      << ": " << Actual << " instead of " << Expected;
        return false;
      }
    }
    return true;
  });
}

// Every day of the first 400-year cycle of the calendar, then the first of every month.
TEST(EfiTimeToSecondsTest, MatchesChronoBackToYearOne) {
  const auto Matches = [](year_month_day Date) {
    // 6:07:08 adds 21,600 + 420 + 8 = 22,028 seconds, and since the three values differ, swapped
    // fields would change the sum.
    const INT64 Expected = ChronoSeconds(Date, 6, 7, 8);
    const INT64 Actual = Seconds(MakeTime(Date, 6, 7, 8));
    if (Actual != Expected) {
      ADD_FAILURE() << ::testing::PrintToString(DateTimeOf(MakeTime(Date))) << ": " << Actual
                    << " instead of " << Expected;
      return false;
    }
    return true;
  };
  // These 146,097 days hold each kind of year: 100, 200 and 300 have no leap day, 400 has one.
  ForEachDay(year{1} / 1 / 1, year{400} / 12 / 31, Matches);
  // From 401 to 1979 the first of each month is enough to show a wrong month length or leap day,
  // with 18,948 dates instead of every day. The day by day test above takes over at 1980.
  for (int Year = 401; Year <= 1979; Year++) {
    for (unsigned Month = 1; Month <= 12; Month++) {
      ASSERT_TRUE(Matches(year{Year} / month{Month} / 1));
    }
  }
}

// The count is of the wall-clock reading alone, and fields read unvalidated from the clock
// count by plain arithmetic: Day 0 is the day before the first, Hour 24 the next midnight.
TEST(EfiTimeToSecondsTest, CountsTheReadingAsWritten) {
  // The fields that must not count are set to values that would shift the result if they were
  // added in, among them a Daylight that IsValidEfiTime rejects.
  EFI_TIME Stamped = MakeTime(2071, 5, 10, 14, 30, 45);
  Stamped.Pad1 = 0xFF;
  Stamped.Nanosecond = 999999999;
  Stamped.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Stamped.Daylight = 0xFF;
  Stamped.Pad2 = 0xFF;
  // Each odd reading is paired with the ordinary date it must equal. Hour 24 adds 24 * 3600 =
  // 86,400 seconds, one whole day, and 23:59:60 adds 82,800 + 3,540 + 60, the same. April has 30
  // days, so April 31 falls on May 1.
  const struct {
    EFI_TIME Time;
    EFI_TIME SameAs;
  } Cases[] = {
      {Stamped, MakeTime(2071, 5, 10, 14, 30, 45)},
      {MakeTime(2000, 3, 0, 12, 0, 0), MakeTime(2000, 2, 29, 12, 0, 0)},
      {MakeTime(2000, 1, 0, 0, 0, 0), MakeTime(1999, 12, 31, 0, 0, 0)},
      {MakeTime(1999, 12, 31, 24, 0, 0), MakeTime(2000, 1, 1, 0, 0, 0)},
      {MakeTime(1999, 12, 31, 23, 59, 60), MakeTime(2000, 1, 1, 0, 0, 0)},
      {MakeTime(2071, 4, 31, 0, 0, 0), MakeTime(2071, 5, 1, 0, 0, 0)},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(Seconds(Case.Time), Seconds(Case.SameAs))
        << ::testing::PrintToString(DateTimeOf(Case.Time));
  }
}

// Month 0 counts as January and every month above 12 as January of the next year; under
// the sanitizers this also shows that no month byte reads outside the table.
TEST(EfiTimeToSecondsTest, EveryMonthByte) {
  // The years put a leap year on either side of the step: month 13 of 1999 lands in leap year
  // 2000, and month 13 of 2000 must come 366 days after its January.
  for (const int Year : {1900, 1999, 2000, 2099}) {
    for (int Month = 0; Month <= 0xFF; Month++) {
      // The month is mapped to a real one before chrono sees it, since a conversion to sys_days
      // needs a valid month. For 1999, months 13 and 255 both expect 2000-01-01.
      const year_month_day Counted = Month == 0   ? year{Year} / 1 / 1
                                     : Month > 12 ? year{Year + 1} / 1 / 1
                                                  : year{Year} / month{unsigned(Month)} / 1;
      EXPECT_EQ(Seconds(MakeTime(Year, Month, 1, 1, 2, 3)), ChronoSeconds(Counted, 1, 2, 3))
          << Year << "-" << Month;
    }
  }
}

}  // namespace
