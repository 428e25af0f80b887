// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the child that runs the driver image gives up before the image's first instruction:
// every privilege (capabilities, and the root identity for an unprivileged one) and the
// room to grow (memory, files, processes, core files).
#pragma once

#include <optional>
#include <string>

namespace sim {

// The user and group the child runs as when smmrtc-sim runs as root: Debian's nobody and
// nogroup, fixed here rather than looked up (no name service runs in the child).
inline constexpr unsigned UNPRIVILEGED_ID = 65534;

// The memory the child may map beyond what it holds when it is confined: the tool's own
// work after that (traces, text) takes a few MiB.
inline constexpr unsigned long long RUN_MEMORY_ALLOWANCE = 256ULL << 20;

// Drops every capability (bounding, ambient, inheritable, permitted, effective) and, as root,
// switches to UNPRIVILEGED_ID; the process is not dumpable and dies with its parent, Parent.
// Returns the reason when one of these could not be done.
std::optional<std::string> DropPrivileges(int Parent);

// Limits the address space to what the process holds plus RUN_MEMORY_ALLOWANCE, and allows
// no file to grow (the child writes only to pipes) and no new process (the child allows no
// core file from its start). Returns the reason when a
// limit could not be set.
std::optional<std::string> LimitRun();

// The address space limit LimitRun set, in bytes; 0 before.
unsigned long long RunAddressSpaceLimit();

}  // namespace sim
