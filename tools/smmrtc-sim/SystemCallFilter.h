// SPDX-License-Identifier: BSD-2-Clause-Patent
// The system calls left to the process that runs the driver image's code: a seccomp filter
// that lets through only what the tool's own code needs from the image's first instruction
// to the end of the run, and stops every other call with SIGSYS.
#pragma once

#include <optional>
#include <string>

namespace sim {

// Sets no-new-privileges and installs the filter for good. What stays allowed: write on
// standard output, standard error and AnswerPipe; memory the allocator maps without a file
// (brk, mmap of anonymous memory, munmap, mremap, madvise, mprotect); the return from a
// signal handler; the end of the process; and, in a sanitized build, the few calls its
// runtime makes to report. Any other call (or one of another architecture) raises SIGSYS.
// Returns the reason when the filter could not be installed.
std::optional<std::string> InstallSystemCallFilter(int AnswerPipe);

// "openat" for 257; "unknown" for a number the system's headers do not name.
std::string SystemCallName(long Number);

}  // namespace sim
