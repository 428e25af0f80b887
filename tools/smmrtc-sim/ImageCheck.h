// SPDX-License-Identifier: BSD-2-Clause-Patent
// What smmrtc-sim checks of a driver image before any of its code runs: that the file is
// there and readable, that it loads as a PE32+ image for x86-64 with sound headers,
// sections and relocations, that it is an EFI runtime driver, and that its entry point
// lies in code. The image smmrtc-sim runs by default is found relative to the tool.
#pragma once

#include <optional>
#include <string>

namespace sim {

// Where the default image lies: for the tool in the build tree, the build's own image; for
// an installed tool, only inside its own prefix, where cmake --install puts it
// (bin/../lib/smmrtc/SmmRtc.efi), so that a moved prefix still finds its own.
std::string DefaultImagePath();

// Why the file at Path cannot be run as the driver image; nothing when it can.
std::optional<std::string> CheckDriverImage(const std::string &Path);

}  // namespace sim
