// SPDX-License-Identifier: BSD-2-Clause-Patent
// The emulated clock on its own: carry rules in the four register formats, the update
// cycle's UIP window, SET, the alarm, register C and the refresh toggle, all driven through
// its SmmIo ports on virtual time.
#include "tools/emulation/Mc146818Clock.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "src/cmos/CmosRtc.h"

namespace emulation {
namespace {

struct Format {
  const char *Name;
  UINT8 RegisterB;
};

constexpr Format FORMATS[] = {{"BCD 24-hour", RTC_FORMAT_BCD_24},
                              {"BCD 12-hour", RTC_FORMAT_BCD_12},
                              {"binary 24-hour", RTC_FORMAT_BINARY_24},
                              {"binary 12-hour", RTC_FORMAT_BINARY_12}};

UINT8 ReadPort(Mc146818Clock &Clock, UINT16 Port) {
  UINT8 Value = 0;
  EFI_SMM_CPU_IO_INTERFACE *Io = &Clock.Smst()->SmmIo;
  EXPECT_EQ(Io->Io.Read(Io, SMM_IO_UINT8, Port, 1, &Value), 0u);
  return Value;
}

void WritePort(Mc146818Clock &Clock, UINT16 Port, UINT8 Value) {
  EFI_SMM_CPU_IO_INTERFACE *Io = &Clock.Smst()->SmmIo;
  EXPECT_EQ(Io->Io.Write(Io, SMM_IO_UINT8, Port, 1, &Value), 0u);
}

UINT8 ReadRegister(Mc146818Clock &Clock, UINT8 Register) {
  WritePort(Clock, RTC_INDEX_PORT, Register);
  return ReadPort(Clock, RTC_DATA_PORT);
}

void WriteRegister(Mc146818Clock &Clock, UINT8 Register, UINT8 Value) {
  WritePort(Clock, RTC_INDEX_PORT, Register);
  WritePort(Clock, RTC_DATA_PORT, Value);
}

void AdvanceToNextUpdate(Mc146818Clock &Clock) {
  Clock.Advance(Clock.NextUpdate() - Clock.Now());
}

std::string Text(const ClockTime &Time) {
  char Buffer[32];
  snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02u %02u:%02u:%02u", Time.Year, Time.Month, Time.Day,
           Time.Hour, Time.Minute, Time.Second);
  return Buffer;
}

// The registers hold the time in the format register B names, byte for byte.
TEST(Mc146818ClockTest, KeepsTimeInRegisterFormat) {
  struct Case {
    UINT8 RegisterB;
    std::array<UINT8, 7> Bytes;  // seconds, minutes, hours, day, month, year, century
  };
  const Case CASES[] = {
      {RTC_FORMAT_BCD_24, {0x45, 0x30, 0x14, 0x10, 0x05, 0x71, 0x20}},
      {RTC_FORMAT_BCD_12, {0x45, 0x30, 0x82, 0x10, 0x05, 0x71, 0x20}},
      {RTC_FORMAT_BINARY_24, {0x2D, 0x1E, 0x0E, 0x0A, 0x05, 0x47, 0x20}},
      {RTC_FORMAT_BINARY_12, {0x2D, 0x1E, 0x82, 0x0A, 0x05, 0x47, 0x20}},
  };
  constexpr UINT8 REGISTERS[] = {0x00, 0x02, 0x04, 0x07, 0x08, 0x09, 0x32};
  for (const Case &Case : CASES) {
    Mc146818Clock Clock(Case.RegisterB);
    Clock.SetTime({2071, 5, 10, 14, 30, 45});
    for (std::size_t Field = 0; Field < 7; Field++) {
      EXPECT_EQ(ReadRegister(Clock, REGISTERS[Field]), Case.Bytes[Field])
          << "register B 0x" << std::hex << +Case.RegisterB << ", register 0x" << +REGISTERS[Field];
    }
  }
}

// The 12-hour hours byte around midnight and noon, BCD and binary.
TEST(Mc146818ClockTest, TwelveHourBytes) {
  struct Case {
    unsigned Hour24;
    UINT8 Bcd;
    UINT8 Binary;
  };
  constexpr Case CASES[] = {{0, 0x12, 0x0C},  {1, 0x01, 0x01},  {11, 0x11, 0x0B},
                            {12, 0x92, 0x8C}, {13, 0x81, 0x81}, {23, 0x91, 0x8B}};
  for (const Case &Case : CASES) {
    EXPECT_EQ(EncodeClockHours(Case.Hour24, true, true), Case.Bcd) << Case.Hour24;
    EXPECT_EQ(EncodeClockHours(Case.Hour24, false, true), Case.Binary) << Case.Hour24;
    EXPECT_EQ(DecodeClockHours(Case.Bcd, true, true), Case.Hour24);
    EXPECT_EQ(DecodeClockHours(Case.Binary, false, true), Case.Hour24);
  }
}

// One update carries through every field as the part does, in all four formats.
TEST(Mc146818ClockTest, UpdateCarriesThroughFields) {
  struct Case {
    CenturyMode Century;
    ClockTime Before;
    ClockTime After;
  };
  constexpr auto PLAIN = CenturyMode::PlainRam;
  constexpr auto ADVANCING = CenturyMode::AdvancesWithYear;
  const Case CASES[] = {
      {PLAIN, {2071, 5, 10, 14, 30, 45}, {2071, 5, 10, 14, 30, 46}},
      {PLAIN, {2071, 5, 10, 14, 30, 59}, {2071, 5, 10, 14, 31, 0}},
      {PLAIN, {2071, 5, 10, 14, 59, 59}, {2071, 5, 10, 15, 0, 0}},
      {PLAIN, {2071, 5, 10, 0, 59, 59}, {2071, 5, 10, 1, 0, 0}},    // 12 AM to 1 AM
      {PLAIN, {2071, 5, 10, 11, 59, 59}, {2071, 5, 10, 12, 0, 0}},  // AM to PM
      {PLAIN, {2071, 5, 10, 12, 59, 59}, {2071, 5, 10, 13, 0, 0}},  // 12 PM to 1 PM
      {PLAIN, {2071, 5, 10, 23, 59, 59}, {2071, 5, 11, 0, 0, 0}},   // PM to the next day
      {PLAIN, {2071, 4, 30, 23, 59, 59}, {2071, 5, 1, 0, 0, 0}},
      {PLAIN, {2071, 1, 31, 23, 59, 59}, {2071, 2, 1, 0, 0, 0}},
      {PLAIN, {2071, 2, 28, 23, 59, 59}, {2071, 3, 1, 0, 0, 0}},
      {PLAIN, {2072, 2, 28, 23, 59, 59}, {2072, 2, 29, 0, 0, 0}},
      {PLAIN, {2072, 2, 29, 23, 59, 59}, {2072, 3, 1, 0, 0, 0}},
      {PLAIN, {2000, 2, 28, 23, 59, 59}, {2000, 2, 29, 0, 0, 0}},
      {PLAIN, {2071, 12, 31, 23, 59, 59}, {2072, 1, 1, 0, 0, 0}},
      {PLAIN, {2099, 12, 31, 23, 59, 59}, {2000, 1, 1, 0, 0, 0}},  // century byte stays
      {PLAIN, {2100, 2, 28, 23, 59, 59}, {2100, 2, 29, 0, 0, 0}},  // every fourth year
      {ADVANCING, {1999, 12, 31, 23, 59, 59}, {2000, 1, 1, 0, 0, 0}},
      {ADVANCING, {2099, 12, 31, 23, 59, 59}, {2100, 1, 1, 0, 0, 0}},
      {ADVANCING, {2100, 2, 28, 23, 59, 59}, {2100, 3, 1, 0, 0, 0}},
      {ADVANCING, {2000, 2, 28, 23, 59, 59}, {2000, 2, 29, 0, 0, 0}},
  };
  for (const Format &Format : FORMATS) {
    for (const Case &Case : CASES) {
      Mc146818Clock Clock(Format.RegisterB, Case.Century);
      Clock.SetTime(Case.Before);
      Clock.Advance(Clock.NextUpdate() - Clock.Now() - 1);
      EXPECT_EQ(Text(Clock.Time()), Text(Case.Before)) << Format.Name;
      Clock.Advance(1);
      EXPECT_EQ(Text(Clock.Time()), Text(Case.After))
          << Format.Name << " from " << Text(Case.Before);
    }
  }
}

// The last second of every month, in leap and common years, runs into the first day of
// the next month as std::chrono counts it.
TEST(Mc146818ClockTest, MonthEndsFollowTheCalendar) {
  using namespace std::chrono;
  struct Case {
    CenturyMode Century;
    int Year;
  };
  constexpr Case CASES[] = {{CenturyMode::PlainRam, 2071},
                            {CenturyMode::PlainRam, 2072},
                            {CenturyMode::AdvancesWithYear, 2000},
                            {CenturyMode::AdvancesWithYear, 2100}};
  for (const Format &Format : FORMATS) {
    for (const Case &Case : CASES) {
      for (unsigned Month = 1; Month <= 12; Month++) {
        const year_month_day_last Last{year{Case.Year} / month{Month} / last};
        const year_month_day Next{sys_days{Last} + days{1}};
        Mc146818Clock Clock(Format.RegisterB, Case.Century);
        Clock.SetTime({Case.Year, Month, static_cast<unsigned>(Last.day()), 23, 59, 59});
        AdvanceToNextUpdate(Clock);
        const ClockTime Expected{static_cast<int>(Next.year()),
                                 static_cast<unsigned>(Next.month()),
                                 static_cast<unsigned>(Next.day()),
                                 0,
                                 0,
                                 0};
        EXPECT_EQ(Text(Clock.Time()), Text(Expected)) << Format.Name;
      }
    }
  }
}

// UIP rises 244 us before the 2 us update and falls at its end, when the seconds change.
TEST(Mc146818ClockTest, UipWindowAroundUpdate) {
  struct Case {
    UINT64 BeforeUpdate;
    bool Uip;
    UINT8 Seconds;
  };
  constexpr Case CASES[] = {
      {247, false, 0x45}, {246, true, 0x45}, {2, true, 0x45}, {1, true, 0x45}, {0, false, 0x46}};
  for (const Case &Case : CASES) {
    Mc146818Clock Clock;
    Clock.AccessCost = 0;
    Clock.SetTime({2071, 5, 10, 14, 30, 45});
    Clock.SetUpdatePhase(500000);
    Clock.Advance(Clock.NextUpdate() - Clock.Now() - Case.BeforeUpdate);
    EXPECT_EQ((ReadRegister(Clock, RTC_REG_A) & UIP) != 0, Case.Uip) << Case.BeforeUpdate;
    EXPECT_EQ(ReadRegister(Clock, RTC_REG_A) & 0x7F, 0x26);
    EXPECT_EQ(ReadRegister(Clock, RTC_REG_SECONDS), Case.Seconds) << Case.BeforeUpdate;
  }
}

// The update phase places the first update; updates then follow a second apart.
TEST(Mc146818ClockTest, UpdatePhasePlacesUpdates) {
  Mc146818Clock Clock;
  Clock.SetUpdatePhase(999000);
  EXPECT_EQ(Clock.NextUpdate(), 1000u);
  Clock.Advance(1000);
  EXPECT_EQ(Clock.Time().Second, 1u);
  Clock.Advance(Mc146818Clock::MICROSECONDS_PER_SECOND - 1);
  EXPECT_EQ(Clock.Time().Second, 1u);
  Clock.Advance(1);
  EXPECT_EQ(Clock.Time().Second, 2u);
}

// SET clears UIP and stops the updates; written registers hold as written; clearing SET
// lets the clock run on from them on the same second boundaries.
TEST(Mc146818ClockTest, SetStopsUpdates) {
  Mc146818Clock Clock;
  Clock.AccessCost = 0;
  Clock.SetTime({2071, 5, 10, 14, 30, 45});
  Clock.Advance(Clock.NextUpdate() - Clock.Now() - 100);
  ASSERT_NE(ReadRegister(Clock, RTC_REG_A) & UIP, 0);
  WriteRegister(Clock, RTC_REG_B, SET | RTC_FORMAT_BCD_24);
  EXPECT_EQ(ReadRegister(Clock, RTC_REG_A) & UIP, 0);
  WriteRegister(Clock, RTC_REG_SECONDS, 0x10);
  Clock.Advance(3 * Mc146818Clock::MICROSECONDS_PER_SECOND);
  EXPECT_EQ(ReadRegister(Clock, RTC_REG_SECONDS), 0x10);
  EXPECT_EQ(ReadRegister(Clock, RTC_REG_A) & UIP, 0);

  WriteRegister(Clock, RTC_REG_B, RTC_FORMAT_BCD_24);
  EXPECT_NE(ReadRegister(Clock, RTC_REG_A) & UIP, 0);  // still 100 us before a boundary
  Clock.Advance(99);
  EXPECT_EQ(ReadRegister(Clock, RTC_REG_SECONDS), 0x10);
  Clock.Advance(1);
  EXPECT_EQ(ReadRegister(Clock, RTC_REG_SECONDS), 0x11);
  EXPECT_EQ(Text(Clock.Time()), "2071-05-10 14:30:11");
}

// The alarm is compared at each update; 0xC0 to 0xFF match anything. AF is set whatever
// AIE says, IRQF only with AIE, and a read of register C clears both.
TEST(Mc146818ClockTest, AlarmSetsFlagsAtMatchingUpdate) {
  struct Case {
    const char *Name;
    UINT8 RegisterB;
    std::array<UINT8, 3> Alarm;  // seconds, minutes, hours
    ClockTime Before;            // a second before the update
    UINT8 RegisterC;
  };
  const Case CASES[] = {
      {"exact, armed",
       RTC_FORMAT_BCD_24 | AIE,
       {0x00, 0x31, 0x14},
       {2071, 5, 10, 14, 30, 59},
       0xA0},
      {"exact, not armed", RTC_FORMAT_BCD_24, {0x00, 0x31, 0x14}, {2071, 5, 10, 14, 30, 59}, 0x20},
      {"a second later", RTC_FORMAT_BCD_24, {0x01, 0x31, 0x14}, {2071, 5, 10, 14, 30, 59}, 0x00},
      {"other hour", RTC_FORMAT_BCD_24, {0x00, 0x31, 0x15}, {2071, 5, 10, 14, 30, 59}, 0x00},
      {"any second", RTC_FORMAT_BCD_24, {0xC0, 0x31, 0x14}, {2071, 5, 10, 14, 31, 6}, 0x20},
      {"any minute", RTC_FORMAT_BCD_24, {0x07, 0xD5, 0x14}, {2071, 5, 10, 14, 2, 6}, 0x20},
      {"any hour", RTC_FORMAT_BINARY_24, {0x07, 0x02, 0xFF}, {2071, 5, 10, 3, 2, 6}, 0x20},
      {"any time", RTC_FORMAT_BINARY_24, {0xFF, 0xC0, 0xE1}, {2071, 5, 10, 3, 2, 6}, 0x20},
      {"12-hour PM", RTC_FORMAT_BCD_12, {0x00, 0x00, 0x82}, {2071, 5, 10, 13, 59, 59}, 0x20},
      {"12-hour AM", RTC_FORMAT_BCD_12, {0x00, 0x00, 0x02}, {2071, 5, 10, 13, 59, 59}, 0x00},
      {"binary 12-hour", RTC_FORMAT_BINARY_12, {0x2D, 0x1E, 0x8B}, {2071, 5, 10, 23, 30, 44}, 0x20},
  };
  for (const Case &Case : CASES) {
    Mc146818Clock Clock(Case.RegisterB);
    Clock.SetTime(Case.Before);
    WriteRegister(Clock, RTC_REG_SECONDS_ALARM, Case.Alarm[0]);
    WriteRegister(Clock, RTC_REG_MINUTES_ALARM, Case.Alarm[1]);
    WriteRegister(Clock, RTC_REG_HOURS_ALARM, Case.Alarm[2]);
    EXPECT_EQ(ReadRegister(Clock, RTC_REG_C), 0x00) << Case.Name << ": before the update";
    AdvanceToNextUpdate(Clock);
    EXPECT_EQ(ReadRegister(Clock, RTC_REG_C), Case.RegisterC) << Case.Name;
    EXPECT_EQ(ReadRegister(Clock, RTC_REG_C), 0x00) << Case.Name << ": cleared by the read";
  }
}

// Port 0x61 bit 4 changes every 15 us of virtual time, whatever else happens.
TEST(Mc146818ClockTest, RefreshToggleFollowsVirtualTime) {
  struct Case {
    UINT64 Time;
    UINT8 Level;
  };
  constexpr Case CASES[] = {{0, 0x00},  {14, 0x00}, {15, 0x10}, {29, 0x10},
                            {30, 0x00}, {44, 0x00}, {45, 0x10}, {1000005, 0x10}};
  Mc146818Clock Clock;
  Clock.AccessCost = 0;
  for (const Case &Case : CASES) {
    Clock.Advance(Case.Time - Clock.Now());
    EXPECT_EQ(ReadPort(Clock, SYSTEM_CONTROL_PORT_B), Case.Level) << Case.Time;
  }
}

// Port 0x70 reads back as last written, NMI bit included; register D reads VRT; every
// access is traced with the virtual time at which it was made.
TEST(Mc146818ClockTest, IndexPortValidBitAndTrace) {
  Mc146818Clock Clock;
  Clock.IndexPort = 0x8D;
  Clock.AccessCost = 3;
  EXPECT_EQ(ReadPort(Clock, RTC_INDEX_PORT), 0x8D);
  EXPECT_EQ(ReadRegister(Clock, RTC_REG_D), VRT);
  Clock.Valid = false;
  EXPECT_EQ(ReadRegister(Clock, 0x8D), 0x00);
  EXPECT_EQ(ReadPort(Clock, RTC_INDEX_PORT), 0x8D);

  const std::vector<std::array<UINT64, 4>> EXPECTED = {{0, 0, 0x70, 0x8D},  {3, 1, 0x70, 0x0D},
                                                       {6, 0, 0x71, 0x80},  {9, 1, 0x70, 0x8D},
                                                       {12, 0, 0x71, 0x00}, {15, 0, 0x70, 0x8D}};
  ASSERT_EQ(Clock.Trace.size(), EXPECTED.size());
  for (std::size_t Index = 0; Index < EXPECTED.size(); Index++) {
    const TimedAccess &Access = Clock.Trace[Index];
    EXPECT_EQ(Access.Time, EXPECTED[Index][0]) << Index;
    EXPECT_EQ(Access.Dir == Direction::Out, EXPECTED[Index][1] != 0) << Index;
    EXPECT_EQ(Access.Port, EXPECTED[Index][2]) << Index;
    EXPECT_EQ(Access.Value, EXPECTED[Index][3]) << Index;
  }
  EXPECT_EQ(Clock.OddCalls, 0u);
}

}  // namespace
}  // namespace emulation
