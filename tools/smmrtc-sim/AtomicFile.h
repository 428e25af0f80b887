// SPDX-License-Identifier: BSD-2-Clause-Patent
// Replacing a file atomically: the bytes go to a temporary file beside it, which is synced
// and then renamed over it, so a reader sees either the old file or the whole new one. The
// new file keeps the old one's mode (and its owner, where the user may give files away),
// and a symbolic link is kept: the file it names is the one replaced.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sim {

// The file that replacing Path writes: Path, or the file a link at Path names.
std::string ReplacedFile(const std::string &Path);

// Writes Size bytes at Data to Path atomically; returns the reason, "Path: why", when it
// could not.
std::optional<std::string> WriteFileAtomically(const std::string &Path, const void *Data,
                                               std::size_t Size);

}  // namespace sim
