// SPDX-License-Identifier: BSD-2-Clause-Patent
// The port traces of the four services on a valid, idle clock, as data: each case sets up
// a clock, calls one service through a record's slot and lists every SmmIo call it must
// make. The host tests run them through the host build's record, the image tests through
// the record that the loaded image publishes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "include/smmrtc/SmmRtcProtocol.h"
#include "tests/services/ServiceBench.h"

namespace services_test {

// What a caller got back: the status and its records as text.
struct SERVICE_RESULT {
  EFI_STATUS Status;
  std::string Output;
  friend bool operator==(const SERVICE_RESULT &, const SERVICE_RESULT &) = default;
};

inline std::ostream &operator<<(std::ostream &Stream, const SERVICE_RESULT &Result) {
  return Stream << "status 0x" << std::hex << Result.Status << std::dec << " \"" << Result.Output
                << '"';
}

struct TRACE_CASE {
  const char *Name;
  UINT8 RegisterB;
  UINT8 RegisterC;
  ALARM_BYTES Alarm;
  std::function<SERVICE_RESULT(const SMM_RTC_PROTOCOL &)> Call;
  SERVICE_RESULT Expected;
  emulation::PortTrace Trace;
  std::size_t Calls;
};

// Loads the case's clock: the usual current time 2071-05-10 14:30:45, BCD 24-hour, and
// the index port reading 0x0C.
inline void LoadCaseClock(emulation::ScriptedClock &Clock, const TRACE_CASE &Case) {
  Clock.SetValidIdle(Case.RegisterB);
  Clock.IndexPort = 0x0C;
  Clock.Cmos[RTC_REG_C] = Case.RegisterC;
  LoadTimeBytes(Clock, BCD_2071_05_10_143045);
  LoadAlarmBytes(Clock, Case.Alarm);
}

inline SERVICE_RESULT GetTimeThrough(const SMM_RTC_PROTOCOL &Services) {
  EFI_TIME Time = UnwrittenTime();
  EFI_TIME_CAPABILITIES Capabilities{7, 7, 7};
  const EFI_STATUS Status = Services.GetTime(&Time, &Capabilities);
  return {Status, DateTimeOf(Time) + ", " + UnkeptFieldsOf(Time) + ", capabilities " +
                      std::to_string(Capabilities.Resolution) + " " +
                      std::to_string(Capabilities.Accuracy) + " " +
                      std::to_string(Capabilities.SetsToZero)};
}

inline SERVICE_RESULT GetWakeupTimeThrough(const SMM_RTC_PROTOCOL &Services) {
  BOOLEAN Enabled = 7;
  BOOLEAN Pending = 7;
  EFI_TIME Time = UnwrittenTime();
  const EFI_STATUS Status = Services.GetWakeupTime(&Enabled, &Pending, &Time);
  return {Status, "enabled " + std::to_string(Enabled) + ", pending " + std::to_string(Pending) +
                      ", " + DateTimeOf(Time) + ", " + UnkeptFieldsOf(Time)};
}

// The five traces. The index port reads 0x0C; register A holds 0x26 (UIP clear) and
// register D 0x80 (VRT set). Every register access is a selection write to 0x70 and a
// data access of 0x71; each trace starts by saving the index port and ends by restoring it.
inline std::vector<TRACE_CASE> ExactTraceCases() {
  using emulation::Concat;
  using emulation::SelectAndRead;
  using emulation::SelectAndWrite;
  const emulation::PortTrace Save = {{In, 0x70, 0x0C}};
  const emulation::PortTrace Restore = {{Out, 0x70, 0x0C}};
  const emulation::PortTrace UpdateWait = Concat({
      SelectAndRead(0x0D, 0x80),  // D, VRT set
      SelectAndRead(0x0A, 0x26),  // A, UIP clear
      SelectAndRead(0x0D, 0x80),  // D again
  });
  const emulation::PortTrace CurrentTime = Concat({
      SelectAndRead(0x00, 0x45),  // seconds
      SelectAndRead(0x02, 0x30),  // minutes
      SelectAndRead(0x04, 0x14),  // hours
      SelectAndRead(0x07, 0x10),  // day of month
      SelectAndRead(0x08, 0x05),  // month
      SelectAndRead(0x09, 0x71),  // year
      SelectAndRead(0x32, 0x20),  // century
  });
  return {
      {"GetTime",
       BCD_24_HOUR,
       0x00,
       {0x00, 0x30, 0x15},
       GetTimeThrough,
       {EFI_SUCCESS,
        "2071-05-10 14:30:45, " + std::string(UNKEPT_AS_RETURNED) + ", capabilities 1 50000000 0"},
       Concat({
           Save,
           UpdateWait,
           SelectAndRead(0x0B, 0x02),  // B: BCD, 24-hour
           CurrentTime,
           Restore,
       }),
       24},
      {"SetTime",
       BCD_24_HOUR,
       0x00,
       {0x00, 0x30, 0x15},
       [](const SMM_RTC_PROTOCOL &Services) -> SERVICE_RESULT {
         EFI_TIME Time = MakeTime(1999, 12, 31, 23, 59, 58);
         return {Services.SetTime(&Time), ""};
       },
       {EFI_SUCCESS, ""},
       Concat({
           Save,
           UpdateWait,
           SelectAndRead(0x0B, 0x02),   // B
           SelectAndWrite(0x0B, 0x82),  // B with SET: updates stop
           SelectAndWrite(0x00, 0x58),  // seconds
           SelectAndWrite(0x02, 0x59),  // minutes
           SelectAndWrite(0x04, 0x23),  // hours
           SelectAndWrite(0x07, 0x31),  // day of month
           SelectAndWrite(0x08, 0x12),  // month
           SelectAndWrite(0x09, 0x99),  // year
           SelectAndWrite(0x32, 0x19),  // century
           SelectAndWrite(0x0B, 0x02),  // B without SET: the clock runs on
           Restore,
       }),
       28},
      {"GetWakeupTime",
       0x22,
       0x20,
       {0x00, 0x30, 0x15},
       GetWakeupTimeThrough,
       {EFI_SUCCESS,
        "enabled 1, pending 1, 2071-05-10 15:30:00, " + std::string(UNKEPT_AS_RETURNED)},
       Concat({
           Save,
           UpdateWait,
           SelectAndRead(0x0B, 0x22),  // B: AIE set
           SelectAndRead(0x0C, 0x20),  // C: AF set
           CurrentTime,
           SelectAndRead(0x01, 0x00),  // seconds alarm
           SelectAndRead(0x03, 0x30),  // minutes alarm
           SelectAndRead(0x05, 0x15),  // hours alarm
           Restore,
       }),
       32},
      {"SetWakeupTime arming",
       BCD_24_HOUR,
       0x20,
       {0x00, 0x30, 0x15},
       [](const SMM_RTC_PROTOCOL &Services) -> SERVICE_RESULT {
         EFI_TIME Time = MakeTime(2071, 5, 11, 6, 0, 0);
         return {Services.SetWakeupTime(TRUE, &Time), ""};
       },
       {EFI_SUCCESS, ""},
       Concat({
           Save,
           UpdateWait,
           SelectAndRead(0x0B, 0x02),  // B
           CurrentTime,
           UpdateWait,                  // the second wait, before the writes
           SelectAndRead(0x0B, 0x02),   // B
           SelectAndWrite(0x0B, 0x82),  // B with SET
           SelectAndWrite(0x01, 0x00),  // seconds alarm
           SelectAndWrite(0x03, 0x00),  // minutes alarm
           SelectAndWrite(0x05, 0x06),  // hours alarm
           SelectAndRead(0x0C, 0x20),   // C: a stale AF, cleared by this read
           SelectAndWrite(0x0B, 0x22),  // B: AIE set, SET cleared
           Restore,
       }),
       44},
      {"SetWakeupTime disarming",
       0x22,
       0x20,
       {0x00, 0x30, 0x15},
       [](const SMM_RTC_PROTOCOL &Services) -> SERVICE_RESULT {
         return {Services.SetWakeupTime(FALSE, nullptr), ""};
       },
       {EFI_SUCCESS, ""},
       Concat({
           Save,
           UpdateWait,
           SelectAndRead(0x0B, 0x22),   // B: AIE set
           SelectAndWrite(0x0B, 0xA2),  // B with SET
           SelectAndRead(0x0C, 0x20),   // C: AF of an alarm that went off, acknowledged
           SelectAndWrite(0x0B, 0x02),  // B: AIE and SET cleared
           Restore,
       }),
       16},
  };
}

// The trace of a call that found SavedIndex in the index port instead of 0x0C: every
// selection carries the saved byte's bit 7, and the saved byte is read and written back.
inline emulation::PortTrace WithSavedIndex(emulation::PortTrace Trace, UINT8 SavedIndex) {
  for (emulation::PortAccess &Access : Trace) {
    if (Access.Port == RTC_INDEX_PORT) {
      Access.Value |= SavedIndex & RTC_NMI_DISABLE;
    }
  }
  Trace.front().Value = SavedIndex;
  Trace.back().Value = SavedIndex;
  return Trace;
}

}  // namespace services_test
