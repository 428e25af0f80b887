// SPDX-License-Identifier: BSD-2-Clause-Patent
// EFI_TIME records for the time tests: building them from a date, reading back the six
// fields the clock keeps, and walking a range of calendar days with std::chrono.
#pragma once

#include <chrono>
#include <tuple>

#include "include/smmrtc/UefiBaseTypes.h"

using DATE_TIME = std::tuple<int, int, int, int, int, int>;

inline EFI_TIME MakeTime(int Year, int Month, int Day, int Hour = 0, int Minute = 0,
                         int Second = 0) {
  EFI_TIME Time{};
  Time.Year = static_cast<UINT16>(Year);
  Time.Month = static_cast<UINT8>(Month);
  Time.Day = static_cast<UINT8>(Day);
  Time.Hour = static_cast<UINT8>(Hour);
  Time.Minute = static_cast<UINT8>(Minute);
  Time.Second = static_cast<UINT8>(Second);
  return Time;
}

inline EFI_TIME MakeTime(std::chrono::year_month_day Date, int Hour = 0, int Minute = 0,
                         int Second = 0) {
  return MakeTime(int(Date.year()), unsigned(Date.month()), unsigned(Date.day()), Hour, Minute,
                  Second);
}

// Year, month, day, hour, minute and second, as numbers that print readably.
inline DATE_TIME DateTimeOf(const EFI_TIME &Time) {
  return {Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute, Time.Second};
}

// Calls Visit with every calendar day from First to Last, both included, until Visit
// returns false (a test stops at its first failing day instead of reporting thousands).
template <typename VISIT>
void ForEachDay(std::chrono::year_month_day First, std::chrono::year_month_day Last, VISIT Visit) {
  for (std::chrono::sys_days Day{First}; Day <= std::chrono::sys_days{Last};
       Day += std::chrono::days{1}) {
    if (!Visit(std::chrono::year_month_day{Day})) {
      return;
    }
  }
}
