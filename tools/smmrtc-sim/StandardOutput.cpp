// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/StandardOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace sim {

// Text sent to std::cout gathers in Pending, and only sync, which a flush calls, hands it to
// write; the first error stays in Error, where Failure turns it into a message and later flushes
// find it and drop their text.
std::optional<std::string> StandardOutput::Failure() const {
  if (Error == 0) {
    return std::nullopt;
  }
  return std::string("cannot write to standard output: ") + std::strerror(Error);
}

int StandardOutput::overflow(int Character) {
  if (Character != traits_type::eof()) {
    Pending.push_back(static_cast<char>(Character));
  }
  return Error == 0 ? traits_type::not_eof(Character) : traits_type::eof();
}

std::streamsize StandardOutput::xsputn(const char *Text, std::streamsize Count) {
  Pending.append(Text, static_cast<std::size_t>(Count));
  return Count;
}

int StandardOutput::sync() {
  std::size_t Done = 0;
  // A short write goes on from Done and EINTR is tried again; a write of 0 bytes is taken as EIO,
  // so the loop cannot spin.
  while (Error == 0 && Done < Pending.size()) {
    const ssize_t Written = write(STDOUT_FILENO, Pending.data() + Done, Pending.size() - Done);
    if (Written > 0) {
      Done += static_cast<std::size_t>(Written);
    } else if (Written == 0 || errno != EINTR) {
      Error = Written == 0 ? EIO : errno;
    }
  }
  Pending.clear();
  return Error == 0 ? 0 : -1;
}

StandardOutput &UseStandardOutput() {
  // Never destroyed: std::cout is flushed once more as the process ends.
  static StandardOutput &Output = *new StandardOutput;
  static const bool Installed = std::cout.rdbuf(&Output) != nullptr || true;
  (void)Installed;
  return Output;
}

}  // namespace sim
