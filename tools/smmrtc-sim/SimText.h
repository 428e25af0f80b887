// SPDX-License-Identifier: BSD-2-Clause-Patent
// The text that smmrtc-sim reads and prints: ISO times, durations in virtual seconds and the
// names of the clock's register formats.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "include/smmrtc/UefiBaseTypes.h"
#include "tools/emulation/Mc146818Clock.h"

namespace sim {

// "YYYY-MM-DDTHH:MM:SS" into Year to Second of an EFI_TIME (other fields 0), by syntax only:
// whether the date exists is for the driver to judge.
std::optional<EFI_TIME> ParseIsoTime(std::string_view Text);
// The same text as a date and time that exist.
std::optional<emulation::ClockTime> ParseCalendarTime(std::string_view Text);
std::string IsoText(const EFI_TIME &Time);
std::string IsoText(const emulation::ClockTime &Time);
// "TimeZone -60, Daylight 1, Nanosecond 5"; TimeZone 2047 is written "unspecified".
std::string TimeFieldsText(const EFI_TIME &Time);
// The ISO text, followed by the fields above when any of them is not 0.
std::string TimeText(const EFI_TIME &Time);
// "Resolution 1, Accuracy 50000000, SetsToZero FALSE"
std::string CapabilitiesText(const EFI_TIME_CAPABILITIES &Capabilities);

// A non-negative decimal number of seconds, at most six decimals, read into microseconds.
// TooLarge: more than nine digits before the point.
enum class SecondsResult { Number, NotANumber, TooManyDecimals, TooLarge };
struct SecondsReading {
  SecondsResult Result;
  UINT64 Microseconds;  // when Result is Number
};
SecondsReading ReadSeconds(std::string_view Text);
std::string SecondsText(UINT64 Microseconds);  // "12.000048"

// The --format names: bcd24, bcd12, bin24, bin12, as register B's format bits.
std::optional<UINT8> ParseFormat(std::string_view Name);
std::string FormatName(UINT8 RegisterB);  // "BCD 24-hour"

}  // namespace sim
