// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/ContainedRun.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace sim {

namespace {

// The step the child is in, in memory that the child shares with its parent.
constexpr std::size_t STEP_SIZE = 64;
char *mStep = nullptr;

void SetWatch(unsigned Seconds) {
  itimerval Timer{};
  Timer.it_value.tv_sec = Seconds;
  setitimer(ITIMER_REAL, &Timer, nullptr);
}

[[noreturn]] void RunChild(const std::function<int(int)> &Work, int ResultPipe) {
  const rlimit NoCore{0, 0};
  setrlimit(RLIMIT_CORE, &NoCore);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGALRM, SIG_DFL);
  const int Exit = Work(ResultPipe);
  close(ResultPipe);
  std::cout.flush();
  std::fflush(nullptr);
  _exit(Exit);
}

std::vector<UINT8> ReadAll(int File) {
  std::vector<UINT8> Bytes;
  UINT8 Buffer[4096];
  for (;;) {
    const ssize_t Read = read(File, Buffer, sizeof Buffer);
    if (Read < 0 && errno == EINTR) {
      continue;
    }
    if (Read <= 0) {
      return Bytes;
    }
    Bytes.insert(Bytes.end(), Buffer, Buffer + Read);
  }
}

// The step as the child left it; the image's code may have written over it, so it is
// read only up to its size and only as printable text.
std::string StepText() {
  std::string Step(mStep, strnlen(mStep, STEP_SIZE));
  for (char &Character : Step) {
    Character = Character >= ' ' && Character <= '~' ? Character : '?';
  }
  return Step;
}

}  // namespace

ChildEnd RunContained(const std::function<int(int ResultPipe)> &Work) {
  if (mStep == nullptr) {
    void *Shared =
        mmap(nullptr, STEP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (Shared == MAP_FAILED) {
      throw std::runtime_error("cannot share memory with the driver's run");
    }
    mStep = static_cast<char *>(Shared);
  }
  std::memset(mStep, 0, STEP_SIZE);
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    throw std::runtime_error("cannot make a pipe for the driver's run");
  }
  std::fflush(nullptr);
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
  close(Pipe[1]);
  ChildEnd End{ChildEnd::Kind::Exited, 0, ReadAll(Pipe[0]), {}};
  close(Pipe[0]);
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(Status)) {
    End.Value = WTERMSIG(Status);
    End.How = End.Value == SIGALRM ? ChildEnd::Kind::Hung : ChildEnd::Kind::Crashed;
  } else {
    End.Value = WEXITSTATUS(Status);
  }
  End.Step = StepText();
  return End;
}

ImageCallWatch::ImageCallWatch(const char *Step) {
  if (mStep != nullptr) {
    std::strncpy(mStep, Step, STEP_SIZE - 1);
  }
  SetWatch(IMAGE_CALL_SECONDS);
}

ImageCallWatch::~ImageCallWatch() {
  SetWatch(0);
  if (mStep != nullptr) {
    std::memset(mStep, 0, STEP_SIZE);
  }
}

bool WriteAll(int File, const std::vector<UINT8> &Bytes) {
  std::size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t Written = write(File, Bytes.data() + Done, Bytes.size() - Done);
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

}  // namespace sim
