// SPDX-License-Identifier: BSD-2-Clause-Patent
// smmrtc-sim: runs the SmmRtc driver image on a simulated platform with an emulated CMOS
// clock, and calls its services from the command line.
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench/Mc146818Clock.h"
#include "internal/CmosRtc.h"
#include "internal/UefiStatus.h"
#include "tools/smmrtc-sim/DriverSession.h"
#include "tools/smmrtc-sim/SimText.h"
#include "tools/smmrtc-sim/StateFile.h"
#include "tools/smmrtc-sim/TraceTable.h"

namespace sim {
namespace {

constexpr int EXIT_SERVICE_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr UINT64 DEMO_UIP_LEAD = 100;  // us before an update at which the demo reads the time
constexpr UINT64 MAX_ADVANCE = 366ULL * 86400 * bench::Mc146818Clock::MICROSECONDS_PER_SECOND;

constexpr const char *USAGE = R"(usage: smmrtc-sim [OPTIONS] COMMAND...

Loads the SmmRtc driver image onto a simulated UEFI platform whose SMM system table
reaches an emulated MC146818 CMOS clock, runs both starts of the image (outside SMM,
then the copy in SMRAM), and calls the services of the SMM_RTC_PROTOCOL it installs.
Time is virtual: every port access takes 1 us, and only 'advance' lets more pass.

Commands, carried out in order:
  get-time                      GetTime: the clock's date and time
  set-time YYYY-MM-DDTHH:MM:SS  SetTime
  get-wakeup                    GetWakeupTime: the alarm time, Enabled, Pending
  set-wakeup YYYY-MM-DDTHH:MM:SS
                                SetWakeupTime: arm the alarm, 2 s to 24 h ahead
  set-wakeup off                SetWakeupTime: disarm the alarm
  advance SECONDS               let virtual time pass, up to 366 days (e.g. 4, 0.75)
  demo                          starts, GetTime, SetTime and the alarm, traced

Options:
  --image PATH     the driver image (default: the build's SmmRtc.efi)
  --format FORMAT  register format of a new clock: bcd24 (default), bcd12, bin24, bin12
  --start TIME     date and time of a new clock, YYYY-MM-DDTHH:MM:SS (default: now, UTC)
  --trace          print every port access of each command
  --state FILE     keep the clock in FILE between runs; a missing FILE starts a new clock
  --help           print this text and exit

Exit status: 0 done; 1 a service returned an error, or the image or state file failed;
2 bad arguments.
)";

enum class CommandKind { GetTime, SetTime, GetWakeup, Arm, Disarm, Advance, Demo };

struct Command {
  CommandKind Kind;
  EFI_TIME Time{};
  UINT64 Microseconds = 0;
};

struct Options {
  std::string ImagePath = SMMRTC_IMAGE_PATH;
  std::optional<UINT8> Format;
  std::optional<bench::ClockTime> Start;
  std::optional<std::string> StatePath;
  bool Trace = false;
  bool Help = false;
  std::vector<Command> Commands;
};

// Reads the options and commands; the text of the first error otherwise.
std::variant<Options, std::string> ParseArguments(std::span<char *const> Arguments) {
  Options Parsed;
  for (std::size_t Index = 0; Index < Arguments.size(); Index++) {
    const std::string Word = Arguments[Index];
    const auto Value = [&]() -> std::optional<std::string> {
      if (Index + 1 >= Arguments.size()) {
        return std::nullopt;
      }
      return Arguments[++Index];
    };
    const auto Time = [&](std::optional<std::string> Text) -> std::optional<EFI_TIME> {
      return Text ? ParseIsoTime(*Text) : std::nullopt;
    };
    if (Word == "--help") {
      Parsed.Help = true;
    } else if (Word == "--trace") {
      Parsed.Trace = true;
    } else if (Word == "--image" || Word == "--state") {
      const std::optional<std::string> Path = Value();
      if (!Path || Path->empty()) {
        return Word + " needs a file name";
      }
      if (Word == "--image") {
        Parsed.ImagePath = *Path;
      } else {
        Parsed.StatePath = *Path;
      }
    } else if (Word == "--format") {
      const std::optional<std::string> Name = Value();
      Parsed.Format = Name ? ParseFormat(*Name) : std::nullopt;
      if (!Parsed.Format) {
        return "--format needs bcd24, bcd12, bin24 or bin12";
      }
    } else if (Word == "--start") {
      const std::optional<std::string> Text = Value();
      Parsed.Start = Text ? ParseCalendarTime(*Text) : std::nullopt;
      if (!Parsed.Start) {
        return "--start needs a date and time YYYY-MM-DDTHH:MM:SS that exists";
      }
    } else if (Word == "get-time") {
      Parsed.Commands.push_back({CommandKind::GetTime});
    } else if (Word == "get-wakeup") {
      Parsed.Commands.push_back({CommandKind::GetWakeup});
    } else if (Word == "demo") {
      Parsed.Commands.push_back({CommandKind::Demo});
    } else if (Word == "set-time") {
      const std::optional<EFI_TIME> Wanted = Time(Value());
      if (!Wanted) {
        return "set-time needs a time YYYY-MM-DDTHH:MM:SS";
      }
      Parsed.Commands.push_back({CommandKind::SetTime, *Wanted});
    } else if (Word == "set-wakeup") {
      const std::optional<std::string> Text = Value();
      if (Text && *Text == "off") {
        Parsed.Commands.push_back({CommandKind::Disarm});
        continue;
      }
      const std::optional<EFI_TIME> Wanted = Time(Text);
      if (!Wanted) {
        return "set-wakeup needs a time YYYY-MM-DDTHH:MM:SS or 'off'";
      }
      Parsed.Commands.push_back({CommandKind::Arm, *Wanted});
    } else if (Word == "advance") {
      const std::optional<std::string> Text = Value();
      const std::optional<UINT64> Microseconds = Text ? ParseSeconds(*Text) : std::nullopt;
      if (!Microseconds || *Microseconds > MAX_ADVANCE) {
        return "advance needs a number of seconds from 0 to 31622400";
      }
      Parsed.Commands.push_back({CommandKind::Advance, {}, *Microseconds});
    } else {
      return "unknown argument '" + Word + "'";
    }
  }
  if (!Parsed.Help && Parsed.Commands.empty()) {
    return "no command given";
  }
  return Parsed;
}

bench::ClockTime HostUtcNow() {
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

const char *YesNo(BOOLEAN Flag, const char *Name, const char *Negated) {
  return Flag != 0 ? Name : Negated;
}

// Runs the commands against the driver and prints each result, with its port accesses
// when Trace is on (Brief: with the toggle polls folded).
class Simulator {
 public:
  Simulator(bench::Mc146818Clock &Clock, DriverSession &Session, bool Trace)
      : Clock(Clock), Session(Session), Trace(Trace) {}

  // Returns the first error status of a service, EFI_SUCCESS when all succeeded.
  EFI_STATUS Run(const Command &Command) {
    switch (Command.Kind) {
      case CommandKind::GetTime:
        return GetTime();
      case CommandKind::SetTime:
        return SetTime(Command.Time);
      case CommandKind::GetWakeup:
        return GetWakeup();
      case CommandKind::Arm:
        return SetWakeup(TRUE, Command.Time);
      case CommandKind::Disarm:
        return SetWakeup(FALSE, Command.Time);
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
    PrintResult(Name, bench::StatusName(Status), EFI_ERROR(Status) ? Request : Text,
                std::to_string(Accesses) + " port accesses, " +
                    std::to_string(Clock.Now() - Mark.Start) + " us");
    if (Trace) {
      const std::span<const bench::TimedAccess> All(Clock.Trace);
      PrintTrace(std::cout, All.subspan(Mark.FirstAccess), Mark.RegisterB, Brief);
    }
  }

  EFI_STATUS GetTime() {
    const CallMark Mark = Begin();
    EFI_TIME Time{};
    EFI_TIME_CAPABILITIES Capabilities{};
    const EFI_STATUS Status = Session.Record().GetTime(&Time, &Capabilities);
    Report("get-time", Mark, Status, IsoText(Time));
    return Status;
  }

  EFI_STATUS SetTime(EFI_TIME Time) {
    const CallMark Mark = Begin();
    const EFI_STATUS Status = Session.Record().SetTime(&Time);
    Report("set-time", Mark, Status, IsoText(Time), "requested " + IsoText(Time));
    return Status;
  }

  EFI_STATUS GetWakeup() {
    const CallMark Mark = Begin();
    BOOLEAN Enabled = FALSE;
    BOOLEAN Pending = FALSE;
    EFI_TIME Time{};
    const EFI_STATUS Status = Session.Record().GetWakeupTime(&Enabled, &Pending, &Time);
    Report("get-wakeup", Mark, Status,
           IsoText(Time) + "  " + YesNo(Enabled, "Enabled", "not Enabled") + ", " +
               YesNo(Pending, "Pending", "not Pending"));
    return Status;
  }

  EFI_STATUS SetWakeup(BOOLEAN Enable, EFI_TIME Time) {
    const CallMark Mark = Begin();
    const EFI_STATUS Status = Session.Record().SetWakeupTime(Enable, Enable ? &Time : nullptr);
    Report("set-wakeup", Mark, Status, Enable ? "armed for " + IsoText(Time) : "disarmed",
           Enable ? "requested " + IsoText(Time) : "");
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
    Step("The two starts of the image, as the platform logged them");
    std::cout << "Register B " << FormatName(Clock.Cmos[RTC_REG_B]) << ", registers hold "
              << IsoText(Clock.Time()) << "\n";
    Session.PrintStartCalls(std::cout);
    Step("GetTime on an idle clock");
    RETURN_IF_ERROR(GetTime());
    Step("GetTime 100 us before an update: the driver waits for UIP to clear");
    const UINT64 ToUpdate = Clock.NextUpdate() - Clock.Now();
    Advance(ToUpdate > DEMO_UIP_LEAD
                ? ToUpdate - DEMO_UIP_LEAD
                : ToUpdate + bench::Mc146818Clock::MICROSECONDS_PER_SECOND - DEMO_UIP_LEAD);
    RETURN_IF_ERROR(GetTime());
    Step("SetTime to three seconds before midnight");
    const EFI_TIME Evening = *ParseIsoTime("2071-05-10T23:59:57");
    RETURN_IF_ERROR(SetTime(Evening));
    Step("Arm the alarm for midnight, three seconds ahead");
    const EFI_TIME Midnight = *ParseIsoTime("2071-05-11T00:00:00");
    RETURN_IF_ERROR(SetWakeup(TRUE, Midnight));
    RETURN_IF_ERROR(GetWakeup());
    Step("Four seconds pass: the clock reaches the alarm and sets AF");
    Advance(4 * bench::Mc146818Clock::MICROSECONDS_PER_SECOND);
    RETURN_IF_ERROR(GetWakeup());
    Step("Reading register C cleared AF: the alarm is pending only once");
    RETURN_IF_ERROR(GetWakeup());
    Step("Disarm the alarm; it keeps its time");
    RETURN_IF_ERROR(SetWakeup(FALSE, {}));
    RETURN_IF_ERROR(GetWakeup());
    return GetTime();
  }

  bench::Mc146818Clock &Clock;
  DriverSession &Session;
  bool Trace;
  bool Brief = false;
};

int Usage(const std::string &Error) {
  std::fprintf(stderr, "smmrtc-sim: %s\n\n%s", Error.c_str(), USAGE);
  return EXIT_USAGE;
}

// Sets up the clock from the state file or as a new clock; an exit status on failure.
std::optional<int> PrepareClock(const Options &Parsed, bench::Mc146818Clock &Clock) {
  if (Parsed.StatePath) {
    auto Loaded = LoadStateFile(*Parsed.StatePath);
    if (const auto *Reason = std::get_if<std::string>(&Loaded)) {
      std::fprintf(stderr, "smmrtc-sim: %s\n", Reason->c_str());
      return EXIT_SERVICE_FAILED;
    }
    if (const auto *State = std::get_if<bench::Mc146818State>(&Loaded)) {
      if (Parsed.Format || Parsed.Start) {
        return Usage("--format and --start describe a new clock; " + *Parsed.StatePath +
                     " already holds one");
      }
      Clock.Restore(*State);
      return std::nullopt;
    }
  }
  Clock.Cmos[RTC_REG_B] = Parsed.Format.value_or(bench::RTC_FORMAT_BCD_24);
  Clock.SetTime(Parsed.Start.value_or(HostUtcNow()));
  return std::nullopt;
}

int Main(std::span<char *const> Arguments) {
  auto ParsedOrError = ParseArguments(Arguments);
  if (const auto *Error = std::get_if<std::string>(&ParsedOrError)) {
    return Usage(*Error);
  }
  const Options &Parsed = std::get<Options>(ParsedOrError);
  if (Parsed.Help) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  bench::Mc146818Clock Clock;
  if (const std::optional<int> Failed = PrepareClock(Parsed, Clock)) {
    return *Failed;
  }
  int Exit = 0;
  try {
    DriverSession Session(Parsed.ImagePath, Clock);
    std::cout << std::left << std::setw(12) << "started"
              << "run 1 " << bench::StatusName(Session.FirstRunStatus()) << ", run 2 in SMRAM "
              << bench::StatusName(Session.SecondRunStatus()) << ", SMM_RTC_PROTOCOL installed\n";
    Simulator Simulator(Clock, Session, Parsed.Trace);
    for (const Command &Command : Parsed.Commands) {
      if (EFI_ERROR(Simulator.Run(Command))) {
        Exit = EXIT_SERVICE_FAILED;
        break;
      }
    }
  } catch (const std::runtime_error &Error) {
    std::fprintf(stderr, "smmrtc-sim: %s\n", Error.what());
    return EXIT_SERVICE_FAILED;
  }
  if (Parsed.StatePath) {
    if (const std::optional<std::string> Reason = SaveStateFile(*Parsed.StatePath, Clock.State())) {
      std::fprintf(stderr, "smmrtc-sim: cannot save the clock: %s\n", Reason->c_str());
      return EXIT_SERVICE_FAILED;
    }
  }
  return Exit;
}

}  // namespace
}  // namespace sim

int main(int Count, char **Arguments) {
  return sim::Main(std::span<char *const>(Arguments + 1, static_cast<std::size_t>(Count - 1)));
}
