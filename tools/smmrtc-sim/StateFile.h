// SPDX-License-Identifier: BSD-2-Clause-Patent
// The clock between invocations of smmrtc-sim: its CMOS bytes, index port, virtual time and
// update phase in a small binary file with a magic, a version and a CRC-32. The file is
// replaced atomically (a temporary file beside it, then a rename), and a file that is not
// such a state, or is damaged, is reported and never overwritten.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "bench/Mc146818Clock.h"

namespace sim {

struct NoStateFile {};  // the file does not exist: a fresh clock starts

// The state read from Path, NoStateFile when there is none, or the reason it is unusable.
std::variant<bench::Mc146818State, NoStateFile, std::string> LoadStateFile(const std::string &Path);

// Writes State to Path atomically; returns the reason when it could not.
std::optional<std::string> SaveStateFile(const std::string &Path,
                                         const bench::Mc146818State &State);

}  // namespace sim
