// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver image's code runs in a child process, so that an image that crashes, never
// returns or makes a system call ends that child only. The parent keeps everything the tool
// reports: it asks the child for each step (the start, each service call, the end), one at
// a time, and takes one answer for it; it serves each port access the image makes as a
// message, on the clock it keeps; and it holds the deadline of each step, which no message
// moves, ending the child's whole process group when one passes. What the child writes to
// its standard output and error reaches the parent's standard error only, with its control
// characters replaced.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "include/smmrtc/UefiBaseTypes.h"
#include "tools/emulation/SmmIoDevice.h"

namespace sim {

// How long one step of the child (its load and start, a service call, its end) may take
// before the child is ended: IMAGE_CALL_SECONDS of the child's own processor time (the
// driver's longest busy wait takes milliseconds on the emulated clock, and its port
// accesses, served by the parent, cost the child little), and STEP_WALL_SECONDS in all, for
// a child that waits without running. Counting the child's processor time keeps a busy
// machine, which runs the child and the parent less often, from ending a sound run.
inline constexpr unsigned IMAGE_CALL_SECONDS = 5;
inline constexpr unsigned STEP_WALL_SECONDS = 30;

// The most port accesses one step may make: four times the driver's longest wait (100,026
// accesses of a GetTime whose update never ends).
inline constexpr std::size_t MAX_STEP_PORT_ACCESSES = 400000;

// The most the child may write to its standard output and error over a run; past it the
// run is ended (the tool's own child writes nothing there but a sanitizer's report).
inline constexpr std::size_t MAX_CHILD_OUTPUT = 1 << 20;

// The messages between the two sides: a tag, a 4-byte length and the payload.
namespace tag {
// From the parent.
inline constexpr char CALL = 'C';         // a service call (RemoteRecord.h)
inline constexpr char PORT_ANSWER = 'P';  // a port access done: status (8 bytes), value
inline constexpr char END = 'X';          // no more calls
// From the child.
inline constexpr char STARTED = 'S';      // the start's statuses and platform calls
inline constexpr char FAILED = 'F';       // the child's own reason to stop, as text
inline constexpr char PORT = 'I';         // a port access: direction, port (2 bytes), value
inline constexpr char RETURNED = 'R';     // a service call's answer (RemoteRecord.h)
inline constexpr char ENDED = 'D';        // the answer to END
inline constexpr char SYSTEM_CALL = 'Y';  // the refused call's number, 4 bytes
}  // namespace tag

struct Message {
  char Tag;
  std::vector<UINT8> Payload;
};

// How the child's run ended, when it ended before the step the parent asked for was done.
struct ChildEnd {
  enum class Kind {
    Exited,
    Crashed,
    Hung,
    Waited,
    SystemCall,
    Garbled,
    TooMuchOutput,
    TooManyAccesses,
    Failed
  };
  Kind How;
  // The exit status, the signal that ended the child, or the system call's number (-1
  // when the child died of SIGSYS before it could name it).
  int Value;
  std::string Step;  // the step that was running, "in GetTime"
  std::string Text;  // Failed: the child's reason, made printable
};

// Thrown by ContainedRun when the child cannot carry out the step asked of it.
class RunEnded : public std::runtime_error {
 public:
  explicit RunEnded(ChildEnd End) : std::runtime_error("the driver's run ended"), End(End) {}
  ChildEnd End;
};

// The parent's side of one run of the child.
class ContainedRun {
 public:
  // Serves a port access of the image on the parent's clock, as SmmIo would.
  using PortServer = std::function<EFI_STATUS(emulation::Direction, UINT16 Port, UINT8 &Value)>;

  // Runs Work() in a child process of its own process group, without core dumps, where
  // writing to a closed pipe fails instead of ending the process. Anything that ends the
  // tool (SIGINT, SIGTERM, SIGHUP, SIGQUIT) ends the child's group first.
  ContainedRun(const std::function<int()> &Work, PortServer Ports);
  ~ContainedRun();  // ends the child's group and reaps it
  ContainedRun(const ContainedRun &) = delete;
  ContainedRun &operator=(const ContainedRun &) = delete;

  // Sends Request (none when its Tag is 0) and returns the child's answer, whose tag is one
  // of Answers, serving the port accesses the child asks for meanwhile. Throws RunEnded when
  // the child ends, gives its own reason to stop (FAILED), writes anything else, makes a
  // system call, writes too much, makes too many port accesses, or does not answer within
  // the step's time; Step names the step for the message.
  Message Exchange(const char *Step, const Message &Request, std::initializer_list<char> Answers);

  // After ENDED: waits for the child to exit with status 0, within the step's time.
  void Finish();

 private:
  class Watch;
  pid_t Child = -1;
  int Requests = -1;  // the parent's end of the child's standard input
  int Answers = -1;   // the parent's end of the child's descriptor 3
  int Output = -1;    // the parent's end of the child's standard output and error
  PortServer Ports;
  std::vector<UINT8> Pending;  // bytes of answers not yet taken
  std::size_t OutputSeen = 0;
  std::string OutputLine;  // the child's output since its last full line
  bool Reaped = false;
};

// In the child: from here on the process holds no privilege and may make only the system
// calls the rest of the run needs (SystemCallFilter.h); any other call ends the run as
// ChildEnd::SystemCall. Returns the reason when the process could not be confined.
std::optional<std::string> ConfineImageRun();

// The parent's own message for a child that ended before its step was done: "the driver
// image crashed: signal 11 (Segmentation fault) in GetTime".
std::string EndText(const ChildEnd &End);

// In the child: sends Reason to the parent as its reason to stop (FAILED); returns the
// child's exit status, 1.
int StopChild(const std::string &Reason);

// In the child: Serve's exit status. An exception ends the child with its text as the reason
// (StopChild); memory that cannot be had, with "<Run> went past its limit of N MiB of address
// space", Run naming whose run it is ("the driver's run").
int ServeInChild(const std::string &Run, const std::function<int()> &Serve);

// In the child: sends a message to the parent; false when it could not.
bool SendToParent(char Tag, const void *Payload, std::size_t Size);
// In the child: the parent's next message; none when the pipe ended or is garbled.
std::optional<Message> ReceiveFromParent();

// The text with every control character (but the line feed and tab) and every byte that
// is not ASCII written as \xHH, so that it cannot move or hide what a terminal shows.
std::string PrintableText(const std::string &Text);

}  // namespace sim
