// SPDX-License-Identifier: BSD-2-Clause-Patent
// What smmrtc-sim checks of a driver image before any of its code runs: that the file is
// there, a regular file, readable and of a bounded size, that it loads as a PE32+ image for
// x86-64 with sound headers, sections and relocations, which model of SMM it is built for,
// and that its entry point lies in code. The image smmrtc-sim runs by default is found relative to
// the tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/emulation/FakePlatform.h"

namespace sim {

// The model an image is built for, as the file itself shows it: its subsystem (12, a runtime
// driver, for Framework SMM; 11, a boot service driver, for PI SMM and Standalone MM) and the
// protocol its entry looks up to find its SMM table (the Framework SMM base, or the SMM base 2
// of PI SMM; a Standalone MM entry looks up neither, since the MM core hands it the table).
// The entry's lookup shows as that protocol's GUID among the image's bytes.
std::string_view ModelOption(emulation::FirmwareModel Model);  // "framework", "pi-smm", ...
std::optional<emulation::FirmwareModel> ModelOfOption(std::string_view Option);
std::string_view ModelName(emulation::FirmwareModel Model);  // "Framework SMM", ...
inline constexpr const char *MODEL_OPTIONS = "framework, pi-smm or standalone-mm";

// Where the default image lies: relative to the tool's own folder only, at
// ../lib/smmrtc/SmmRtc.efi, where cmake --install puts it beside bin/ (so that a moved
// prefix still finds its own) and where the build tree links to the build's image.
std::string DefaultImagePath();

// A driver image as read and checked: the file's bytes and the model it is built for.
struct DriverImage {
  std::vector<UINT8> File;
  emulation::FirmwareModel Model;
};

// The file at Path, read once, when it can be run as the driver image; else why it cannot.
// Asked, when given, is the model the user named: a file of another model is refused.
// Whatever runs the image runs these bytes: the path is not opened again.
std::variant<DriverImage, std::string> ReadDriverImage(
    const std::string &Path, std::optional<emulation::FirmwareModel> Asked = std::nullopt);

}  // namespace sim
