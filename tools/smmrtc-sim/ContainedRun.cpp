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
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

#include "tools/smmrtc-sim/ChildConfinement.h"
#include "tools/smmrtc-sim/SystemCallFilter.h"

namespace sim {

namespace {

// The child's descriptors: requests come on its standard input, answers go out on 3, and
// its standard output and error lead to the parent's relay.
constexpr int CHILD_REQUESTS = STDIN_FILENO;
constexpr int CHILD_ANSWERS = 3;
constexpr std::size_t HEADER_SIZE = 5;
constexpr std::size_t MAX_PAYLOAD = 4 << 20;  // the benchmark's picture is about 360 KB
constexpr int WAKE_MILLISECONDS = 50;         // how often the parent looks whether the child ended
constexpr int CHUNKS_AT_ONCE = 16;            // reads before the parent looks at the clock again
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t PORT_MESSAGE_SIZE = 4;

pid_t mParent = 0;                 // in the child: the tool's process, which watches it
volatile sig_atomic_t mGroup = 0;  // in the parent: the child's process group, while it runs

// Writes all of Size bytes; false when the descriptor took fewer.
bool WriteAll(int Descriptor, const UINT8 *Bytes, std::size_t Size) {
  std::size_t Done = 0;
  while (Done < Size) {
    const ssize_t Written = write(Descriptor, Bytes + Done, Size - Done);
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

// Tag, length and payload in one buffer; none when the payload is too long.
std::optional<std::vector<UINT8>> Frame(char Tag, const void *Payload, std::size_t Size) {
  if (Size > MAX_PAYLOAD) {
    return std::nullopt;
  }
  std::vector<UINT8> Bytes(HEADER_SIZE + Size);
  const auto Length = static_cast<UINT32>(Size);
  Bytes[0] = static_cast<UINT8>(Tag);
  std::memcpy(Bytes.data() + 1, &Length, sizeof Length);
  if (Size != 0) {
    std::memcpy(Bytes.data() + HEADER_SIZE, Payload, Size);
  }
  return Bytes;
}

// SIGSYS from the filter: names the call to the parent and ends the run; safe in a signal
// handler (no allocation).
void OnSystemCall(int, siginfo_t *Info, void *) {
  UINT8 Bytes[HEADER_SIZE + sizeof(INT32)];
  const INT32 Number = Info->si_syscall;
  const UINT32 Length = sizeof Number;
  Bytes[0] = static_cast<UINT8>(tag::SYSTEM_CALL);
  std::memcpy(Bytes + 1, &Length, sizeof Length);
  std::memcpy(Bytes + HEADER_SIZE, &Number, sizeof Number);
  WriteAll(CHILD_ANSWERS, Bytes, sizeof Bytes);
  _exit(1);
}

// In the child: its pipes in their places, nothing else held open, then Work.
[[noreturn]] void RunChild(const std::function<int()> &Work, int Requests, int Answers,
                           int Output) {
  setpgid(0, 0);
  const rlimit NoCore{0, 0};
  setrlimit(RLIMIT_CORE, &NoCore);
  std::signal(SIGPIPE, SIG_IGN);
  for (const int Signal : ENDING_SIGNALS) {
    std::signal(Signal, SIG_DFL);
  }
  // Each pipe first to a place above the ones it goes to, so that no dup2 below lands on a
  // pipe still needed.
  const int Held[] = {fcntl(Requests, F_DUPFD, 10), fcntl(Answers, F_DUPFD, 10),
                      fcntl(Output, F_DUPFD, 10)};
  if (dup2(Held[0], CHILD_REQUESTS) < 0 || dup2(Held[1], CHILD_ANSWERS) < 0 ||
      dup2(Held[2], STDOUT_FILENO) < 0 || dup2(Held[2], STDERR_FILENO) < 0) {
    _exit(1);
  }
  close_range(CHILD_ANSWERS + 1, ~0U, 0);
  _exit(Work());
}

// Ends the child's group when the tool itself is ended, then ends the tool as asked.
void OnEndingSignal(int Signal) {
  if (mGroup != 0) {
    kill(-mGroup, SIGKILL);
  }
  std::signal(Signal, SIG_DFL);
  raise(Signal);
}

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

std::optional<EndingSignalsForward> mForward;
struct sigaction mSavedPipeAction {};

}  // namespace

std::string PrintableText(const std::string &Text) {
  std::string Shown;
  for (const char Character : Text) {
    const auto Byte = static_cast<unsigned char>(Character);
    if ((Byte >= ' ' && Byte <= '~') || Byte == '\n' || Byte == '\t') {
      Shown += Character;
    } else {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", Byte);
      Shown += Escape;
    }
  }
  return Shown;
}

// One step of the parent's watch: reads what the child sends until the answer it waits for,
// the step's deadline, or the child's end.
class ContainedRun::Watch {
 public:
  Watch(ContainedRun &Run, const char *Step, std::initializer_list<char> Answers)
      : Run(Run),
        Step(Step),
        Answers(Answers),
        Deadline(std::chrono::steady_clock::now() + std::chrono::seconds(STEP_WALL_SECONDS)),
        StartTicks(ProcessorTicks()) {}

  // Ends the child when the step has had its time: its processor time, or its wall time.
  void CheckTime() {
    const auto Now = std::chrono::steady_clock::now();
    if (Now >= Deadline) {
      End(ChildEnd::Kind::Waited, STEP_WALL_SECONDS);
    }
    if (Now >= NextProcessorLook) {
      NextProcessorLook = Now + std::chrono::milliseconds(WAKE_MILLISECONDS);
      if (ProcessorTicks() - StartTicks >= IMAGE_CALL_SECONDS * TicksPerSecond) {
        End(ChildEnd::Kind::Hung, IMAGE_CALL_SECONDS);
      }
    }
  }

  Message Wait() {
    for (;;) {
      if (std::optional<Message> Answer = TakeMessages()) {
        return *Answer;
      }
      if (ChildEnded()) {
        ReadAvailable();
        if (std::optional<Message> Answer = TakeMessages()) {
          return *Answer;
        }
        throw RunEnded(Judge());
      }
      CheckTime();
      WaitForBytes();
    }
  }

  // Whether the child has ended, without reaping it.
  bool ChildEnded() const {
    siginfo_t Info{};
    return waitid(P_PID, static_cast<id_t>(Run.Child), &Info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           Info.si_pid == Run.Child;
  }

  // How the child that has ended did, once reaped.
  ChildEnd Judge() {
    int Status = 0;
    while (waitpid(Run.Child, &Status, 0) < 0 && errno == EINTR) {
    }
    Run.Reaped = true;
    if (WIFSIGNALED(Status)) {
      const int Signal = WTERMSIG(Status);
      return Signal == SIGSYS ? ChildEnd{ChildEnd::Kind::SystemCall, -1, Step, {}}
                              : ChildEnd{ChildEnd::Kind::Crashed, Signal, Step, {}};
    }
    return {ChildEnd::Kind::Exited, WEXITSTATUS(Status), Step, {}};
  }

  // After a write to the child failed: a child that closed its end has ended, or is ending,
  // and is judged once it has; a pipe that is full holds requests it did not read.
  [[noreturn]] void WriteFailed() {
    if (errno != EPIPE) {
      End(ChildEnd::Kind::Garbled, 0);
    }
    while (!ChildEnded()) {
      CheckTime();
      usleep(WAKE_MILLISECONDS * 1000);
    }
    throw RunEnded(Judge());
  }

  [[noreturn]] void End(ChildEnd::Kind How, int Value) {
    kill(-Run.Child, SIGKILL);
    throw RunEnded({How, Value, Step, {}});
  }

 private:
  // The processor time the child has used, user and system, in clock ticks (fields 14 and
  // 15 of /proc/PID/stat, after the command's name in parentheses).
  long long ProcessorTicks() const {
    std::ifstream Stat("/proc/" + std::to_string(Run.Child) + "/stat");
    std::string Line;
    std::getline(Stat, Line);
    std::istringstream Fields(Line.substr(std::min(Line.rfind(')') + 2, Line.size())));
    std::string Skipped;
    for (int Field = 3; Field < 14 && Fields >> Skipped; Field++) {
    }
    long long User = 0;
    long long System = 0;
    Fields >> User >> System;
    return User + System;
  }

  void WaitForBytes() {
    pollfd Poll[] = {{Run.Answers, POLLIN, 0}, {Run.Output, POLLIN, 0}};
    const int Timeout = WAKE_MILLISECONDS;
    if (poll(Poll, std::size(Poll), Timeout) > 0) {
      ReadAvailable();
    }
  }

  // Reads what the pipes hold now, without waiting.
  void ReadAvailable() {
    UINT8 Chunk[4096];
    for (int Chunks = 0; Chunks < CHUNKS_AT_ONCE; Chunks++) {
      const ssize_t Read = read(Run.Answers, Chunk, sizeof Chunk);
      if (Read <= 0) {
        break;
      }
      Run.Pending.insert(Run.Pending.end(), Chunk, Chunk + Read);
    }
    for (int Chunks = 0; Chunks < CHUNKS_AT_ONCE; Chunks++) {
      const ssize_t Read = read(Run.Output, Chunk, sizeof Chunk);
      if (Read <= 0) {
        break;
      }
      Relay(reinterpret_cast<const char *>(Chunk), static_cast<std::size_t>(Read));
    }
  }

  // The child's output, to standard error a line at a time and made printable; past
  // MAX_CHILD_OUTPUT of it, as shown, the run ends.
  void Relay(const char *Bytes, std::size_t Size) {
    Run.OutputLine.append(Bytes, Size);
    if (Run.OutputLine.size() > MAX_CHILD_OUTPUT) {
      End(ChildEnd::Kind::TooMuchOutput, 0);
    }
    const std::size_t LastLine = Run.OutputLine.rfind('\n');
    if (LastLine != std::string::npos) {
      const std::string Lines = PrintableText(Run.OutputLine.substr(0, LastLine + 1));
      Run.OutputLine.erase(0, LastLine + 1);
      Run.OutputSeen += Lines.size();
      if (Run.OutputSeen > MAX_CHILD_OUTPUT) {
        End(ChildEnd::Kind::TooMuchOutput, 0);
      }
      std::fwrite(Lines.data(), 1, Lines.size(), stderr);
    }
  }

  // Takes the whole messages received: serves port accesses, returns the answer awaited.
  std::optional<Message> TakeMessages() {
    while (Run.Pending.size() >= HEADER_SIZE) {
      UINT32 Length = 0;
      std::memcpy(&Length, Run.Pending.data() + 1, sizeof Length);
      if (Length > MAX_PAYLOAD) {
        End(ChildEnd::Kind::Garbled, 0);
      }
      if (Run.Pending.size() < HEADER_SIZE + Length) {
        return std::nullopt;
      }
      Message Taken{
          static_cast<char>(Run.Pending[0]),
          {Run.Pending.begin() + HEADER_SIZE, Run.Pending.begin() + HEADER_SIZE + Length}};
      Run.Pending.erase(Run.Pending.begin(), Run.Pending.begin() + HEADER_SIZE + Length);
      if (Taken.Tag == tag::PORT) {
        if (++Accesses > MAX_STEP_PORT_ACCESSES) {
          End(ChildEnd::Kind::TooManyAccesses, 0);
        }
        ServePort(Taken.Payload);
      } else if (Taken.Tag == tag::SYSTEM_CALL && Taken.Payload.size() == sizeof(INT32)) {
        INT32 Number = 0;
        std::memcpy(&Number, Taken.Payload.data(), sizeof Number);
        End(ChildEnd::Kind::SystemCall, Number);
      } else if (Taken.Tag == tag::FAILED) {
        kill(-Run.Child, SIGKILL);
        throw RunEnded({ChildEnd::Kind::Failed, 0, Step,
                        PrintableText({Taken.Payload.begin(), Taken.Payload.end()})});
      } else if (std::find(Answers.begin(), Answers.end(), Taken.Tag) != Answers.end()) {
        return Taken;
      } else {
        End(ChildEnd::Kind::Garbled, 0);
      }
    }
    return std::nullopt;
  }

  // One port access on the parent's clock, answered at once; an access of another shape, or
  // an answer the child does not take (it has one unread at most), garbles the run.
  void ServePort(const std::vector<UINT8> &Payload) {
    if (Payload.size() != PORT_MESSAGE_SIZE || Payload[0] > 1) {
      End(ChildEnd::Kind::Garbled, 0);
    }
    const auto Dir = Payload[0] == 0 ? emulation::Direction::In : emulation::Direction::Out;
    const auto Port = static_cast<UINT16>(Payload[1] | (Payload[2] << 8));
    UINT8 Value = Payload[3];
    const EFI_STATUS Status = Run.Ports(Dir, Port, Value);
    UINT8 Answer[sizeof Status + 1];
    std::memcpy(Answer, &Status, sizeof Status);
    Answer[sizeof Status] = Value;
    const auto Framed = Frame(tag::PORT_ANSWER, Answer, sizeof Answer);
    if (!WriteAll(Run.Requests, Framed->data(), Framed->size())) {
      WriteFailed();
    }
  }

  ContainedRun &Run;
  const std::string Step;
  const std::vector<char> Answers;
  const std::chrono::steady_clock::time_point Deadline;
  const long long TicksPerSecond = sysconf(_SC_CLK_TCK);
  const long long StartTicks;
  std::chrono::steady_clock::time_point NextProcessorLook{};
  std::size_t Accesses = 0;
};

ContainedRun::ContainedRun(const std::function<int()> &Work, PortServer Ports)
    : Ports(std::move(Ports)) {
  int RequestPipe[2];
  int AnswerPipe[2];
  int OutputPipe[2];
  if (pipe2(RequestPipe, O_CLOEXEC) != 0 || pipe2(AnswerPipe, O_CLOEXEC) != 0 ||
      pipe2(OutputPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make the pipes for the driver's run");
  }
  std::fflush(nullptr);
  mParent = getpid();
  Child = fork();
  if (Child < 0) {
    for (const int Descriptor : {RequestPipe[0], RequestPipe[1], AnswerPipe[0], AnswerPipe[1],
                                 OutputPipe[0], OutputPipe[1]}) {
      close(Descriptor);
    }
    throw std::runtime_error("cannot start a process for the driver's run");
  }
  if (Child == 0) {
    RunChild(Work, RequestPipe[0], AnswerPipe[1], OutputPipe[1]);
  }
  setpgid(Child, Child);  // also here, so that the group exists before it is ended
  close(RequestPipe[0]);
  close(AnswerPipe[1]);
  close(OutputPipe[1]);
  Requests = RequestPipe[1];
  Answers = AnswerPipe[0];
  Output = OutputPipe[0];
  // Never blocked by the child: a request it does not read garbles the run.
  for (const int Descriptor : {Requests, Answers, Output}) {
    fcntl(Descriptor, F_SETFL, O_NONBLOCK);
  }
  mForward.emplace(Child);
  // A child that has ended closes its end: a write to it fails, and does not end the tool.
  struct sigaction Ignore {};
  Ignore.sa_handler = SIG_IGN;
  sigemptyset(&Ignore.sa_mask);
  sigaction(SIGPIPE, &Ignore, &mSavedPipeAction);
}

ContainedRun::~ContainedRun() {
  kill(-Child, SIGKILL);
  if (!Reaped) {
    while (waitpid(Child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  mForward.reset();
  sigaction(SIGPIPE, &mSavedPipeAction, nullptr);
  for (const int Descriptor : {Requests, Answers, Output}) {
    close(Descriptor);
  }
  const std::string Rest = PrintableText(OutputLine);
  if (!Rest.empty() && OutputSeen + Rest.size() <= MAX_CHILD_OUTPUT) {
    std::fprintf(stderr, "%s\n", Rest.c_str());
  }
}

Message ContainedRun::Exchange(const char *Step, const Message &Request,
                               std::initializer_list<char> Answers) {
  Watch Watch(*this, Step, Answers);
  if (!Pending.empty()) {  // written before it was asked for
    Watch.End(ChildEnd::Kind::Garbled, 0);
  }
  if (Request.Tag != 0) {
    const auto Framed = Frame(Request.Tag, Request.Payload.data(), Request.Payload.size());
    if (!Framed || !WriteAll(Requests, Framed->data(), Framed->size())) {
      Watch.WriteFailed();
    }
  }
  return Watch.Wait();
}

void ContainedRun::Finish() {
  Watch Watch(*this, "after its last call", {});
  while (!Watch.ChildEnded()) {
    Watch.CheckTime();
    usleep(WAKE_MILLISECONDS * 1000);
  }
  const ChildEnd End = Watch.Judge();
  if (End.How != ChildEnd::Kind::Exited || End.Value != 0) {
    throw RunEnded(End);
  }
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
  return InstallSystemCallFilter(CHILD_REQUESTS, CHILD_ANSWERS);
}

std::string EndText(const ChildEnd &End) {
  const std::string Step = End.Step.empty() ? "" : " " + End.Step;
  switch (End.How) {
    case ChildEnd::Kind::Crashed:
      return "the driver image crashed: signal " + std::to_string(End.Value) + " (" +
             strsignal(End.Value) + ")" + Step;
    case ChildEnd::Kind::SystemCall:
      return "the driver image made a system call" +
             (End.Value < 0
                  ? std::string(" of another architecture (or one the run could not "
                                "name)")
                  : ": " + std::to_string(End.Value) + " (" + SystemCallName(End.Value) + ")") +
             Step;
    case ChildEnd::Kind::Garbled:
      return "the driver image wrote over the run's answer to smmrtc-sim" + Step;
    case ChildEnd::Kind::Hung:
      return "the driver image did not return within " + std::to_string(IMAGE_CALL_SECONDS) + " s" +
             Step;
    case ChildEnd::Kind::Waited:
      return "the driver image did not return within " + std::to_string(STEP_WALL_SECONDS) +
             " s, waiting" + Step;
    case ChildEnd::Kind::TooManyAccesses:
      return "the driver image made more than " + std::to_string(MAX_STEP_PORT_ACCESSES) +
             " port accesses" + Step;
    case ChildEnd::Kind::TooMuchOutput:
      return "the driver's run wrote more than " + std::to_string(MAX_CHILD_OUTPUT >> 20) +
             " MiB to its standard output and error" + Step;
    case ChildEnd::Kind::Failed:
      return End.Text;
    case ChildEnd::Kind::Exited:
      break;
  }
  return "the driver image ended the run (exit status " + std::to_string(End.Value) + ")" + Step;
}

int StopChild(const std::string &Reason) {
  SendToParent(tag::FAILED, Reason.data(), Reason.size());
  return 1;
}

int ServeInChild(const std::string &Run, const std::function<int()> &Serve) {
  try {
    return Serve();
  } catch (const std::bad_alloc &) {
    return StopChild(Run + " went past its limit of " +
                     std::to_string(RunAddressSpaceLimit() >> 20) + " MiB of address space");
  } catch (const std::exception &Error) {
    return StopChild(Error.what());
  }
}

bool SendToParent(char Tag, const void *Payload, std::size_t Size) {
  const auto Framed = Frame(Tag, Payload, Size);
  return Framed && WriteAll(CHILD_ANSWERS, Framed->data(), Framed->size());
}

std::optional<Message> ReceiveFromParent() {
  const auto ReadAll = [](UINT8 *Bytes, std::size_t Size) {
    std::size_t Done = 0;
    while (Done < Size) {
      const ssize_t Read = read(CHILD_REQUESTS, Bytes + Done, Size - Done);
      if (Read < 0 && errno == EINTR) {
        continue;
      }
      if (Read <= 0) {
        return false;
      }
      Done += static_cast<std::size_t>(Read);
    }
    return true;
  };
  UINT8 Header[HEADER_SIZE];
  if (!ReadAll(Header, sizeof Header)) {
    return std::nullopt;
  }
  UINT32 Length = 0;
  std::memcpy(&Length, Header + 1, sizeof Length);
  if (Length > MAX_PAYLOAD) {
    return std::nullopt;
  }
  Message Received{static_cast<char>(Header[0]), std::vector<UINT8>(Length)};
  if (!ReadAll(Received.Payload.data(), Length)) {
    return std::nullopt;
  }
  return Received;
}

}  // namespace sim
