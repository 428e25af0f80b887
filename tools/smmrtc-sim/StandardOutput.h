// SPDX-License-Identifier: BSD-2-Clause-Patent
// Standard output for smmrtc-sim's results: text is kept until a flush and then written
// whole, and the reason the first write failed (a full disk, a closed pipe) is kept for
// the message, where std::cout alone would only say that something failed.
#pragma once

#include <optional>
#include <streambuf>
#include <string>

namespace sim {

class StandardOutput : public std::streambuf {
 public:
  // Why a write failed, once one has; the stream then stays failed.
  std::optional<std::string> Failure() const;

 protected:
  int overflow(int Character) override;
  std::streamsize xsputn(const char *Text, std::streamsize Count) override;
  int sync() override;

 private:
  std::string Pending;
  int Error = 0;
};

// Sends std::cout through one StandardOutput for the rest of the process and returns it.
StandardOutput &UseStandardOutput();

}  // namespace sim
