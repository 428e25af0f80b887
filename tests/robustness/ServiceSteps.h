// SPDX-License-Identifier: BSD-2-Clause-Patent
// The five operations of the services (GetTime, SetTime, GetWakeupTime, arming and
// disarming) as the steps they take on a valid, idle clock: save the index port, read or
// write one register after another, restore the index port. From those steps the sweeps
// work out what any run cut short must have done: the port accesses up to the one that
// failed, the registers written before it, and how far the caller's records were filled.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "include/smmrtc/SmmRtcProtocol.h"
#include "src/cmos/CmosRtc.h"
#include "tests/robustness/ClockRules.h"
#include "tests/services/ServiceTraceCases.h"
#include "tests/support/ScriptedClock.h"

namespace robustness_test {

using services_test::SERVICE_RESULT;

// The clocks the operations run on hold 2071-05-10 14:30:45, the alarm 06:15:30 (so that
// GetWakeupTime reports it for the next day), registers A 0x26 and D 0x80 (idle, valid).
inline constexpr WALL_TIME NOW = {2071, 5, 10, 14, 30, 45};
inline constexpr WALL_TIME ALARM = {2071, 5, 10, 6, 15, 30};
inline constexpr WALL_TIME ALARM_AS_REPORTED = {2071, 5, 11, 6, 15, 30};
// What SetTime sets and what arming asks for (3 h 34 min ahead, in the afternoon so that
// the 12-hour formats carry the PM flag).
inline constexpr WALL_TIME NEW_TIME = {1999, 12, 31, 23, 59, 58};
inline constexpr WALL_TIME WAKEUP = {2071, 5, 10, 18, 5, 9};

struct CLOCK_SETUP {
  UINT8 RegisterB;
  UINT8 RegisterC;
  UINT8 IndexPort;  // what port 0x70 reads when the call begins
};

void LoadClock(emulation::ScriptedClock &Clock, const CLOCK_SETUP &Setup);

enum class ACTION { Save, Read, Write, Restore };

// One step: the bracket's save or restore, or one register read (Value: the byte the clock
// gives) or write (Value: the byte the service writes).
struct STEP {
  ACTION Action;
  UINT8 Register;
  UINT8 Value;
};

struct OPERATION {
  const char *Name;
  // The steps on a clock loaded by LoadClock.
  std::function<std::vector<STEP>(const CLOCK_SETUP &)> Steps;
  // Calls the operation through a record; Output shows the caller's records afterwards.
  std::function<SERVICE_RESULT(const SMM_RTC_PROTOCOL &)> Call;
  // Output when the first Reached port accesses of Steps succeeded and the call ended
  // there (Reached is the count of all accesses for a call that ran to the end).
  std::function<std::string(const std::vector<STEP> &, const CLOCK_SETUP &, std::size_t Reached)>
      Output;
};

const std::vector<OPERATION> &Operations();

// The port accesses of the steps, each register access a selection write carrying the
// saved NMI-disable bit and then the data access.
emulation::PortTrace PortAccessesOf(const std::vector<STEP> &Steps, UINT8 IndexPort);

// The clock's bytes after the writes among the first Reached port accesses took effect.
std::array<UINT8, 128> ClockAfter(std::array<UINT8, 128> Cmos, const std::vector<STEP> &Steps,
                                  std::size_t Reached);

// The port accesses made when access number Failed (0-based) returns an error: all up to
// it, and then the restore when the save before it succeeded. A failed read's byte is the
// caller's untouched buffer; it reads as 0 here and must be blanked in the actual trace.
emulation::PortTrace AccessesUpToFailure(const emulation::PortTrace &Normal, std::size_t Failed);

// Sets the byte of a failed read (access number Failed) to 0, as AccessesUpToFailure has it.
void BlankFailedRead(emulation::PortTrace &Trace, std::size_t Failed);

}  // namespace robustness_test
