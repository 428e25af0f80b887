// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Gregorian calendar as the tests and the test platform's judges count it, apart from the
// driver's own rules: days from 1970-01-01 to a civil date, counted in whole 400-year eras of
// 146,097 days, so that it holds back to year 1 and on past 9999. Freestanding and constexpr,
// for the host tests and the firmware applications alike.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"

// Days from 1970-01-01 to Year-Month-Day (negative before it).
constexpr INT64 DaysFromCivil(INT64 Year, INT64 Month, INT64 Day) {
  Year -= Month <= 2 ? 1 : 0;
  const INT64 Era = (Year >= 0 ? Year : Year - 399) / 400;
  const INT64 YearOfEra = Year - Era * 400;
  const INT64 DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
  const INT64 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + DayOfEra - 719468;
}
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);
static_assert(DaysFromCivil(1, 1, 1) == -719162);
