// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the service tests share: a scripted clock loaded with a time and an alarm, faults
// injected into its SmmIo calls, EFI_TIME records built from a date and printed as text,
// and the register writes of a port trace.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "src/cmos/CmosRtc.h"
#include "src/uefi/UefiStatus.h"
#include "src/uefi/UefiTime.h"
#include "tests/support/HostDriver.h"
#include "tests/support/ScriptedClock.h"

namespace services_test {

inline constexpr emulation::Direction In = emulation::Direction::In;
inline constexpr emulation::Direction Out = emulation::Direction::Out;

// An error that only the port service produces, so that passing it on is visible.
inline constexpr EFI_STATUS PORT_ERROR = EFI_NOT_READY;
inline constexpr EFI_STATUS WARNING = EFI_WARN_UNKNOWN_GLYPH;

// Register B of the four formats.
inline constexpr UINT8 BCD_24_HOUR = 0x02;
inline constexpr UINT8 BCD_12_HOUR = 0x00;
inline constexpr UINT8 BINARY_24_HOUR = 0x06;
inline constexpr UINT8 BINARY_12_HOUR = 0x04;

// Bytes of registers 0x00, 0x02, 0x04, 0x07, 0x08, 0x09 and 0x32, and of 0x01, 0x03, 0x05.
using TIME_BYTES = std::array<UINT8, 7>;
using ALARM_BYTES = std::array<UINT8, 3>;
inline constexpr TIME_BYTES TIME_REGISTERS = {0x00, 0x02, 0x04, 0x07, 0x08, 0x09, 0x32};
inline constexpr ALARM_BYTES ALARM_REGISTERS = {0x01, 0x03, 0x05};

// 2071-05-10 14:30:45 in BCD 24-hour form, the tests' usual current time.
inline constexpr TIME_BYTES BCD_2071_05_10_143045 = {0x45, 0x30, 0x14, 0x10, 0x05, 0x71, 0x20};
// 1999-12-31 23:59:58 in BCD 24-hour form, a clock's contents that a SetTime replaces.
inline constexpr TIME_BYTES BCD_1999_12_31_235958 = {0x58, 0x59, 0x23, 0x31, 0x12, 0x99, 0x19};

// The clock's time and alarm registers, loaded from bytes and read back as bytes.
inline void LoadTimeBytes(emulation::ScriptedClock &Clock, const TIME_BYTES &Bytes) {
  for (std::size_t I = 0; I < Bytes.size(); I++) {
    Clock.Cmos[TIME_REGISTERS[I]] = Bytes[I];
  }
}
inline void LoadAlarmBytes(emulation::ScriptedClock &Clock, const ALARM_BYTES &Bytes) {
  for (std::size_t I = 0; I < Bytes.size(); I++) {
    Clock.Cmos[ALARM_REGISTERS[I]] = Bytes[I];
  }
}
inline TIME_BYTES StoredTimeBytes(const emulation::ScriptedClock &Clock) {
  TIME_BYTES Bytes{};
  for (std::size_t I = 0; I < Bytes.size(); I++) {
    Bytes[I] = Clock.Cmos[TIME_REGISTERS[I]];
  }
  return Bytes;
}
inline ALARM_BYTES StoredAlarmBytes(const emulation::ScriptedClock &Clock) {
  ALARM_BYTES Bytes{};
  for (std::size_t I = 0; I < Bytes.size(); I++) {
    Bytes[I] = Clock.Cmos[ALARM_REGISTERS[I]];
  }
  return Bytes;
}

// A valid, idle scripted clock that the host build's clock code reaches while it exists.
struct TestClock : emulation::ScriptedClock {
  explicit TestClock(UINT8 RegisterB, const TIME_BYTES &Now = BCD_2071_05_10_143045) {
    SetValidIdle(RegisterB);
    LoadTime(Now);
    IndexPort = 0x0C;
    host_driver::PlugHostClock(*this);
  }
  ~TestClock() { host_driver::UnplugHostClock(); }

  void LoadTime(const TIME_BYTES &Bytes) { LoadTimeBytes(*this, Bytes); }
  void LoadAlarm(const ALARM_BYTES &Bytes) { LoadAlarmBytes(*this, Bytes); }
  TIME_BYTES StoredTime() const { return StoredTimeBytes(*this); }
  ALARM_BYTES StoredAlarm() const { return StoredAlarmBytes(*this); }
};

// The SmmIo call at Position (0-based) returns Status.
struct FAULT {
  std::size_t Position;
  EFI_STATUS Status;
};

inline void Inject(emulation::ScriptedClock &Clock, const std::vector<FAULT> &Faults) {
  for (const FAULT &Fault : Faults) {
    Clock.FailCall(Fault.Position, Fault.Status);
  }
}

// A service call's last access once its save went through: the index port written back.
inline constexpr emulation::PortAccess RESTORE_0C = {Out, 0x70, 0x0C};

// A failed SmmIo call ends the clock work: Calls calls in all, the restore last of them.
inline void ExpectWorkEndsAfter(const emulation::ScriptedClock &Clock, std::size_t Calls,
                                const char *Name) {
  EXPECT_EQ(Clock.Calls, Calls) << Name << ": the failed call ends the clock work";
  if (Calls > 1) {
    EXPECT_EQ(Clock.Trace.back(), RESTORE_0C) << Name;
  }
}

// A caller's record with the fields the clock does not keep set to values the driver
// never writes, so that both what it writes and what it leaves show.
inline EFI_TIME MakeTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  EFI_TIME Time{};
  Time.Year = static_cast<UINT16>(Year);
  Time.Month = static_cast<UINT8>(Month);
  Time.Day = static_cast<UINT8>(Day);
  Time.Hour = static_cast<UINT8>(Hour);
  Time.Minute = static_cast<UINT8>(Minute);
  Time.Second = static_cast<UINT8>(Second);
  Time.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return Time;
}

// "2071-05-10 14:30:45": the six fields the clock keeps.
inline std::string DateTimeOf(const EFI_TIME &Time) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%04u-%02u-%02u %02u:%02u:%02u", Time.Year, Time.Month, Time.Day,
                Time.Hour, Time.Minute, Time.Second);
  return Text;
}

// "ns 0 tz 2047 dl 0 pads 5A A5": the fields the clock does not keep.
inline std::string UnkeptFieldsOf(const EFI_TIME &Time) {
  char Text[48];
  std::snprintf(Text, sizeof Text, "ns %u tz %d dl %u pads %02X %02X", Time.Nanosecond,
                Time.TimeZone, Time.Daylight, Time.Pad1, Time.Pad2);
  return Text;
}

// Every field of a record: the kept ones, then the unkept ones.
inline std::string RecordOf(const EFI_TIME &Time) {
  return DateTimeOf(Time) + ", " + UnkeptFieldsOf(Time);
}

// A record for GetTime or GetWakeupTime to fill: every field holds a value the driver
// would not write, Pad1 0x5A and Pad2 0xA5.
inline EFI_TIME UnwrittenTime() {
  EFI_TIME Time = MakeTime(1111, 11, 11, 11, 11, 11);
  Time.Pad1 = 0x5A;
  Time.Nanosecond = 123;
  Time.TimeZone = -60;
  Time.Daylight = 3;
  Time.Pad2 = 0xA5;
  return Time;
}

// What a GetTime or GetWakeupTime leaves in the unkept fields of UnwrittenTime().
inline constexpr const char *UNKEPT_AS_RETURNED = "ns 0 tz 2047 dl 0 pads 5A A5";

using REGISTER_WRITE = std::pair<UINT8, UINT8>;

// Each data-port write of a trace as (register selected, byte written), in order.
inline std::vector<REGISTER_WRITE> RegisterWrites(const emulation::PortTrace &Trace) {
  std::vector<REGISTER_WRITE> Writes;
  UINT8 Selected = 0;
  for (const emulation::PortAccess &Access : Trace) {
    if (Access.Dir == Out && Access.Port == RTC_INDEX_PORT) {
      Selected = Access.Value & 0x7F;
    } else if (Access.Dir == Out && Access.Port == RTC_DATA_PORT) {
      Writes.emplace_back(Selected, Access.Value);
    }
  }
  return Writes;
}

}  // namespace services_test
