// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/SimArguments.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "src/uefi/UefiTime.h"
#include "tools/smmrtc-sim/ImageCheck.h"
#include "tools/smmrtc-sim/SimText.h"

namespace sim {

// Turns the command line into an Options value, or into one sentence about the first mistake in
// it. ParseArguments takes the words from left to right through one ArgumentReader, whose position
// the helpers share: each consumes the value and option words that belong to it before the loop
// goes on. A helper answers with an optional string, where none means success. Commands are
// appended in the order written and options may stand between them. The code here only fills in
// Options, so a mistake is reported before any command has an effect.
const char *const USAGE = R"(usage: smmrtc-sim [OPTIONS] COMMAND...

Loads the SmmRtc driver image onto a simulated firmware of the image's model of SMM,
whose SMM system table reaches an emulated MC146818 CMOS clock, starts the image as
that firmware does (Framework SMM: outside SMM, then the copy in SMRAM; PI SMM and
Standalone MM: once, by the SMM or MM core), and calls the services of the
SMM_RTC_PROTOCOL it installs.
Time is virtual: every port access takes 1 us, and only 'advance' lets more pass.

Commands, carried out in order; the first one that fails stops the rest:
  get-time                      GetTime: the clock's date and time, the other fields
                                of its EFI_TIME, and the EFI_TIME_CAPABILITIES
  set-time YYYY-MM-DDTHH:MM:SS  SetTime; the driver accepts years 1980 to 2099
  get-wakeup                    GetWakeupTime: the alarm time, Enabled, Pending
  set-wakeup YYYY-MM-DDTHH:MM:SS
                                SetWakeupTime: arm the alarm; the driver accepts a
                                time 2 to 86,400 s (24 h) after the clock's time
  set-wakeup off                SetWakeupTime: disarm the alarm (Time NULL)
  advance SECONDS               let virtual time pass: 0 to 31622400 (366 days), in
                                steps of 1 us (e.g. 4, 0.75, 0.000001), up to a
                                virtual time of 10^12 s
  demo                          starts, GetTime, SetTime and the alarm, traced

Options of a command, written after it:
  set-time and set-wakeup TIME:
    --time-zone MINUTES         EFI_TIME's TimeZone (default 0); the driver accepts
                                -1440 to 1440, or 'unspecified' (2047)
    --daylight N                Daylight, 0 to 255 (default 0); the driver accepts 0 to 3
    --nanosecond N              Nanosecond (default 0); the driver accepts 0 to 999999999
  set-time --no-time, set-wakeup --no-time
                                pass Time as NULL (the service refuses it)
  get-time --no-time            pass Time as NULL (refused)
  get-time --no-capabilities    pass Capabilities as NULL (allowed)
  get-wakeup --no-enabled, --no-pending, --no-time
                                pass that pointer as NULL (refused)

Options (--name VALUE or --name=VALUE; -- ends the options):
  --image PATH     the driver image (default: the SmmRtc.efi installed with
                   smmrtc-sim, in lib/smmrtc beside its bin folder, or the build's own)
  --model MODEL    the model of SMM the image must be built for: framework (SmmRtc.efi),
                   pi-smm (SmmRtcPiSmm.efi) or standalone-mm (SmmRtcStandaloneMm.efi);
                   default: the one the file shows (its subsystem, and the SMM base its
                   entry looks up). An image of another model is refused.
  --format FORMAT  register format of a new clock: bcd24 (default), bcd12, bin24, bin12
  --start TIME     date and time of a new clock, YYYY-MM-DDTHH:MM:SS, years 1900 to
                   2099, the ones the driver reads back (default: now, UTC)
  --fault FAULT    the clock fails in this run (not kept in the state file); may be
                   given more than once:
                     vrt-clear      register D reads VRT clear (EFI_DEVICE_ERROR)
                     uip-stuck      UIP never clears (EFI_TIMEOUT)
                     refresh-stuck  port 0x61's refresh toggle stands still: a call
                                    that meets an update gives EFI_TIMEOUT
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
     standard output could not be used; or the image crashed, did not return
     within 5 s of its own processor time, garbled its answers, or made a
     system call (its code may make none)
  2  bad arguments; nothing ran
The state file is saved after the commands that ran, also when one of them failed;
it is left as it was when the image cannot be used, crashes or does not return.
)";

namespace {

// 366 days of 86,400 s are 31,622,400 s. The unsigned 64-bit type also leaves room for the limit
// in microseconds, 31,622,400,000,000.
constexpr UINT64 MAX_ADVANCE_SECONDS = 366ULL * 86400;
constexpr const char *COMMAND_NAMES = "get-time, set-time, get-wakeup, set-wakeup, advance, demo";

// The arguments one at a time, with the value of an option given as --name=value.
class ArgumentReader {
 public:
  // The reader keeps a view of the caller's argument array, which must outlive it; words are
  // copied only as they are handed out.
  explicit ArgumentReader(std::span<char *const> Arguments) : Arguments(Arguments) {}

  bool Done() const { return Index >= Arguments.size(); }
  // There is no bounds check here: call it only while Done is false.
  std::string Next() { return Arguments[Index++]; }
  // Looks without advancing, so a word that turns out to belong to something else stays in place
  // for the next reader.
  std::optional<std::string> Peek() const {
    return Done() ? std::nullopt : std::optional<std::string>(Arguments[Index]);
  }

  // The value that follows the word just read, if there is one.
  std::optional<std::string> Value() {
    // The next word is taken whatever it looks like, even with a leading dash, because
    // "--time-zone -60" needs that.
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
  // Two parses give two messages: the first refuses text that ParseIsoTime cannot read, the second
  // a date or time that does not exist.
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
    // Shows the year such a clock would read back, keeping the last two digits under century 20:
    // 1850 gives 50 and so 2050, and 2100 gives 2000. The change is made on a copy, for the
    // message only.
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
    // Too large a number is not reported here, because it shares its message with a readable
    // number over the limit.
    case SecondsResult::TooLarge:
    case SecondsResult::Number:
      break;
  }
  // TooLarge is tested first, so Microseconds is looked at only for a proper number. An advance of
  // 31622400 is just allowed, while 31622400.000001 is 1 us over and refused.
  if (Reading.Result == SecondsResult::TooLarge ||
      Reading.Microseconds > MAX_ADVANCE_SECONDS * 1000000) {
    return "advance goes at most " + std::to_string(MAX_ADVANCE_SECONDS) +
           " s (366 days) at a time, not " + *Text;
  }
  // The fields are given by position: kind, the text as typed, the time, the microseconds to
  // advance and the pointers passed as NULL.
  Parsed.Commands.push_back(
      {CommandKind::Advance, "advance " + *Text, {}, Reading.Microseconds, {}});
  return std::nullopt;
}

// The options a command takes after its value, each naming a pointer passed as NULL or a
// field of the EFI_TIME it passes.
struct CommandOption {
  // An option is recognised only after a command listed in Kinds, so the same word can be valid
  // after one command and unknown after another.
  std::string_view Name;
  std::vector<CommandKind> Kinds;
  std::optional<Pointer> Null;  // none: the option takes a value
};

const std::vector<CommandOption> &CommandOptions() {
  using enum CommandKind;
  // Built at the first call and kept, so iterators and references into it stay valid. --no-time is
  // listed for the get commands only: for set-time and set-wakeup it stands in the place of the
  // time, where TimeCommand reads it. Disarm, Advance and Demo appear in no row and take no
  // options.
  static const std::vector<CommandOption> OPTIONS = {
      {"--no-time", {GetTime, GetWakeup}, Pointer::Time},
      {"--no-capabilities", {GetTime}, Pointer::Capabilities},
      {"--no-enabled", {GetWakeup}, Pointer::Enabled},
      {"--no-pending", {GetWakeup}, Pointer::Pending},
      {"--time-zone", {SetTime, Arm}, std::nullopt},
      {"--daylight", {SetTime, Arm}, std::nullopt},
      {"--nanosecond", {SetTime, Arm}, std::nullopt},
  };
  return OPTIONS;
}

// Reads a whole decimal number between Lowest and Highest, both included, or gives none. A sign
// other than a leading minus, a space or a trailing letter makes it none.
std::optional<long long> ParseInteger(const std::string &Text, long long Lowest,
                                      long long Highest) {
  // rfind at position 0 tests whether the text starts with a minus. Digits is then the index of
  // the first digit: 1 for "-1440", 0 for "1440".
  const std::size_t Digits = Text.rfind('-', 0) == 0 ? 1 : 0;
  // An empty text and a lone "-" have no digits and are refused. The limit of 12 digits keeps
  // std::stoll from throwing, since 999,999,999,999 fits well within a long long.
  if (Text.size() == Digits || Text.size() > Digits + 12 ||
      Text.find_first_not_of("0123456789", Digits) != std::string::npos) {
    return std::nullopt;
  }
  const long long Value = std::stoll(Text);
  return Value >= Lowest && Value <= Highest ? std::optional<long long>(Value) : std::nullopt;
}

// Sets the EFI_TIME field that Name gives from Value; the reason when Value is not one.
std::optional<std::string> SetTimeField(const std::string &Name, const std::string &Value,
                                        EFI_TIME &Time) {
  if (Name == "--time-zone") {
    // The bounds are those of the field, not of the driver. A value such as 2000 minutes is passed
    // on, so that the service itself gets to refuse it; Daylight and Nanosecond are treated alike.
    const std::optional<long long> Minutes = ParseInteger(Value, INT16_MIN, INT16_MAX);
    if (Value != "unspecified" && !Minutes) {
      return "--time-zone takes minutes from UTC (the driver accepts -1440 to 1440) or "
             "'unspecified', not " +
             Quoted(Value);
    }
    // No number here can only mean the word 'unspecified', since any other text has already
    // returned.
    Time.TimeZone = Minutes ? static_cast<INT16>(*Minutes) : EFI_UNSPECIFIED_TIMEZONE;
  } else if (Name == "--daylight") {
    const std::optional<long long> Flags = ParseInteger(Value, 0, UINT8_MAX);
    if (!Flags) {
      return "--daylight takes a number 0 to 255 (the driver accepts bits 0 and 1), not " +
             Quoted(Value);
    }
    Time.Daylight = static_cast<UINT8>(*Flags);
  } else {
    // The remaining name is --nanosecond: ParseCommandOptions calls this only for the options in
    // its table that take a value.
    const std::optional<long long> Nanosecond = ParseInteger(Value, 0, UINT32_MAX);
    if (!Nanosecond) {
      return "--nanosecond takes a number 0 to 4294967295 (the driver accepts up to "
             "999999999), not " +
             Quoted(Value);
    }
    Time.Nanosecond = static_cast<UINT32>(*Nanosecond);
  }
  return std::nullopt;
}

// Reads the options of Command that follow it; the reason when one is wrong. A word that
// is none of them is left for the next command or the tool's own options.
std::optional<std::string> ParseCommandOptions(ArgumentReader &Reader, Command &Command) {
  // The word is only looked at until it is known to belong to this command. Options may come in
  // any order, and the loop ends at the first word that is not one.
  for (std::optional<std::string> Word = Reader.Peek(); Word; Word = Reader.Peek()) {
    const std::size_t Equals = Word->find('=');
    // Without an equals sign the position is npos and substr gives the whole word.
    // "--time-zone=-60" splits into "--time-zone" and "-60".
    const std::string Name = Word->substr(0, Equals);
    const auto &Options = CommandOptions();
    const auto Option = std::find_if(Options.begin(), Options.end(), [&](const CommandOption &O) {
      return O.Name == Name &&
             std::find(O.Kinds.begin(), O.Kinds.end(), Command.Kind) != O.Kinds.end();
    });
    if (Option == Options.end()) {
      // This is not an error yet. After get-time, "--no-enabled" goes back to ParseArguments,
      // where ParseOption reports it as an unknown option.
      return std::nullopt;
    }
    Reader.Next();
    // The text is put together again with spaces, so "--daylight=1" and "--daylight 1" give the
    // same command text.
    Command.Text += " " + Name;
    if (Option->Null) {
      if (Equals != std::string::npos) {
        return Name + " takes no value";
      }
      // Giving the option twice adds the pointer twice, which changes nothing for IsNull, as it
      // only searches the list.
      Command.Null.push_back(*Option->Null);
      continue;
    }
    // A value after the equals sign is used even when empty: "--daylight=" is refused below and
    // does not take the next word instead.
    const std::optional<std::string> Value =
        Equals != std::string::npos ? Word->substr(Equals + 1) : Reader.Value();
    if (!Value || Value->empty()) {
      return Name + " needs a value";
    }
    Command.Text += " " + *Value;
    // Each option overwrites its field, so when one is repeated the last value counts.
    if (std::optional<std::string> Error = SetTimeField(Name, *Value, Command.Time)) {
      return Error;
    }
  }
  return std::nullopt;
}

// The command that set-time or set-wakeup makes of Text, the word after it.
std::variant<Command, std::string> TimeCommand(const std::string &Word,
                                               const std::optional<std::string> &Text) {
  const bool Wakeup = Word == "set-wakeup";
  const std::string Accepted =
      std::string("a date and time YYYY-MM-DDTHH:MM:SS") + (Wakeup ? " or 'off'" : "");
  if (!Text) {
    return Word + " needs " + Accepted;
  }
  // 'off' has this meaning for set-wakeup only. Disarm lists Time as NULL, which also makes
  // ParseCommand skip the options that would fill in a time.
  if (Wakeup && *Text == "off") {
    return Command{CommandKind::Disarm, Word + " off", {}, 0, {Pointer::Time}};
  }
  const CommandKind Kind = Wakeup ? CommandKind::Arm : CommandKind::SetTime;
  // Recognised only in the place of the time. Written after a time, --no-time is not an option of
  // these commands and is refused as unknown.
  if (*Text == "--no-time") {
    return Command{Kind, Word + " --no-time", {}, 0, {Pointer::Time}};
  }
  const std::optional<EFI_TIME> Time = ParseIsoTime(*Text);
  if (!Time) {
    return Word + " takes " + Accepted + ", not " + Quoted(*Text) +
           " (or --no-time, for a NULL Time)";
  }
  return Command{Kind, Word + " " + *Text, *Time, 0, {}};
}

// Adds the command Word names, reading its value and options from Reader; the reason when
// it cannot.
std::optional<std::string> ParseCommand(const std::string &Word, ArgumentReader &Reader,
                                        Options &Parsed) {
  // advance and demo return early, since neither has options of its own.
  if (Word == "advance") {
    return ParseAdvance(Reader.Value(), Parsed);
  }
  if (Word == "demo") {
    Parsed.Commands.push_back({CommandKind::Demo, Word, {}, 0, {}});
    return std::nullopt;
  }
  // Made starts out as get-time, so that word needs no branch below and the last test has only to
  // catch unknown words.
  Command Made{CommandKind::GetTime, Word, {}, 0, {}};
  if (Word == "get-wakeup") {
    Made.Kind = CommandKind::GetWakeup;
  } else if (Word == "set-time" || Word == "set-wakeup") {
    auto TimeMade = TimeCommand(Word, Reader.Value());
    if (const auto *Error = std::get_if<std::string>(&TimeMade)) {
      return *Error;
    }
    Made = std::get<Command>(TimeMade);
  } else if (Word != "get-time") {
    return "unknown command " + Quoted(Word) + " (commands: " + COMMAND_NAMES + ")";
  }
  // With Time passed as NULL there are no fields to set, so the options are not read: in
  // "set-wakeup off --daylight 1" the option is left to ParseArguments, which reports it as
  // unknown.
  if (!Made.IsNull(Pointer::Time) || Made.Kind == CommandKind::GetTime ||
      Made.Kind == CommandKind::GetWakeup) {
    if (std::optional<std::string> Error = ParseCommandOptions(Reader, Made)) {
      return Error;
    }
  }
  // Added only once its options have been read, because they change both its text and its time.
  Parsed.Commands.push_back(Made);
  return std::nullopt;
}

// The faults --fault names, for this run's clock.
std::optional<std::string> ParseFault(const std::string &Name, Options &Parsed) {
  // Sets one flag and leaves the others alone, so that several --fault options add up.
  if (Name == "vrt-clear") {
    Parsed.Faults.VrtClear = true;
  } else if (Name == "uip-stuck") {
    Parsed.Faults.UipStuck = true;
  } else if (Name == "refresh-stuck") {
    Parsed.Faults.RefreshStuck = true;
  } else {
    return "--fault takes vrt-clear, uip-stuck or refresh-stuck, not " + Quoted(Name);
  }
  return std::nullopt;
}

// Takes the option Name, its value read from Inline (--name=value) or from Reader.
std::optional<std::string> ParseOption(const std::string &Name,
                                       const std::optional<std::string> &Inline,
                                       ArgumentReader &Reader, Options &Parsed) {
  // Points at the switch that the name stands for; null means that the option takes a value or is
  // unknown.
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
  // The name is checked before a value is taken, so a misspelt option at the end of the line is
  // called unknown and not short of a value. It also lets the last branch below stand for --start
  // alone.
  if (Name != "--image" && Name != "--model" && Name != "--state" && Name != "--format" &&
      Name != "--start" && Name != "--fault") {
    return "unknown option " + Quoted(Name) +
           " (options: --image, --model, --format, --start, --fault, --trace, --state, --help, "
           "--version)";
  }
  const std::optional<std::string> Value = Inline ? Inline : Reader.Value();
  // An empty value is refused for all of these options, in either form: "--state=" as well as an
  // empty next word.
  if (!Value || Value->empty()) {
    // The std::string in the --model branch gives the whole choice that type. The last text serves
    // --image and --state, which both take a file name.
    return Name + (Name == "--format"  ? " needs bcd24, bcd12, bin24 or bin12"
                   : Name == "--start" ? " needs a date and time YYYY-MM-DDTHH:MM:SS"
                   : Name == "--fault" ? " needs vrt-clear, uip-stuck or refresh-stuck"
                   : Name == "--model" ? std::string(" needs ") + MODEL_OPTIONS
                                       : " needs a file name");
  }
  if (Name == "--fault") {
    return ParseFault(*Value, Parsed);
  }
  if (Name == "--model") {
    // Stored before it is tested; on a mismatch the error makes ParseArguments drop the whole of
    // Parsed, so the empty model is never used.
    Parsed.Model = ModelOfOption(*Value);
    if (!Parsed.Model) {
      return "--model takes " + std::string(MODEL_OPTIONS) + ", not " + Quoted(*Value);
    }
  } else if (Name == "--image") {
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

bool Command::IsNull(Pointer Which) const {
  return std::find(Null.begin(), Null.end(), Which) != Null.end();
}

// Arguments must not include the program's name, since the first word is already read as an option
// or a command.
std::variant<Options, std::string> ParseArguments(std::span<char *const> Arguments) {
  Options Parsed;
  ArgumentReader Reader(Arguments);
  bool OptionsEnded = false;
  while (!Reader.Done()) {
    const std::string Word = Reader.Next();
    std::optional<std::string> Error;
    // Only the first "--" is a separator; a second one is read as a command and refused. It ends
    // the tool's own options, while a command written after it still reads the options that belong
    // to it.
    if (!OptionsEnded && Word == "--") {
      // A lone "-" has size 1 and so is not an option: it goes to ParseCommand, which calls it an
      // unknown command.
      OptionsEnded = true;
    } else if (!OptionsEnded && Word.size() > 1 && Word[0] == '-') {
      // The split is at the first equals sign, so a value may contain more of them: "--image=a=b"
      // names the file "a=b".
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
  // --help and --version stand on their own without a command. This is reached only when every
  // word was accepted, so a mistake elsewhere on the line is reported even when --help is given.
  if (!Parsed.Help && !Parsed.Version && Parsed.Commands.empty()) {
    return std::string("no command given (commands: ") + COMMAND_NAMES + ")";
  }
  return Parsed;
}

}  // namespace sim
