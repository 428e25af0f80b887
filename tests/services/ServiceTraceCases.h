// The port traces of the four services on a valid, idle clock, as data: each case sets up
// a clock, calls one service through a record's slot and lists every SmmIo call it must
// make. The host tests run them through the host build's record, the image tests through
// the record that the loaded image publishes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "include/SmmRtcProtocol.h"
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
  bench::PortTrace Trace;
  std::size_t Calls;
};

// Loads the case's clock: the usual current time 2071-05-10 14:30:45, BCD 24-hour, and
// the index port reading 0x0C.
inline void LoadCaseClock(bench::ScriptedClock &Clock, const TRACE_CASE &Case) {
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
// data access of 0x71.
inline std::vector<TRACE_CASE> ExactTraceCases() {
  return {
      {"GetTime",
       BCD_24_HOUR,
       0x00,
       {0x00, 0x30, 0x15},
       GetTimeThrough,
       {EFI_SUCCESS,
        "2071-05-10 14:30:45, " + std::string(UNKEPT_AS_RETURNED) + ", capabilities 1 50000000 0"},
       {
           {In, 0x70, 0x0C},                     // save the index port
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},  // update wait: D, VRT set
           {Out, 0x70, 0x0A}, {In, 0x71, 0x26},  // A, UIP clear
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},  // D again
           {Out, 0x70, 0x0B}, {In, 0x71, 0x02},  // B: BCD, 24-hour
           {Out, 0x70, 0x00}, {In, 0x71, 0x45},  // seconds
           {Out, 0x70, 0x02}, {In, 0x71, 0x30},  // minutes
           {Out, 0x70, 0x04}, {In, 0x71, 0x14},  // hours
           {Out, 0x70, 0x07}, {In, 0x71, 0x10},  // day of month
           {Out, 0x70, 0x08}, {In, 0x71, 0x05},  // month
           {Out, 0x70, 0x09}, {In, 0x71, 0x71},  // year
           {Out, 0x70, 0x32}, {In, 0x71, 0x20},  // century
           {Out, 0x70, 0x0C},                    // restore the index port
       },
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
       {
           {In, 0x70, 0x0C},                      // save the index port
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},   // update wait
           {Out, 0x70, 0x0A}, {In, 0x71, 0x26},   //
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},   //
           {Out, 0x70, 0x0B}, {In, 0x71, 0x02},   // B
           {Out, 0x70, 0x0B}, {Out, 0x71, 0x82},  // B with SET: updates stop
           {Out, 0x70, 0x00}, {Out, 0x71, 0x58},  // seconds
           {Out, 0x70, 0x02}, {Out, 0x71, 0x59},  // minutes
           {Out, 0x70, 0x04}, {Out, 0x71, 0x23},  // hours
           {Out, 0x70, 0x07}, {Out, 0x71, 0x31},  // day of month
           {Out, 0x70, 0x08}, {Out, 0x71, 0x12},  // month
           {Out, 0x70, 0x09}, {Out, 0x71, 0x99},  // year
           {Out, 0x70, 0x32}, {Out, 0x71, 0x19},  // century
           {Out, 0x70, 0x0B}, {Out, 0x71, 0x02},  // B without SET: the clock runs on
           {Out, 0x70, 0x0C},                     // restore the index port
       },
       28},
      {"GetWakeupTime",
       0x22,
       0x20,
       {0x00, 0x30, 0x15},
       GetWakeupTimeThrough,
       {EFI_SUCCESS,
        "enabled 1, pending 1, 2071-05-10 15:30:00, " + std::string(UNKEPT_AS_RETURNED)},
       {
           {In, 0x70, 0x0C},                     // save the index port
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},  // update wait
           {Out, 0x70, 0x0A}, {In, 0x71, 0x26},  //
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},  //
           {Out, 0x70, 0x0B}, {In, 0x71, 0x22},  // B: AIE set
           {Out, 0x70, 0x0C}, {In, 0x71, 0x20},  // C: AF set
           {Out, 0x70, 0x00}, {In, 0x71, 0x45},  // the current time
           {Out, 0x70, 0x02}, {In, 0x71, 0x30},  //
           {Out, 0x70, 0x04}, {In, 0x71, 0x14},  //
           {Out, 0x70, 0x07}, {In, 0x71, 0x10},  //
           {Out, 0x70, 0x08}, {In, 0x71, 0x05},  //
           {Out, 0x70, 0x09}, {In, 0x71, 0x71},  //
           {Out, 0x70, 0x32}, {In, 0x71, 0x20},  //
           {Out, 0x70, 0x01}, {In, 0x71, 0x00},  // seconds alarm
           {Out, 0x70, 0x03}, {In, 0x71, 0x30},  // minutes alarm
           {Out, 0x70, 0x05}, {In, 0x71, 0x15},  // hours alarm
           {Out, 0x70, 0x0C},                    // restore the index port
       },
       32},
      {"SetWakeupTime arming",
       BCD_24_HOUR,
       0x00,
       {0x00, 0x30, 0x15},
       [](const SMM_RTC_PROTOCOL &Services) -> SERVICE_RESULT {
         EFI_TIME Time = MakeTime(2071, 5, 11, 6, 0, 0);
         return {Services.SetWakeupTime(TRUE, &Time), ""};
       },
       {EFI_SUCCESS, ""},
       {
           {In, 0x70, 0x0C},                      // save the index port
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},   // update wait
           {Out, 0x70, 0x0A}, {In, 0x71, 0x26},   //
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},   //
           {Out, 0x70, 0x0B}, {In, 0x71, 0x02},   // B
           {Out, 0x70, 0x00}, {In, 0x71, 0x45},   // the current time
           {Out, 0x70, 0x02}, {In, 0x71, 0x30},   //
           {Out, 0x70, 0x04}, {In, 0x71, 0x14},   //
           {Out, 0x70, 0x07}, {In, 0x71, 0x10},   //
           {Out, 0x70, 0x08}, {In, 0x71, 0x05},   //
           {Out, 0x70, 0x09}, {In, 0x71, 0x71},   //
           {Out, 0x70, 0x32}, {In, 0x71, 0x20},   //
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},   // second update wait
           {Out, 0x70, 0x0A}, {In, 0x71, 0x26},   //
           {Out, 0x70, 0x0D}, {In, 0x71, 0x80},   //
           {Out, 0x70, 0x0B}, {In, 0x71, 0x02},   // B
           {Out, 0x70, 0x0B}, {Out, 0x71, 0x82},  // B with SET
           {Out, 0x70, 0x01}, {Out, 0x71, 0x00},  // seconds alarm
           {Out, 0x70, 0x03}, {Out, 0x71, 0x00},  // minutes alarm
           {Out, 0x70, 0x05}, {Out, 0x71, 0x06},  // hours alarm
           {Out, 0x70, 0x0B}, {Out, 0x71, 0x22},  // B: AIE set, SET cleared
           {Out, 0x70, 0x0C},                     // restore the index port
       },
       42},
      {"SetWakeupTime disarming",
       0x22,
       0x00,
       {0x00, 0x30, 0x15},
       [](const SMM_RTC_PROTOCOL &Services) -> SERVICE_RESULT {
         return {Services.SetWakeupTime(FALSE, nullptr), ""};
       },
       {EFI_SUCCESS, ""},
       {
           {In, 0x70, 0x0C},  // save the index port
           {Out, 0x70, 0x0D},
           {In, 0x71, 0x80},  // update wait
           {Out, 0x70, 0x0A},
           {In, 0x71, 0x26},  //
           {Out, 0x70, 0x0D},
           {In, 0x71, 0x80},  //
           {Out, 0x70, 0x0B},
           {In, 0x71, 0x22},  // B: AIE set
           {Out, 0x70, 0x0B},
           {Out, 0x71, 0xA2},  // B with SET
           {Out, 0x70, 0x0B},
           {Out, 0x71, 0x02},  // B: AIE and SET cleared
           {Out, 0x70, 0x0C},  // restore the index port
       },
       14},
  };
}

// The trace of a call that found SavedIndex in the index port instead of 0x0C: every
// selection carries the saved byte's bit 7, and the saved byte is read and written back.
inline bench::PortTrace WithSavedIndex(bench::PortTrace Trace, UINT8 SavedIndex) {
  for (bench::PortAccess &Access : Trace) {
    if (Access.Port == RTC_INDEX_PORT) {
      Access.Value |= SavedIndex & RTC_NMI_DISABLE;
    }
  }
  Trace.front().Value = SavedIndex;
  Trace.back().Value = SavedIndex;
  return Trace;
}

}  // namespace services_test
