// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's two images, the table that the tests which must hold for both run over: the
// Framework image, started twice on a Framework platform, and the PI SMM image, started once
// on a PI platform, each with its link map. The paths come from the build (smmrtc_use_images).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "tools/emulation/FakePlatform.h"

namespace driver_images {

struct DRIVER_IMAGE {
  const char *Name;  // "Framework" or "PiSmm", as test names show it
  const char *Path;  // build/SmmRtc.efi or build/SmmRtcPiSmm.efi
  const char *Map;   // its link map
  bool Pi;           // a PI SMM image, dispatched by the firmware's SMM core
};

inline const DRIVER_IMAGE mDriverImages[] = {
    {"Framework", SMMRTC_IMAGE_PATH, SMMRTC_IMAGE_MAP, false},
    {"PiSmm", SMMRTC_PI_IMAGE_PATH, SMMRTC_PI_IMAGE_MAP, true},
};

inline void PrintTo(const DRIVER_IMAGE &Image, std::ostream *Stream) {
  *Stream << Image.Name;
}

// A fake platform of the image's kind around Device, whose SMM table's SmmIo reaches it.
template <typename DEVICE>
std::unique_ptr<emulation::FakePlatform> PlatformFor(const DRIVER_IMAGE &Image, DEVICE &Device,
                                                     emulation::FakePlatformOptions Options = {}) {
  if (Image.Pi) {
    return std::make_unique<emulation::FakePlatform>(Image.Path, Device.Smst2(),
                                                     std::move(Options));
  }
  return std::make_unique<emulation::FakePlatform>(Image.Path, Device.Smst(), std::move(Options));
}

}  // namespace driver_images
