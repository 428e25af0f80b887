// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's three images, the table that the tests which must hold for all of them run
// over: the Framework image, started twice on a Framework platform, the PI SMM image, started
// once on a PI platform, and the Standalone MM image, started once by a simulated MM core,
// each with its link map. The paths come from the build (smmrtc_use_images).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "tools/emulation/FakePlatform.h"

namespace driver_images {

struct DRIVER_IMAGE {
  const char *Name;  // "Framework", "PiSmm" or "StandaloneMm", as test names show it
  const char *Path;  // build/SmmRtc.efi, build/SmmRtcPiSmm.efi or build/SmmRtcStandaloneMm.efi
  const char *Map;   // its link map
  emulation::FirmwareModel Model;  // the firmware that starts it
};

inline const DRIVER_IMAGE mDriverImages[] = {
    {"Framework", SMMRTC_IMAGE_PATH, SMMRTC_IMAGE_MAP, emulation::FirmwareModel::FrameworkSmm},
    {"PiSmm", SMMRTC_PI_IMAGE_PATH, SMMRTC_PI_IMAGE_MAP, emulation::FirmwareModel::PiSmm},
    {"StandaloneMm", SMMRTC_STANDALONE_MM_IMAGE_PATH, SMMRTC_STANDALONE_MM_IMAGE_MAP,
     emulation::FirmwareModel::StandaloneMm},
};

inline void PrintTo(const DRIVER_IMAGE &Image, std::ostream *Stream) {
  *Stream << Image.Name;
}

// A fake platform of the image's kind around Device, whose SMM (or MM) table reaches it.
template <typename DEVICE>
std::unique_ptr<emulation::FakePlatform> PlatformFor(const DRIVER_IMAGE &Image, DEVICE &Device,
                                                     emulation::FakePlatformOptions Options = {}) {
  return emulation::MakePlatform(Image.Path, Image.Model, Device, std::move(Options));
}

}  // namespace driver_images
