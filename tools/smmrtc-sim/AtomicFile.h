// SPDX-License-Identifier: BSD-2-Clause-Patent
// Replacing a file atomically: the bytes go to a temporary file beside it, which is synced
// and then renamed over it, so a reader sees either the old file or the whole new one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sim {

// Writes Size bytes at Data to Path atomically; returns the reason when it could not.
std::optional<std::string> WriteFileAtomically(const std::string &Path, const void *Data,
                                               std::size_t Size);

}  // namespace sim
