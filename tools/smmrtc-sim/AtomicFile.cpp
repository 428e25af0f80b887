// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace sim {

namespace {

// Creates the temporary file, with the mode and owner of Existing when there is one.
int CreateTemporary(const std::string &Temporary, const struct stat *Existing) {
  // A replacement starts as 0600, so that no other user can open it before the old owner and mode
  // are applied; a new file gets 0666 less the umask.
  const mode_t Mode = Existing != nullptr ? 0600 : 0666;
  int File = open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
  // O_EXCL refuses a name already taken, so a leftover of that name is removed and creation tried
  // once more.
  if (File < 0 && errno == EEXIST && unlink(Temporary.c_str()) == 0) {
    File = open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
  }
  if (File < 0 || Existing == nullptr) {
    return File;
  }
  // Only a user allowed to give files away can keep another owner; the mode is always kept.
  (void)fchown(File, Existing->st_uid, Existing->st_gid);
  // Comes after fchown, since a change of owner can clear the set-user-ID and set-group-ID bits.
  if (fchmod(File, Existing->st_mode & 07777) != 0) {
    const int Error = errno;
    close(File);
    unlink(Temporary.c_str());
    errno = Error;
    return -1;
  }
  return File;
}

}  // namespace

std::string ReplacedFile(const std::string &Path) {
  std::error_code Error;
  // Fails when nothing exists at Path yet; Path is then used as given.
  const std::filesystem::path Target = std::filesystem::canonical(Path, Error);
  return Error ? Path : Target.string();
}

std::optional<std::string> WriteFileAtomically(const std::string &Path, const void *Data,
                                               std::size_t Size) {
  const std::string Target = ReplacedFile(Path);
  struct stat Existing {};
  const bool Exists = stat(Target.c_str(), &Existing) == 0;
  // Lies in the target's own directory because rename cannot cross file systems; the process id
  // keeps concurrent processes apart.
  const std::string Temporary = Target + ".tmp" + std::to_string(getpid());
  const int File = CreateTemporary(Temporary, Exists ? &Existing : nullptr);
  if (File < 0) {
    return Path + ": " + std::strerror(errno);
  }
  const bool Written = write(File, Data, Size) == static_cast<ssize_t>(Size) && fsync(File) == 0;
  const int Error = errno;
  // close runs even after a failed write, to release the descriptor, and may change errno, hence
  // the copy in Error.
  if (close(File) != 0 || !Written) {
    const int Reason = Written ? errno : Error;
    unlink(Temporary.c_str());
    return Path + ": " + std::strerror(Reason);
  }
  if (rename(Temporary.c_str(), Target.c_str()) != 0) {
    const int RenameError = errno;
    unlink(Temporary.c_str());
    return Path + ": " + std::strerror(RenameError);
  }
  return std::nullopt;
}

}  // namespace sim
