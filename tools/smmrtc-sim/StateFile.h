// SPDX-License-Identifier: BSD-2-Clause-Patent
// The clock between invocations of smmrtc-sim: its CMOS bytes, index port, virtual time and
// update phase in a small binary file with a magic, a version and a CRC-32. The file is
// replaced atomically (a temporary file beside it, then a rename) and keeps its mode and
// owner; a file that is not such a state, is damaged, or may not be written is reported
// and never overwritten.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/emulation/Mc146818Clock.h"

namespace sim {

// The most virtual time a state file holds, 2^63 us: far beyond what runs reach (advance
// stops at MAX_VIRTUAL_TIME), and short of where the clock's count would overflow.
inline constexpr UINT64 MAX_STATE_VIRTUAL_TIME = 1ULL << 63;

// How far advance lets virtual time go: 10^12 s, about 31,700 years.
inline constexpr UINT64 MAX_VIRTUAL_TIME = 1000000000000ULL * 1000000;

struct NoStateFile {};  // the file does not exist: a fresh clock starts

// The state read from Path, NoStateFile when there is none, or the reason it is unusable.
std::variant<emulation::Mc146818State, NoStateFile, std::string> LoadStateFile(
    const std::string &Path);

// Why the state could not be saved to Path after the commands ran; nothing when it can.
// Checked before any command runs.
std::optional<std::string> CheckStateWritable(const std::string &Path);

// Writes State to Path atomically; returns the reason, naming Path, when it could not.
std::optional<std::string> SaveStateFile(const std::string &Path,
                                         const emulation::Mc146818State &State);

// The state as the file holds it, and back: the reason when the bytes are not one.
std::vector<UINT8> EncodeState(const emulation::Mc146818State &State);
std::variant<emulation::Mc146818State, std::string> DecodeState(const std::vector<UINT8> &Bytes);

}  // namespace sim
