// SPDX-License-Identifier: BSD-2-Clause-Patent
// Register image conversion: the BCD routines, reading images in each of the four register
// formats, writing times into them, and write-then-read over the whole accepted range.
#include "src/time/RtcTimeImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "src/uefi/UefiStatus.h"
#include "tests/time/TimeRecords.h"

// These tests check the conversion between a seven-byte register image and EFI_TIME in both
// directions. Read and Write wrap one direction each with their own expectations, and RoundTrips
// chains the two and reports through an AssertionResult. Expected values come from literal tables
// or from Digits, ExpectedCentury and ExpectedHour, which restate the reading rules without
// calling the code under test. Records and images start out filled with marker bytes, so a field
// that a conversion skips, or one it should leave alone, shows up in the comparison. Image
// equality is bytewise.
bool operator==(const RTC_TIME_IMAGE &Left, const RTC_TIME_IMAGE &Right) {
  return std::memcmp(&Left, &Right, sizeof(RTC_TIME_IMAGE)) == 0;
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of RTC_TIME_IMAGE and not in the anonymous one below.
void PrintTo(const RTC_TIME_IMAGE &Image, std::ostream *Out) {
  // Walking sizeof(RTC_TIME_IMAGE) bytes from here relies on Seconds being the first member and on
  // the image having no padding.
  const UINT8 *Bytes = &Image.Seconds;
  for (size_t Index = 0; Index < sizeof(RTC_TIME_IMAGE); Index++) {
    *Out << (Index == 0 ? "{" : ", ") << "0x" << std::hex << int(Bytes[Index]) << std::dec;
  }
  *Out << "}";
}

namespace {

// One combination of the two mode flags that both conversions take. Name serves only the failure
// messages.
struct RTC_FORMAT {
  BOOLEAN BcdMode;
  BOOLEAN TwelveHourMode;
  const char *Name;
};

constexpr RTC_FORMAT BCD_24{TRUE, FALSE, "BCD 24-hour"};
constexpr RTC_FORMAT BINARY_24{FALSE, FALSE, "binary 24-hour"};
constexpr RTC_FORMAT BCD_12{TRUE, TRUE, "BCD 12-hour"};
constexpr RTC_FORMAT BINARY_12{FALSE, TRUE, "binary 12-hour"};
constexpr RTC_FORMAT ALL_FORMATS[] = {BCD_24, BINARY_24, BCD_12, BINARY_12};

// An output record whose fields the clock does not keep hold recognisable values, so that
// a read that touches them shows.
EFI_TIME UntouchedRecord() {
  // The six clock fields get markers too: a read that forgets one leaves 0xEE (238), or 0xEEEE
  // (61166) for the year, which then fails the comparison with the expected date.
  EFI_TIME Time = MakeTime(0xEEEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE);
  Time.Pad1 = 0xA5;
  Time.Nanosecond = 0x12345678;
  Time.TimeZone = -1234;
  Time.Daylight = 0x5A;
  Time.Pad2 = 0xC3;
  return Time;
}

::testing::AssertionResult KeepsUnclockedFields(const EFI_TIME &Time) {
  // The comparison is with a fresh UntouchedRecord, so the result means something only for a
  // record that began as one. The six clock fields are not looked at.
  const EFI_TIME Before = UntouchedRecord();
  if (Time.Pad1 == Before.Pad1 && Time.Nanosecond == Before.Nanosecond &&
      Time.TimeZone == Before.TimeZone && Time.Daylight == Before.Daylight &&
      Time.Pad2 == Before.Pad2) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "a field the clock does not keep was written";
}

EFI_TIME Read(const RTC_FORMAT &Format, const RTC_TIME_IMAGE &Image) {
  EFI_TIME Time = UntouchedRecord();
  // The conversion works on a copy, so that any change it makes to its source shows against Image.
  const RTC_TIME_IMAGE Copy = Image;
  EXPECT_EQ(RtcImageToEfiTime(Format.BcdMode, Format.TwelveHourMode, &Time, &Copy), EFI_SUCCESS);
  EXPECT_EQ(Copy, Image);
  EXPECT_TRUE(KeepsUnclockedFields(Time));
  return Time;
}

RTC_TIME_IMAGE Write(const RTC_FORMAT &Format, const EFI_TIME &Time) {
  // No expected image in the tables holds 0xEE, so a register that the conversion leaves unwritten
  // cannot pass unnoticed.
  RTC_TIME_IMAGE Image{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(EfiTimeToRtcImage(Format.BcdMode, Format.TwelveHourMode, &Time, &Image), EFI_SUCCESS);
  return Image;
}

// Writes Time in Format and reads it back into a record whose other fields must survive.
::testing::AssertionResult RoundTrips(const RTC_FORMAT &Format, const EFI_TIME &Time) {
  RTC_TIME_IMAGE Image{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EFI_TIME Back = UntouchedRecord();
  // The read runs only if the write succeeded, because || stops at the first failure; a failed
  // write never feeds its leftover image to the read.
  if (EfiTimeToRtcImage(Format.BcdMode, Format.TwelveHourMode, &Time, &Image) != EFI_SUCCESS ||
      RtcImageToEfiTime(Format.BcdMode, Format.TwelveHourMode, &Back, &Image) != EFI_SUCCESS) {
    return ::testing::AssertionFailure() << Format.Name << ": a conversion failed";
  }
  if (DateTimeOf(Back) != DateTimeOf(Time)) {
    return ::testing::AssertionFailure()
           << Format.Name << ": " << ::testing::PrintToString(DateTimeOf(Time)) << " came back as "
           << ::testing::PrintToString(DateTimeOf(Back));
  }
  return KeepsUnclockedFields(Back);
}

// The reading rules, worked out here on their own: digits of a byte in the given mode, the
// century register (BCD always, 19 or 20, else 20) and the hours register.
int Digits(bool Bcd, int Byte) {
  // Each BCD nibble counts at face value, even above 9: 0x59 gives 5 * 10 + 9 = 59 and 0xFF gives
  // 15 * 10 + 15 = 165.
  return Bcd ? (Byte / 16) * 10 + Byte % 16 : Byte;
}

int ExpectedCentury(int Byte) {
  // The byte is decoded as BCD whatever the format: 0x19 gives 19, while 0x13, which is 19 in
  // binary, gives 13 and so falls back to 20.
  const int Century = Digits(true, Byte);
  return (Century == 19 || Century == 20) ? Century : 20;
}

int ExpectedHour(const RTC_FORMAT &Format, int Byte) {
  // The low seven bits hold the hour and bit 7 the PM flag. In BCD 12-hour mode 0x91 splits into
  // 0x11, which is 11, and PM, giving 23.
  const int Hour = Digits(Format.BcdMode, Byte % 0x80);
  const bool Pm = Byte >= 0x80;
  // In 24-hour mode the flag is dropped without effect, so BCD 0xA3 reads as 0x23, hour 23.
  if (!Format.TwelveHourMode) {
    return Hour;
  }
  // Twelve is settled before the addition below, since 12 AM is hour 0 and 12 PM is hour 12.
  if (Hour == 12) {
    return Pm ? 12 : 0;
  }
  // Only hours below 12 move up by 12. An out-of-range PM hour keeps its value: BCD 0x93 stays 13
  // instead of becoming 25.
  return (Pm && Hour < 12) ? Hour + 12 : Hour;
}

TEST(BcdTest, BcdToDecimalWeighsEachNibbleAtFaceValue) {
  const struct {
    UINT8 Bcd;
    UINT8 Decimal;
  } Cases[] = {{0x00, 0},  {0x07, 7},   {0x10, 10},  {0x59, 59}, {0x99, 99},
               {0x0A, 10}, {0xA0, 100}, {0x9F, 105}, {0xFF, 165}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(BcdToDecimal(Case.Bcd), Case.Decimal) << "0x" << std::hex << int(Case.Bcd);
  }
}

TEST(BcdTest, DecimalToBcdPacksTwoDigitsAndBcdToDecimalUndoesIt) {
  for (int Value = 0; Value <= 99; Value++) {
    // The shift binds tighter than the bitwise or, so 47 packs as (4 << 4) | 7 = 0x47.
    const UINT8 Packed = static_cast<UINT8>((Value / 10) << 4 | Value % 10);
    EXPECT_EQ(DecimalToBcd(static_cast<UINT8>(Value)), Packed) << Value;
    EXPECT_EQ(BcdToDecimal(Packed), Value) << Value;
  }
}

TEST(RtcImageToEfiTimeTest, WorkedImages) {
  // Image bytes run seconds, minutes, hours, day, month, year of century, century. In the all-0xFF
  // rows the hours byte loses bit 7 first, so 0x7F gives 7 * 10 + 15 = 85 in BCD and 127 in
  // binary, while the year becomes 2000 + 165 or 2000 + 255.
  const struct {
    RTC_FORMAT Format;
    RTC_TIME_IMAGE Image;
    DATE_TIME Expected;
  } Cases[] = {
      {BCD_24, {0x59, 0x58, 0x23, 0x31, 0x12, 0x99, 0x20}, {2099, 12, 31, 23, 58, 59}},
      {BINARY_24, {0x3B, 0x3A, 0x17, 0x1F, 0x0C, 0x63, 0x20}, {2099, 12, 31, 23, 58, 59}},
      {BCD_12, {0x59, 0x58, 0x91, 0x31, 0x12, 0x99, 0x20}, {2099, 12, 31, 23, 58, 59}},
      {BINARY_12, {0x3B, 0x3A, 0x8B, 0x1F, 0x0C, 0x63, 0x20}, {2099, 12, 31, 23, 58, 59}},
      {BCD_24, {0x00, 0x00, 0xA3, 0x01, 0x01, 0x00, 0x20}, {2000, 1, 1, 23, 0, 0}},
      {BCD_24, {0x00, 0x00, 0x00, 0x01, 0x01, 0x80, 0x19}, {1980, 1, 1, 0, 0, 0}},
      {BINARY_24, {0x00, 0x00, 0x00, 0x01, 0x01, 0x50, 0x19}, {1980, 1, 1, 0, 0, 0}},
      // Nothing is range-tested: bytes beyond the digits decode at face value.
      {BCD_24, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20}, {2165, 165, 165, 85, 165, 165}},
      {BCD_12, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20}, {2165, 165, 165, 85, 165, 165}},
      {BINARY_24, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20}, {2255, 255, 255, 127, 255, 255}},
      {BINARY_12, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20}, {2255, 255, 255, 127, 255, 255}},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(DateTimeOf(Read(Case.Format, Case.Image)), Case.Expected)
        << Case.Format.Name << " " << ::testing::PrintToString(Case.Image);
  }
}

TEST(RtcImageToEfiTimeTest, CenturyByteIsBcdInEveryFormat) {
  // 0x13 and 0x14 are 19 and 20 in binary. Expecting 2007 for 0x13 in the binary formats as well
  // catches a reader that applies the data mode to the century.
  const struct {
    UINT8 Century;
    int Year;
  } Cases[] = {{0x19, 1907}, {0x20, 2007}, {0x00, 2007}, {0x18, 2007}, {0x21, 2007},
               {0x99, 2007}, {0xFF, 2007}, {0x13, 2007}, {0x14, 2007}};
  for (const auto &Format : ALL_FORMATS) {
    for (const auto &Case : Cases) {
      // The other registers hold digits below 10, which read the same in BCD and binary, so one
      // expected year serves all four formats.
      const RTC_TIME_IMAGE Image{0, 0, 1, 1, 1, 7, Case.Century};
      EXPECT_EQ(Read(Format, Image).Year, Case.Year)
          << Format.Name << " century 0x" << std::hex << int(Case.Century);
    }
  }
}

TEST(RtcImageToEfiTimeTest, TwelveHourHoursByte) {
  const struct {
    RTC_FORMAT Format;
    UINT8 Hours;
    int Hour;
  } Cases[] = {{BCD_12, 0x12, 0},     {BCD_12, 0x11, 11},    {BCD_12, 0x92, 12},
               {BCD_12, 0x81, 13},    {BCD_12, 0x91, 23},    {BCD_12, 0x93, 13},
               {BCD_12, 0x01, 1},     {BINARY_12, 0x0C, 0},  {BINARY_12, 0x8C, 12},
               {BINARY_12, 0x8B, 23}, {BINARY_12, 0x0B, 11}, {BINARY_12, 0x8D, 13}};
  for (const auto &Case : Cases) {
    const RTC_TIME_IMAGE Image{0, 0, Case.Hours, 1, 1, 0, 0x20};
    EXPECT_EQ(Read(Case.Format, Image).Hour, Case.Hour)
        << Case.Format.Name << " hours 0x" << std::hex << int(Case.Hours);
  }
}

// Every byte in every register, the others holding 2071-05-10 14:30:45, decodes by the
// reading rules and changes only the field it feeds.
TEST(RtcImageToEfiTimeTest, EveryByteOfEveryRegisterInEveryFormat) {
  // 14:00 is 2 PM, and 2 has the same encoding in BCD and binary, so both 12-hour rows carry 0x82.
  const struct {
    RTC_FORMAT Format;
    RTC_TIME_IMAGE Base;
  } Bases[] = {{BCD_24, {0x45, 0x30, 0x14, 0x10, 0x05, 0x71, 0x20}},
               {BINARY_24, {0x2D, 0x1E, 0x0E, 0x0A, 0x05, 0x47, 0x20}},
               {BCD_12, {0x45, 0x30, 0x82, 0x10, 0x05, 0x71, 0x20}},
               {BINARY_12, {0x2D, 0x1E, 0x82, 0x0A, 0x05, 0x47, 0x20}}};
  using EXPECT_FIELD = void (*)(const RTC_FORMAT &, int Byte, EFI_TIME *);
  // Register selects the byte to replace, and Expect changes the matching field of the expected
  // record. The year entries lean on the bases: YearOfCentury adds to 2000 because their century
  // is 0x20, and Century adds 71 because that is their year.
  const struct {
    const char *Name;
    UINT8 RTC_TIME_IMAGE::*Register;
    EXPECT_FIELD Expect;
  } Registers[] = {
      {"Seconds", &RTC_TIME_IMAGE::Seconds,
       [](const RTC_FORMAT &F, int B, EFI_TIME *T) { T->Second = Digits(F.BcdMode, B); }},
      {"Minutes", &RTC_TIME_IMAGE::Minutes,
       [](const RTC_FORMAT &F, int B, EFI_TIME *T) { T->Minute = Digits(F.BcdMode, B); }},
      {"Hours", &RTC_TIME_IMAGE::Hours,
       [](const RTC_FORMAT &F, int B, EFI_TIME *T) { T->Hour = ExpectedHour(F, B); }},
      {"DayOfMonth", &RTC_TIME_IMAGE::DayOfMonth,
       [](const RTC_FORMAT &F, int B, EFI_TIME *T) { T->Day = Digits(F.BcdMode, B); }},
      {"MonthOfYear", &RTC_TIME_IMAGE::MonthOfYear,
       [](const RTC_FORMAT &F, int B, EFI_TIME *T) { T->Month = Digits(F.BcdMode, B); }},
      {"YearOfCentury", &RTC_TIME_IMAGE::YearOfCentury,
       [](const RTC_FORMAT &F, int B, EFI_TIME *T) { T->Year = 2000 + Digits(F.BcdMode, B); }},
      {"Century", &RTC_TIME_IMAGE::Century,
       [](const RTC_FORMAT &, int B, EFI_TIME *T) { T->Year = 71 + 100 * ExpectedCentury(B); }},
  };
  for (const auto &Base : Bases) {
    for (const auto &Register : Registers) {
      // Byte is an int because a UINT8 counter would wrap from 255 to 0 and never end the loop.
      for (int Byte = 0; Byte <= 0xFF; Byte++) {
        RTC_TIME_IMAGE Image = Base.Base;
        Image.*Register.Register = static_cast<UINT8>(Byte);
        EFI_TIME Expected = MakeTime(2071, 5, 10, 14, 30, 45);
        Register.Expect(Base.Format, Byte, &Expected);
        ASSERT_EQ(DateTimeOf(Read(Base.Format, Image)), DateTimeOf(Expected))
            << Base.Format.Name << " " << Register.Name << " 0x" << std::hex << Byte;
      }
    }
  }
}

TEST(EfiTimeToRtcImageTest, WorkedTimes) {
  const EFI_TIME First = MakeTime(1980, 1, 1, 0, 0, 0);
  const EFI_TIME Last = MakeTime(2099, 12, 31, 23, 59, 59);
  // Midnight is written as 12 with the PM bit clear, 0x12 or 0x0C, and noon as 12 with it set, so
  // the last row expects 0x80 + 12 = 0x8C.
  const struct {
    RTC_FORMAT Format;
    EFI_TIME Time;
    RTC_TIME_IMAGE Expected;
  } Cases[] = {
      {BCD_24, First, {0x00, 0x00, 0x00, 0x01, 0x01, 0x80, 0x19}},
      {BINARY_24, First, {0x00, 0x00, 0x00, 0x01, 0x01, 0x50, 0x19}},
      {BCD_12, First, {0x00, 0x00, 0x12, 0x01, 0x01, 0x80, 0x19}},
      {BINARY_12, First, {0x00, 0x00, 0x0C, 0x01, 0x01, 0x50, 0x19}},
      {BCD_24, Last, {0x59, 0x59, 0x23, 0x31, 0x12, 0x99, 0x20}},
      {BINARY_24, Last, {0x3B, 0x3B, 0x17, 0x1F, 0x0C, 0x63, 0x20}},
      {BCD_12, Last, {0x59, 0x59, 0x91, 0x31, 0x12, 0x99, 0x20}},
      {BINARY_12, Last, {0x3B, 0x3B, 0x8B, 0x1F, 0x0C, 0x63, 0x20}},
      {BCD_24, MakeTime(2071, 5, 10, 14, 30, 45), {0x45, 0x30, 0x14, 0x10, 0x05, 0x71, 0x20}},
      {BINARY_12, MakeTime(2000, 10, 9, 12, 7, 8), {0x08, 0x07, 0x8C, 0x09, 0x0A, 0x00, 0x20}},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(Write(Case.Format, Case.Time), Case.Expected)
        << Case.Format.Name << " " << ::testing::PrintToString(DateTimeOf(Case.Time));
  }
}

TEST(EfiTimeToRtcImageTest, HoursByteForEveryHour) {
  // Binary 24-hour needs no column because its byte equals the hour. Hour 22 is 10 PM: 0x10 + 0x80
  // = 0x90 in BCD and 0x0A + 0x80 = 0x8A in binary.
  const struct {
    int Hour;
    UINT8 Bcd12;
    UINT8 Binary12;
    UINT8 Bcd24;
  } Cases[] = {
      {0, 0x12, 0x0C, 0x00},  {1, 0x01, 0x01, 0x01},  {2, 0x02, 0x02, 0x02},
      {3, 0x03, 0x03, 0x03},  {4, 0x04, 0x04, 0x04},  {5, 0x05, 0x05, 0x05},
      {6, 0x06, 0x06, 0x06},  {7, 0x07, 0x07, 0x07},  {8, 0x08, 0x08, 0x08},
      {9, 0x09, 0x09, 0x09},  {10, 0x10, 0x0A, 0x10}, {11, 0x11, 0x0B, 0x11},
      {12, 0x92, 0x8C, 0x12}, {13, 0x81, 0x81, 0x13}, {14, 0x82, 0x82, 0x14},
      {15, 0x83, 0x83, 0x15}, {16, 0x84, 0x84, 0x16}, {17, 0x85, 0x85, 0x17},
      {18, 0x86, 0x86, 0x18}, {19, 0x87, 0x87, 0x19}, {20, 0x88, 0x88, 0x20},
      {21, 0x89, 0x89, 0x21}, {22, 0x90, 0x8A, 0x22}, {23, 0x91, 0x8B, 0x23},
  };
  for (const auto &Case : Cases) {
    const EFI_TIME Time = MakeTime(2000, 1, 1, Case.Hour, 0, 0);
    EXPECT_EQ(Write(BCD_12, Time).Hours, Case.Bcd12) << "hour " << Case.Hour;
    EXPECT_EQ(Write(BINARY_12, Time).Hours, Case.Binary12) << "hour " << Case.Hour;
    EXPECT_EQ(Write(BCD_24, Time).Hours, Case.Bcd24) << "hour " << Case.Hour;
    EXPECT_EQ(Write(BINARY_24, Time).Hours, Case.Hour) << "hour " << Case.Hour;
  }
}

TEST(RtcTimeImageRoundTripTest, EveryHourInEveryFormat) {
  for (const auto &Format : ALL_FORMATS) {
    for (int Hour = 0; Hour <= 23; Hour++) {
      // The two dates cover both century bytes, 0x19 and 0x20, and the second is a leap day.
      ASSERT_TRUE(RoundTrips(Format, MakeTime(1999, 12, 31, Hour, 0, 0)));
      ASSERT_TRUE(RoundTrips(Format, MakeTime(2000, 2, 29, Hour, 59, 59)));
    }
  }
}

TEST(RtcTimeImageRoundTripTest, EveryDayFrom1980To2099InEveryFormat) {
  using namespace std::chrono;
  // These times sit on both sides of the AM/PM boundaries, where the 12-hour encoding changes.
  // With 43,830 days and four formats they make 701,280 round trips.
  const struct {
    int Hour, Minute, Second;
  } TimesOfDay[] = {{0, 0, 0}, {11, 59, 59}, {12, 0, 0}, {23, 59, 59}};
  ForEachDay(year{1980} / 1 / 1, year{2099} / 12 / 31, [&](year_month_day Date) {
    for (const auto &Format : ALL_FORMATS) {
      for (const auto &[Hour, Minute, Second] : TimesOfDay) {
        const ::testing::AssertionResult Result =
            RoundTrips(Format, MakeTime(Date, Hour, Minute, Second));
        // A fatal ASSERT needs a function returning void, and this lambda returns bool. It records
        // the failure itself and returns false, which ends the walk.
        if (!Result) {
          ADD_FAILURE() << Result.message();
          return false;
        }
      }
    }
    return true;
  });
}

}  // namespace
