// SPDX-License-Identifier: BSD-2-Clause-Patent
// 8-bit x86 port access, and the application's own view of the CMOS clock: plain register
// reads and writes that bypass the driver and its SMM I/O trace.
#pragma once

#include "src/cmos/CmosRtc.h"

inline UINT8 PortRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

inline void PortWrite8(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

inline UINT8 CmosRead(UINT8 Register) {
  PortWrite8(RTC_INDEX_PORT, Register);
  return PortRead8(RTC_DATA_PORT);
}

inline void CmosWrite(UINT8 Register, UINT8 Value) {
  PortWrite8(RTC_INDEX_PORT, Register);
  PortWrite8(RTC_DATA_PORT, Value);
}
