// SPDX-License-Identifier: BSD-2-Clause-Patent
// smmrtc-sim's command line: options (--name VALUE, --name=VALUE, -h, and -- to end them)
// and the commands to carry out in order, each checked before anything runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "include/smmrtc/UefiBaseTypes.h"
#include "tools/emulation/FakePlatform.h"
#include "tools/emulation/Mc146818Clock.h"

namespace sim {

// The years a clock started with --start reads back through the driver: the driver reads
// the century register as 19 or 20 only.
inline constexpr int FIRST_READABLE_YEAR = 1900;
inline constexpr int LAST_READABLE_YEAR = 2099;

enum class CommandKind { GetTime, SetTime, GetWakeup, Arm, Disarm, Advance, Demo };

// A pointer argument of a service, which a command may pass as NULL.
enum class Pointer { Time, Capabilities, Enabled, Pending };

struct Command {
  CommandKind Kind;
  std::string Text;  // the command as given, with its value: "set-time 2071-05-10T23:59:58"
  EFI_TIME Time{};   // TimeZone 0, Daylight 0 and Nanosecond 0 unless given
  UINT64 Microseconds = 0;
  std::vector<Pointer> Null;  // the pointers passed as NULL

  bool IsNull(Pointer Which) const;
};

struct Options {
  std::optional<std::string> ImagePath;           // none: the image installed beside the tool
  std::optional<emulation::FirmwareModel> Model;  // none: the model the image is built for
  std::optional<UINT8> Format;
  std::optional<emulation::ClockTime> Start;
  emulation::ClockFaults Faults;
  std::optional<std::string> StatePath;
  bool Trace = false;
  bool Help = false;
  bool Version = false;
  std::vector<Command> Commands;
};

// The options and commands, or the one-line reason they cannot be used.
std::variant<Options, std::string> ParseArguments(std::span<char *const> Arguments);

// The text of --help.
extern const char *const USAGE;

}  // namespace sim
