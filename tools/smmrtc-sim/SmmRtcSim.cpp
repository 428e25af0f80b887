// SPDX-License-Identifier: BSD-2-Clause-Patent
// smmrtc-sim: runs the SmmRtc driver image on a simulated platform with an emulated CMOS
// clock, and calls its services from the command line. Everything that can be checked is
// checked before the image's code runs; that code then runs in a child process, so that a
// foreign or damaged image that crashes or hangs is reported and leaves the state alone.
// The clock, its trace, every line of results and the saved state are this process's own:
// the child makes the calls this process asks for, and each port access is a message back.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "src/cmos/CmosRtc.h"
#include "src/uefi/UefiStatus.h"
#include "tools/emulation/Mc146818Clock.h"
#include "tools/smmrtc-sim/ContainedRun.h"
#include "tools/smmrtc-sim/DriverSession.h"
#include "tools/smmrtc-sim/ImageCheck.h"
#include "tools/smmrtc-sim/Refusals.h"
#include "tools/smmrtc-sim/RemoteRecord.h"
#include "tools/smmrtc-sim/SimArguments.h"
#include "tools/smmrtc-sim/SimText.h"
#include "tools/smmrtc-sim/StandardOutput.h"
#include "tools/smmrtc-sim/StateFile.h"
#include "tools/smmrtc-sim/SystemCallFilter.h"
#include "tools/smmrtc-sim/TraceTable.h"

namespace sim {
namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr UINT64 DEMO_UIP_LEAD = 100;  // us before an update at which the demo reads the time

emulation::ClockTime HostUtcNow() {
  using namespace std::chrono;
  const auto Now = floor<seconds>(system_clock::now());
  const auto Day = floor<days>(Now);
  const year_month_day Date{Day};
  const hh_mm_ss Time{Now - Day};
  return {static_cast<int>(Date.year()),
          static_cast<unsigned>(Date.month()),
          static_cast<unsigned>(Date.day()),
          static_cast<unsigned>(Time.hours().count()),
          static_cast<unsigned>(Time.minutes().count()),
          static_cast<unsigned>(Time.seconds().count())};
}

// What the child reported of the image's start: how its runs ended and the platform calls
// they made, as the child's platform logged them.
struct StartReport {
  std::string Summary;  // "run 1 EFI_SUCCESS, run 2 in SMRAM EFI_SUCCESS, ..."
  std::string Calls;
};

const char *YesNo(BOOLEAN Flag, const char *Name, const char *Negated) {
  return Flag != 0 ? Name : Negated;
}

// Runs the commands against the driver and prints each result, with its port accesses
// when Trace is on (Brief: with the toggle polls folded).
class Simulator {
 public:
  Simulator(emulation::Mc146818Clock &Clock, RemoteRecord &Record, const StartReport &Started,
            bool Trace)
      : Clock(Clock), Record(Record), Started(Started), Trace(Trace) {}

  // Returns the first error status of a service, EFI_SUCCESS when all succeeded.
  EFI_STATUS Run(const Command &Command) {
    switch (Command.Kind) {
      case CommandKind::GetTime:
        return GetTime(Command);
      case CommandKind::SetTime:
        return SetTime(Command.Time, Command.IsNull(Pointer::Time));
      case CommandKind::GetWakeup:
        return GetWakeup(Command);
      case CommandKind::Arm:
        return SetWakeup(TRUE, Command.Time, Command.IsNull(Pointer::Time));
      case CommandKind::Disarm:
        return SetWakeup(FALSE, Command.Time, true);
      case CommandKind::Advance:
        Advance(Command.Microseconds);
        return EFI_SUCCESS;
      case CommandKind::Demo:
        return Demo();
    }
    return EFI_SUCCESS;
  }

 private:
  // Marks where a service call begins, for its line and its trace.
  struct CallMark {
    std::size_t FirstAccess;
    UINT64 Start;
    UINT8 RegisterB;
  };

  CallMark Begin() const { return {Clock.Trace.size(), Clock.Now(), Clock.Cmos[RTC_REG_B]}; }

  // One result line: what ran, its status or amount, what it gave, and what it cost.
  static void PrintResult(const std::string &Name, const std::string &Status,
                          const std::string &Text, const std::string &Note) {
    std::cout << std::left << std::setw(11) << Name << ' ' << std::setw(22) << Status << ' '
              << std::setw(46) << Text << " [" << Note << "]\n";
  }

  // Prints a service's result; Text when it succeeded, else Request (what it was asked).
  void Report(const char *Name, const CallMark &Mark, EFI_STATUS Status, const std::string &Text,
              const std::string &Request = "") {
    const std::size_t Accesses = Clock.Trace.size() - Mark.FirstAccess;
    PrintResult(Name, emulation::StatusName(Status), EFI_ERROR(Status) ? Request : Text,
                std::to_string(Accesses) + " port accesses, " +
                    std::to_string(Clock.Now() - Mark.Start) + " us");
    if (Trace) {
      const std::span<const emulation::TimedAccess> All(Clock.Trace);
      PrintTrace(std::cout, All.subspan(Mark.FirstAccess), Mark.RegisterB, Brief);
    }
  }

  // Pointer to Value, or NULL when Command passes Which as NULL.
  template <typename Type>
  static Type *PointerTo(Type &Value, const Command &Command, Pointer Which) {
    return Command.IsNull(Which) ? nullptr : &Value;
  }

  EFI_STATUS GetTime(const Command &Command = {CommandKind::GetTime, "get-time", {}, 0, {}}) {
    const CallMark Mark = Begin();
    EFI_TIME Time{};
    EFI_TIME_CAPABILITIES Capabilities{};
    EFI_TIME *const TimeArgument = PointerTo(Time, Command, Pointer::Time);
    EFI_TIME_CAPABILITIES *const CapabilitiesArgument =
        PointerTo(Capabilities, Command, Pointer::Capabilities);
    const EFI_STATUS Status = Record.GetTime(TimeArgument, CapabilitiesArgument);
    Report("get-time", Mark, Status, IsoText(Time), TimeArgument == nullptr ? "Time NULL" : "");
    if (!EFI_ERROR(Status)) {
      std::cout << std::string(12, ' ') << TimeFieldsText(Time) << "; "
                << (CapabilitiesArgument == nullptr ? "Capabilities NULL"
                                                    : CapabilitiesText(Capabilities))
                << '\n';
    }
    return Status;
  }

  EFI_STATUS SetTime(EFI_TIME Time, bool NullTime = false) {
    const CallMark Mark = Begin();
    EFI_TIME *const Argument = NullTime ? nullptr : &Time;
    const EFI_STATUS Status = Record.SetTime(Argument);
    const std::string Text = NullTime ? "Time NULL" : TimeText(Time);
    Report("set-time", Mark, Status, Text, NullTime ? Text : "requested " + Text);
    return Status;
  }

  EFI_STATUS GetWakeup(const Command &Command = {CommandKind::GetWakeup, "get-wakeup", {}, 0, {}}) {
    const CallMark Mark = Begin();
    BOOLEAN Enabled = FALSE;
    BOOLEAN Pending = FALSE;
    EFI_TIME Time{};
    BOOLEAN *const EnabledArgument = PointerTo(Enabled, Command, Pointer::Enabled);
    BOOLEAN *const PendingArgument = PointerTo(Pending, Command, Pointer::Pending);
    EFI_TIME *const TimeArgument = PointerTo(Time, Command, Pointer::Time);
    const EFI_STATUS Status = Record.GetWakeupTime(EnabledArgument, PendingArgument, TimeArgument);
    std::string Nulls;
    for (const auto &[Argument, Name] : {std::pair{EnabledArgument != nullptr, "Enabled"},
                                         std::pair{PendingArgument != nullptr, "Pending"},
                                         std::pair{TimeArgument != nullptr, "Time"}}) {
      Nulls += Argument ? "" : std::string(Nulls.empty() ? "" : ", ") + Name + " NULL";
    }
    Report("get-wakeup", Mark, Status,
           IsoText(Time) + "  " + YesNo(Enabled, "Enabled", "not Enabled") + ", " +
               YesNo(Pending, "Pending", "not Pending"),
           Nulls);
    return Status;
  }

  EFI_STATUS SetWakeup(BOOLEAN Enable, EFI_TIME Time, bool NullTime = false) {
    const CallMark Mark = Begin();
    EFI_TIME *const Argument = NullTime ? nullptr : &Time;
    const EFI_STATUS Status = Record.SetWakeupTime(Enable, Argument);
    const std::string Text = NullTime ? "Time NULL" : TimeText(Time);
    Report("set-wakeup", Mark, Status, Enable ? "armed for " + Text : "disarmed",
           Enable ? (NullTime ? Text : "requested " + Text) : "");
    return Status;
  }

  // Lets time pass; the registers and register C are looked at directly, not through ports.
  void Advance(UINT64 Microseconds) {
    Clock.Advance(Microseconds);
    const bool AlarmFlag = (Clock.Cmos[RTC_REG_C] & AF) != 0;
    const std::string Registers =
        "registers hold " + IsoText(Clock.Time()) + (AlarmFlag ? ", AF set" : "");
    PrintResult("advance", SecondsText(Microseconds) + " s", Registers,
                "virtual time " + SecondsText(Clock.Now()) + " s");
  }

  void Step(const char *Title) { std::cout << "\n== " << Title << '\n'; }

  // The tour: the starts, reads and writes of the time, and the alarm from arming to firing.
  EFI_STATUS Demo() {
    const bool WasTrace = Trace;
    Trace = true;
    Brief = true;
    EFI_STATUS Status = RunDemoSteps();
    Trace = WasTrace;
    Brief = false;
    return Status;
  }

  EFI_STATUS RunDemoSteps() {
    Step("The starts of the image, as the platform logged them");
    std::cout << "Register B " << FormatName(Clock.Cmos[RTC_REG_B]) << ", registers hold "
              << IsoText(Clock.Time()) << "\n";
    std::cout << Started.Calls;
    Step("GetTime on an idle clock");
    RETURN_IF_ERROR(GetTime());
    Step("GetTime 100 us before an update: the driver waits for UIP to clear");
    const UINT64 ToUpdate = Clock.NextUpdate() - Clock.Now();
    Advance(ToUpdate > DEMO_UIP_LEAD
                ? ToUpdate - DEMO_UIP_LEAD
                : ToUpdate + emulation::Mc146818Clock::MICROSECONDS_PER_SECOND - DEMO_UIP_LEAD);
    RETURN_IF_ERROR(GetTime());
    Step("SetTime to three seconds before midnight");
    const EFI_TIME Evening = *ParseIsoTime("2071-05-10T23:59:57");
    RETURN_IF_ERROR(SetTime(Evening));
    Step("Arm the alarm for midnight, three seconds ahead");
    const EFI_TIME Midnight = *ParseIsoTime("2071-05-11T00:00:00");
    RETURN_IF_ERROR(SetWakeup(TRUE, Midnight));
    RETURN_IF_ERROR(GetWakeup());
    Step("Four seconds pass: the clock reaches the alarm and sets AF");
    Advance(4 * emulation::Mc146818Clock::MICROSECONDS_PER_SECOND);
    RETURN_IF_ERROR(GetWakeup());
    Step("Reading register C cleared AF: the alarm is pending only once");
    RETURN_IF_ERROR(GetWakeup());
    Step("Disarm the alarm; it keeps its time");
    RETURN_IF_ERROR(SetWakeup(FALSE, {}, true));
    RETURN_IF_ERROR(GetWakeup());
    return GetTime();
  }

  emulation::Mc146818Clock &Clock;
  RemoteRecord &Record;
  const StartReport &Started;
  bool Trace;
  bool Brief = false;
};

int Fail(const std::string &Message) {
  std::fprintf(stderr, "smmrtc-sim: %s\n", Message.c_str());
  return EXIT_FAILED;
}

int Usage(const std::string &Error) {
  std::fprintf(stderr, "smmrtc-sim: %s; see smmrtc-sim --help\n", Error.c_str());
  return EXIT_USAGE;
}

// Standard output after the text written so far: the reason, when it could not take it.
std::optional<std::string> OutputFailure() {
  std::cout.flush();
  return UseStandardOutput().Failure();
}

int PrintText(const std::string &Text) {
  std::cout << Text;
  if (const std::optional<std::string> Failure = OutputFailure()) {
    return Fail(*Failure);
  }
  return 0;
}

// Sets up the clock from the state file or as a new clock; an exit status on failure.
std::optional<int> PrepareClock(const Options &Parsed, emulation::Mc146818Clock &Clock) {
  if (Parsed.StatePath) {
    auto Loaded = LoadStateFile(*Parsed.StatePath);
    if (const auto *Reason = std::get_if<std::string>(&Loaded)) {
      return Fail(*Reason);
    }
    if (const std::optional<std::string> Reason = CheckStateWritable(*Parsed.StatePath)) {
      return Fail(*Reason);
    }
    if (const auto *State = std::get_if<emulation::Mc146818State>(&Loaded)) {
      if (Parsed.Format || Parsed.Start) {
        return Usage("--format and --start describe a new clock, but " + *Parsed.StatePath +
                     " already holds one");
      }
      Clock.Restore(*State);
      return std::nullopt;
    }
  }
  Clock.Cmos[RTC_REG_B] = Parsed.Format.value_or(emulation::RTC_FORMAT_BCD_24);
  Clock.SetTime(Parsed.Start.value_or(HostUtcNow()));
  return std::nullopt;
}

// The image given with --image, or the default one when it is there.
std::variant<std::string, int> ImageToRun(const Options &Parsed) {
  if (Parsed.ImagePath) {
    return *Parsed.ImagePath;
  }
  const std::string Default = DefaultImagePath();
  struct stat Status {};
  if (stat(Default.c_str(), &Status) == 0) {
    return Default;
  }
  return Fail("no driver image where this smmrtc-sim keeps it (looked for " + Default +
              "); give one with --image PATH");
}

// Prints why a command failed and which commands it kept from running.
void ReportStop(std::span<const Command> Commands, std::size_t Failed, const std::string &Reason) {
  Fail(Reason);
  if (Failed + 1 < Commands.size()) {
    std::string Skipped;
    for (const sim::Command &Later : Commands.subspan(Failed + 1)) {
      Skipped += (Skipped.empty() ? "" : ", ") + Later.Text;
    }
    Fail("not run after the failure: " + Skipped);
  }
}

// Why Command cannot run on Clock before it starts: an advance past the clock's limit.
std::optional<std::string> RefusedBeforeRun(const Command &Command,
                                            const emulation::Mc146818Clock &Clock) {
  if (Command.Kind != CommandKind::Advance ||
      Command.Microseconds <= MAX_VIRTUAL_TIME - std::min(Clock.Now(), MAX_VIRTUAL_TIME)) {
    return std::nullopt;
  }
  return Command.Text + " refused: virtual time stands at " + SecondsText(Clock.Now()) +
         " s, and advance goes no further than " + SecondsText(MAX_VIRTUAL_TIME) +
         " s (about 31,700 years)";
}

// The STARTED message's payload: how the starts ended, a NUL, then the platform calls.
std::string StartMessage(const DriverSession &Session) {
  std::ostringstream Calls;
  Session.PrintStartCalls(Calls);
  return Session.StartSummary() + '\0' + Calls.str();
}

// In the child process: loads the image from the bytes the parent checked, confines the
// process, starts the image, then carries out the parent's calls until it says there are no
// more. Port accesses go to the parent. Returns the exit status.
int ServeImage(const std::string &ImagePath, const DriverImage &Image) {
  return ServeInChild("the driver's run", [&] {
    RemotePorts Ports;
    DriverSession Session(ImagePath, Image.File, Image.Model, Ports);
    if (const std::optional<std::string> Reason = ConfineImageRun()) {
      return StopChild(*Reason);
    }
    Session.Start();
    const std::string Started = StartMessage(Session);
    if (!SendToParent(tag::STARTED, Started.data(), Started.size())) {
      return EXIT_FAILED;
    }
    while (const std::optional<Message> Request = ReceiveFromParent()) {
      if (Request->Tag == tag::END) {
        return SendToParent(tag::ENDED, nullptr, 0) ? 0 : EXIT_FAILED;
      }
      const std::optional<std::vector<UINT8>> Answer =
          Request->Tag == tag::CALL ? CarryOut(Session.Record(), Request->Payload) : std::nullopt;
      if (!Answer || !SendToParent(tag::RETURNED, Answer->data(), Answer->size())) {
        return EXIT_FAILED;
      }
    }
    return EXIT_FAILED;
  });
}

// The start as the child reported it, made printable; a report without its two parts
// garbles the run.
StartReport ReadStart(const Message &Started) {
  const std::string Text(Started.Payload.begin(), Started.Payload.end());
  const std::size_t Split = Text.find('\0');
  if (Split == std::string::npos) {
    throw RunEnded({ChildEnd::Kind::Garbled, 0, "during its start", {}});
  }
  return {PrintableText(Text.substr(0, Split)), PrintableText(Text.substr(Split + 1))};
}

// The port accesses of the child, on the parent's clock through its SmmIo, as the image's
// own accesses would be.
ContainedRun::PortServer ServePortsOn(emulation::Mc146818Clock &Clock) {
  return [&Clock](emulation::Direction Dir, UINT16 Port, UINT8 &Value) {
    EFI_SMM_CPU_IO_INTERFACE &Io = Clock.Smst()->SmmIo;
    return Dir == emulation::Direction::In ? Io.Io.Read(&Io, SMM_IO_UINT8, Port, 1, &Value)
                                           : Io.Io.Write(&Io, SMM_IO_UINT8, Port, 1, &Value);
  };
}

// Starts the image in the child and carries out the commands on the parent's clock; the
// exit status. Throws RunEnded when the child's run ends before the commands are done.
int RunCommands(const Options &Parsed, const std::string &ImagePath, const DriverImage &Image,
                emulation::Mc146818Clock &Clock) {
  ContainedRun Run([&] { return ServeImage(ImagePath, Image); }, ServePortsOn(Clock));
  const StartReport Started = ReadStart(Run.Exchange("during its start", {0, {}}, {tag::STARTED}));
  std::cout << std::left << std::setw(12) << "started" << Started.Summary << '\n';
  RemoteRecord Record(Run);
  Simulator Simulator(Clock, Record, Started, Parsed.Trace);
  int Exit = 0;
  for (std::size_t Index = 0; Index < Parsed.Commands.size() && Exit == 0; Index++) {
    const Command &Command = Parsed.Commands[Index];
    if (const std::optional<std::string> Refusal = RefusedBeforeRun(Command, Clock)) {
      ReportStop(Parsed.Commands, Index, *Refusal);
      Exit = EXIT_FAILED;
      break;
    }
    const EFI_STATUS Status = Simulator.Run(Command);
    if (const std::optional<std::string> Failure = OutputFailure()) {
      Exit = Fail(*Failure);
    } else if (EFI_ERROR(Status)) {
      ReportStop(Parsed.Commands, Index,
                 Command.Text + " failed with " + emulation::StatusName(Status) + ": " +
                     RefusalReason(Command, Status, Clock.Time(), Clock.Faults));
      Exit = EXIT_FAILED;
    }
  }
  Run.Exchange("after its last call", {tag::END, {}}, {tag::ENDED});
  Run.Finish();
  return Exit;
}

// Saves the parent's clock after the commands; the exit status.
int SaveClock(const Options &Parsed, int Exit, const emulation::Mc146818Clock &Clock) {
  if (!Parsed.StatePath) {
    return Exit;
  }
  if (const std::optional<std::string> Reason = SaveStateFile(*Parsed.StatePath, Clock.State())) {
    return Fail(*Reason);
  }
  return Exit;
}

int Main(std::span<char *const> Arguments) {
  UseStandardOutput();
  auto ParsedOrError = ParseArguments(Arguments);
  if (const auto *Error = std::get_if<std::string>(&ParsedOrError)) {
    return Usage(*Error);
  }
  const Options &Parsed = std::get<Options>(ParsedOrError);
  if (Parsed.Help) {
    return PrintText(USAGE);
  }
  if (Parsed.Version) {
    return PrintText(std::string("smmrtc-sim ") + SMMRTC_VERSION + "\n");
  }
  const auto Path = ImageToRun(Parsed);
  if (const int *Exit = std::get_if<int>(&Path)) {
    return *Exit;
  }
  const std::string &ImagePath = std::get<std::string>(Path);
  const auto Image = ReadDriverImage(ImagePath, Parsed.Model);
  if (const auto *Reason = std::get_if<std::string>(&Image)) {
    return Fail(*Reason);
  }
  emulation::Mc146818Clock Clock;
  if (const std::optional<int> Failed = PrepareClock(Parsed, Clock)) {
    return *Failed;
  }
  Clock.Faults = Parsed.Faults;
  int Exit = 0;
  try {
    Exit = RunCommands(Parsed, ImagePath, std::get<DriverImage>(Image), Clock);
  } catch (const RunEnded &Ended) {
    const std::string Kept =
        Parsed.StatePath ? "; " + *Parsed.StatePath + " is left as it was" : "";
    return Fail(EndText(Ended.End) + Kept);
  } catch (const std::exception &Error) {
    return Fail(Error.what());
  }
  return SaveClock(Parsed, Exit, Clock);
}

}  // namespace
}  // namespace sim

int main(int Count, char **Arguments) {
  return sim::Main(std::span<char *const>(Arguments + 1, static_cast<std::size_t>(Count - 1)));
}
