// SPDX-License-Identifier: BSD-2-Clause-Patent
// Port accesses as a person reads them: one line per access with its virtual time,
// direction, port, value and meaning ("select register B", "read register A: UIP clear").
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "tools/emulation/Mc146818Clock.h"

namespace sim {

// What one access means; RegisterB is the clock's register B as last seen, for the format
// of time fields. Last says whether the access ends the call, for the index port's restore.
std::string Meaning(const emulation::TimedAccess &Access, UINT8 RegisterB, bool Last);

// Prints the accesses of one call as a table. RegisterB is register B before the first of
// them. Brief folds each run of port 0x61 reads at one level into a single line.
void PrintTrace(std::ostream &Out, std::span<const emulation::TimedAccess> Accesses,
                UINT8 RegisterB, bool Brief);

}  // namespace sim
