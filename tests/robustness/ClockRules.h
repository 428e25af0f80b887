// SPDX-License-Identifier: BSD-2-Clause-Patent
// The clock services' rules written out a second time, plainly, as the expectation of the
// sweeps and the fuzz targets: how register bytes read as a time in each register format,
// how a time is written into them, which times a caller may pass, the seconds count that
// compares two times, and the date the alarm is reported with. The calendar comes from the
// civil-day count below, never from the driver's own tables.
#pragma once

#include <array>
#include <compare>
#include <cstdio>
#include <string>

#include "include/smmrtc/UefiBaseTypes.h"
#include "tests/services/ServiceBench.h"
#include "tests/support/CivilCalendar.h"

namespace robustness_test {

// The register B bytes of the four formats (24-hour bit 0x02, binary bit 0x04).
struct FORMAT {
  const char *Name;
  UINT8 RegisterB;
};

inline constexpr FORMAT FORMATS[] = {
    {"BCD 24-hour", 0x02},
    {"BCD 12-hour", 0x00},
    {"binary 24-hour", 0x06},
    {"binary 12-hour", 0x04},
};

inline bool IsBcd(UINT8 RegisterB) {
  return (RegisterB & 0x04) == 0;
}

inline bool IsTwelveHour(UINT8 RegisterB) {
  return (RegisterB & 0x02) == 0;
}

using services_test::ALARM_BYTES;
using services_test::TIME_BYTES;

// The six fields the clock keeps, at the widths of EFI_TIME.
struct WALL_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  friend auto operator<=>(const WALL_TIME &, const WALL_TIME &) = default;
};

inline WALL_TIME WallTimeOf(const EFI_TIME &Time) {
  return {Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute, Time.Second};
}

inline std::string Text(const WALL_TIME &Time) {
  char Buffer[40];
  std::snprintf(Buffer, sizeof Buffer, "%04u-%02u-%02u %02u:%02u:%02u", Time.Year, Time.Month,
                Time.Day, Time.Hour, Time.Minute, Time.Second);
  return Buffer;
}

// Reading. Each nibble of a BCD byte counts at face value, 0xFF reading as 165.
inline unsigned FromBcd(UINT8 Byte) {
  return (Byte >> 4) * 10u + (Byte & 0x0Fu);
}

inline UINT8 FieldValue(UINT8 Byte, UINT8 RegisterB) {
  return static_cast<UINT8>(IsBcd(RegisterB) ? FromBcd(Byte) : Byte);
}

// Bit 7 of the hours byte is never part of the hour; in 12-hour form it is the PM flag,
// which adds 12 to hours 1 to 11, while 12 without it is midnight.
inline UINT8 HourValue(UINT8 Byte, UINT8 RegisterB) {
  const unsigned Hour = FieldValue(Byte & 0x7F, RegisterB);
  const bool Pm = (Byte & 0x80) != 0;
  if (!IsTwelveHour(RegisterB)) {
    return static_cast<UINT8>(Hour);
  }
  if (Pm && Hour < 12) {
    return static_cast<UINT8>(Hour + 12);
  }
  return static_cast<UINT8>(!Pm && Hour == 12 ? 0 : Hour);
}

// The century byte is BCD in every format; anything but 19 reads as the 2000s.
inline UINT16 YearValue(UINT8 YearByte, UINT8 CenturyByte, UINT8 RegisterB) {
  const unsigned Century = FromBcd(CenturyByte) == 19 ? 19 : 20;
  return static_cast<UINT16>(FieldValue(YearByte, RegisterB) + 100 * Century);
}

inline WALL_TIME DecodeTime(const TIME_BYTES &Bytes, UINT8 RegisterB) {
  return {YearValue(Bytes[5], Bytes[6], RegisterB), FieldValue(Bytes[4], RegisterB),
          FieldValue(Bytes[3], RegisterB),          HourValue(Bytes[2], RegisterB),
          FieldValue(Bytes[1], RegisterB),          FieldValue(Bytes[0], RegisterB)};
}

// Writing, for the times a caller may pass.
inline UINT8 ToBcd(unsigned Value) {
  return static_cast<UINT8>((Value / 10) << 4 | Value % 10);
}

inline UINT8 FieldByte(unsigned Value, UINT8 RegisterB) {
  return IsBcd(RegisterB) ? ToBcd(Value) : static_cast<UINT8>(Value);
}

inline UINT8 HourByte(unsigned Hour, UINT8 RegisterB) {
  if (!IsTwelveHour(RegisterB)) {
    return FieldByte(Hour, RegisterB);
  }
  const unsigned ClockHour = Hour % 12 == 0 ? 12 : Hour % 12;
  return static_cast<UINT8>(FieldByte(ClockHour, RegisterB) | (Hour >= 12 ? 0x80 : 0));
}

inline TIME_BYTES EncodeTime(const WALL_TIME &Time, UINT8 RegisterB) {
  return {FieldByte(Time.Second, RegisterB),
          FieldByte(Time.Minute, RegisterB),
          HourByte(Time.Hour, RegisterB),
          FieldByte(Time.Day, RegisterB),
          FieldByte(Time.Month, RegisterB),
          FieldByte(Time.Year % 100, RegisterB),
          ToBcd(Time.Year / 100)};
}

inline ALARM_BYTES EncodeTimeOfDay(const WALL_TIME &Time, UINT8 RegisterB) {
  const TIME_BYTES Bytes = EncodeTime(Time, RegisterB);
  return {Bytes[0], Bytes[1], Bytes[2]};
}

// The days of a month: the distance to the first of the next. A month outside 1 to 12 has
// none.
inline unsigned LastDayOf(unsigned Month, unsigned Year) {
  if (Month < 1 || Month > 12) {
    return 0;
  }
  const INT64 Next =
      Month == 12 ? DaysFromCivil(INT64{Year} + 1, 1, 1) : DaysFromCivil(Year, Month + 1, 1);
  return static_cast<unsigned>(Next - DaysFromCivil(Year, Month, 1));
}

// What a caller may pass to SetTime, or to SetWakeupTime when it arms the alarm.
inline bool IsAcceptedTime(const EFI_TIME &Time) {
  const bool DateOk = Time.Year >= 1980 && Time.Year <= 2099 && Time.Day >= 1 &&
                      Time.Day <= LastDayOf(Time.Month, Time.Year);
  const bool TimeOfDayOk =
      Time.Hour < 24 && Time.Minute < 60 && Time.Second < 60 && Time.Nanosecond < 1000000000;
  const bool ZoneOk = Time.TimeZone == 0x07FF || (Time.TimeZone >= -1440 && Time.TimeZone <= 1440);
  return DateOk && TimeOfDayOk && ZoneOk && (Time.Daylight & ~0x03) == 0;
}

// Seconds from 0001-01-01 00:00:00 to the wall-clock reading of Time, for years from 1. A
// month read from the clock may lie outside 1 to 12: month 0 counts as January, a month
// above 12 as January of the next year; a day of 0 is the day before the first.
inline INT64 SecondsOf(const WALL_TIME &Time) {
  INT64 Year = Time.Year;
  if (Time.Month > 12) {
    Year++;
  }
  const unsigned Month = Time.Month >= 1 && Time.Month <= 12 ? Time.Month : 1;
  const INT64 Days = DaysFromCivil(Year, Month, 1) - DaysFromCivil(1, 1, 1) + Time.Day - 1;
  return Days * 86400 + Time.Hour * 3600 + Time.Minute * 60 + Time.Second;
}

// Whether arming for Wakeup is accepted when the clock reads Now: 2 to 86,400 seconds ahead.
inline bool IsInWakeupWindow(const WALL_TIME &Wakeup, const WALL_TIME &Now) {
  const INT64 Lead = SecondsOf(Wakeup) - SecondsOf(Now);
  return Lead >= 2 && Lead <= 86400;
}

// The alarm's date: today's, or the next day's when its time of day is not later than the
// current one. The fields keep their EFI_TIME widths, and a month outside 1 to 12 has no
// days, so its day always moves on to the first of the next month.
inline WALL_TIME AlarmDate(WALL_TIME Alarm, const WALL_TIME &Now) {
  const auto TimeOfDay = [](const WALL_TIME &Time) {
    return std::array<unsigned, 3>{Time.Hour, Time.Minute, Time.Second};
  };
  if (TimeOfDay(Alarm) > TimeOfDay(Now)) {
    return Alarm;
  }
  Alarm.Day = static_cast<UINT8>(Alarm.Day + 1);
  if (Alarm.Day > LastDayOf(Alarm.Month, Alarm.Year)) {
    Alarm.Day = 1;
    Alarm.Month = static_cast<UINT8>(Alarm.Month + 1);
  }
  if (Alarm.Month > 12) {
    Alarm.Month = 1;
    Alarm.Year = static_cast<UINT16>(Alarm.Year + 1);
  }
  return Alarm;
}

}  // namespace robustness_test
