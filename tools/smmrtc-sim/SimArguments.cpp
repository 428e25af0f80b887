// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/SimArguments.h"

#include <string_view>

#include "tools/smmrtc-sim/SimText.h"

namespace sim {

const char *const USAGE = R"(usage: smmrtc-sim [OPTIONS] COMMAND...

Loads the SmmRtc driver image onto a simulated UEFI platform whose SMM system table
reaches an emulated MC146818 CMOS clock, runs both starts of the image (outside SMM,
then the copy in SMRAM), and calls the services of the SMM_RTC_PROTOCOL it installs.
Time is virtual: every port access takes 1 us, and only 'advance' lets more pass.

Commands, carried out in order; the first one that fails stops the rest:
  get-time                      GetTime: the clock's date and time
  set-time YYYY-MM-DDTHH:MM:SS  SetTime; the driver accepts years 1980 to 2099
  get-wakeup                    GetWakeupTime: the alarm time, Enabled, Pending
  set-wakeup YYYY-MM-DDTHH:MM:SS
                                SetWakeupTime: arm the alarm; the driver accepts a
                                time 2 to 86,400 s (24 h) after the clock's time
  set-wakeup off                SetWakeupTime: disarm the alarm
  advance SECONDS               let virtual time pass: 0 to 31622400 (366 days), in
                                steps of 1 us (e.g. 4, 0.75, 0.000001)
  demo                          starts, GetTime, SetTime and the alarm, traced

Options (--name VALUE or --name=VALUE; -- ends the options):
  --image PATH     the driver image (default: the SmmRtc.efi installed with
                   smmrtc-sim, in lib/smmrtc beside its bin folder, or the build's own)
  --format FORMAT  register format of a new clock: bcd24 (default), bcd12, bin24, bin12
  --start TIME     date and time of a new clock, YYYY-MM-DDTHH:MM:SS, years 1900 to
                   2099, the ones the driver reads back (default: now, UTC)
  --trace          print every port access of each command
  --state FILE     keep the clock in FILE between runs; a missing FILE starts a new
                   clock. The file keeps its mode; one that may not be written is
                   refused before any command runs.
  -h, --help       print this text and exit
  --version        print the version and exit

Exit status:
  0  every command was carried out
  1  a service returned an error (printed by name, the reason on standard error),
     and the commands after it did not run; or the image, the state file or
     standard output could not be used; or the image crashed or did not return
  2  bad arguments; nothing ran
The state file is saved after the commands that ran, also when one of them failed;
it is left as it was when the image cannot be used, crashes or does not return.
)";

namespace {

constexpr UINT64 MAX_ADVANCE_SECONDS = 366ULL * 86400;
constexpr const char *COMMAND_NAMES = "get-time, set-time, get-wakeup, set-wakeup, advance, demo";

// The arguments one at a time, with the value of an option given as --name=value.
class ArgumentReader {
 public:
  explicit ArgumentReader(std::span<char *const> Arguments) : Arguments(Arguments) {}

  bool Done() const { return Index >= Arguments.size(); }
  std::string Next() { return Arguments[Index++]; }

  // The value that follows the word just read, if there is one.
  std::optional<std::string> Value() {
    if (Done()) {
      return std::nullopt;
    }
    return Next();
  }

 private:
  std::span<char *const> Arguments;
  std::size_t Index = 0;
};

std::string Quoted(const std::string &Text) {
  return "'" + Text + "'";
}

std::optional<std::string> ParseStart(const std::string &Text, Options &Parsed) {
  if (!ParseIsoTime(Text)) {
    return "--start takes a date and time YYYY-MM-DDTHH:MM:SS, not " + Quoted(Text);
  }
  Parsed.Start = ParseCalendarTime(Text);
  if (!Parsed.Start) {
    return "--start " + Text + " is not a date and time that exists";
  }
  const int Year = Parsed.Start->Year;
  if (Year < FIRST_READABLE_YEAR || Year > LAST_READABLE_YEAR) {
    emulation::ClockTime Read = *Parsed.Start;
    Read.Year = 2000 + Year % 100;
    return "--start " + Text + " is outside the years 1900 to 2099 that the driver reads " +
           "back (it reads the century register as 19 or 20 only, so this clock would read " +
           IsoText(Read) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> ParseAdvance(const std::optional<std::string> &Text, Options &Parsed) {
  if (!Text) {
    return "advance needs a number of seconds, such as 4 or 0.75";
  }
  const SecondsReading Reading = ReadSeconds(*Text);
  switch (Reading.Result) {
    case SecondsResult::TooManyDecimals:
      return "advance counts in steps of 1 us, at most 6 decimals, not " + Quoted(*Text);
    case SecondsResult::NotANumber:
      return "advance needs a number of seconds, such as 4 or 0.75, not " + Quoted(*Text);
    case SecondsResult::TooLarge:
    case SecondsResult::Number:
      break;
  }
  if (Reading.Result == SecondsResult::TooLarge ||
      Reading.Microseconds > MAX_ADVANCE_SECONDS * 1000000) {
    return "advance goes at most " + std::to_string(MAX_ADVANCE_SECONDS) +
           " s (366 days) at a time, not " + *Text;
  }
  Parsed.Commands.push_back({CommandKind::Advance, "advance " + *Text, {}, Reading.Microseconds});
  return std::nullopt;
}

// Adds the command Word names, reading its value from Reader; the reason when it cannot.
std::optional<std::string> ParseCommand(const std::string &Word, ArgumentReader &Reader,
                                        Options &Parsed) {
  if (Word == "get-time" || Word == "get-wakeup" || Word == "demo") {
    const CommandKind Kind = Word == "get-time"     ? CommandKind::GetTime
                             : Word == "get-wakeup" ? CommandKind::GetWakeup
                                                    : CommandKind::Demo;
    Parsed.Commands.push_back({Kind, Word});
    return std::nullopt;
  }
  if (Word == "advance") {
    return ParseAdvance(Reader.Value(), Parsed);
  }
  if (Word == "set-time" || Word == "set-wakeup") {
    const bool Wakeup = Word == "set-wakeup";
    const std::string Accepted = Wakeup ? "a date and time YYYY-MM-DDTHH:MM:SS or 'off'"
                                        : "a date and time "
                                          "YYYY-MM-DDTHH:MM:SS";
    const std::optional<std::string> Text = Reader.Value();
    if (!Text) {
      return Word + " needs " + Accepted;
    }
    if (Wakeup && *Text == "off") {
      Parsed.Commands.push_back({CommandKind::Disarm, Word + " off"});
      return std::nullopt;
    }
    const std::optional<EFI_TIME> Time = ParseIsoTime(*Text);
    if (!Time) {
      return Word + " takes " + Accepted + ", not " + Quoted(*Text);
    }
    Parsed.Commands.push_back(
        {Wakeup ? CommandKind::Arm : CommandKind::SetTime, Word + " " + *Text, *Time});
    return std::nullopt;
  }
  return "unknown command " + Quoted(Word) + " (commands: " + COMMAND_NAMES + ")";
}

// Takes the option Name, its value read from Inline (--name=value) or from Reader.
std::optional<std::string> ParseOption(const std::string &Name,
                                       const std::optional<std::string> &Inline,
                                       ArgumentReader &Reader, Options &Parsed) {
  bool *const Flag = Name == "-h" || Name == "--help" ? &Parsed.Help
                     : Name == "--version"            ? &Parsed.Version
                     : Name == "--trace"              ? &Parsed.Trace
                                                      : nullptr;
  if (Flag != nullptr) {
    if (Inline) {
      return Name + " takes no value";
    }
    *Flag = true;
    return std::nullopt;
  }
  if (Name != "--image" && Name != "--state" && Name != "--format" && Name != "--start") {
    return "unknown option " + Quoted(Name) +
           " (options: --image, --format, --start, --trace, --state, --help, --version)";
  }
  const std::optional<std::string> Value = Inline ? Inline : Reader.Value();
  if (!Value || Value->empty()) {
    return Name + (Name == "--format"  ? " needs bcd24, bcd12, bin24 or bin12"
                   : Name == "--start" ? " needs a date and time YYYY-MM-DDTHH:MM:SS"
                                       : " needs a file name");
  }
  if (Name == "--image") {
    Parsed.ImagePath = *Value;
  } else if (Name == "--state") {
    Parsed.StatePath = *Value;
  } else if (Name == "--format") {
    Parsed.Format = ParseFormat(*Value);
    if (!Parsed.Format) {
      return "--format takes bcd24, bcd12, bin24 or bin12, not " + Quoted(*Value);
    }
  } else {
    return ParseStart(*Value, Parsed);
  }
  return std::nullopt;
}

}  // namespace

std::variant<Options, std::string> ParseArguments(std::span<char *const> Arguments) {
  Options Parsed;
  ArgumentReader Reader(Arguments);
  bool OptionsEnded = false;
  while (!Reader.Done()) {
    const std::string Word = Reader.Next();
    std::optional<std::string> Error;
    if (!OptionsEnded && Word == "--") {
      OptionsEnded = true;
    } else if (!OptionsEnded && Word.size() > 1 && Word[0] == '-') {
      const std::size_t Equals = Word.find('=');
      const std::optional<std::string> Inline =
          Equals == std::string::npos ? std::nullopt
                                      : std::optional<std::string>(Word.substr(Equals + 1));
      Error = ParseOption(Word.substr(0, Equals), Inline, Reader, Parsed);
    } else {
      Error = ParseCommand(Word, Reader, Parsed);
    }
    if (Error) {
      return *Error;
    }
  }
  if (!Parsed.Help && !Parsed.Version && Parsed.Commands.empty()) {
    return std::string("no command given (commands: ") + COMMAND_NAMES + ")";
  }
  return Parsed;
}

}  // namespace sim
