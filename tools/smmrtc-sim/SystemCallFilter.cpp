// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/SystemCallFilter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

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

// The calls allowed whatever their arguments: the allocator's memory (a second copy of the
// image is loaded and protected during its first start), the return from a signal handler,
// the end of the process.
constexpr long ALLOWED_CALLS[] = {
    SYS_brk,
    SYS_munmap,
    SYS_mremap,
    SYS_madvise,
    SYS_mprotect,
    SYS_exit,
    SYS_exit_group,
    SYS_rt_sigreturn,
#ifdef SMMRTC_SIM_SANITIZED
    // What the sanitizers' runtime calls before the process ends, and to print a report
    // (with the ioctl below, that asks whether standard error is a terminal).
    SYS_getpid,
    SYS_sigaltstack,
#endif
};

// Where the kernel puts what the filter reads (struct seccomp_data); an argument's low half.
constexpr std::uint32_t NUMBER_OFFSET = offsetof(seccomp_data, nr);
constexpr std::uint32_t ARCH_OFFSET = offsetof(seccomp_data, arch);
constexpr std::uint32_t ArgumentOffset(unsigned Index) {
  return offsetof(seccomp_data, args) + 8 * Index;
}
constexpr std::uint32_t X32_CALL_BIT = 0x40000000;

// A classic BPF program built forwards: jumps name labels placed later.
class FilterProgram {
 public:
  using Label = std::size_t;

  Label NewLabel() {
    Places.push_back(SIZE_MAX);
    return Places.size() - 1;
  }
  void Place(Label Where) { Places[Where] = Code.size(); }
  void Load(std::uint32_t Offset) { Code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Offset)); }
  void Return(std::uint32_t Action) { Code.push_back(BPF_STMT(BPF_RET | BPF_K, Action)); }
  // Goes to Target when the loaded word compares as Kind says with Value, else on.
  void JumpIf(std::uint16_t Kind, std::uint32_t Value, Label Target) {
    Jumps.push_back({Code.size(), Target});
    Code.push_back(BPF_JUMP(BPF_JMP | Kind | BPF_K, Value, 0, 0));
  }

  // The program with every jump's distance filled in; empty when one is out of reach.
  std::vector<sock_filter> Finish() const {
    std::vector<sock_filter> Done = Code;
    for (const auto &[At, Target] : Jumps) {
      const std::size_t Distance = Places[Target] - (At + 1);
      if (Places[Target] == SIZE_MAX || Places[Target] <= At || Distance > 255) {
        return {};
      }
      Done[At].jt = static_cast<std::uint8_t>(Distance);
    }
    return Done;
  }

 private:
  std::vector<sock_filter> Code;
  std::vector<std::size_t> Places;
  std::vector<std::pair<std::size_t, Label>> Jumps;
};

std::vector<sock_filter> BuildFilter(int AnswerPipe) {
  FilterProgram Program;
  const auto Number = Program.NewLabel();
  const auto Write = Program.NewLabel();
  const auto Map = Program.NewLabel();
  const auto Allow = Program.NewLabel();
  const auto Trap = Program.NewLabel();
  Program.Load(ARCH_OFFSET);
  Program.JumpIf(BPF_JEQ, AUDIT_ARCH_X86_64, Number);
  Program.Return(SECCOMP_RET_KILL_PROCESS);
  Program.Place(Number);
  Program.Load(NUMBER_OFFSET);
  Program.JumpIf(BPF_JGE, X32_CALL_BIT, Trap);
  for (const long Call : ALLOWED_CALLS) {
    Program.JumpIf(BPF_JEQ, static_cast<std::uint32_t>(Call), Allow);
  }
  Program.JumpIf(BPF_JEQ, SYS_write, Write);
  Program.JumpIf(BPF_JEQ, SYS_mmap, Map);
#ifdef SMMRTC_SIM_SANITIZED
  const auto AskTerminal = Program.NewLabel();
  Program.JumpIf(BPF_JEQ, SYS_ioctl, AskTerminal);
#endif
  Program.Return(SECCOMP_RET_TRAP);
  // write(fd, ...): the kernel takes the low half of the argument as the descriptor.
  Program.Place(Write);
  Program.Load(ArgumentOffset(0));
  Program.JumpIf(BPF_JEQ, 1, Allow);
  Program.JumpIf(BPF_JEQ, 2, Allow);
  Program.JumpIf(BPF_JEQ, static_cast<std::uint32_t>(AnswerPipe), Allow);
  Program.Return(SECCOMP_RET_TRAP);
  // mmap(address, length, protection, flags, ...): memory only, no file.
  Program.Place(Map);
  Program.Load(ArgumentOffset(3));
  Program.JumpIf(BPF_JSET, MAP_ANONYMOUS, Allow);
  Program.Return(SECCOMP_RET_TRAP);
#ifdef SMMRTC_SIM_SANITIZED
  // ioctl(2, TCGETS, ...) only.
  const auto AskStandardError = Program.NewLabel();
  Program.Place(AskTerminal);
  Program.Load(ArgumentOffset(0));
  Program.JumpIf(BPF_JEQ, STDERR_FILENO, AskStandardError);
  Program.Return(SECCOMP_RET_TRAP);
  Program.Place(AskStandardError);
  Program.Load(ArgumentOffset(1));
  Program.JumpIf(BPF_JEQ, TCGETS, Allow);
  Program.Return(SECCOMP_RET_TRAP);
#endif
  Program.Place(Allow);
  Program.Return(SECCOMP_RET_ALLOW);
  Program.Place(Trap);
  Program.Return(SECCOMP_RET_TRAP);
  return Program.Finish();
}

}  // namespace

std::optional<std::string> InstallSystemCallFilter(int AnswerPipe) {
  std::vector<sock_filter> Code = BuildFilter(AnswerPipe);
  if (Code.empty()) {
    return std::string("the system call filter does not fit its jumps");
  }
  const sock_fprog Program{static_cast<unsigned short>(Code.size()), Code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &Program) != 0) {
    return std::string("cannot confine the driver's run to its system calls: ") +
           std::strerror(errno);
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
