// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/ChildConfinement.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

namespace sim {

namespace {

unsigned long long mAddressSpaceLimit = 0;

std::string Cannot(const std::string &What) {
  return "cannot drop the driver run's privileges: " + What + ": " + std::strerror(errno);
}

// The capability sets a process holds, all three words of version 3.
bool SetCapabilities(const __user_cap_data_struct (&Data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &Header, Data) == 0;
}

bool HoldsCapabilities() {
  __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct Data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &Header, Data) != 0) {
    return true;
  }
  for (const __user_cap_data_struct &Word : Data) {
    if (Word.effective != 0 || Word.permitted != 0 || Word.inheritable != 0) {
      return true;
    }
  }
  return false;
}

// Empties the bounding set. Without CAP_SETPCAP it cannot be changed; a process that holds
// no capability and may gain none (no new privileges, no exec) has no use for it then.
std::optional<std::string> EmptyBoundingSet() {
  for (int Capability = 0; prctl(PR_CAPBSET_READ, Capability) >= 0; Capability++) {
    if (prctl(PR_CAPBSET_DROP, Capability) != 0) {
      if (errno == EPERM && !HoldsCapabilities()) {
        return std::nullopt;
      }
      return Cannot("the bounding set");
    }
  }
  return std::nullopt;
}

// Root's identity exchanged for UNPRIVILEGED_ID, supplementary groups included.
std::optional<std::string> LeaveRoot() {
  if (getuid() != 0 && geteuid() != 0 && getgid() != 0 && getegid() != 0) {
    return std::nullopt;
  }
  if (setgroups(0, nullptr) != 0 ||
      setresgid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0 ||
      setresuid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0) {
    return Cannot("the switch to user and group " + std::to_string(UNPRIVILEGED_ID));
  }
  return std::nullopt;
}

// The pages of address space the process holds now (the first field of /proc/self/statm).
std::optional<unsigned long long> AddressSpaceNow() {
  std::ifstream Statm("/proc/self/statm");
  unsigned long long Pages = 0;
  if (!(Statm >> Pages)) {
    return std::nullopt;
  }
  return Pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::optional<std::string> DropPrivileges(int Parent) {
  if (prctl(PR_SET_DUMPABLE, 0) != 0) {
    return Cannot("dumpable");
  }
  if (const std::optional<std::string> Reason = EmptyBoundingSet()) {
    return Reason;
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return Cannot("the ambient set");
  }
  if (const std::optional<std::string> Reason = LeaveRoot()) {
    return Reason;
  }
  const __user_cap_data_struct None[_LINUX_CAPABILITY_U32S_3]{};
  if (!SetCapabilities(None)) {
    return Cannot("the capability sets");
  }
  // Set after the change of identity, which clears it; a parent already gone ends the run.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != Parent) {
    return Cannot("the parent-death signal");
  }
  return std::nullopt;
}

std::optional<std::string> LimitRun() {
  const std::optional<unsigned long long> Held = AddressSpaceNow();
  if (!Held) {
    return std::string("cannot limit the driver's run: its address space is unknown");
  }
  const rlim_t Memory = *Held + RUN_MEMORY_ALLOWANCE;
  const struct {
    int Resource;
    rlim_t Limit;
    const char *Name;
  } LIMITS[] = {
      {RLIMIT_AS, Memory, "address space"},
      {RLIMIT_FSIZE, 0, "file size"},
      {RLIMIT_NPROC, 0, "processes"},
  };
  for (const auto &Limit : LIMITS) {
    const rlimit Value{Limit.Limit, Limit.Limit};
    if (setrlimit(Limit.Resource, &Value) != 0) {
      return std::string("cannot limit the driver's run: ") + Limit.Name + ": " +
             std::strerror(errno);
    }
  }
  mAddressSpaceLimit = Memory;
  return std::nullopt;
}

unsigned long long RunAddressSpaceLimit() {
  return mAddressSpaceLimit;
}

}  // namespace sim
