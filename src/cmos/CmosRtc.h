// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PC-AT CMOS clock as the driver uses it: its ports, register numbers and bits, and
// RTC_TIME_IMAGE, the seven time registers copied as raw bytes in the clock's format.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"

inline constexpr UINT16 RTC_INDEX_PORT = 0x70;
inline constexpr UINT16 RTC_DATA_PORT = 0x71;
inline constexpr UINT16 SYSTEM_CONTROL_PORT_B = 0x61;

inline constexpr UINT8 RTC_REG_SECONDS = 0x00;
inline constexpr UINT8 RTC_REG_SECONDS_ALARM = 0x01;
inline constexpr UINT8 RTC_REG_MINUTES = 0x02;
inline constexpr UINT8 RTC_REG_MINUTES_ALARM = 0x03;
inline constexpr UINT8 RTC_REG_HOURS = 0x04;
inline constexpr UINT8 RTC_REG_HOURS_ALARM = 0x05;
inline constexpr UINT8 RTC_REG_DAY_OF_MONTH = 0x07;
inline constexpr UINT8 RTC_REG_MONTH = 0x08;
inline constexpr UINT8 RTC_REG_YEAR = 0x09;
inline constexpr UINT8 RTC_REG_A = 0x0A;
inline constexpr UINT8 RTC_REG_B = 0x0B;
inline constexpr UINT8 RTC_REG_C = 0x0C;
inline constexpr UINT8 RTC_REG_D = 0x0D;
inline constexpr UINT8 RTC_REG_CENTURY = 0x32;

// Bit 7 of a byte written to the index port disables NMI; it is no part of the number.
inline constexpr UINT8 RTC_NMI_DISABLE = 0x80;

inline constexpr UINT8 UIP = 0x80;               // register A: update in progress
inline constexpr UINT8 SET = 0x80;               // register B: updates stopped
inline constexpr UINT8 AIE = 0x20;               // register B: alarm interrupt enabled
inline constexpr UINT8 DM = 0x04;                // register B: 1 binary, 0 BCD
inline constexpr UINT8 RTC_24_HOUR_MODE = 0x02;  // register B: 1 24-hour, 0 12-hour
inline constexpr UINT8 AF = 0x20;                // register C: alarm reached
inline constexpr UINT8 VRT = 0x80;               // register D: contents valid

inline constexpr UINT8 REFRESH_TOGGLE = 0x10;  // port 0x61 bit 4
inline constexpr UINT8 RTC_HOURS_PM = 0x80;    // hours register bit 7 in 12-hour mode

typedef struct {
  UINT8 Seconds;
  UINT8 Minutes;
  UINT8 Hours;
  UINT8 DayOfMonth;
  UINT8 MonthOfYear;
  UINT8 YearOfCentury;
  UINT8 Century;
} RTC_TIME_IMAGE;

static_assert(sizeof(RTC_TIME_IMAGE) == 7);
static_assert(SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Minutes) == 1);
static_assert(SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Hours) == 2);
static_assert(SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, DayOfMonth) == 3);
static_assert(SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, MonthOfYear) == 4);
static_assert(SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, YearOfCentury) == 5);
static_assert(SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Century) == 6);

// Register B's two format bits, as the conversions take them.
constexpr BOOLEAN RtcBcdMode(UINT8 RegisterB) {
  return (RegisterB & DM) == 0 ? 1 : 0;
}
constexpr BOOLEAN RtcTwelveHourMode(UINT8 RegisterB) {
  return (RegisterB & RTC_24_HOUR_MODE) == 0 ? 1 : 0;
}
