// SPDX-License-Identifier: BSD-2-Clause-Patent
// GetTime and SetTime on the host build: the clock's four register formats, the bits of
// register B that SetTime keeps, the fields the clock does not keep, and what every kind
// of failure leaves in the clock and in the caller's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/services/RtcServices.h"
#include "tests/services/ServiceBench.h"

namespace services_test {
namespace {

// One time in each register format, and the 12 o'clock hours of the 12-hour formats.
struct FORMAT_CASE {
  const char *Name;
  UINT8 RegisterB;
  EFI_TIME Time;
  // In the order seconds, minutes, hours, day of month, month, year, century, which are registers
  // 0x00, 0x02, 0x04, 0x07, 0x08, 0x09 and 0x32.
  TIME_BYTES Bytes;
};

// In the binary formats 45 is 0x2D and year 71 is 0x47, but the century stays BCD, 0x20. In the
// 12-hour formats bit 7 of the hour marks PM: 14 o'clock is 0x80 + 2 = 0x82 and noon in binary is
// 0x80 + 12 = 0x8C, while midnight is a plain 12 without the bit, 0x12 in BCD.
const FORMAT_CASE FORMAT_CASES[] = {
    {"BCD 24-hour",
     BCD_24_HOUR,
     MakeTime(2071, 5, 10, 14, 30, 45),
     {0x45, 0x30, 0x14, 0x10, 0x05, 0x71, 0x20}},
    {"binary 12-hour",
     BINARY_12_HOUR,
     MakeTime(2071, 5, 10, 14, 30, 45),
     {0x2D, 0x1E, 0x82, 0x0A, 0x05, 0x47, 0x20}},
    {"BCD 12-hour",
     BCD_12_HOUR,
     MakeTime(2071, 5, 10, 14, 30, 45),
     {0x45, 0x30, 0x82, 0x10, 0x05, 0x71, 0x20}},
    {"binary 24-hour",
     BINARY_24_HOUR,
     MakeTime(2071, 5, 10, 14, 30, 45),
     {0x2D, 0x1E, 0x0E, 0x0A, 0x05, 0x47, 0x20}},
    {"BCD 12-hour midnight",
     BCD_12_HOUR,
     MakeTime(2071, 5, 10, 0, 5, 9),
     {0x09, 0x05, 0x12, 0x10, 0x05, 0x71, 0x20}},
    {"binary 12-hour noon, BCD century",
     BINARY_12_HOUR,
     MakeTime(1980, 1, 1, 12, 0, 0),
     {0x00, 0x00, 0x8C, 0x01, 0x01, 0x50, 0x19}},
};

TEST(TimeServices, GetTimeReadsEachFormat) {
  for (const FORMAT_CASE &C : FORMAT_CASES) {
    TestClock Clock(C.RegisterB, C.Bytes);
    // The time and the capabilities start with filler values, so a field that GetTime fails to
    // write shows up as a mismatch.
    EFI_TIME Time = UnwrittenTime();
    EFI_TIME_CAPABILITIES Capabilities{7, 7, 7};
    EXPECT_EQ(CmosRtcGetTime(&Time, &Capabilities), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(DateTimeOf(Time), DateTimeOf(C.Time)) << C.Name;
    EXPECT_EQ(UnkeptFieldsOf(Time), UNKEPT_AS_RETURNED) << C.Name;
    EXPECT_EQ(Capabilities.Resolution, 1u) << C.Name;
    EXPECT_EQ(Capabilities.Accuracy, 50000000u) << C.Name;
    EXPECT_EQ(Capabilities.SetsToZero, FALSE) << C.Name;
  }
}

TEST(TimeServices, SetTimeWritesEachFormat) {
  for (const FORMAT_CASE &C : FORMAT_CASES) {
    // The old time is BCD even for the binary formats. That does no harm, because SetTime writes
    // the time registers without reading them, and the old bytes differ from the new ones.
    TestClock Clock(C.RegisterB, BCD_1999_12_31_235958);
    EFI_TIME Time = C.Time;
    EXPECT_EQ(CmosRtcSetTime(&Time), EFI_SUCCESS) << C.Name;
    // Register B with SET must come first and register B as found must come last, so that the
    // seven time registers change while updates are stopped. For BCD 24-hour the two values are
    // 0x82 and 0x02.
    const std::vector<REGISTER_WRITE> Expected = {
        {0x0B, C.RegisterB | SET}, {0x00, C.Bytes[0]}, {0x02, C.Bytes[1]},
        {0x04, C.Bytes[2]},        {0x07, C.Bytes[3]}, {0x08, C.Bytes[4]},
        {0x09, C.Bytes[5]},        {0x32, C.Bytes[6]}, {0x0B, C.RegisterB}};
    EXPECT_EQ(RegisterWrites(Clock.Trace), Expected) << C.Name;
  }
}

// Register B is written with SET and then without it, every other bit as found.
TEST(TimeServices, SetTimeKeepsTheOtherBitsOfRegisterB) {
  struct Case {
    const char *Name;
    UINT8 OnEntry;
    UINT8 Stopped;
    UINT8 Final;
  };
  // Stopped is OnEntry with 0x80 added and Final is OnEntry with 0x80 removed: 0x5A gives 0xDA and
  // then 0x5A. A clock found with SET already on is therefore left running, 0x82 ending as 0x02.
  const Case Cases[] = {
      {"alarm armed", 0x22, 0xA2, 0x22},
      {"SET left set", 0x82, 0x82, 0x02},
      {"periodic and update interrupts", 0x5A, 0xDA, 0x5A},
  };
  for (const Case &C : Cases) {
    TestClock Clock(C.OnEntry);
    EFI_TIME Time = MakeTime(2071, 5, 10, 18, 5, 9);
    EXPECT_EQ(CmosRtcSetTime(&Time), EFI_SUCCESS) << C.Name;
    const std::vector<REGISTER_WRITE> Writes = RegisterWrites(Clock.Trace);
    EXPECT_EQ(Writes.front(), (REGISTER_WRITE{0x0B, C.Stopped})) << C.Name;
    EXPECT_EQ(Writes.back(), (REGISTER_WRITE{0x0B, C.Final})) << C.Name;
    EXPECT_EQ(Clock.Cmos[RTC_REG_B], C.Final) << C.Name;
  }
}

TEST(TimeServices, OnlyTheSixClockFieldsAreStored) {
  TestClock Clock(BCD_24_HOUR, BCD_1999_12_31_235958);
  EFI_TIME Time = MakeTime(2071, 5, 10, 14, 30, 45);
  // These values are within the accepted ranges, so SetTime succeeds and the test can see what
  // becomes of them. A zone of 60 minutes must not shift the stored hour, which stays 14.
  Time.TimeZone = 60;
  Time.Daylight = EFI_TIME_ADJUST_DAYLIGHT;
  Time.Nanosecond = 500;
  Time.Pad1 = 0x11;
  Time.Pad2 = 0x22;
  ASSERT_EQ(CmosRtcSetTime(&Time), EFI_SUCCESS);
  EXPECT_EQ(Clock.StoredTime(), BCD_2071_05_10_143045);

  // Reading into a record of filler values shows that GetTime gives the unkept fields fixed values
  // of its own and brings back nothing of the zone, daylight or nanoseconds passed to SetTime.
  EFI_TIME ReadBack = UnwrittenTime();
  ASSERT_EQ(CmosRtcGetTime(&ReadBack, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DateTimeOf(ReadBack), "2071-05-10 14:30:45");
  EXPECT_EQ(UnkeptFieldsOf(ReadBack), UNKEPT_AS_RETURNED);
}

TEST(TimeServices, CapabilitiesAreOptional) {
  TestClock WithCapabilities(BCD_24_HOUR);
  EFI_TIME First = UnwrittenTime();
  EFI_TIME_CAPABILITIES Capabilities{};
  ASSERT_EQ(CmosRtcGetTime(&First, &Capabilities), EFI_SUCCESS);
  // Copied before the second clock and the second call, as the trace to compare with. Passing no
  // capabilities must not add, drop or reorder a port access.
  const emulation::PortTrace Expected = WithCapabilities.Trace;

  TestClock Without(BCD_24_HOUR);
  EFI_TIME Second = UnwrittenTime();
  EXPECT_EQ(CmosRtcGetTime(&Second, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DateTimeOf(Second), DateTimeOf(First));
  EXPECT_EQ(Without.Trace, Expected);
}

// The update wait's verdicts: GetTime has filled the capabilities but not the time, SetTime
// has written nothing, and both restore the index port.
TEST(TimeServices, UpdateWaitVerdicts) {
  struct Case {
    const char *Name;
    UINT8 RegisterA;
    UINT8 RegisterD;
    EFI_STATUS Status;
  };
  // Register D 0x00 has VRT clear, which ends the wait with a device error. Register A 0xA6 is
  // 0x26 with UIP, bit 7, set; it reads the same each time, so the wait can only run out.
  const Case Cases[] = {
      {"contents not valid", 0x26, 0x00, EFI_DEVICE_ERROR},
      {"update never ends", 0xA6, 0x80, EFI_TIMEOUT},
  };
  for (const Case &C : Cases) {
    TestClock GetClock(BCD_24_HOUR);
    GetClock.Cmos[RTC_REG_A] = C.RegisterA;
    GetClock.Cmos[RTC_REG_D] = C.RegisterD;
    EFI_TIME Time = UnwrittenTime();
    EFI_TIME_CAPABILITIES Capabilities{7, 7, 7};
    EXPECT_EQ(CmosRtcGetTime(&Time, &Capabilities), C.Status) << C.Name;
    EXPECT_EQ(RecordOf(Time), RecordOf(UnwrittenTime())) << C.Name;
    // The capabilities do not depend on the clock and are filled after the index port is saved but
    // before the wait, so they are present even though the call fails.
    EXPECT_EQ(Capabilities.Accuracy, 50000000u) << C.Name;
    EXPECT_EQ(GetClock.Trace.back(), RESTORE_0C) << C.Name;
  }
  for (const Case &C : Cases) {
    TestClock SetClock(BCD_24_HOUR);
    SetClock.Cmos[RTC_REG_A] = C.RegisterA;
    SetClock.Cmos[RTC_REG_D] = C.RegisterD;
    EFI_TIME Time = MakeTime(1999, 12, 31, 23, 59, 58);
    EXPECT_EQ(CmosRtcSetTime(&Time), C.Status) << C.Name;
    // No write at all means that SET was not turned on either, so a failed wait leaves the clock
    // running.
    EXPECT_TRUE(RegisterWrites(SetClock.Trace).empty()) << C.Name;
    EXPECT_EQ(SetClock.Trace.back(), RESTORE_0C) << C.Name;
  }
}

// GetTime's SmmIo calls: 0 save, 1-6 update wait, 7-8 register B, 9-22 the time registers
// 0x00, 0x02, 0x04, 0x07, 0x08, 0x09, 0x32 (selection, then read), 23 restore.
TEST(TimeServices, GetTimeFailures) {
  struct Case {
    const char *Name;
    std::vector<FAULT> Faults;
    EFI_STATUS Status;
    bool CapabilitiesFilled;
    bool TimeWritten;
    // Counts the failed call and the restore that follows it. A fault at position n therefore
    // usually gives n + 2 calls: a failed read at 10 makes calls 0 to 10 and then the restore as
    // call 11, 12 in all.
    std::size_t Calls;
  };
  // A failed save ends the service after one call, since there is no saved byte to write back. A
  // failed selection also skips its data access, so a fault at 7 leads straight to the restore at
  // 8. When the work and the restore both fail, the earlier status is the one returned.
  const Case Cases[] = {
      {"save fails", {{0, PORT_ERROR}}, PORT_ERROR, false, false, 1},
      {"register D read fails", {{2, PORT_ERROR}}, PORT_ERROR, true, false, 4},
      {"register B selection fails", {{7, PORT_ERROR}}, PORT_ERROR, true, false, 9},
      {"register B read fails", {{8, PORT_ERROR}}, PORT_ERROR, true, false, 10},
      {"seconds read fails", {{10, PORT_ERROR}}, PORT_ERROR, true, false, 12},
      {"century selection fails", {{21, PORT_ERROR}}, PORT_ERROR, true, false, 23},
      {"century read fails", {{22, PORT_ERROR}}, PORT_ERROR, true, false, 24},
      {"restore fails", {{23, PORT_ERROR}}, PORT_ERROR, true, true, 24},
      {"core and restore fail",
       {{10, PORT_ERROR}, {11, EFI_UNSUPPORTED}},
       PORT_ERROR,
       true,
       false,
       12},
  };
  for (const Case &C : Cases) {
    TestClock Clock(BCD_24_HOUR);
    Inject(Clock, C.Faults);
    EFI_TIME Time = UnwrittenTime();
    EFI_TIME_CAPABILITIES Capabilities{7, 7, 7};
    EXPECT_EQ(CmosRtcGetTime(&Time, &Capabilities), C.Status) << C.Name;
    EXPECT_EQ(Capabilities.Resolution, C.CapabilitiesFilled ? 1u : 7u) << C.Name;
    const std::string Written = "2071-05-10 14:30:45, " + std::string(UNKEPT_AS_RETURNED);
    // The caller's time is written only after all seven registers have been read, so a failed
    // century read leaves it untouched. A failed restore comes after that, and the caller gets the
    // full time together with the error.
    EXPECT_EQ(RecordOf(Time), C.TimeWritten ? Written : RecordOf(UnwrittenTime())) << C.Name;
    ExpectWorkEndsAfter(Clock, C.Calls, C.Name);
  }
}

// SetTime of 1999-12-31 23:59:58 over 2071-05-10 14:30:45. SmmIo calls: 0 save, 1-6
// update wait, 7-8 read register B, 9-10 write B with SET, 11-24 the seven time registers
// (selection, then write), 25-26 write B without SET, 27 restore.
TEST(TimeServices, SetTimeFailures) {
  struct Case {
    const char *Name;
    std::vector<FAULT> Faults;
    EFI_STATUS Status;
    std::size_t NewRegisters;  // how many of the seven, in order, hold the new time
    // Register B after the call. Once the SET write has succeeded, a later failure ends the work
    // without the final write, so SET stays on and the value is 0x82 instead of 0x02.
    UINT8 RegisterB;
    std::size_t Calls;
  };
  // The selection at 17 is for the day of month. Calls 11 to 16 have by then written seconds,
  // minutes and hours, which gives 3 new registers, and the restore at 18 makes 19 calls.
  const Case Cases[] = {
      {"save fails", {{0, PORT_ERROR}}, PORT_ERROR, 0, 0x02, 1},
      {"register D read fails", {{2, PORT_ERROR}}, PORT_ERROR, 0, 0x02, 4},
      {"register B read fails", {{8, PORT_ERROR}}, PORT_ERROR, 0, 0x02, 10},
      {"SET selection fails", {{9, PORT_ERROR}}, PORT_ERROR, 0, 0x02, 11},
      {"SET write fails", {{10, PORT_ERROR}}, PORT_ERROR, 0, 0x02, 12},
      {"seconds selection fails", {{11, PORT_ERROR}}, PORT_ERROR, 0, 0x82, 13},
      {"seconds write fails", {{12, PORT_ERROR}}, PORT_ERROR, 0, 0x82, 14},
      {"day of month selection fails", {{17, PORT_ERROR}}, PORT_ERROR, 3, 0x82, 19},
      {"century write fails", {{24, PORT_ERROR}}, PORT_ERROR, 6, 0x82, 26},
      {"final register B selection fails", {{25, PORT_ERROR}}, PORT_ERROR, 7, 0x82, 27},
      {"final register B write fails", {{26, PORT_ERROR}}, PORT_ERROR, 7, 0x82, 28},
      {"restore fails", {{27, PORT_ERROR}}, PORT_ERROR, 7, 0x02, 28},
      {"core and restore fail", {{12, PORT_ERROR}, {13, EFI_UNSUPPORTED}}, PORT_ERROR, 0, 0x82, 14},
  };
  for (const Case &C : Cases) {
    TestClock Clock(BCD_24_HOUR, BCD_2071_05_10_143045);
    Inject(Clock, C.Faults);
    EFI_TIME Time = MakeTime(1999, 12, 31, 23, 59, 58);
    EXPECT_EQ(CmosRtcSetTime(&Time), C.Status) << C.Name;
    TIME_BYTES Expected = BCD_2071_05_10_143045;
    // Builds the mixed contents that a partial write leaves. With 6 new registers the bytes are
    // 0x58, 0x59, 0x23, 0x31, 0x12, 0x99 and the old century 0x20.
    std::copy_n(BCD_1999_12_31_235958.begin(), C.NewRegisters, Expected.begin());
    EXPECT_EQ(Clock.StoredTime(), Expected) << C.Name;
    EXPECT_EQ(Clock.Cmos[RTC_REG_B], C.RegisterB) << C.Name;
    ExpectWorkEndsAfter(Clock, C.Calls, C.Name);
  }
}

}  // namespace
}  // namespace services_test
