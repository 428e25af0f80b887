// SPDX-License-Identifier: BSD-2-Clause-Patent
// smmrtc-sim as a user runs it, in a child process: bad arguments, the state file kept
// between runs and refused when damaged or foreign, a failing service, and the demo.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// A directory of its own for each test, removed afterwards.
class SmmRtcSimToolTest : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo *Info = testing::UnitTest::GetInstance()->current_test_info();
    Directory = std::filesystem::path(testing::TempDir()) /
                ("smmrtc-sim-" + std::string(Info->name()) + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(Directory);
    std::filesystem::create_directories(Directory);
  }
  void TearDown() override { std::filesystem::remove_all(Directory); }

  // Runs smmrtc-sim with Arguments, stdout and stderr captured in files.
  Outcome Run(const std::vector<std::string> &Arguments) {
    const std::filesystem::path OutPath = Directory / "stdout";
    const std::filesystem::path ErrPath = Directory / "stderr";
    const pid_t Child = fork();
    if (Child == 0) {
      const int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(Out, STDOUT_FILENO);
      dup2(Err, STDERR_FILENO);
      std::vector<char *> Argv{const_cast<char *>(SMMRTC_SIM_PATH)};
      for (const std::string &Argument : Arguments) {
        Argv.push_back(const_cast<char *>(Argument.c_str()));
      }
      Argv.push_back(nullptr);
      execv(SMMRTC_SIM_PATH, Argv.data());
      _exit(127);
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, ReadFile(OutPath), ReadFile(ErrPath)};
  }

  std::filesystem::path Directory;
};

TEST_F(SmmRtcSimToolTest, BadArgumentsGiveUsageAndExitTwo) {
  const std::vector<std::vector<std::string>> CASES = {
      {},
      {"get-times"},
      {"--trace"},
      {"set-time"},
      {"set-time", "2071-05-10 14:30:45"},
      {"set-wakeup", "soon"},
      {"advance", "-1"},
      {"advance", "1e3"},
      {"advance", "31622401"},
      {"--format", "bcd", "get-time"},
      {"--start", "2071-02-29T00:00:00", "get-time"},
      {"--image"},
      {"get-time", "--state"},
  };
  for (const std::vector<std::string> &Arguments : CASES) {
    const Outcome Result = Run(Arguments);
    const std::string Shown = Arguments.empty() ? "(none)" : Arguments.front();
    EXPECT_EQ(Result.Exit, 2) << Shown;
    EXPECT_NE(Result.Err.find("usage: smmrtc-sim"), std::string::npos) << Shown;
    EXPECT_EQ(Result.Out, "") << Shown;
  }
  const Outcome Help = Run({"--help"});
  EXPECT_EQ(Help.Exit, 0);
  EXPECT_EQ(Help.Out.find("usage: smmrtc-sim"), 0u);
}

// A service error is printed by name and ends the run with status 1; later commands wait.
TEST_F(SmmRtcSimToolTest, FailingServiceGivesStatusNameAndExitOne) {
  const Outcome Result =
      Run({"--start", "2071-05-10T14:30:45", "set-wakeup", "2071-05-10T14:30:46", "get-time"});
  EXPECT_EQ(Result.Exit, 1);
  EXPECT_NE(Result.Out.find("set-wakeup  EFI_INVALID_PARAMETER"), std::string::npos) << Result.Out;
  EXPECT_EQ(Result.Out.find("get-time"), std::string::npos) << Result.Out;
}

// The clock, its format and its virtual time carry over from one run to the next.
TEST_F(SmmRtcSimToolTest, StateFileCarriesTheClockBetweenRuns) {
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
TEST_F(SmmRtcSimToolTest, DamagedOrForeignStateFileIsRefusedAndKept) {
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

// The demo shows both runs and the alarm from arming to firing, pending exactly once.
TEST_F(SmmRtcSimToolTest, DemoShowsAlarmFiringOnce) {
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

}  // namespace
