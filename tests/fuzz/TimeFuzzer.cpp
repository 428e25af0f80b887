// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzzes the time representation: register image conversion in each format, validation of
// a caller's time, the month lengths and the seconds count, against the rules written out
// in tests/robustness/ClockRules.h. Input: a shape byte (bit 0: fold the time into the
// accepted ranges), an EFI_TIME, a register image, a register B byte and a BCD byte, as raw
// bytes (missing bytes read as 0).
#include <cstring>

#include "src/time/Calendar.h"
#include "src/time/RtcTimeImage.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/robustness/ClockRules.h"

namespace {

using namespace robustness_test;
using fuzz::Consume;
using fuzz::Require;

TIME_BYTES BytesOf(const RTC_TIME_IMAGE &Image) {
  return {Image.Seconds,     Image.Minutes,       Image.Hours,  Image.DayOfMonth,
          Image.MonthOfYear, Image.YearOfCentury, Image.Century};
}

bool SameUnkeptFields(const EFI_TIME &Left, const EFI_TIME &Right) {
  return Left.Pad1 == Right.Pad1 && Left.Nanosecond == Right.Nanosecond &&
         Left.TimeZone == Right.TimeZone && Left.Daylight == Right.Daylight &&
         Left.Pad2 == Right.Pad2;
}

void CheckBcdBytes(UINT8 Byte) {
  Require(BcdToDecimal(Byte) == FromBcd(Byte), "a BCD byte reads nibble by nibble");
  if (Byte <= 99) {
    Require(DecimalToBcd(Byte) == ToBcd(Byte), "0 to 99 write as two BCD digits");
    Require(BcdToDecimal(DecimalToBcd(Byte)) == Byte, "0 to 99 read back as written");
  }
}

void CheckReading(const RTC_TIME_IMAGE &Image, UINT8 RegisterB, const EFI_TIME &Before) {
  const RTC_TIME_IMAGE Copy = Image;
  EFI_TIME Time = Before;
  Require(
      RtcImageToEfiTime(IsBcd(RegisterB), IsTwelveHour(RegisterB), &Time, &Image) == EFI_SUCCESS,
      "reading an image never fails");
  Require(WallTimeOf(Time) == DecodeTime(BytesOf(Image), RegisterB),
          "any image reads as the decoding rules say");
  Require(SameUnkeptFields(Time, Before), "reading leaves the fields the clock does not keep");
  Require(std::memcmp(&Copy, &Image, sizeof Image) == 0, "reading leaves the image alone");
}

void CheckCalendar(const EFI_TIME &Time) {
  Require((IsValidEfiTime(&Time) != FALSE) == IsAcceptedTime(Time),
          "validation accepts exactly the times in range");
  Require(DaysInMonth(Time.Month, Time.Year) == LastDayOf(Time.Month, Time.Year),
          "a month has its calendar days, a month outside 1 to 12 none");
  if (Time.Year >= 1) {
    Require(static_cast<INT64>(EfiTimeToSeconds(&Time)) == SecondsOf(WallTimeOf(Time)),
            "the seconds count is the civil count, out-of-range months as January");
  }
}

// A valid time writes in each format as the encoding rules say and reads back unchanged.
void CheckRoundTrip(const EFI_TIME &Time) {
  if (!IsAcceptedTime(Time)) {
    return;
  }
  for (const FORMAT &Format : FORMATS) {
    RTC_TIME_IMAGE Image{};
    Require(EfiTimeToRtcImage(IsBcd(Format.RegisterB), IsTwelveHour(Format.RegisterB), &Time,
                              &Image) == EFI_SUCCESS,
            "writing an image never fails");
    Require(BytesOf(Image) == EncodeTime(WallTimeOf(Time), Format.RegisterB),
            "a valid time writes as the encoding rules say");
    EFI_TIME Back{};
    RtcImageToEfiTime(IsBcd(Format.RegisterB), IsTwelveHour(Format.RegisterB), &Back, &Image);
    Require(WallTimeOf(Back) == WallTimeOf(Time), "a valid time reads back as written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  const auto Shape = Consume<UINT8>(Input);
  const auto Raw = Consume<EFI_TIME>(Input);
  const EFI_TIME Time = (Shape & 1) != 0 ? fuzz::FoldedIntoRange(Raw) : Raw;
  const RTC_TIME_IMAGE Image = Consume<RTC_TIME_IMAGE>(Input);
  const auto RegisterB = Consume<UINT8>(Input);
  CheckBcdBytes(Consume<UINT8>(Input));
  CheckReading(Image, RegisterB, Time);
  CheckCalendar(Time);
  CheckRoundTrip(Time);
  return 0;
}
