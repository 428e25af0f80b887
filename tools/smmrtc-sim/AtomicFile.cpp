// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

std::optional<std::string> WriteFileAtomically(const std::string &Path, const void *Data,
                                               std::size_t Size) {
  const std::string Temporary = Path + ".tmp" + std::to_string(getpid());
  const int File = open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (File < 0) {
    return Temporary + ": " + std::strerror(errno);
  }
  const bool Written = write(File, Data, Size) == static_cast<ssize_t>(Size) && fsync(File) == 0;
  const int Error = errno;
  if (close(File) != 0 || !Written) {
    unlink(Temporary.c_str());
    return Temporary + ": " + std::strerror(Written ? errno : Error);
  }
  if (rename(Temporary.c_str(), Path.c_str()) != 0) {
    const int RenameError = errno;
    unlink(Temporary.c_str());
    return Path + ": " + std::strerror(RenameError);
  }
  return std::nullopt;
}

}  // namespace sim
