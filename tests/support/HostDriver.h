// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host build under test: smmrtc_host, the Framework image's sources, smmrtc_pi_host, the
// PI SMM image's, which defines SMMRTC_PI_SMM for the tests built on it, or
// smmrtc_standalone_mm_host, the Standalone MM image's, which defines SMMRTC_STANDALONE_MM. A
// test points the host build's clock code at a device through the table that build's code
// reads.
#pragma once

#if defined(SMMRTC_PI_SMM)
#include "src/entry/PiSmmDriver.h"
#elif defined(SMMRTC_STANDALONE_MM)
#include "src/entry/StandaloneMmDriver.h"
#else
#include "src/entry/SmmRtcDriver.h"
#endif

namespace host_driver {

// "PiSmm", "StandaloneMm" or "Framework": which build's services a test ran.
inline constexpr const char *HOST_BUILD_NAME =
#if defined(SMMRTC_PI_SMM)
    "PiSmm";
#elif defined(SMMRTC_STANDALONE_MM)
    "StandaloneMm";
#else
    "Framework";
#endif

// Points the host build's clock code at Device's table, and at none again.
template <typename DEVICE>
void PlugHostClock(DEVICE &Device) {
#if defined(SMMRTC_PI_SMM)
  gSmst2 = Device.Smst2();
#elif defined(SMMRTC_STANDALONE_MM)
  gMmst = Device.Mmst();
#else
  gSmst = Device.Smst();
#endif
}

inline void UnplugHostClock() {
#if defined(SMMRTC_PI_SMM)
  gSmst2 = nullptr;
#elif defined(SMMRTC_STANDALONE_MM)
  gMmst = nullptr;
#else
  gSmst = nullptr;
#endif
}

}  // namespace host_driver
