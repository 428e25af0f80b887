// SPDX-License-Identifier: BSD-2-Clause-Patent
// The system calls left to the process that runs the driver image's code: a seccomp filter
// that lets through only what the tool's own code needs from the image's first instruction
// to the end of the run, and stops every other call with SIGSYS.
#pragma once

#include <optional>
#include <string>

namespace sim {

// Sets no-new-privileges and installs the filter (built with libseccomp) for good. What
// stays allowed: read on Requests; write on standard output, standard error and Answers; memory
// without a file that never becomes executable (brk, anonymous mmap without PROT_EXEC, munmap,
// mremap, mprotect, madvise with the allocators' advice alone); the return from a signal handler;
// the end of the process; and, in a sanitized build, the few calls its runtime makes to
// report. Any other call raises SIGSYS; one of another architecture ends the process.
// Returns the reason when the filter could not be installed.
std::optional<std::string> InstallSystemCallFilter(int Requests, int Answers);

// "openat" for 257; "unknown" for a number the system's headers do not name.
std::string SystemCallName(long Number);

}  // namespace sim
