// SPDX-License-Identifier: BSD-2-Clause-Patent
// Gregorian calendar rules, the validity test for caller-supplied times and the seconds
// count by which two times are compared. Months read from the clock are not validated, so
// the month lookups give a defined answer for every month byte and never read outside the
// twelve entries of mDaysInMonth.
#include "src/time/Calendar.h"

#include "src/uefi/UefiStatus.h"
#include "src/uefi/UefiTime.h"

namespace {

constexpr UINT8 MONTHS_PER_YEAR = 12;
constexpr UINT8 FEBRUARY = 2;
constexpr UINT16 EARLIEST_YEAR = 1980;
constexpr UINT16 LATEST_YEAR = 2099;
constexpr UINT8 LATEST_HOUR = 23;
constexpr UINT8 LATEST_MINUTE = 59;
constexpr UINT8 LATEST_SECOND = 59;
constexpr UINT32 LATEST_NANOSECOND = 999999999;
constexpr INT16 TIME_ZONE_LIMIT_MINUTES = 1440;
constexpr UINT8 DAYLIGHT_BITS = EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT;
constexpr INT64 SECONDS_PER_DAY = 86400;
constexpr INT64 SECONDS_PER_HOUR = 3600;
constexpr INT64 SECONDS_PER_MINUTE = 60;

bool SYSVAPI IsMonth(UINT8 Month) {
  return Month >= 1 && Month <= MONTHS_PER_YEAR;
}

bool SYSVAPI IsValidTimeZone(INT16 TimeZone) {
  return TimeZone == EFI_UNSPECIFIED_TIMEZONE ||
         (TimeZone >= -TIME_ZONE_LIMIT_MINUTES && TimeZone <= TIME_ZONE_LIMIT_MINUTES);
}

// Whole days from 0001-01-01 to January 1 of Year.
INT64 SYSVAPI DaysBeforeYear(UINT16 Year) {
  const INT64 Years = static_cast<INT64>(Year) - 1;
  return 365 * Years + Years / 4 - Years / 100 + Years / 400;
}

// Days of the months of Year before Month, the leap day included once February is past.
// Month 0 has no months before it; a month above 12 has all twelve before it, so it counts
// as January of the next year.
INT64 SYSVAPI DaysBeforeMonth(UINT8 Month, UINT16 Year) {
  INT64 Days = 0;
  for (UINT8 Index = 0; Index + 1 < Month && Index < MONTHS_PER_YEAR; Index++) {
    Days += mDaysInMonth[Index];
  }
  if (Month > FEBRUARY && IsLeapYear(Year)) {
    Days += 1;
  }
  return Days;
}

}  // namespace

extern "C" {

// February holds 28; the leap day is added by rule wherever it counts.
const UINT8 mDaysInMonth[MONTHS_PER_YEAR] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// A century year is a leap year when its century is divisible by four, any other year when
// its last two digits are: the Gregorian rule of 4, 100 and 400 years.
BOOLEAN SYSVAPI IsLeapYear(IN UINT16 Year) {
  const UINT16 YearOfCentury = Year % 100;
  const UINT16 Century = Year / 100;
  if (YearOfCentury == 0) {
    return Century % 4 == 0 ? TRUE : FALSE;
  }
  return YearOfCentury % 4 == 0 ? TRUE : FALSE;
}

// The days of Month in Year. A month outside 1 to 12 does not exist and has 0 days, so a
// date in it is never valid and rolling its day forward always moves on to the next month.
UINT8 SYSVAPI DaysInMonth(IN UINT8 Month, IN UINT16 Year) {
  if (!IsMonth(Month)) {
    return 0;
  }
  const UINT8 LeapDay = (Month == FEBRUARY && IsLeapYear(Year)) ? 1 : 0;
  return mDaysInMonth[Month - 1] + LeapDay;
}

// TRUE when every field of Time is in the range the driver accepts from a caller; Pad1 and
// Pad2 are not examined. Fields are tested in record order, the month before the day.
BOOLEAN SYSVAPI IsValidEfiTime(IN const EFI_TIME *Time) {
  if (Time->Year < EARLIEST_YEAR || Time->Year > LATEST_YEAR) {
    return FALSE;
  }
  if (!IsMonth(Time->Month)) {
    return FALSE;
  }
  if (Time->Day < 1 || Time->Day > DaysInMonth(Time->Month, Time->Year)) {
    return FALSE;
  }
  if (Time->Hour > LATEST_HOUR || Time->Minute > LATEST_MINUTE || Time->Second > LATEST_SECOND) {
    return FALSE;
  }
  if (Time->Nanosecond > LATEST_NANOSECOND) {
    return FALSE;
  }
  if (!IsValidTimeZone(Time->TimeZone)) {
    return FALSE;
  }
  return (Time->Daylight & ~DAYLIGHT_BITS) == 0 ? TRUE : FALSE;
}

// Seconds from 0001-01-01 00:00:00 to the wall-clock reading of Time, in the Gregorian
// calendar carried back to year 1; Nanosecond, TimeZone and Daylight play no part. Formed
// in signed arithmetic, so Day 0 counts as the day before the first of the month. Month 0
// counts as January and a month above 12 as January of the next year (DaysBeforeMonth).
UINT64 SYSVAPI EfiTimeToSeconds(IN const EFI_TIME *Time) {
  const INT64 Days =
      DaysBeforeYear(Time->Year) + DaysBeforeMonth(Time->Month, Time->Year) + Time->Day - 1;
  const INT64 Seconds = Days * SECONDS_PER_DAY + Time->Hour * SECONDS_PER_HOUR +
                        Time->Minute * SECONDS_PER_MINUTE + Time->Second;
  return static_cast<UINT64>(Seconds);
}
}
