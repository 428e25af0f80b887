// SPDX-License-Identifier: BSD-2-Clause-Patent
// Why the driver refused a command, in the terms of its rules: the years it accepts, the
// length of each month, the wake-up window and the clock's time it was measured from.
#pragma once

#include <string>

#include "src/uefi/UefiStatus.h"
#include "tools/emulation/Mc146818Clock.h"
#include "tools/smmrtc-sim/SimArguments.h"

namespace sim {

// The reason Command failed with the error Status; ClockTime is what the clock read when
// the call returned, Faults the clock's faults in this run.
std::string RefusalReason(const Command &Command, EFI_STATUS Status,
                          const emulation::ClockTime &ClockTime,
                          const emulation::ClockFaults &Faults);

}  // namespace sim
