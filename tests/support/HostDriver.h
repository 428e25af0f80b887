// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host build under test: smmrtc_host, the Framework image's sources, or smmrtc_pi_host,
// the PI SMM image's, which defines SMMRTC_PI_SMM for the tests built on it. A test points
// the host build's clock code at a device through the SMM table that build's code reads.
#pragma once

#if defined(SMMRTC_PI_SMM)
#include "src/entry/PiSmmDriver.h"
#else
#include "src/entry/SmmRtcDriver.h"
#endif

namespace host_driver {

// "PiSmm" or "Framework": which build's services a test ran.
inline constexpr const char *HOST_BUILD_NAME =
#if defined(SMMRTC_PI_SMM)
    "PiSmm";
#else
    "Framework";
#endif

// Points the host build's clock code at Device's SMM table, and at none again.
template <typename DEVICE>
void PlugHostClock(DEVICE &Device) {
#if defined(SMMRTC_PI_SMM)
  gSmst2 = Device.Smst2();
#else
  gSmst = Device.Smst();
#endif
}

inline void UnplugHostClock() {
#if defined(SMMRTC_PI_SMM)
  gSmst2 = nullptr;
#else
  gSmst = nullptr;
#endif
}

}  // namespace host_driver
