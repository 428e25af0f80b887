// SPDX-License-Identifier: BSD-2-Clause-Patent
// Conversion between the clock's seven time registers and EFI_TIME. Every register but the
// century follows the clock's format (BCD or binary); the century is BCD in both. Neither
// direction tests ranges: whatever the clock holds is converted by the same rules.
#include "src/time/RtcTimeImage.h"

#include "src/uefi/UefiStatus.h"

namespace {

constexpr UINT8 CENTURY_19 = 19;
constexpr UINT8 CENTURY_20 = 20;
constexpr UINT8 HOURS_PER_HALF_DAY = 12;
constexpr UINT16 YEARS_PER_CENTURY = 100;

// One time register as a number, in the clock's format.
[[gnu::noinline]] UINT8 SYSVAPI DecodeField(BOOLEAN BcdMode, UINT8 Value) {
  return BcdMode ? BcdToDecimal(Value) : Value;
}

// One number as a time register, in the clock's format.
[[gnu::noinline]] UINT8 SYSVAPI EncodeField(BOOLEAN BcdMode, UINT8 Value) {
  return BcdMode ? DecimalToBcd(Value) : Value;
}

// The century register names the 1900s or the 2000s; anything else is taken as the 2000s.
UINT8 SYSVAPI DecodeCentury(UINT8 Century) {
  const UINT8 Value = BcdToDecimal(Century);
  return (Value == CENTURY_19 || Value == CENTURY_20) ? Value : CENTURY_20;
}

// A 12-hour clock hour and its PM flag as an hour of 0 to 23. The PM flag moves only the
// hours below 12; 12 without it is midnight. Other values stay as they are.
UINT8 SYSVAPI TwelveHourToHour(UINT8 ClockHour, bool Pm) {
  if (Pm && ClockHour < HOURS_PER_HALF_DAY) {
    return ClockHour + HOURS_PER_HALF_DAY;
  }
  if (!Pm && ClockHour == HOURS_PER_HALF_DAY) {
    return 0;
  }
  return ClockHour;
}

// An hour of 0 to 23 as the 12-hour register byte: 12 for midnight and noon, the PM flag
// from noon on.
UINT8 SYSVAPI HourToTwelveHour(BOOLEAN BcdMode, UINT8 Hour) {
  UINT8 ClockHour = Hour % HOURS_PER_HALF_DAY;
  if (ClockHour == 0) {
    ClockHour = HOURS_PER_HALF_DAY;
  }
  const UINT8 Pm = Hour >= HOURS_PER_HALF_DAY ? RTC_HOURS_PM : 0;
  return EncodeField(BcdMode, ClockHour) | Pm;
}

}  // namespace

extern "C" {

// High nibble times ten plus low nibble, each at face value: 0xFF gives 165.
UINT8 SYSVAPI BcdToDecimal(IN UINT8 Value) {
  return (Value >> 4) * 10 + (Value & 0x0F);
}

// Packed two-digit BCD of 0 to 99.
UINT8 SYSVAPI DecimalToBcd(IN UINT8 Value) {
  return Value + 6 * (Value / 10);
}

// Fills Year, Month, Day, Hour, Minute and Second of Time from the register bytes; the
// other fields of Time are left as they are. Bit 7 of the hours byte is never part of the
// hour: in 12-hour mode it is the PM flag, in 24-hour mode it is dropped.
EFI_STATUS SYSVAPI RtcImageToEfiTime(IN BOOLEAN BcdMode, IN BOOLEAN TwelveHourMode,
                                     OUT EFI_TIME *Time, IN const RTC_TIME_IMAGE *Image) {
  const bool Pm = (Image->Hours & RTC_HOURS_PM) != 0;
  Time->Second = DecodeField(BcdMode, Image->Seconds);
  Time->Minute = DecodeField(BcdMode, Image->Minutes);
  Time->Day = DecodeField(BcdMode, Image->DayOfMonth);
  Time->Month = DecodeField(BcdMode, Image->MonthOfYear);
  Time->Hour = DecodeField(BcdMode, Image->Hours & ~RTC_HOURS_PM);
  if (TwelveHourMode) {
    Time->Hour = TwelveHourToHour(Time->Hour, Pm);
  }
  Time->Year = DecodeField(BcdMode, Image->YearOfCentury) +
               YEARS_PER_CENTURY * DecodeCentury(Image->Century);
  return EFI_SUCCESS;
}

// Writes all seven register bytes for a time that IsValidEfiTime accepts.
EFI_STATUS SYSVAPI EfiTimeToRtcImage(IN BOOLEAN BcdMode, IN BOOLEAN TwelveHourMode,
                                     IN const EFI_TIME *Time, OUT RTC_TIME_IMAGE *Image) {
  Image->Seconds = EncodeField(BcdMode, Time->Second);
  Image->Minutes = EncodeField(BcdMode, Time->Minute);
  Image->DayOfMonth = EncodeField(BcdMode, Time->Day);
  Image->MonthOfYear = EncodeField(BcdMode, Time->Month);
  Image->Hours =
      TwelveHourMode ? HourToTwelveHour(BcdMode, Time->Hour) : EncodeField(BcdMode, Time->Hour);
  Image->YearOfCentury = EncodeField(BcdMode, Time->Year % YEARS_PER_CENTURY);
  Image->Century = DecimalToBcd(Time->Year / YEARS_PER_CENTURY);
  return EFI_SUCCESS;
}
}
