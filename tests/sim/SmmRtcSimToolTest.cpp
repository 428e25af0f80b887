// SPDX-License-Identifier: BSD-2-Clause-Patent
// smmrtc-sim as a user runs it, in a child process: bad arguments, refused services and
// their reasons, foreign and damaged images, the state file kept between runs (its mode
// too) and refused when damaged, foreign or read-only, a full standard output, the demo.
#include <fcntl.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/driver/ImageSymbols.h"
#include "tools/emulation/PeImageFormat.h"
#include "tools/emulation/PeLoader.h"

namespace {

struct Outcome {
  int Exit;
  std::string Out;
  std::string Err;
};

std::string ReadFile(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path &Path, const std::string &Bytes) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
}

// A build of smmrtc-sim: the plain one users run, or the sanitized copy of the tests.
struct ToolBuild {
  const char *Name;
  const char *Path;
};

void PrintTo(const ToolBuild &Build, std::ostream *Out) {
  *Out << Build.Name;
}

// A directory of its own for each test, removed afterwards.
class SmmRtcSimToolTest : public testing::TestWithParam<ToolBuild> {
 protected:
  void SetUp() override {
    const testing::TestInfo *Info = testing::UnitTest::GetInstance()->current_test_info();
    std::string Name = Info->name();
    std::replace(Name.begin(), Name.end(), '/', '-');
    // mkdtemp: a new folder of a name no one can foresee, open to this user alone, in
    // place of a fixed name that another could have made (or linked) first.
    std::string Template =
        (std::filesystem::path(testing::TempDir()) / ("smmrtc-sim-" + Name + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(Template.data()), nullptr)
        << "mkdtemp " << Template << ": " << std::strerror(errno);
    Directory = Template;
  }
  void TearDown() override { std::filesystem::remove_all(Directory); }

  // Runs smmrtc-sim with Arguments, stdout and stderr captured in files (stdout sent to
  // Output instead when one is given).
  Outcome Run(const std::vector<std::string> &Arguments,
              const std::optional<std::filesystem::path> &Output = std::nullopt,
              const char *Program = nullptr) {
    const std::filesystem::path OutPath = Output.value_or(Directory / "stdout");
    const pid_t Child = Start(Arguments, OutPath, Program);
    const std::optional<int> Status = WaitWithLimit(Child);
    if (!Status) {
      ADD_FAILURE() << "smmrtc-sim did not end within " << RUN_LIMIT.count() << " s";
      return {-1, "", ""};
    }
    return {WIFEXITED(*Status) ? WEXITSTATUS(*Status) : -1, Output ? "" : ReadFile(OutPath),
            ReadFile(Directory / "stderr")};
  }

  // Starts smmrtc-sim with Arguments, stdout to OutPath and stderr to the file "stderr".
  // Program: another tool than the build of smmrtc-sim under test.
  pid_t Start(const std::vector<std::string> &Arguments, const std::filesystem::path &OutPath,
              const char *Program = nullptr) {
    Program = Program != nullptr ? Program : GetParam().Path;
    const std::filesystem::path ErrPath = Directory / "stderr";
    const pid_t Child = fork();
    if (Child == 0) {
      const int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(Out, STDOUT_FILENO);
      dup2(Err, STDERR_FILENO);
      // The tool starts with standard input, output and error only, so that the pipe of its
      // child has the descriptors a crafted image expects (FORGED_MESSAGE, FORGED_RESULT).
      close_range(STDERR_FILENO + 1, ~0U, 0);
      for (const auto &[Name, Value] : Environment) {
        setenv(Name.c_str(), Value.c_str(), 1);
      }
      // A wild access of the image's code ends the sanitized copy by SIGSEGV too, as it
      // ends the plain one, rather than in the sanitizer's report.
      setenv("ASAN_OPTIONS", "handle_segv=0", 1);
      // Core files allowed, in the test's own directory: the tool must not leave any.
      rlimit Core{};
      getrlimit(RLIMIT_CORE, &Core);
      Core.rlim_cur = Core.rlim_max;
      setrlimit(RLIMIT_CORE, &Core);
      if (chdir(Directory.c_str()) != 0) {
        _exit(126);
      }
      std::vector<char *> Argv{const_cast<char *>(Program)};
      for (const std::string &Argument : Arguments) {
        Argv.push_back(const_cast<char *>(Argument.c_str()));
      }
      Argv.push_back(nullptr);
      execv(Program, Argv.data());
      _exit(127);
    }
    return Child;
  }

  // The status of the tool started as Child, which is given RUN_LIMIT to end; past it, it is
  // ended (SIGTERM, which ends its own child first, then SIGKILL) and nothing is returned.
  // PeakMemory is the most memory the tool or its child held, in KiB.
  std::optional<int> WaitWithLimit(pid_t Child) {
    const auto Deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
    int Status = 0;
    rusage Usage{};
    while (wait4(Child, &Status, WNOHANG, &Usage) == 0) {
      if (std::chrono::steady_clock::now() >= Deadline) {
        kill(Child, SIGTERM);
        usleep(END_GRACE_MICROSECONDS);
        kill(Child, SIGKILL);
        waitpid(Child, &Status, 0);
        return std::nullopt;
      }
      usleep(POLL_MICROSECONDS);
    }
    PeakMemory = Usage.ru_maxrss;
    return Status;
  }

  // Far beyond the slowest run of these tests (the plain tool's whole budget of 20 s).
  static constexpr std::chrono::seconds RUN_LIMIT{90};
  static constexpr useconds_t END_GRACE_MICROSECONDS = 1000000;
  static constexpr useconds_t POLL_MICROSECONDS = 10000;

  // A state file of a clock started at START, for runs that must leave it alone.
  std::filesystem::path MakeState(const std::string &Name) {
    const std::filesystem::path Path = Directory / Name;
    EXPECT_EQ(Run({"--state", Path.string(), "--start", START, "get-time"}).Exit, 0);
    return Path;
  }

  static constexpr const char *START = "2071-05-10T14:30:45";

  std::filesystem::path Directory;
  std::vector<std::pair<std::string, std::string>> Environment;  // set for each run
  long PeakMemory = 0;  // of the last run that ended, in KiB
};

// What a sanitizer, a crash or an uncaught exception would leave on standard error.
bool LooksLikeADump(const std::string &Err) {
  for (const char *Sign : {"Sanitizer", "runtime error", "core dumped", "terminate called",
                           "basic_filebuf", "Aborted"}) {
    if (Err.find(Sign) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A usage error is one line that says what was wrong and what is accepted; nothing runs.
TEST_P(SmmRtcSimToolTest, BadArgumentsGiveOneLineAndExitTwo) {
  struct Case {
    std::vector<std::string> Arguments;
    const char *Reason;
  };
  const Case CASES[] = {
      {{}, "no command given"},
      {{"--trace"}, "no command given"},
      {{"get-times"}, "unknown command 'get-times' (commands: get-time, set-time,"},
      {{"--frobnicate", "get-time"}, "unknown option '--frobnicate'"},
      {{"--", "--help"}, "unknown command '--help'"},
      {{"--trace=yes", "get-time"}, "--trace takes no value"},
      {{"set-time"}, "set-time needs a date and time YYYY-MM-DDTHH:MM:SS"},
      {{"set-time", "2071-05-10 14:30:45"}, "YYYY-MM-DDTHH:MM:SS, not '2071-05-10 14:30:45'"},
      {{"set-wakeup", "soon"}, "YYYY-MM-DDTHH:MM:SS or 'off', not 'soon'"},
      {{"advance", "-1"}, "such as 4 or 0.75, not '-1'"},
      {{"advance", "1e3"}, "such as 4 or 0.75, not '1e3'"},
      {{"advance", "31622401"}, "at most 31622400 s (366 days) at a time"},
      {{"advance", "99999999999"}, "at most 31622400 s (366 days) at a time"},
      {{"advance", "0.0000001"}, "steps of 1 us, at most 6 decimals, not '0.0000001'"},
      {{"--format", "bcd", "get-time"}, "bcd24, bcd12, bin24 or bin12, not 'bcd'"},
      {{"--start", "2071-02-29T00:00:00", "get-time"}, "not a date and time that exists"},
      {{"--start=2150-01-01T00:00:00", "get-time"}, "would read 2050-01-01T00:00:00"},
      {{"--start", "1899-12-31T23:59:59", "get-time"}, "outside the years 1900 to 2099"},
      {{"--image"}, "--image needs a file name"},
      {{"--image=", "get-time"}, "--image needs a file name"},
      {{"get-time", "--state"}, "--state needs a file name"},
      {{"--fault", "battery", "get-time"}, "vrt-clear, uip-stuck or refresh-stuck, not 'battery'"},
      {{"get-time", "--no-time=1"}, "--no-time takes no value"},
      {{"set-time", "2071-05-10T14:30:45", "--time-zone", "east"}, "or 'unspecified', not 'east'"},
      {{"set-time", "2071-05-10T14:30:45", "--daylight", "256"}, "0 to 255"},
      {{"set-time", "2071-05-10T14:30:45", "--nanosecond"}, "--nanosecond needs a value"},
      {{"get-wakeup", "--time-zone", "0"}, "unknown option '--time-zone'"},
  };
  for (const Case &Case : CASES) {
    const Outcome Result = Run(Case.Arguments);
    const std::string Shown = Case.Reason;
    EXPECT_EQ(Result.Exit, 2) << Shown;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Result.Err;
    EXPECT_NE(Result.Err.find("; see smmrtc-sim --help\n"), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Err.find('\n'), Result.Err.size() - 1) << "not one line: " << Result.Err;
    EXPECT_EQ(Result.Out, "") << Shown;
  }
}

// -h and --help print the same text, which says how a failure stops the run and what each
// exit status means; --version prints the project's version; --name=value and -- work.
TEST_P(SmmRtcSimToolTest, HelpVersionAndOptionSpellings) {
  const Outcome Help = Run({"--help"});
  EXPECT_EQ(Help.Exit, 0);
  EXPECT_EQ(Help.Out.find("usage: smmrtc-sim"), 0u);
  for (const char *Text : {"the first one that fails stops the rest",
                           "Exit status:", "0  every command was carried out", "2  bad arguments",
                           "years 1980 to 2099", "2 to 86,400 s"}) {
    EXPECT_NE(Help.Out.find(Text), std::string::npos) << Text;
  }
  EXPECT_EQ(Run({"-h"}).Out, Help.Out);

  const Outcome Version = Run({"--version"});
  EXPECT_EQ(Version.Exit, 0);
  EXPECT_EQ(Version.Out, std::string("smmrtc-sim ") + SMMRTC_VERSION + "\n");

  const Outcome Spelled = Run({"--start=2071-05-10T14:30:45", "--format=bin12", "--", "get-time"});
  EXPECT_EQ(Spelled.Exit, 0) << Spelled.Err;
  EXPECT_NE(Spelled.Out.find("get-time    EFI_SUCCESS            2071-05-10T14:30:45"),
            std::string::npos)
      << Spelled.Out;
}

// A refused service is printed by name with the rule it broke and what the clock read; the
// commands after it are named as not run, and the run ends with status 1.
TEST_P(SmmRtcSimToolTest, RefusedServiceNamesTheRuleAndStopsTheRest) {
  struct Case {
    std::vector<std::string> Commands;
    std::vector<const char *> Reasons;
  };
  const Case CASES[] = {
      {{"set-wakeup", "2071-05-10T14:30:46", "get-time", "advance", "3"},
       {"set-wakeup 2071-05-10T14:30:46 failed with EFI_INVALID_PARAMETER: it is 1 s after "
        "the clock's time 2071-05-10T14:30:45",
        "2 to 86,400 s (24 h) after the clock's time, 2071-05-10T14:30:47 to "
        "2071-05-11T14:30:45",
        "not run after the failure: get-time, advance 3"}},
      {{"set-wakeup", "2071-05-11T14:30:46"}, {"it is 86401 s after"}},
      {{"set-wakeup", "2071-05-10T14:30:44"}, {"it is 1 s before"}},
      {{"set-wakeup", "2100-01-01T00:00:00"}, {"the driver accepts years 1980 to 2099"}},
      {{"set-time", "2100-01-01T00:00:00", "get-time"},
       {"set-time 2100-01-01T00:00:00 failed with EFI_INVALID_PARAMETER: the driver accepts "
        "years 1980 to 2099",
        "not run after the failure: get-time"}},
      {{"set-time", "1979-12-31T23:59:59"}, {"years 1980 to 2099"}},
      {{"set-time", "2071-02-29T00:00:00"}, {"February 2071 has days 01 to 28"}},
      {{"set-time", "2071-13-01T00:00:00"}, {"months run from 01 to 12"}},
      {{"set-time", "2071-05-10T24:00:00"}, {"hours run from 00 to 23"}},
  };
  for (const Case &Case : CASES) {
    std::vector<std::string> Arguments{"--start", START};
    Arguments.insert(Arguments.end(), Case.Commands.begin(), Case.Commands.end());
    const Outcome Result = Run(Arguments);
    EXPECT_EQ(Result.Exit, 1) << Case.Commands[1];
    EXPECT_NE(Result.Out.find(Case.Commands[0] + std::string(11 - Case.Commands[0].size(), ' ') +
                              " EFI_INVALID_PARAMETER"),
              std::string::npos)
        << Result.Out;
    EXPECT_EQ(Result.Out.find("get-time"), std::string::npos) << Result.Out;
    for (const char *Reason : Case.Reasons) {
      EXPECT_NE(Result.Err.find(Reason), std::string::npos) << Result.Err;
    }
  }
}

// On the last day of 2099 the window that a refusal quotes ends where the driver's years end.
TEST_P(SmmRtcSimToolTest, RefusedWakeupQuotesTheWindowCutAtTheEndOf2099) {
  const struct {
    const char *Start;
    const char *Wanted;
    const char *Reason;
  } CASES[] = {
      {"2099-12-31T23:00:00", "2099-12-31T22:00:00",
       "after the clock's time, 2099-12-31T23:00:02 to 2099-12-31T23:59:59\n"},
      {"2099-12-31T23:59:58", "2099-12-31T23:59:59",
       "no time can be armed now, since the window lies past 2099"},
  };
  for (const auto &Case : CASES) {
    const Outcome Result = Run({"--start", Case.Start, "set-wakeup", Case.Wanted});
    EXPECT_EQ(Result.Exit, 1) << Case.Start;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Result.Err;
  }
}

// Every status of the services can be seen from the command line: the clock's faults, the
// fields of EFI_TIME beyond the second, NULL pointers where the record allows them and where
// the service refuses them; GetTime prints what it returned, capabilities included.
TEST_P(SmmRtcSimToolTest, FaultsFieldsAndNullPointersShowEveryStatus) {
  struct Case {
    std::vector<std::string> Arguments;
    int Exit;
    std::vector<const char *> Out;
    const char *Err;
  };
  const Case CASES[] = {
      {{"get-time"},
       0,
       {"get-time    EFI_SUCCESS            2071-05-10T14:30:45",
        "\n            TimeZone unspecified, Daylight 0, Nanosecond 0; Resolution 1, "
        "Accuracy 50000000, SetsToZero FALSE\n"},
       ""},
      {{"get-time", "--no-capabilities"}, 0, {"Nanosecond 0; Capabilities NULL\n"}, ""},
      {{"--fault", "vrt-clear", "get-time"},
       1,
       {"get-time    EFI_DEVICE_ERROR"},
       "get-time failed with EFI_DEVICE_ERROR: the clock reports its time as not valid"},
      {{"--fault=uip-stuck", "get-time"},
       1,
       {"get-time    EFI_TIMEOUT"},
       "update cycle did not end within the driver's wait"},
      {{"--fault", "refresh-stuck", "get-time", "advance", "0.9999", "get-time"},
       1,
       {"get-time    EFI_SUCCESS", "get-time    EFI_TIMEOUT"},
       "the refresh toggle of port 0x61, which times the driver's wait, stood still"},
      {{"set-time", "2071-05-10T14:30:45", "--time-zone", "-60", "--daylight", "1",
        "--nanosecond=5", "get-time"},
       0,
       {"set-time    EFI_SUCCESS            2071-05-10T14:30:45 TimeZone -60, Daylight 1, "
        "Nanosecond 5"},
       ""},
      {{"set-wakeup", "2071-05-10T15:00:00", "--time-zone", "unspecified"},
       0,
       {"armed for 2071-05-10T15:00:00 TimeZone unspecified, Daylight 0, Nanosecond 0"},
       ""},
      {{"set-time", "2071-05-10T14:30:45", "--time-zone", "1441"},
       1,
       {"set-time    EFI_INVALID_PARAMETER"},
       "--time-zone 1441 failed with EFI_INVALID_PARAMETER: TimeZone is -1440 to 1440"},
      {{"set-time", "2071-05-10T14:30:45", "--daylight", "4"},
       1,
       {},
       "Daylight holds bits 0 and 1"},
      {{"set-wakeup", "2071-05-10T15:00:00", "--nanosecond", "1000000000"},
       1,
       {"set-wakeup  EFI_INVALID_PARAMETER"},
       "Nanosecond runs from 0 to 999999999"},
      {{"get-time", "--no-time"},
       1,
       {"get-time    EFI_INVALID_PARAMETER  Time NULL"},
       "get-time --no-time failed with EFI_INVALID_PARAMETER: the service takes no NULL"},
      {{"set-time", "--no-time"}, 1, {"set-time    EFI_INVALID_PARAMETER  Time NULL"}, "NULL"},
      {{"set-wakeup", "--no-time"}, 1, {"set-wakeup  EFI_INVALID_PARAMETER  Time NULL"}, "NULL"},
      {{"get-wakeup", "--no-enabled", "--no-pending"},
       1,
       {"get-wakeup  EFI_INVALID_PARAMETER  Enabled NULL, Pending NULL"},
       "NULL"},
      {{"get-wakeup", "--no-time"}, 1, {"get-wakeup  EFI_INVALID_PARAMETER  Time NULL"}, "NULL"},
  };
  for (const Case &Case : CASES) {
    std::vector<std::string> Arguments{"--start", START};
    Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
    const Outcome Result = Run(Arguments);
    const std::string Shown = Case.Arguments.back();
    EXPECT_EQ(Result.Exit, Case.Exit) << Shown << ": " << Result.Err;
    for (const char *Text : Case.Out) {
      EXPECT_NE(Result.Out.find(Text), std::string::npos) << Text << "\n" << Result.Out;
    }
    EXPECT_NE(Result.Err.find(Case.Err), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Err.empty(), Case.Exit == 0) << Result.Err;
  }
}

// A fault lasts for its run: the state file keeps the clock, not the fault.
TEST_P(SmmRtcSimToolTest, FaultIsNotKeptInTheStateFile) {
  const std::string State = MakeState("clock.state").string();
  EXPECT_EQ(Run({"--state", State, "--fault", "vrt-clear", "get-time"}).Exit, 1);
  const Outcome Later = Run({"--state", State, "get-time"});
  EXPECT_EQ(Later.Exit, 0) << Later.Err;
}

// The clock, its format and its virtual time carry over from one run to the next.
TEST_P(SmmRtcSimToolTest, StateFileCarriesTheClockBetweenRuns) {
  const std::string State = (Directory / "clock.state").string();
  const Outcome First = Run({"--state", State, "--start", "2071-05-10T23:59:50", "--format",
                             "bin12", "advance", "5", "get-time"});
  ASSERT_EQ(First.Exit, 0) << First.Err;
  EXPECT_NE(First.Out.find("2071-05-10T23:59:55"), std::string::npos) << First.Out;

  const Outcome Second = Run({"--state", State, "--trace", "advance", "7.5", "get-time"});
  ASSERT_EQ(Second.Exit, 0) << Second.Err;
  EXPECT_NE(Second.Out.find("get-time    EFI_SUCCESS            2071-05-11T00:00:02"),
            std::string::npos)
      << Second.Out;
  EXPECT_NE(Second.Out.find("read register B: SET clear, AIE clear, binary 12-hour"),
            std::string::npos)
      << Second.Out;
  EXPECT_NE(Second.Out.find("read hours: 12 AM"), std::string::npos) << Second.Out;

  const Outcome Restart = Run({"--state", State, "--start", "2071-05-10T00:00:00", "get-time"});
  EXPECT_EQ(Restart.Exit, 2);
  EXPECT_NE(Restart.Err.find("already holds"), std::string::npos) << Restart.Err;
}

// A file that is not a state, or a damaged one, is named with the reason and left alone.
TEST_P(SmmRtcSimToolTest, DamagedOrForeignStateFileIsRefusedAndKept) {
  const std::filesystem::path Good = Directory / "good.state";
  ASSERT_EQ(Run({"--state", Good.string(), "--start", "2071-05-10T14:30:45", "get-time"}).Exit, 0);
  const std::string Valid = ReadFile(Good);
  ASSERT_FALSE(Valid.empty());
  std::string Flipped = Valid;
  Flipped[20] ^= 0x01;
  std::string NewerVersion = Valid;
  NewerVersion[8] = 2;

  struct Case {
    const char *Name;
    std::string Bytes;
    const char *Reason;
  };
  const Case CASES[] = {
      {"foreign", "#!/bin/sh\necho hello\n", "not a smmrtc-sim state file"},
      {"empty", "", "not a smmrtc-sim state file"},
      {"truncated", Valid.substr(0, Valid.size() - 1), "wrong size"},
      {"lengthened", Valid + "x", "wrong size"},
      {"flipped bit", Flipped, "checksum mismatch"},
      {"other version", NewerVersion, "version 2"},
  };
  for (const Case &Case : CASES) {
    const std::filesystem::path Path = Directory / Case.Name;
    WriteFile(Path, Case.Bytes);
    const Outcome Result = Run({"--state", Path.string(), "get-time"});
    EXPECT_EQ(Result.Exit, 1) << Case.Name;
    EXPECT_NE(Result.Err.find(Path.string()), std::string::npos) << Result.Err;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Out, "") << Case.Name;
    EXPECT_EQ(ReadFile(Path), Case.Bytes) << Case.Name << ": the file was changed";
  }
}

// A state file's bytes with fields replaced and the checksum made right again, as only a
// hand could make them. Layout: magic 8, version 4, CMOS 128, index port, century mode,
// VRT, virtual time 8, next update end 8, CRC-32 4 (tools/smmrtc-sim/StateFile.cpp).
class StateBytes {
 public:
  static constexpr std::size_t CENTURY = 141;
  static constexpr std::size_t VALID = 142;
  static constexpr std::size_t NOW = 143;
  static constexpr std::size_t NEXT_UPDATE = 151;

  explicit StateBytes(std::string Bytes) : Bytes(std::move(Bytes)) {}

  UINT64 Get(std::size_t Offset) const {
    UINT64 Value = 0;
    std::memcpy(&Value, Bytes.data() + Offset, sizeof Value);
    return Value;
  }

  StateBytes With(std::size_t Offset, UINT64 Value, std::size_t Width = 8) const {
    StateBytes Changed = *this;
    std::memcpy(Changed.Bytes.data() + Offset, &Value, Width);
    UINT32 Crc = 0xFFFFFFFF;
    for (std::size_t Index = 0; Index + 4 < Changed.Bytes.size(); Index++) {
      Crc ^= static_cast<UINT8>(Changed.Bytes[Index]);
      for (int Bit = 0; Bit < 8; Bit++) {
        Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
      }
    }
    Crc = ~Crc;
    std::memcpy(Changed.Bytes.data() + Changed.Bytes.size() - 4, &Crc, 4);
    return Changed;
  }

  std::string Bytes;
};

// A file whose checksum is right but whose fields no clock could hold is refused, naming
// the rule it breaks, and left alone; virtual time near the counter's end is one of them. A
// file at the very edge of each rule is a clock, and runs.
TEST_P(SmmRtcSimToolTest, StateFileBreakingAClockRuleIsRefused) {
  const StateBytes Good(ReadFile(MakeState("good.state")));
  const UINT64 Now = Good.Get(StateBytes::NOW);
  constexpr UINT64 NEAR_END = ~0ULL - 10000000;
  struct Case {
    const char *Name;
    StateBytes Bytes;
    const char *Reason;
  };
  const Case CASES[] = {
      {"century mode", Good.With(StateBytes::CENTURY, 2, 1),
       "century mode 2, where 0 is plain CMOS RAM and 1 a century that advances"},
      {"VRT", Good.With(StateBytes::VALID, 2, 1), "register D's VRT flag 2, where it is 0 or 1"},
      {"time near 2^64",
       Good.With(StateBytes::NOW, NEAR_END).With(StateBytes::NEXT_UPDATE, NEAR_END + 500000),
       "virtual time 18446744073699.551615 s, beyond the most a state file holds, "
       "9223372036854.775808 s (2^63 us)"},
      {"update now", Good.With(StateBytes::NEXT_UPDATE, Now), "s, not after the virtual time"},
      {"update past", Good.With(StateBytes::NEXT_UPDATE, Now - 1), "s, not after the virtual time"},
      {"update too far", Good.With(StateBytes::NEXT_UPDATE, Now + 1000001),
       "the next update ends 1.000001 s after the virtual time, where an update comes every "
       "second"},
  };
  for (const Case &Case : CASES) {
    const std::filesystem::path Path = Directory / "crafted.state";
    WriteFile(Path, Case.Bytes.Bytes);
    const Outcome Result = Run({"--state", Path.string(), "get-time"});
    EXPECT_EQ(Result.Exit, 1) << Case.Name;
    EXPECT_NE(Result.Err.find(Path.string() + ": damaged state file: "), std::string::npos)
        << Result.Err;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Case.Name << ": " << Result.Err;
    EXPECT_EQ(Result.Out, "") << Case.Name;
    EXPECT_EQ(ReadFile(Path), Case.Bytes.Bytes) << Case.Name << ": the file was changed";
  }

  // The edges the rules allow, kept as they were by a run that lets no time pass: virtual
  // time exactly 2^63 us, the next update exactly 1 s on.
  constexpr UINT64 MOST = 1ULL << 63;
  const struct {
    const char *Name;
    StateBytes Bytes;
  } EDGES[] = {
      {"time 2^63", Good.With(StateBytes::NOW, MOST).With(StateBytes::NEXT_UPDATE, MOST + 500000)},
      {"update 1 s on", Good.With(StateBytes::NEXT_UPDATE, Now + 1000000)},
  };
  for (const auto &Edge : EDGES) {
    const std::filesystem::path Path = Directory / "edge.state";
    WriteFile(Path, Edge.Bytes.Bytes);
    const Outcome Result = Run({"--state", Path.string(), "advance", "0"});
    EXPECT_EQ(Result.Exit, 0) << Edge.Name << ": " << Result.Err;
    EXPECT_EQ(ReadFile(Path), Edge.Bytes.Bytes) << Edge.Name;
  }
  // A call's port accesses carry the clock past 2^63 us: the state is not saved, and says so.
  const std::filesystem::path Path = Directory / "edge.state";
  WriteFile(Path, EDGES[0].Bytes.Bytes);
  const Outcome Past = Run({"--state", Path.string(), "get-time"});
  EXPECT_EQ(Past.Exit, 1);
  EXPECT_NE(Past.Err.find("its virtual time 9223372036854.775832 s is past the most a state "
                          "file holds"),
            std::string::npos)
      << Past.Err;
  EXPECT_EQ(ReadFile(Path), EDGES[0].Bytes.Bytes);
}

// advance goes up to 366 days at a time, and no further than 10^12 s of virtual time: a
// clock 10 s short of it goes 10 s on, and then refuses the next microsecond (the commands
// that ran are saved).
TEST_P(SmmRtcSimToolTest, AdvanceStopsAtItsLimits) {
  const Outcome Year = Run({"--start", START, "advance", "31622400", "get-time"});
  EXPECT_EQ(Year.Exit, 0) << Year.Err;
  EXPECT_NE(Year.Out.find("get-time    EFI_SUCCESS            2072-05-10T14:30:45"),
            std::string::npos)
      << Year.Out;

  constexpr UINT64 LIMIT = 1000000000000ULL * 1000000;
  const std::filesystem::path Path = MakeState("late.state");
  const StateBytes Late = StateBytes(ReadFile(Path))
                              .With(StateBytes::NOW, LIMIT - 10000000)
                              .With(StateBytes::NEXT_UPDATE, LIMIT - 9500000);
  WriteFile(Path, Late.Bytes);
  const Outcome Reached = Run({"--state", Path.string(), "advance", "10"});
  EXPECT_EQ(Reached.Exit, 0) << Reached.Err;
  EXPECT_NE(Reached.Out.find("virtual time 1000000000000.000000 s"), std::string::npos)
      << Reached.Out;
  const Outcome Beyond = Run({"--state", Path.string(), "advance", "0.000001", "get-time"});
  EXPECT_EQ(Beyond.Exit, 1);
  EXPECT_NE(Beyond.Err.find("advance 0.000001 refused: virtual time stands at "
                            "1000000000000.000000 s, and advance goes no further than "
                            "1000000000000.000000 s"),
            std::string::npos)
      << Beyond.Err;
  EXPECT_NE(Beyond.Err.find("not run after the failure: get-time"), std::string::npos)
      << Beyond.Err;
  EXPECT_EQ(StateBytes(ReadFile(Path)).Get(StateBytes::NOW), LIMIT);
}

// The demo shows both runs and the alarm from arming to firing, pending exactly once.
TEST_P(SmmRtcSimToolTest, DemoShowsAlarmFiringOnce) {
  const Outcome Result = Run({"demo"});
  ASSERT_EQ(Result.Exit, 0) << Result.Err;
  const std::vector<std::string> IN_ORDER = {
      "Run 1, outside SMM",
      "SmmBase.Register",
      "Run 2, the copy in SMRAM",
      "InstallProtocolInterface[SMM_RTC_PROTOCOL]",
      "read register A: UIP set",
      "armed for 2071-05-11T00:00:00",
      "2071-05-11T00:00:00  Enabled, not Pending",
      "AF set",
      "2071-05-12T00:00:00  Enabled, Pending",
      "read register C: AF set",
      "2071-05-12T00:00:00  Enabled, not Pending",
      "disarmed",
      "2071-05-12T00:00:00  not Enabled, not Pending",
  };
  std::size_t At = 0;
  for (const std::string &Text : IN_ORDER) {
    At = Result.Out.find(Text, At);
    ASSERT_NE(At, std::string::npos) << "missing, or out of order: " << Text;
  }
}

// A real image's bytes (the Framework image's unless another is named), patched: a header
// field, or the code at its entry point.
class ImageBytes {
 public:
  explicit ImageBytes(const char *Path = SMMRTC_IMAGE_PATH) : Bytes(ReadFile(Path)) {
    std::memcpy(&NtOffset, Bytes.data() + offsetof(IMAGE_DOS_HEADER, e_lfanew), 4);
  }

  std::string WithFileHeader(std::size_t Offset, UINT16 Value) const {
    return With(NtOffset + offsetof(IMAGE_NT_HEADERS64, FileHeader) + Offset, Value);
  }
  std::string WithOptionalHeader(std::size_t Offset, UINT16 Value) const {
    return With(NtOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + Offset, Value);
  }

  // The image with Code over the first bytes of its entry point, in the file.
  std::string WithEntryCode(const std::string &Code) const {
    IMAGE_NT_HEADERS64 Nt;
    std::memcpy(&Nt, Bytes.data() + NtOffset, sizeof Nt);
    return WithCode(Nt.OptionalHeader.AddressOfEntryPoint, Code);
  }

  // The image with Code at Rva, in the file.
  std::string WithCode(UINT64 Rva, const std::string &Code) const {
    IMAGE_NT_HEADERS64 Nt;
    std::memcpy(&Nt, Bytes.data() + NtOffset, sizeof Nt);
    const std::size_t Table = NtOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                              Nt.FileHeader.SizeOfOptionalHeader;
    const UINT64 Entry = Rva;
    for (UINT16 Index = 0; Index < Nt.FileHeader.NumberOfSections; Index++) {
      IMAGE_SECTION_HEADER Section;
      std::memcpy(&Section, Bytes.data() + Table + Index * sizeof Section, sizeof Section);
      if (Entry >= Section.VirtualAddress &&
          Entry - Section.VirtualAddress < Section.SizeOfRawData) {
        std::string Patched = Bytes;
        Patched.replace(Section.PointerToRawData + Entry - Section.VirtualAddress, Code.size(),
                        Code);
        return Patched;
      }
    }
    ADD_FAILURE() << "no section holds RVA " << Rva;
    return Bytes;
  }

  std::string Bytes;

 private:
  std::string With(std::size_t Offset, UINT16 Value) const {
    std::string Patched = Bytes;
    std::memcpy(Patched.data() + Offset, &Value, sizeof Value);
    return Patched;
  }

  UINT32 NtOffset = 0;
};

// Machine code that the crafted images run at their entry point or in a service.
const std::string SPIN = "\xEB\xFE";  // jmp to itself
const std::string EXIT_GROUP =
    std::string("\xB8\xE7\x00\x00\x00\x31\xFF\x0F\x05", 9);  // exit_group(0)

// A file that is not an EFI runtime driver for x86-64 is refused before its code runs; a
// damaged copy whose code crashes or never returns is contained. Either way the message
// names the fault, the exit status is 1, and the state file is left as it was.
TEST_P(SmmRtcSimToolTest, ForeignOrDamagedImageIsReportedNotRun) {
  const ImageBytes Image;
  const driver_test::ImageSymbols Symbols(SMMRTC_IMAGE_MAP);
  struct Case {
    const char *Name;
    std::optional<std::string> Bytes;  // none: the case names a path of its own
    std::string Path;
    const char *Reason;
  };
  const std::string UD2 = "\x0F\x0B";
  const std::string NULL_READ = "\x31\xC0\x48\x8B\x00";  // xor eax, eax; mov rax, [rax]
  const emulation::PeSection Text =
      emulation::PeImage(SMMRTC_IMAGE_PATH).FindSection(".text").value();
  const Case CASES[] = {
      {"application", std::nullopt, SMMRTC_HOST_APP_PATH,
       "it is an EFI application (subsystem 10)"},
      {"directory", std::nullopt, Directory.string(), "it is a directory"},
      {"missing", std::nullopt, (Directory / "missing.efi").string(), "No such file or directory"},
      {"script", "#!/bin/sh\n" + std::string(100, '#') + "\necho hello\n", "",
       "not a PE image: no MZ signature"},
      {"empty", "", "", "file too short (0 bytes)"},
      {"truncated", Image.Bytes.substr(0, 1000), "", "lies outside the file (1000 bytes)"},
      {"boot service driver",
       Image.WithOptionalHeader(offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem), 11), "",
       "it is an EFI boot service driver (subsystem 11)"},
      {"32-bit machine", Image.WithFileHeader(offsetof(IMAGE_FILE_HEADER, Machine), 0x14C), "",
       "machine 0x14C is not AMD64"},
      {"entry in headers",
       Image.WithOptionalHeader(offsetof(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint), 0x10), "",
       "its entry point lies in no section"},
      {"entry in read-only data",
       Image.WithOptionalHeader(offsetof(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint),
                                static_cast<UINT16>(Symbols.Rva("mSmmRtcProtocol"))),
       "", "its entry point lies in section .rdata, which is not code"},
      {"entry one byte past the code",
       Image.WithOptionalHeader(offsetof(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint),
                                static_cast<UINT16>(Text.Rva + Text.Size)),
       "", "its entry point lies in no section"},
      {"illegal instruction", Image.WithEntryCode(UD2), "",
       "the driver image crashed: signal 4 (Illegal instruction) during its start"},
      {"null read", Image.WithEntryCode(NULL_READ), "",
       "the driver image crashed: signal 11 (Segmentation fault) during its start"},
      {"service crash", Image.WithCode(Symbols.Rva("CmosRtcGetTime"), UD2), "",
       "the driver image crashed: signal 4 (Illegal instruction) in GetTime"},
      {"process exit", Image.WithEntryCode(EXIT_GROUP), "",
       "the driver image ended the run (exit status 0) during its start"},
      {"endless loop", Image.WithEntryCode(SPIN), "",
       "the driver image did not return within 5 s during its start"},
  };
  const std::filesystem::path State = MakeState("kept.state");
  const std::string Kept = ReadFile(State);
  for (const Case &Case : CASES) {
    std::string Path = Case.Path;
    if (Case.Bytes) {
      Path = (Directory / (std::string(Case.Name) + ".efi")).string();
      WriteFile(Path, *Case.Bytes);
    }
    const Outcome Result = Run({"--image", Path, "--state", State.string(), "get-time"});
    EXPECT_EQ(Result.Exit, 1) << Case.Name;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Case.Name << ": " << Result.Err;
    EXPECT_FALSE(LooksLikeADump(Result.Err)) << Case.Name << ": " << Result.Err;
    EXPECT_EQ(Result.Out.find("get-time"), std::string::npos) << Case.Name << ": " << Result.Out;
    EXPECT_EQ(ReadFile(State), Kept) << Case.Name << ": the state file was changed";
  }
  for (const auto &Entry : std::filesystem::directory_iterator(Directory)) {
    EXPECT_NE(Entry.path().filename().string().rfind("core", 0), 0u) << Entry.path();
  }
}

// Each image runs on the firmware of its own model, which the file shows (its subsystem and
// the SMM base its entry looks up) or --model names; an image of another model, or whose
// subsystem and entry disagree, is refused before its code runs, with what it is.
TEST_P(SmmRtcSimToolTest, EachImageRunsOnTheFirmwareOfItsModel) {
  struct Case {
    const char *Path;
    const char *Model;
    const char *Name;
    const char *Started;
    const char *Is;
  };
  const Case CASES[] = {
      {SMMRTC_IMAGE_PATH, "framework", "Framework SMM",
       "started     run 1 EFI_SUCCESS, run 2 in SMRAM EFI_SUCCESS, SMM_RTC_PROTOCOL installed\n",
       "it is a Framework SMM driver (its entry looks up the Framework SMM base)"},
      {SMMRTC_PI_IMAGE_PATH, "pi-smm", "PI SMM",
       "started     one run, in SMRAM by the SMM core: EFI_SUCCESS, SMM_RTC_PROTOCOL installed in "
       "the SMM handle database\n",
       "it is a PI SMM driver (its entry looks up the SMM base 2)"},
      {SMMRTC_STANDALONE_MM_IMAGE_PATH, "standalone-mm", "Standalone MM",
       "started     one run, in MMRAM by the MM core: EFI_SUCCESS, SMM_RTC_PROTOCOL installed in "
       "the MM handle database\n",
       "it is a Standalone MM driver (its entry looks up neither SMM base)"},
  };
  const std::string GetTime = "get-time    EFI_SUCCESS            2071-05-10T14:30:45";
  for (const Case &Image : CASES) {
    const Outcome Own = Run({"--image", Image.Path, "--start", "2071-05-10T14:30:45", "get-time"});
    EXPECT_EQ(Own.Exit, 0) << Image.Model << ": " << Own.Err;
    EXPECT_EQ(Own.Out.rfind(Image.Started, 0), 0u) << Image.Model << ": " << Own.Out;
    EXPECT_NE(Own.Out.find(GetTime), std::string::npos) << Image.Model << ": " << Own.Out;
    for (const Case &Asked : CASES) {
      const Outcome Result = Run({"--image", Image.Path, "--model", Asked.Model, "get-time"});
      if (&Asked == &Image) {
        EXPECT_EQ(Result.Exit, 0) << Image.Model << ": " << Result.Err;
        EXPECT_EQ(Result.Out.rfind(Image.Started, 0), 0u) << Image.Model << ": " << Result.Out;
        continue;
      }
      const std::string Refusal =
          Image.Is + std::string(", not a ") + Asked.Name + " driver (--model " + Asked.Model + ")";
      EXPECT_EQ(Result.Exit, 1) << Image.Model << " as " << Asked.Model;
      EXPECT_EQ(Result.Out, "") << Image.Model << " as " << Asked.Model;
      EXPECT_NE(Result.Err.find(Refusal), std::string::npos)
          << Image.Model << " as " << Asked.Model << ": " << Result.Err;
    }
  }
  const UINT16 RUNTIME_DRIVER = 12;
  const std::size_t SUBSYSTEM = offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem);
  const struct {
    std::string Bytes;
    const char *Reason;
  } MIXED[] = {
      {ImageBytes(SMMRTC_PI_IMAGE_PATH).WithOptionalHeader(SUBSYSTEM, RUNTIME_DRIVER),
       "it is an EFI runtime driver (subsystem 12), but its entry looks up the SMM base 2, as in "
       "a PI SMM driver, which is an EFI boot service driver (subsystem 11)"},
      {ImageBytes(SMMRTC_STANDALONE_MM_IMAGE_PATH).WithOptionalHeader(SUBSYSTEM, RUNTIME_DRIVER),
       "it is an EFI runtime driver (subsystem 12), but its entry looks up neither SMM base, as "
       "in a Standalone MM driver, which is an EFI boot service driver (subsystem 11)"},
  };
  for (const auto &Mixed : MIXED) {
    const std::filesystem::path Path = Directory / "mixed.efi";
    WriteFile(Path, Mixed.Bytes);
    const Outcome Result = Run({"--image", Path.string(), "get-time"});
    EXPECT_EQ(Result.Exit, 1) << Mixed.Reason;
    EXPECT_EQ(Result.Out, "") << Mixed.Reason;
    EXPECT_NE(Result.Err.find(Mixed.Reason), std::string::npos) << Result.Err;
  }
}

const std::string CREATE_FILE =  // creat("made-by-image", 0644), then the name's bytes
    std::string("\x48\x8D\x3D\x0C\x00\x00\x00\xBE\xA4\x01\x00\x00\xB8\x55\x00\x00\x00\x0F\x05",
                19) +
    std::string("made-by-image\0", 14);
const std::string GET_PID = std::string("\xB8\x27\x00\x00\x00\x0F\x05\xC3", 8);  // getpid; ret
// rt_sigprocmask(SIG_BLOCK, every signal, NULL, 8), then a loop on itself
const std::string BLOCK_SIGNALS_AND_SPIN = std::string(
    "\x48\xC7\xC0\xFF\xFF\xFF\xFF\x50\x31\xFF\x48\x89\xE6\x31\xD2\x41\xBA\x08\x00\x00\x00"
    "\xB8\x0E\x00\x00\x00\x0F\x05\xEB\xFE",
    30);
const std::string I386_GET_PID = std::string("\xB8\x14\x00\x00\x00\xCD\x80\xC3", 8);  // int 0x80

// Number(Arguments...), then a return: mov eax, Number; mov rdi, rsi, rdx, r10, r8, r9 to
// the arguments in order; syscall; ret.
std::string SystemCallCode(UINT32 Number, const std::vector<UINT64> &Arguments) {
  static constexpr const char *ARGUMENT_MOVES[] = {"\x48\xBF", "\x48\xBE", "\x48\xBA",
                                                   "\x49\xBA", "\x49\xB8", "\x49\xB9"};
  std::string Code = "\xB8";
  Code.append(reinterpret_cast<const char *>(&Number), sizeof Number);
  for (std::size_t Index = 0; Index < Arguments.size(); Index++) {
    Code.append(ARGUMENT_MOVES[Index], 2);
    Code.append(reinterpret_cast<const char *>(&Arguments[Index]), sizeof(UINT64));
  }
  return Code + "\x0F\x05\xC3";
}

void AppendWord(std::string &Code, UINT32 Word) {
  Code.append(reinterpret_cast<const char *>(&Word), sizeof Word);
}

// write(Descriptor, the Length bytes that begin Past bytes after this code, Length):
// mov eax, 1; mov edi, Descriptor; lea rsi, [rip + 7 + Past]; mov edx, Length; syscall.
std::string WriteCallCode(UINT32 Descriptor, std::size_t Length, std::size_t Past) {
  std::string Code = std::string("\xB8\x01\x00\x00\x00\xBF", 6);
  AppendWord(Code, Descriptor);
  Code += "\x48\x8D\x35";
  AppendWord(Code, static_cast<UINT32>(Past + 7));  // from the lea's end: mov edx, syscall
  Code += "\xBA";
  AppendWord(Code, static_cast<UINT32>(Length));
  return Code + "\x0F\x05";
}
constexpr std::size_t WRITE_CALL_SIZE = 24;

// write(Descriptor, Data, its size), then Tail, then Data's bytes.
std::string WriteThen(UINT32 Descriptor, const std::string &Tail, const std::string &Data) {
  return WriteCallCode(Descriptor, Data.size(), Tail.size()) + Tail + Data;
}

// read(0, below the stack pointer, Length): mov eax, 0; xor edi, edi; lea rsi, [rsp - 64];
// mov edx, Length; syscall.
std::string ReadCallCode(UINT32 Length) {
  std::string Code = std::string("\xB8\x00\x00\x00\x00\x31\xFF\x48\x8D\x74\x24\xC0\xBA", 13);
  AppendWord(Code, Length);
  return Code + "\x0F\x05";
}

// A call the filter refuses: its name as the system's headers give it, number and arguments.
// The pointers point nowhere, so that a call let through fails (EFAULT) without harm and the
// start reports a failure instead of the call.
struct RefusedCall {
  const char *Name;
  UINT32 Number;
  std::vector<UINT64> Arguments;
};

constexpr UINT64 NOWHERE = 0x10;  // a pointer into the first page, never mapped
constexpr UINT64 NO_PROCESS = 0x7FFFFFFF;

// Every kind of call an image might try for files, processes and privileges: each refused,
// and the run ended, whatever its arguments.
const std::vector<RefusedCall> REFUSED_CALLS = {
    // Files: opened, made, changed, read, mapped.
    {"open", SYS_open, {NOWHERE, O_RDONLY}},
    {"openat", SYS_openat, {static_cast<UINT64>(AT_FDCWD), NOWHERE, O_RDONLY}},
    {"openat2", SYS_openat2, {static_cast<UINT64>(AT_FDCWD), NOWHERE, NOWHERE, 24}},
    {"creat", SYS_creat, {NOWHERE, 0644}},
    {"unlink", SYS_unlink, {NOWHERE}},
    {"unlinkat", SYS_unlinkat, {static_cast<UINT64>(AT_FDCWD), NOWHERE, 0}},
    {"rename", SYS_rename, {NOWHERE, NOWHERE}},
    {"mkdir", SYS_mkdir, {NOWHERE, 0755}},
    {"chmod", SYS_chmod, {NOWHERE, 04755}},
    {"chown", SYS_chown, {NOWHERE, 0, 0}},
    {"truncate", SYS_truncate, {NOWHERE, 0}},
    {"ftruncate", SYS_ftruncate, {STDOUT_FILENO, 0}},
    {"link", SYS_link, {NOWHERE, NOWHERE}},
    {"symlink", SYS_symlink, {NOWHERE, NOWHERE}},
    {"read", SYS_read, {3, NOWHERE, 1}},
    {"write", SYS_write, {STDIN_FILENO, NOWHERE, 1}},
    {"pread64", SYS_pread64, {STDIN_FILENO, NOWHERE, 1, 0}},
    {"sendfile", SYS_sendfile, {STDOUT_FILENO, STDIN_FILENO, 0, 1}},
    {"memfd_create", SYS_memfd_create, {NOWHERE, 0}},
    {"io_uring_setup", SYS_io_uring_setup, {1, NOWHERE}},
    {"mmap", SYS_mmap, {0, 4096, PROT_READ, MAP_PRIVATE, STDIN_FILENO, 0}},
    // Memory: executable, or advice that reaches beyond the process (MADV_HWPOISON takes a
    // page of the host's RAM out of use for good; the address, not page-aligned, keeps it
    // from doing so when let through).
    {"mmap",
     SYS_mmap,
     {0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, static_cast<UINT64>(-1), 0}},
    {"mprotect", SYS_mprotect, {NOWHERE, 4096, PROT_READ | PROT_EXEC}},
    {"madvise", SYS_madvise, {NOWHERE, 4096, MADV_HWPOISON}},
    {"ioctl", SYS_ioctl, {STDOUT_FILENO, TCGETS, NOWHERE}},
    // Processes: started, changed, signalled, watched.
    {"fork", SYS_fork, {}},
    {"clone", SYS_clone, {CLONE_THREAD, 0, 0, 0, 0}},
    {"clone3", SYS_clone3, {NOWHERE, 88}},
    {"execve", SYS_execve, {NOWHERE, 0, 0}},
    {"kill", SYS_kill, {NO_PROCESS, 0}},
    {"tgkill", SYS_tgkill, {NO_PROCESS, NO_PROCESS, 0}},
    {"ptrace", SYS_ptrace, {PTRACE_ATTACH, NO_PROCESS, 0, 0}},
    {"process_vm_writev", SYS_process_vm_writev, {NO_PROCESS, NOWHERE, 1, NOWHERE, 1, 0}},
    {"rt_sigaction", SYS_rt_sigaction, {SIGSYS, NOWHERE, 0, 8}},
    {"prctl", SYS_prctl, {PR_SET_DUMPABLE, 1, 0, 0, 0}},
    {"seccomp", SYS_seccomp, {SECCOMP_SET_MODE_STRICT, 0, 0}},
    {"setsid", SYS_setsid, {}},
    // Privileges: identities, capabilities, namespaces, the kernel's own.
    {"setuid", SYS_setuid, {0}},
    {"setresgid", SYS_setresgid, {0, 0, 0}},
    {"capset", SYS_capset, {NOWHERE, NOWHERE}},
    {"unshare", SYS_unshare, {CLONE_NEWUSER}},
    {"setns", SYS_setns, {STDIN_FILENO, 0}},
    {"mount", SYS_mount, {NOWHERE, NOWHERE, NOWHERE, 0, 0}},
    {"chroot", SYS_chroot, {NOWHERE}},
    {"bpf", SYS_bpf, {0, NOWHERE, 0}},
    {"perf_event_open", SYS_perf_event_open, {NOWHERE, 0, static_cast<UINT64>(-1), 0, 0}},
    {"init_module", SYS_init_module, {NOWHERE, 0, NOWHERE}},
    {"keyctl", SYS_keyctl, {0, 0, 0, 0, 0}},
    {"reboot", SYS_reboot, {0, 0, 0, 0}},
    {"socket", SYS_socket, {AF_INET, SOCK_STREAM, 0}},
};

// An image whose code makes a system call ends the run before the call does anything: the
// message names the call and when it was made, the exit status is 1, the state file and the
// folder are as they were. The sanitized build lets its runtime make a few calls more
// (getpid among them), and no other.
TEST_P(SmmRtcSimToolTest, SystemCallOfTheImageEndsTheRun) {
  const ImageBytes Image;
  const driver_test::ImageSymbols Symbols(SMMRTC_IMAGE_MAP);
  const bool Sanitized = std::string(GetParam().Name) == "Sanitized";
  struct Case {
    std::string Name;
    std::string Bytes;
    std::string Reason;
  };
  std::vector<Case> Cases = {
      {"create a file", Image.WithEntryCode(CREATE_FILE),
       "the driver image made a system call: 85 (creat) during its start"},
      {"create a file in GetTime", Image.WithCode(Symbols.Rva("CmosRtcGetTime"), CREATE_FILE),
       "the driver image made a system call: 85 (creat) in GetTime"},
      {"block signals", Image.WithEntryCode(BLOCK_SIGNALS_AND_SPIN),
       "the driver image made a system call: 14 (rt_sigprocmask) during its start"},
      {"32-bit call", Image.WithEntryCode(I386_GET_PID),
       "the driver image made a system call of another architecture"},
      {"process id", Image.WithEntryCode(GET_PID),
       Sanitized ? "the driver failed to start: run 1 0x"
                 : "the driver image made a system call: 39 (getpid) during its start"},
  };
  for (const RefusedCall &Call : REFUSED_CALLS) {
    Cases.push_back({Call.Name, Image.WithEntryCode(SystemCallCode(Call.Number, Call.Arguments)),
                     "the driver image made a system call: " + std::to_string(Call.Number) + " (" +
                         Call.Name + ") during its start"});
  }
  const std::filesystem::path State = MakeState("kept.state");
  const std::string Kept = ReadFile(State);
  for (const Case &Case : Cases) {
    const std::filesystem::path Path = Directory / "image.efi";
    WriteFile(Path, Case.Bytes);
    const Outcome Result = Run({"--image", Path.string(), "--state", State.string(), "get-time"});
    EXPECT_EQ(Result.Exit, 1) << Case.Name;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Case.Name << ": " << Result.Err;
    EXPECT_FALSE(LooksLikeADump(Result.Err)) << Case.Name << ": " << Result.Err;
    EXPECT_EQ(ReadFile(State), Kept) << Case.Name << ": the state file was changed";
    EXPECT_FALSE(std::filesystem::exists(Directory / "made-by-image")) << Case.Name;
  }
}

// The fields of /proc/PID/status, by name.
std::map<std::string, std::string> ProcessStatus(pid_t Process) {
  std::ifstream File("/proc/" + std::to_string(Process) + "/status");
  std::map<std::string, std::string> Fields;
  std::string Line;
  while (std::getline(File, Line)) {
    const std::size_t Colon = Line.find(':');
    const std::size_t Value = Line.find_first_not_of(" \t", Colon + 1);
    Fields[Line.substr(0, Colon)] = Value == std::string::npos ? "" : Line.substr(Value);
  }
  return Fields;
}

// The processes whose parent is Parent.
std::vector<pid_t> ChildrenOf(pid_t Parent) {
  std::vector<pid_t> Children;
  for (const auto &Entry : std::filesystem::directory_iterator("/proc")) {
    const std::string Name = Entry.path().filename().string();
    if (Name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::map<std::string, std::string> Status = ProcessStatus(std::stoi(Name));
    const auto ParentField = Status.find("PPid");
    if (ParentField != Status.end() && ParentField->second == std::to_string(Parent)) {
      Children.push_back(std::stoi(Name));
    }
  }
  return Children;
}

// The limit line of /proc/PID/limits that starts with Name, its spaces squeezed.
std::string LimitLine(pid_t Process, const std::string &Name) {
  std::ifstream File("/proc/" + std::to_string(Process) + "/limits");
  std::string Line;
  while (std::getline(File, Line)) {
    if (Line.rfind(Name, 0) == 0) {
      std::string Squeezed;
      for (const char Character : Line) {
        if (Character != ' ' || (!Squeezed.empty() && Squeezed.back() != ' ')) {
          Squeezed += Character;
        }
      }
      return Squeezed.substr(0, Squeezed.find_last_not_of(' ') + 1);
    }
  }
  return "";
}

// The child that runs the image holds no privilege once its code runs: no capability in any
// set, no new privileges, the filter, no core file, no new process, a bounded address space;
// and, when the tool runs as root, the unprivileged user and group 65534 with no other group.
TEST_P(SmmRtcSimToolTest, ImageRunsWithoutPrivilege) {
  const ImageBytes Image;
  const driver_test::ImageSymbols Symbols(SMMRTC_IMAGE_MAP);
  const std::filesystem::path Path = Directory / "spin.efi";
  WriteFile(Path, Image.WithCode(Symbols.Rva("CmosRtcGetTime"), SPIN));
  const pid_t Tool =
      Start({"--image", Path.string(), "--start", START, "get-time"}, Directory / "stdout");
  std::optional<pid_t> Confined;
  for (int Try = 0; Try < 500 && !Confined; Try++) {
    for (const pid_t Child : ChildrenOf(Tool)) {
      if (ProcessStatus(Child)["Seccomp"] == "2") {
        Confined = Child;
      }
    }
    usleep(POLL_MICROSECONDS);
  }
  ASSERT_TRUE(Confined) << "no confined child of the tool";
  std::map<std::string, std::string> Status = ProcessStatus(*Confined);
  for (const char *Set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(Status[Set], "0000000000000000") << Set;
  }
  EXPECT_EQ(Status["NoNewPrivs"], "1");
  if (getuid() == 0) {
    EXPECT_EQ(Status["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(Status["Gid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(Status["Groups"], "");
  }
  EXPECT_EQ(LimitLine(*Confined, "Max core file size"), "Max core file size 0 0 bytes");
  EXPECT_EQ(LimitLine(*Confined, "Max processes"), "Max processes 0 0 processes");
  EXPECT_EQ(LimitLine(*Confined, "Max address space").find("unlimited"), std::string::npos)
      << LimitLine(*Confined, "Max address space");
  kill(Tool, SIGTERM);
  EXPECT_TRUE(WaitWithLimit(Tool));
}

// mmap(NULL, 2 GiB, read and write, private anonymous), then a write to each of its pages,
// then a return: an image that takes memory as fast as it can.
const std::string TAKE_TWO_GIB = std::string(
    "\xB8\x09\x00\x00\x00\x31\xFF\xBE\x00\x00\x00\x80\xBA\x03\x00\x00\x00\x41\xBA\x22\x00\x00"
    "\x00\x49\xC7\xC0\xFF\xFF\xFF\xFF\x45\x31\xC9\x0F\x05\x31\xC9\xC6\x04\x08\x01\x48\x81\xC1"
    "\x00\x10\x00\x00\x48\x39\xF1\x72\xF0\xC3",
    54);

// The run's memory is bounded: an image that maps 2 GiB and touches every page gets no such
// memory (its map fails, and its write through the failed map's address crashes), and the
// run holds a small part of it at most.
TEST_P(SmmRtcSimToolTest, ImageMemoryIsBounded) {
  const ImageBytes Image;
  const std::filesystem::path State = MakeState("kept.state");
  const std::string Kept = ReadFile(State);
  const std::filesystem::path Path = Directory / "greedy.efi";
  WriteFile(Path, Image.WithEntryCode(TAKE_TWO_GIB));
  const Outcome Result = Run({"--image", Path.string(), "--state", State.string(), "get-time"});
  EXPECT_EQ(Result.Exit, 1);
  EXPECT_NE(Result.Err.find("the driver image crashed: signal 11 (Segmentation fault) during "
                            "its start"),
            std::string::npos)
      << Result.Err;
  EXPECT_LT(PeakMemory, 512 << 10) << "KiB";
  EXPECT_EQ(ReadFile(State), Kept);
}

// read(0, below the stack pointer, 1): a wait for a request the parent never sends
const std::string WAIT_FOR_EVER = ReadCallCode(1) + "\xC3";

// The parent keeps the deadline of each call: an image that spins (where the child has no
// timer of its own to stop it) ends with the call named after 5 s of its processor time,
// and one that waits without running after 30 s.
TEST_P(SmmRtcSimToolTest, SpinningImageEndsAtTheDeadline) {
  const ImageBytes Image;
  const driver_test::ImageSymbols Symbols(SMMRTC_IMAGE_MAP);
  struct Case {
    std::string Bytes;
    const char *Reason;
  };
  const Case CASES[] = {
      {Image.WithEntryCode(SPIN), "the driver image did not return within 5 s during its start"},
      {Image.WithCode(Symbols.Rva("CmosRtcGetTime"), SPIN),
       "the driver image did not return within 5 s in GetTime"},
      {Image.WithCode(Symbols.Rva("CmosRtcGetTime"), WAIT_FOR_EVER),
       "the driver image did not return within 30 s, waiting in GetTime"},
  };
  for (const Case &Case : CASES) {
    const std::filesystem::path Path = Directory / "spin.efi";
    WriteFile(Path, Case.Bytes);
    const auto Start = std::chrono::steady_clock::now();
    const Outcome Result = Run({"--image", Path.string(), "--start", START, "get-time"});
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_EQ(Result.Exit, 1) << Case.Reason;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Result.Err;
    EXPECT_LT(Took, std::chrono::seconds(60)) << Case.Reason;
  }
}

// The child that runs the image takes the parent's requests on its standard input and
// answers on descriptor 3, each message a tag, a 4-byte length and the payload
// (tools/smmrtc-sim/ContainedRun.h).
// write(3, a message the parent never asks for ('E', length 0)), then a loop on itself
const std::string FORGED_MESSAGE = WriteThen(3, SPIN, std::string("E\0\0\0\0", 5));
// For ever: write(3, a read of port 0x71 (tag 'I', length 4: In, 0x0071, 0)), then
// read(0, below the stack pointer, 14), the parent's answer, and a jump back to the write
// (0xD3: 45 bytes back)
const std::string PORT_ACCESSES_FOR_EVER =
    WriteThen(3, ReadCallCode(14) + "\xEB\xD3", std::string("I\x04\0\0\0\0\x71\0\0", 9));
// An answer to the open call (tag 'R', length 40: EFI_SUCCESS and zeros for its time,
// capabilities and flags)
const std::string OPEN_ANSWER = std::string("R\x28\0\0\0", 5) + std::string(40, '\0');
// write(3, the made-up answer), then a loop on itself
const std::string MADE_UP_ANSWER = WriteThen(3, SPIN, OPEN_ANSWER);
// write(3, the same made-up answer), then exit_group(0)
const std::string MADE_UP_ANSWER_AND_EXIT = WriteThen(3, EXIT_GROUP, OPEN_ANSWER);

// The parent takes from the child only the answer to the step it asked for, within the
// step's deadline, which nothing the child writes moves: a message it did not ask for
// garbles the run at once; port accesses asked for ever are each served on the parent's
// clock, up to four times as many as the driver's longest wait makes; a made-up answer is taken as
// the call's (the parent's own count shows that no port was touched), and the child, that then does
// not end when asked, is ended. Each time the exit status is 1 and the state file is left as it
// was.
TEST_P(SmmRtcSimToolTest, ForgedMessagesEndTheRun) {
  const ImageBytes Image;
  const driver_test::ImageSymbols Symbols(SMMRTC_IMAGE_MAP);
  struct Case {
    const char *Name;
    std::string Code;
    const char *Reason;
    const char *Out;  // what standard output must show, or nullptr
  };
  const Case CASES[] = {
      {"unasked message", FORGED_MESSAGE,
       "the driver image wrote over the run's answer to smmrtc-sim in GetTime", nullptr},
      {"port accesses for ever", PORT_ACCESSES_FOR_EVER,
       "the driver image made more than 400000 port accesses in GetTime", nullptr},
      {"made-up answer", MADE_UP_ANSWER,
       "the driver image did not return within 5 s after its last call",
       "get-time    EFI_SUCCESS            0000-00-00T00:00:00"
       "                            [0 port accesses, 0 us]"},
      {"made-up answer and exit", MADE_UP_ANSWER_AND_EXIT,
       "the driver image ended the run (exit status 0) after its last call", nullptr},
  };
  const std::filesystem::path State = MakeState("kept.state");
  const std::string Kept = ReadFile(State);
  for (const Case &Case : CASES) {
    const std::filesystem::path Path = Directory / "forged.efi";
    WriteFile(Path, Image.WithCode(Symbols.Rva("CmosRtcGetTime"), Case.Code));
    const auto Start = std::chrono::steady_clock::now();
    const Outcome Result = Run({"--image", Path.string(), "--state", State.string(), "get-time"});
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_EQ(Result.Exit, 1) << Case.Name;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Case.Name << ": " << Result.Err;
    EXPECT_NE(Result.Err.find("kept.state is left as it was"), std::string::npos) << Result.Err;
    if (Case.Out != nullptr) {
      EXPECT_NE(Result.Out.find(Case.Out), std::string::npos) << Case.Name << ": " << Result.Out;
    }
    EXPECT_EQ(ReadFile(State), Kept) << Case.Name;
    EXPECT_LT(Took, std::chrono::seconds(60)) << Case.Name;
  }
}

// In GetTime: write(1, a result line of its own); write(4, a call's end and a result in the
// tool's former messages); exit_group(0). The line, then the messages.
const std::string FORGED_RESULT = [] {
  const std::string Line("get-time    EFI_SUCCESS            2071-05-10T14:30:45 [made up]\n", 65);
  const std::string Messages("E\0\0\0\0R\x01\0\0\0X", 11);
  return WriteCallCode(1, Line.size(), WRITE_CALL_SIZE + EXIT_GROUP.size()) +
         WriteCallCode(4, Messages.size(), EXIT_GROUP.size() + Line.size()) + EXIT_GROUP + Line +
         Messages;
}();

// In GetTime: write(1, ESC [8m and a line), then a return with the count written (11, a
// warning) as the status.
const std::string HIDING_ESCAPE = WriteThen(1, "\xC3", "\x1B[8mhidden\n");

// In GetTime: 16,384 times write(1, the 4,096 bytes from its own code on, 4096), 64 MiB in
// all, then a return.
const std::string FLOOD_OUTPUT = std::string(
    "\xBB\x00\x40\x00\x00\xB8\x01\x00\x00\x00\xBF\x01\x00\x00\x00\x48\x8D\x35\x00\x00\x00\x00\xBA"
    "\x00\x10\x00\x00\x0F\x05\xFF\xCB\x75\xE4\xC3",
    34);

// What the image writes itself never passes for the tool's: its result lines and messages
// of its own make no result and no success, its control characters reach standard error
// only, written out, and a flood of it ends the run at 1 MiB.
TEST_P(SmmRtcSimToolTest, ImageOutputIsNotTheToolsOwn) {
  const ImageBytes Image;
  const driver_test::ImageSymbols Symbols(SMMRTC_IMAGE_MAP);
  struct Case {
    const char *Name;
    std::string Code;
    int Exit;
    const char *Err;
  };
  const Case CASES[] = {
      {"forged result", FORGED_RESULT, 1, "[made up]"},
      {"hiding escape", HIDING_ESCAPE, 0, "\\x1B[8mhidden\n"},
      {"flood", FLOOD_OUTPUT, 1,
       "the driver's run wrote more than 1 MiB to its standard output and error in GetTime"},
  };
  for (const Case &Case : CASES) {
    const std::filesystem::path Path = Directory / "talking.efi";
    WriteFile(Path, Image.WithCode(Symbols.Rva("CmosRtcGetTime"), Case.Code));
    const Outcome Result = Run({"--image", Path.string(), "--start", START, "get-time"});
    EXPECT_EQ(Result.Exit, Case.Exit) << Case.Name << ": " << Result.Err;
    EXPECT_NE(Result.Err.find(Case.Err), std::string::npos) << Case.Name << ": " << Result.Err;
    EXPECT_EQ(Result.Out.find("[made up]"), std::string::npos) << Case.Name;
    EXPECT_EQ((Result.Out + Result.Err).find('\x1B'), std::string::npos) << Case.Name;
    EXPECT_LT(Result.Out.size() + Result.Err.size(), 2u << 20) << Case.Name;
  }
}

// The tool tests' directory and runs, for smmrtc-bench, which has one build.
class SmmRtcBenchToolTest : public SmmRtcSimToolTest {};

// smmrtc-bench runs the image in a child confined as smmrtc-sim's is: a system call of the
// image ends the run, naming the call and the step, and creates nothing; what the image
// writes reaches standard error only.
TEST_F(SmmRtcBenchToolTest, BenchmarkRunsTheImageConfined) {
  const ImageBytes Image;
  const driver_test::ImageSymbols Symbols(SMMRTC_IMAGE_MAP);
  const struct {
    const char *Name;
    std::string Bytes;
    const char *Reason;
  } CASES[] = {
      {"create a file", Image.WithEntryCode(CREATE_FILE),
       "smmrtc-bench: the driver image made a system call: 85 (creat) during its measurement"},
      {"forged result", Image.WithCode(Symbols.Rva("CmosRtcGetTime"), FORGED_RESULT),
       "smmrtc-bench: the driver image made a system call: 1 (write) during its measurement"},
  };
  for (const auto &Case : CASES) {
    const std::filesystem::path Path = Directory / "bench.efi";
    WriteFile(Path, Case.Bytes);
    const Outcome Result = Run({"--image", Path.string()}, std::nullopt, SMMRTC_BENCH_PATH);
    EXPECT_EQ(Result.Exit, 1) << Case.Name;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Case.Name << ": " << Result.Err;
    EXPECT_EQ(Result.Out.find("[made up]"), std::string::npos) << Case.Name;
    EXPECT_FALSE(std::filesystem::exists(Directory / "made-by-image")) << Case.Name;
  }
}

// The image file is opened once, by the check: what runs is the bytes checked, not a file
// that a link swapped in after it.
TEST_P(SmmRtcSimToolTest, ImageFileIsReadOnce) {
  const std::filesystem::path Path = Directory / "image.efi";
  WriteFile(Path, ImageBytes().Bytes);
  const int Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(Watch, 0);
  // Closes watched too, so that two opens are not folded into one event.
  ASSERT_GE(inotify_add_watch(Watch, Path.c_str(), IN_OPEN | IN_CLOSE), 0);
  const Outcome Result = Run({"--image", Path.string(), "--start", START, "get-time"});
  EXPECT_EQ(Result.Exit, 0) << Result.Err;
  int Opens = 0;
  alignas(inotify_event) char Events[4096];
  for (ssize_t Read = 0; (Read = read(Watch, Events, sizeof Events)) > 0;) {
    for (ssize_t At = 0; At < Read;) {
      const auto *Event = reinterpret_cast<const inotify_event *>(Events + At);
      Opens += (Event->mask & IN_OPEN) != 0 ? 1 : 0;
      At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
    }
  }
  close(Watch);
  EXPECT_EQ(Opens, 1);
}

mode_t ModeOf(const std::filesystem::path &Path) {
  struct stat Status {};
  EXPECT_EQ(stat(Path.c_str(), &Status), 0) << Path;
  return Status.st_mode & 07777;
}

// A saved state keeps the file's mode, and a state reached through a link stays a link.
TEST_P(SmmRtcSimToolTest, SavedStateKeepsModeAndLink) {
  for (const mode_t Mode : {0600, 0640, 0664}) {
    const std::filesystem::path State = MakeState("mode.state");
    ASSERT_EQ(chmod(State.c_str(), Mode), 0);
    const Outcome Result = Run({"--state", State.string(), "advance", "1", "get-time"});
    EXPECT_EQ(Result.Exit, 0) << Result.Err;
    EXPECT_EQ(ModeOf(State), Mode);
    std::filesystem::remove(State);
  }
  const std::filesystem::path Target = MakeState("target.state");
  const std::filesystem::path Link = Directory / "link.state";
  std::filesystem::create_symlink(Target, Link);
  const std::string Before = ReadFile(Target);
  ASSERT_EQ(Run({"--state", Link.string(), "advance", "1"}).Exit, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(Link));
  EXPECT_NE(ReadFile(Target), Before);
}

// A state file that cannot be kept is refused before any command runs, naming the file.
TEST_P(SmmRtcSimToolTest, UnusableStatePathIsRefusedBeforeAnyCommand) {
  const std::filesystem::path ReadOnly = MakeState("read-only.state");
  ASSERT_EQ(chmod(ReadOnly.c_str(), 0444), 0);
  const std::string Kept = ReadFile(ReadOnly);
  struct Case {
    std::filesystem::path Path;
    const char *Reason;
  };
  const Case CASES[] = {
      {ReadOnly, "is read-only (mode 0444): smmrtc-sim saves the clock there"},
      {Directory, "is a directory; --state takes a file"},
      {Directory / "no-such-folder" / "clock.state", "its folder"},
  };
  for (const Case &Case : CASES) {
    const Outcome Result =
        Run({"--state", Case.Path.string(), "set-time", "2071-05-10T00:00:00", "get-time"});
    EXPECT_EQ(Result.Exit, 1) << Case.Path;
    EXPECT_EQ(Result.Out, "") << Case.Path;
    EXPECT_NE(Result.Err.find(Case.Path.string()), std::string::npos) << Result.Err;
    EXPECT_NE(Result.Err.find(Case.Reason), std::string::npos) << Result.Err;
  }
  EXPECT_EQ(ReadFile(ReadOnly), Kept);
  EXPECT_EQ(ModeOf(ReadOnly), 0444u);
  EXPECT_FALSE(std::filesystem::exists(Directory / "no-such-folder"));
}

// Results that cannot be written make the run fail with the reason, not succeed silently.
TEST_P(SmmRtcSimToolTest, FullStandardOutputFails) {
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  for (const std::vector<std::string> &Arguments :
       {std::vector<std::string>{"--start", START, "get-time"},
        {"demo"},
        {"--help"},
        {"--version"}}) {
    const Outcome Result = Run(Arguments, "/dev/full");
    EXPECT_EQ(Result.Exit, 1) << Arguments[0];
    EXPECT_NE(Result.Err.find("cannot write to standard output: No space left on device"),
              std::string::npos)
        << Result.Err;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, SmmRtcSimToolTest,
                         testing::Values(ToolBuild{"Plain", SMMRTC_SIM_PATH},
                                         ToolBuild{"Sanitized", SMMRTC_SIM_SANITIZED_PATH}),
                         [](const testing::TestParamInfo<ToolBuild> &Info) {
                           return std::string(Info.param.Name);
                         });

}  // namespace
