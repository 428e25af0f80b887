// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/SystemCallFilter.h"

#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>

// A build under AddressSanitizer, whose runtime makes a few calls of its own to report.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMMRTC_SIM_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SMMRTC_SIM_SANITIZED 1
#endif

namespace sim {

namespace {

// Every name of the system's <asm/unistd_64.h>, generated at configure time.
constexpr std::pair<long, const char *> SYSTEM_CALL_NAMES[] = {
#include "SystemCallNames.inc"
};

// The calls allowed whatever their arguments: the allocator's memory (which these cannot
// make executable), the return from a signal handler, the end of the process.
constexpr int ALLOWED_CALLS[] = {
    SCMP_SYS(brk),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(rt_sigreturn),
#ifdef SMMRTC_SIM_SANITIZED
    // What the sanitizers' runtime calls before the process ends, and to print a report
    // (with the ioctl below, that asks whether standard error is a terminal).
    SCMP_SYS(getpid),
    SCMP_SYS(sigaltstack),
#endif
};

// The advice the allocators give (glibc's and the sanitizers': memory given back, and kept
// out of huge pages and core files), all of it about the process's own pages; never advice
// that reaches beyond the process, such as MADV_HWPOISON.
constexpr int ALLOWED_ADVICE[] = {MADV_DONTNEED, MADV_FREE, MADV_NOHUGEPAGE, MADV_DONTDUMP};

// Argument Index of a call compared as Operation says with Value (after a mask for
// SCMP_CMP_MASKED_EQ, with Value then the mask and Masked what it must leave).
scmp_arg_cmp Argument(unsigned Index, scmp_compare Operation, scmp_datum_t Value,
                      scmp_datum_t Masked = 0) {
  return {Index, Operation, Value, Masked};
}

// The filter's rules on Filter; false when libseccomp refused one.
bool AddRules(scmp_filter_ctx Filter, int Requests, int Answers) {
  bool Added = true;
  const auto Allow = [&](int Call, std::initializer_list<scmp_arg_cmp> Conditions = {}) {
    Added = Added && seccomp_rule_add_array(Filter, SCMP_ACT_ALLOW, Call,
                                            static_cast<unsigned>(Conditions.size()),
                                            std::data(Conditions)) == 0;
  };
  for (const int Call : ALLOWED_CALLS) {
    Allow(Call);
  }
  Allow(SCMP_SYS(read), {Argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(Requests))});
  for (const int Descriptor : {STDOUT_FILENO, STDERR_FILENO, Answers}) {
    Allow(SCMP_SYS(write), {Argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(Descriptor))});
  }
  // mmap(address, length, protection, flags, ...): memory without a file, never executable.
  Allow(SCMP_SYS(mmap), {Argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
                         Argument(3, SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)});
  Allow(SCMP_SYS(mprotect), {Argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  for (const int Advice : ALLOWED_ADVICE) {
    Allow(SCMP_SYS(madvise), {Argument(2, SCMP_CMP_EQ, static_cast<scmp_datum_t>(Advice))});
  }
#ifdef SMMRTC_SIM_SANITIZED
  Allow(SCMP_SYS(ioctl),
        {Argument(0, SCMP_CMP_EQ, STDERR_FILENO), Argument(1, SCMP_CMP_EQ, TCGETS)});
#endif
  return Added;
}

}  // namespace

std::optional<std::string> InstallSystemCallFilter(int Requests, int Answers) {
  // Any other call traps (SIGSYS, which the run reports); a call of another architecture
  // (int 0x80, x32) ends the process at once. libseccomp sets no-new-privileges.
  scmp_filter_ctx Filter = seccomp_init(SCMP_ACT_TRAP);
  if (Filter == nullptr) {
    return std::string("cannot build the system call filter");
  }
  const bool Built =
      seccomp_attr_set(Filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 &&
      AddRules(Filter, Requests, Answers);
  const int Loaded = Built ? seccomp_load(Filter) : 0;
  seccomp_release(Filter);
  if (!Built) {
    return std::string("cannot build the system call filter");
  }
  if (Loaded != 0) {
    return std::string("cannot confine the driver's run to its system calls: ") +
           std::strerror(-Loaded);
  }
  return std::nullopt;
}

std::string SystemCallName(long Number) {
  for (const auto &[Value, Name] : SYSTEM_CALL_NAMES) {
    if (Value == Number) {
      return Name;
    }
  }
  return "unknown";
}

}  // namespace sim
