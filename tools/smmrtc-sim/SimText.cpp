// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/SimText.h"

#include <chrono>
#include <cstdio>

#include "src/cmos/CmosRtc.h"
#include "src/uefi/UefiTime.h"

namespace sim {

namespace {

// Converts between the tool's text and its values in both directions: times, seconds held as whole
// microseconds, and register formats. Reading is strict and reports bad text through an empty
// optional or a SecondsResult, never by throwing for it. Form is checked before digits are
// converted, because Number trusts its input; ParseCalendarTime then adds the calendar check on
// top of ParseIsoTime. The functions share constant tables only, so they can be called in any
// order.
constexpr std::string_view ISO_PATTERN = "dddd-dd-ddTdd:dd:dd";
constexpr UINT64 MICROSECONDS_PER_SECOND = 1000000;
constexpr unsigned MAX_DECIMALS = 6;

// Needs digits only and checks no overflow. Callers pass at most nine, and 999999999 fits in 32
// bits; an empty text gives 0.
unsigned Number(std::string_view Digits) {
  unsigned Value = 0;
  for (const char Digit : Digits) {
    Value = Value * 10 + static_cast<unsigned>(Digit - '0');
  }
  return Value;
}

bool IsDigit(char Character) {
  return Character >= '0' && Character <= '9';
}

bool MatchesIsoPattern(std::string_view Text) {
  if (Text.size() != ISO_PATTERN.size()) {
    return false;
  }
  // A 'd' in the pattern stands for one digit and any other character for itself, so the 'T' must
  // be upper case. The equal lengths checked above keep both indexes in range.
  for (std::size_t Index = 0; Index < Text.size(); Index++) {
    const bool Ok =
        ISO_PATTERN[Index] == 'd' ? IsDigit(Text[Index]) : Text[Index] == ISO_PATTERN[Index];
    if (!Ok) {
      return false;
    }
  }
  return true;
}

struct FormatEntry {
  std::string_view Option;
  UINT8 RegisterB;
  const char *Name;
};

// FormatName compares RegisterB as a whole after masking, so an entry with a bit outside DM and
// RTC_24_HOUR_MODE would never be found by it.
constexpr FormatEntry FORMATS[] = {
    {"bcd24", emulation::RTC_FORMAT_BCD_24, "BCD 24-hour"},
    {"bcd12", emulation::RTC_FORMAT_BCD_12, "BCD 12-hour"},
    {"bin24", emulation::RTC_FORMAT_BINARY_24, "binary 24-hour"},
    {"bin12", emulation::RTC_FORMAT_BINARY_12, "binary 12-hour"},
};

}  // namespace

std::optional<EFI_TIME> ParseIsoTime(std::string_view Text) {
  if (!MatchesIsoPattern(Text)) {
    return std::nullopt;
  }
  EFI_TIME Time{};
  // The pattern fixes each field's offset and width, so substr stays in range and the casts lose
  // nothing: four digits give at most 9999 and two at most 99.
  Time.Year = static_cast<UINT16>(Number(Text.substr(0, 4)));
  Time.Month = static_cast<UINT8>(Number(Text.substr(5, 2)));
  Time.Day = static_cast<UINT8>(Number(Text.substr(8, 2)));
  Time.Hour = static_cast<UINT8>(Number(Text.substr(11, 2)));
  Time.Minute = static_cast<UINT8>(Number(Text.substr(14, 2)));
  Time.Second = static_cast<UINT8>(Number(Text.substr(17, 2)));
  return Time;
}

std::optional<emulation::ClockTime> ParseCalendarTime(std::string_view Text) {
  const std::optional<EFI_TIME> Time = ParseIsoTime(Text);
  if (!Time) {
    return std::nullopt;
  }
  const std::chrono::year_month_day Date{
      std::chrono::year{Time->Year}, std::chrono::month{Time->Month}, std::chrono::day{Time->Day}};
  // ok() knows month lengths and leap years: 2000-02-29 passes and 2100-02-29 does not. It covers
  // the date alone, so the time is tested here; second 60 is refused.
  if (!Date.ok() || Time->Hour > 23 || Time->Minute > 59 || Time->Second > 59) {
    return std::nullopt;
  }
  return emulation::ClockTime{Time->Year, Time->Month,  Time->Day,
                              Time->Hour, Time->Minute, Time->Second};
}

std::string IsoText(const EFI_TIME &Time) {
  return IsoText(
      emulation::ClockTime{Time.Year, Time.Month, Time.Day, Time.Hour, Time.Minute, Time.Second});
}

std::string IsoText(const emulation::ClockTime &Time) {
  char Buffer[48];
  std::snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02uT%02u:%02u:%02u", Time.Year, Time.Month,
                Time.Day, Time.Hour, Time.Minute, Time.Second);
  return Buffer;
}

std::string TimeFieldsText(const EFI_TIME &Time) {
  const std::string Zone = Time.TimeZone == EFI_UNSPECIFIED_TIMEZONE
                               ? std::string("unspecified")
                               : std::to_string(Time.TimeZone);
  // to_string has no overload for the narrow integer types, so Daylight is promoted and printed as
  // a number, not as a character.
  return "TimeZone " + Zone + ", Daylight " + std::to_string(Time.Daylight) + ", Nanosecond " +
         std::to_string(Time.Nanosecond);
}

std::string TimeText(const EFI_TIME &Time) {
  if (Time.TimeZone == 0 && Time.Daylight == 0 && Time.Nanosecond == 0) {
    return IsoText(Time);
  }
  return IsoText(Time) + " " + TimeFieldsText(Time);
}

std::string CapabilitiesText(const EFI_TIME_CAPABILITIES &Capabilities) {
  return "Resolution " + std::to_string(Capabilities.Resolution) + ", Accuracy " +
         std::to_string(Capabilities.Accuracy) + ", SetsToZero " +
         (Capabilities.SetsToZero != 0 ? "TRUE" : "FALSE");
}

SecondsReading ReadSeconds(std::string_view Text) {
  constexpr std::size_t MAX_WHOLE_DIGITS = 9;
  // Without a point, Point is npos and Whole is the entire text. A second point lands in Fraction
  // and fails the digit test.
  const std::size_t Point = Text.find('.');
  const std::string_view Whole = Text.substr(0, Point);
  const std::string_view Fraction =
      Point == std::string_view::npos ? std::string_view{} : Text.substr(Point + 1);
  const auto AllDigits = [](std::string_view Digits) {
    for (const char Digit : Digits) {
      if (!IsDigit(Digit)) {
        return false;
      }
    }
    return true;
  };
  // AllDigits is true for an empty text, hence the separate tests that refuse '.5' and '5.'.
  if (Whole.empty() || !AllDigits(Whole) || !AllDigits(Fraction) ||
      (Point != std::string_view::npos && Fraction.empty())) {
    return {SecondsResult::NotANumber, 0};
  }
  if (Fraction.size() > MAX_DECIMALS) {
    return {SecondsResult::TooManyDecimals, 0};
  }
  if (Whole.size() > MAX_WHOLE_DIGITS) {
    return {SecondsResult::TooLarge, 0};
  }
  // Pads the fraction to six places: '75' is read as 75 and multiplied by 10 four times, giving
  // 750000 us, while '000048' stays 48.
  UINT64 Microseconds = Number(Fraction);
  for (std::size_t Digits = Fraction.size(); Digits < MAX_DECIMALS; Digits++) {
    Microseconds *= 10;
  }
  return {SecondsResult::Number, Number(Whole) * MICROSECONDS_PER_SECOND + Microseconds};
}

std::string SecondsText(UINT64 Microseconds) {
  char Buffer[32];
  // The zero padding keeps the place value: 12000048 splits into 12 and 48 and prints as
  // 12.000048, not 12.48.
  std::snprintf(Buffer, sizeof Buffer, "%llu.%06llu", Microseconds / MICROSECONDS_PER_SECOND,
                Microseconds % MICROSECONDS_PER_SECOND);
  return Buffer;
}

std::optional<UINT8> ParseFormat(std::string_view Name) {
  for (const FormatEntry &Entry : FORMATS) {
    if (Entry.Option == Name) {
      return Entry.RegisterB;
    }
  }
  return std::nullopt;
}

std::string FormatName(UINT8 RegisterB) {
  // Other bits of register B are dropped first, so a live register value can be passed. A value
  // that matches no entry gives an empty text.
  const UINT8 Bits = RegisterB & (DM | RTC_24_HOUR_MODE);
  for (const FormatEntry &Entry : FORMATS) {
    if (Entry.RegisterB == Bits) {
      return Entry.Name;
    }
  }
  return "";
}

}  // namespace sim
