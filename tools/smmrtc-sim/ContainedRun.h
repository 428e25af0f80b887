// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver image's code runs in a child process, so that an image that crashes, never
// returns or makes a system call ends that child only: the tool itself reports what
// happened and leaves the state file alone. The child tells its parent through a pipe when
// each call into the image begins and ends, and hands its result back the same way; the
// parent keeps the deadline of each call and ends the child's whole process group. Since the
// image's code can write those messages too, the parent also keeps a budget for the whole
// run that no message moves.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "include/smmrtc/UefiBaseTypes.h"

namespace sim {

// How long one call into the image's code (a start, a service) may take before the child
// is ended: the driver's longest busy wait takes milliseconds on the emulated clock.
inline constexpr unsigned IMAGE_CALL_SECONDS = 5;

struct ChildEnd {
  enum class Kind { Exited, Crashed, Hung, OverBudget, SystemCall, Garbled };
  Kind How;
  // The exit status, the signal that ended the child, or the system call's number (-1
  // when the child died of SIGSYS before it could name it).
  int Value;
  std::vector<UINT8> Result;  // the bytes the child handed back with SendResult
  std::string Step;  // the call into the image that was running, "in GetTime"; none between
                     // calls, so an exit with a Step was made by the image's code
};

// Runs Work() in a child process of its own process group, without core dumps, where
// writing to a closed standard output fails instead of ending the process, and returns
// how the child ended. A call into the image that lasts longer than IMAGE_CALL_SECONDS, a
// run that lasts longer than Budget (counted from the fork, whatever the child says), and
// anything that ends the tool (SIGINT, SIGTERM, SIGHUP), end the child's group.
ChildEnd RunContained(const std::function<int()> &Work, std::chrono::seconds Budget);

// In the child: from here on the process may make only the system calls the rest of the
// run needs (SystemCallFilter.h); any other call ends the run as ChildEnd::SystemCall.
// Returns the reason when the process could not be confined.
std::optional<std::string> ConfineImageRun();

// In the child: hands Bytes back to the parent as ChildEnd::Result; false when it could not.
bool SendResult(const std::vector<UINT8> &Bytes);

// While one exists, the parent counts IMAGE_CALL_SECONDS for the call Step names.
class ImageCallWatch {
 public:
  explicit ImageCallWatch(const char *Step);
  ~ImageCallWatch();
  ImageCallWatch(const ImageCallWatch &) = delete;
  ImageCallWatch &operator=(const ImageCallWatch &) = delete;
};

}  // namespace sim
