// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the fuzz targets share: reading plain values from the input, folding a time into
// the ranges a caller may use (so that valid times turn up often), and the one way a
// target reports a broken rule: it names the rule and stops, so that libFuzzer keeps the
// input that broke it.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

#include "tests/robustness/ClockRules.h"

namespace fuzz {

inline void Require(bool Holds, const char *Rule) {
  if (!Holds) {
    std::fprintf(stderr, "rule broken: %s\n", Rule);
    std::abort();
  }
}

// The next sizeof(T) bytes of the input as a T; missing bytes read as 0.
template <typename T>
T Consume(FuzzedDataProvider &Input) {
  T Value{};
  Input.ConsumeData(&Value, sizeof Value);
  return Value;
}

// Time with every field brought into its accepted range by remainders.
inline EFI_TIME FoldedIntoRange(EFI_TIME Time) {
  Time.Year = static_cast<UINT16>(1980 + Time.Year % 120);
  Time.Month = static_cast<UINT8>(1 + Time.Month % 12);
  Time.Day = static_cast<UINT8>(1 + Time.Day % robustness_test::LastDayOf(Time.Month, Time.Year));
  Time.Hour %= 24;
  Time.Minute %= 60;
  Time.Second %= 60;
  Time.Nanosecond %= 1000000000;
  if (Time.TimeZone != 0x07FF) {
    Time.TimeZone = static_cast<INT16>(static_cast<UINT16>(Time.TimeZone) % 2881 - 1440);
  }
  Time.Daylight &= 0x03;
  return Time;
}

}  // namespace fuzz
