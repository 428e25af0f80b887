// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/ContainedRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "tools/smmrtc-sim/ChildConfinement.h"
#include "tools/smmrtc-sim/SystemCallFilter.h"

namespace sim {

namespace {

// The messages of the child, each one write of a tag, a 4-byte length and the payload.
constexpr char CALL_BEGINS = 'B';  // payload: the step, "in GetTime"
constexpr char CALL_ENDS = 'E';
constexpr char RESULT = 'R';       // payload: the bytes for ChildEnd::Result
constexpr char SYSTEM_CALL = 'S';  // payload: the call's number, 4 bytes
constexpr std::size_t HEADER_SIZE = 5;
constexpr std::size_t MAX_PAYLOAD = 4096;
constexpr std::size_t MAX_STEP = 64;
constexpr int WAKE_MILLISECONDS = 50;  // how often the parent looks whether the child ended
constexpr int CHUNKS_AT_ONCE = 16;     // reads before the parent looks at the clock again
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int mAnswerPipe = -1;              // in the child: its end of the pipe
pid_t mParent = 0;                 // in the child: the tool's process, which watches it
volatile sig_atomic_t mGroup = 0;  // in the parent: the child's process group, while it runs

// One message in one write, so that it arrives whole; safe in a signal handler.
bool SendMessage(char Tag, const void *Payload, std::size_t Size) {
  UINT8 Message[HEADER_SIZE + MAX_PAYLOAD];
  if (Size > MAX_PAYLOAD) {
    return false;
  }
  const auto Length = static_cast<UINT32>(Size);
  Message[0] = static_cast<UINT8>(Tag);
  std::memcpy(Message + 1, &Length, sizeof Length);
  if (Size != 0) {
    std::memcpy(Message + HEADER_SIZE, Payload, Size);
  }
  std::size_t Done = 0;
  while (Done < HEADER_SIZE + Size) {
    const ssize_t Written = write(mAnswerPipe, Message + Done, HEADER_SIZE + Size - Done);
    if (Written < 0 && errno == EINTR) {
      continue;
    }
    if (Written <= 0) {
      return false;
    }
    Done += static_cast<std::size_t>(Written);
  }
  return true;
}

// SIGSYS from the filter: names the call to the parent and ends the run.
void OnSystemCall(int, siginfo_t *Info, void *) {
  const INT32 Number = Info->si_syscall;
  SendMessage(SYSTEM_CALL, &Number, sizeof Number);
  _exit(1);
}

[[noreturn]] void RunChild(const std::function<int()> &Work, int AnswerPipe) {
  setpgid(0, 0);
  mAnswerPipe = AnswerPipe;
  const rlimit NoCore{0, 0};
  setrlimit(RLIMIT_CORE, &NoCore);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTTOU, SIG_IGN);  // a group in the background still writes to the terminal
  for (const int Signal : ENDING_SIGNALS) {
    std::signal(Signal, SIG_DFL);
  }
  const int Exit = Work();
  std::cout.flush();
  std::fflush(nullptr);
  _exit(Exit);
}

// Ends the child's group when the tool itself is ended, then ends the tool as asked.
void OnEndingSignal(int Signal) {
  if (mGroup != 0) {
    kill(-mGroup, SIGKILL);
  }
  std::signal(Signal, SIG_DFL);
  raise(Signal);
}

// The step as the child named it, only as printable text.
std::string StepText(const std::vector<UINT8> &Payload) {
  std::string Step(Payload.begin(), Payload.begin() + std::min(Payload.size(), MAX_STEP));
  for (char &Character : Step) {
    Character = Character >= ' ' && Character <= '~' ? Character : '?';
  }
  return Step;
}

// The parent's side: reads the child's messages, keeps the deadline of the open call and
// the run's own, which the messages do not move.
class ChildWatch {
 public:
  ChildWatch(pid_t Child, int Pipe, std::chrono::steady_clock::time_point RunDeadline)
      : Child(Child), Pipe(Pipe), RunDeadline(RunDeadline) {}

  ChildEnd Run() {
    End = {ChildEnd::Kind::Exited, 0, {}, {}};
    while (!Ended() && !Failed) {
      const auto Now = std::chrono::steady_clock::now();
      if (Now >= RunDeadline) {
        End.How = ChildEnd::Kind::OverBudget;
        break;
      }
      if (CallOpen && Now >= Deadline) {
        End.How = ChildEnd::Kind::Hung;
        break;
      }
      WaitForMessages();
    }
    kill(-Child, SIGKILL);  // whatever the group still holds; the child is not reaped yet
    int Status = 0;
    while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
    ReadAvailable();  // what the child wrote before it ended
    if (End.How == ChildEnd::Kind::Exited && !Failed) {
      Judge(Status);
    }
    if (Failed && End.How == ChildEnd::Kind::Exited) {
      End.How = ChildEnd::Kind::Garbled;
    }
    End.Step = CallOpen ? Step : "";
    return End;
  }

 private:
  // Whether the child has ended, without reaping it.
  bool Ended() const {
    siginfo_t Info{};
    return waitid(P_PID, static_cast<id_t>(Child), &Info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           Info.si_pid == Child;
  }

  void WaitForMessages() {
    const auto Next = CallOpen ? std::min(Deadline, RunDeadline) : RunDeadline;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Next - std::chrono::steady_clock::now());
    const int Timeout =
        static_cast<int>(std::clamp<long long>(Left.count() + 1, 0, WAKE_MILLISECONDS));
    pollfd Poll{PipeOpen ? Pipe : -1, POLLIN, 0};
    if (poll(&Poll, 1, Timeout) > 0) {
      ReadAvailable();
    }
  }

  // Reads what the pipe holds now, without waiting, and takes the whole messages in it.
  void ReadAvailable() {
    UINT8 Chunk[4096];
    for (int Chunks = 0; Chunks < CHUNKS_AT_ONCE && PipeOpen && !Failed; Chunks++) {
      const ssize_t Read = read(Pipe, Chunk, sizeof Chunk);
      if (Read < 0 && errno == EINTR) {
        continue;
      }
      if (Read <= 0) {
        PipeOpen = Read < 0 && errno == EAGAIN;
        return;
      }
      Pending.insert(Pending.end(), Chunk, Chunk + Read);
      TakeMessages();
    }
  }

  void TakeMessages() {
    while (!Failed && Pending.size() >= HEADER_SIZE) {
      UINT32 Length = 0;
      std::memcpy(&Length, Pending.data() + 1, sizeof Length);
      if (Length > MAX_PAYLOAD) {
        Failed = true;
        return;
      }
      if (Pending.size() < HEADER_SIZE + Length) {
        return;
      }
      const char Tag = static_cast<char>(Pending[0]);
      const std::vector<UINT8> Payload(Pending.begin() + HEADER_SIZE,
                                       Pending.begin() + HEADER_SIZE + Length);
      Pending.erase(Pending.begin(), Pending.begin() + HEADER_SIZE + Length);
      Take(Tag, Payload);
    }
  }

  // One message; one the child never sends in that order marks the run as garbled.
  void Take(char Tag, const std::vector<UINT8> &Payload) {
    if (Tag == CALL_BEGINS && !CallOpen) {
      CallOpen = true;
      Step = StepText(Payload);
      Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(IMAGE_CALL_SECONDS);
    } else if (Tag == CALL_ENDS && CallOpen && Payload.empty()) {
      CallOpen = false;
    } else if (Tag == RESULT && !HaveResult) {
      HaveResult = true;
      End.Result = Payload;
    } else if (Tag == SYSTEM_CALL && Payload.size() == sizeof(INT32)) {
      INT32 Number = 0;
      std::memcpy(&Number, Payload.data(), sizeof Number);
      End.How = ChildEnd::Kind::SystemCall;
      End.Value = Number;
    } else {
      Failed = true;
    }
  }

  void Judge(int Status) {
    if (WIFSIGNALED(Status)) {
      End.Value = WTERMSIG(Status);
      End.How = End.Value == SIGSYS ? ChildEnd::Kind::SystemCall : ChildEnd::Kind::Crashed;
      End.Value = End.Value == SIGSYS ? -1 : End.Value;
    } else {
      End.Value = WEXITSTATUS(Status);
    }
  }

  const pid_t Child;
  const int Pipe;
  const std::chrono::steady_clock::time_point RunDeadline;
  bool PipeOpen = true;
  bool Failed = false;
  bool CallOpen = false;
  bool HaveResult = false;
  std::string Step;
  std::chrono::steady_clock::time_point Deadline;
  std::vector<UINT8> Pending;
  ChildEnd End{};
};

// While it exists, the signals that end the tool end the child's group first.
class EndingSignalsForward {
 public:
  explicit EndingSignalsForward(pid_t Group) {
    mGroup = Group;
    struct sigaction Action {};
    Action.sa_handler = OnEndingSignal;
    sigemptyset(&Action.sa_mask);
    for (std::size_t Index = 0; Index < std::size(ENDING_SIGNALS); Index++) {
      sigaction(ENDING_SIGNALS[Index], &Action, &Saved[Index]);
    }
  }
  ~EndingSignalsForward() {
    for (std::size_t Index = 0; Index < std::size(ENDING_SIGNALS); Index++) {
      sigaction(ENDING_SIGNALS[Index], &Saved[Index], nullptr);
    }
    mGroup = 0;
  }
  EndingSignalsForward(const EndingSignalsForward &) = delete;
  EndingSignalsForward &operator=(const EndingSignalsForward &) = delete;

 private:
  struct sigaction Saved[std::size(ENDING_SIGNALS)]{};
};

}  // namespace

ChildEnd RunContained(const std::function<int()> &Work, std::chrono::seconds Budget) {
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make a pipe for the driver's run");
  }
  std::fflush(nullptr);
  const auto RunDeadline = std::chrono::steady_clock::now() + Budget;
  mParent = getpid();
  const pid_t Child = fork();
  if (Child < 0) {
    close(Pipe[0]);
    close(Pipe[1]);
    throw std::runtime_error("cannot start a process for the driver's run");
  }
  if (Child == 0) {
    close(Pipe[0]);
    RunChild(Work, Pipe[1]);
  }
  setpgid(Child, Child);  // also here, so that the group exists before it is ended
  close(Pipe[1]);
  fcntl(Pipe[0], F_SETFL, O_NONBLOCK);
  const EndingSignalsForward Forward(Child);
  ChildEnd End = ChildWatch(Child, Pipe[0], RunDeadline).Run();
  close(Pipe[0]);
  return End;
}

std::optional<std::string> ConfineImageRun() {
  // The first exception a process throws sets up the unwinder, with a system call: one is
  // thrown here, so that the run's own errors are still reported once it is confined.
  try {
    throw std::runtime_error("");
  } catch (const std::runtime_error &) {
  }
  // The handler runs on a stack of its own: the image's code may have left its stack
  // pointer anywhere.
  const std::size_t StackSize = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
  void *Stack =
      mmap(nullptr, StackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const stack_t Alternate{Stack, 0, StackSize};
  struct sigaction Action {};
  Action.sa_sigaction = OnSystemCall;
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&Action.sa_mask);
  if (Stack == MAP_FAILED || sigaltstack(&Alternate, nullptr) != 0 ||
      sigaction(SIGSYS, &Action, nullptr) != 0) {
    return std::string("cannot prepare the driver's run for its confinement");
  }
  if (std::optional<std::string> Reason = DropPrivileges(mParent)) {
    return Reason;
  }
  if (std::optional<std::string> Reason = LimitRun()) {
    return Reason;
  }
  return InstallSystemCallFilter(mAnswerPipe);
}

bool SendResult(const std::vector<UINT8> &Bytes) {
  return SendMessage(RESULT, Bytes.data(), Bytes.size());
}

ImageCallWatch::ImageCallWatch(const char *Step) {
  SendMessage(CALL_BEGINS, Step, strnlen(Step, MAX_STEP));
}

ImageCallWatch::~ImageCallWatch() {
  SendMessage(CALL_ENDS, nullptr, 0);
}

}  // namespace sim
