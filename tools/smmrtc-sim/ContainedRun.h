// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver image's code runs in a child process, so that an image that crashes or never
// returns ends that child only: the tool itself reports what happened and leaves the
// state file alone. The child hands its result back through a pipe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "include/smmrtc/UefiBaseTypes.h"

namespace sim {

// How long one call into the image's code (a start, a service) may take before the child
// is ended: the driver's longest busy wait takes milliseconds on the emulated clock.
inline constexpr unsigned IMAGE_CALL_SECONDS = 5;

struct ChildEnd {
  enum class Kind { Exited, Crashed, Hung };
  Kind How;
  int Value;                  // the exit status, or the signal that ended the child
  std::vector<UINT8> Result;  // what the child wrote to its result pipe
  std::string Step;  // the call into the image that was running, "in GetTime"; none between
                     // calls, so an exit with a Step was made by the image's code
};

// Runs Work(result pipe) in a child process without core dumps, where writing to a closed
// standard output fails instead of ending the process, and returns how the child ended.
ChildEnd RunContained(const std::function<int(int ResultPipe)> &Work);

// While one exists, the image's code has IMAGE_CALL_SECONDS to return; then the process
// ends by SIGALRM, which RunContained reports as Hung. Step names the call for ChildEnd.
class ImageCallWatch {
 public:
  explicit ImageCallWatch(const char *Step);
  ~ImageCallWatch();
  ImageCallWatch(const ImageCallWatch &) = delete;
  ImageCallWatch &operator=(const ImageCallWatch &) = delete;
};

// Writes all of Bytes to File; false when it could not.
bool WriteAll(int File, const std::vector<UINT8> &Bytes);

}  // namespace sim
