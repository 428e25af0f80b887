// SPDX-License-Identifier: BSD-2-Clause-Patent
// InitializeSmmDriver called directly, which only the host build can do: the image's one
// caller always passes its own flag and swallows a warning of its own accord.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/entry/SmmRtcDriver.h"
#include "tests/driver/CallNames.h"
#include "tests/support/ScriptedClock.h"
#include "tools/emulation/FakePlatform.h"

namespace driver_test {
namespace {

// Without a flag, start-up ends right after the loaded image lookup.
TEST(DriverStartupHost, WithoutFlagStopsAfterLoadedImageLookup) {
  emulation::ScriptedClock Clock;
  emulation::FakePlatform Platform(SMMRTC_IMAGE_PATH, Clock.Smst());
  CallNamer Namer;
  Namer.Name(Platform.FirstImageHandle(), "Handle1");
  Namer.Name(Platform.FindInterface(EFI_DEBUG_MASK_PROTOCOL_GUID), "DebugMask");
  Namer.Name(&gSmmBase, "gSmmBase");
  Namer.Name(&gSmmStatusCode, "gSmmStatusCode");
  Namer.Name(&gDebugMask, "gDebugMask");
  Namer.Name(&gLoadedImage, "gLoadedImage");

  EXPECT_EQ(InitializeSmmDriver(Platform.FirstImageHandle(), Platform.SystemTable(), nullptr),
            EFI_SUCCESS);

  const CallLines Expected = {
      Line("BootServices.LocateProtocol", "EFI_SMM_BASE_PROTOCOL", {"0", "gSmmBase"}, EFI_SUCCESS),
      Line("BootServices.LocateProtocol", "EFI_SMM_STATUS_CODE_PROTOCOL", {"0", "gSmmStatusCode"},
           EFI_SUCCESS),
      Line("BootServices.LocateProtocol", "EFI_DEBUG_MASK_PROTOCOL", {"0", "stack"}, EFI_SUCCESS),
      Line("DebugMask.GetDebugMask", "", {"DebugMask", "gDebugMask"}, EFI_SUCCESS),
      Line("BootServices.HandleProtocol", "EFI_LOADED_IMAGE_PROTOCOL", {"Handle1", "gLoadedImage"},
           EFI_SUCCESS),
  };
  EXPECT_EQ(Described(Platform.Calls(), Namer), Joined(Expected));
  EXPECT_EQ(gSmst, nullptr);
}

// A warning from Register is success, and success is what start-up returns.
TEST(DriverStartupHost, RegisterWarningIsSuccess) {
  emulation::ScriptedClock Clock;
  emulation::FakePlatform Platform(SMMRTC_IMAGE_PATH, Clock.Smst(),
                                   {.RegisterStatus = EFI_WARN_UNKNOWN_GLYPH});
  BOOLEAN InSmm = 0xA5;

  EXPECT_EQ(InitializeSmmDriver(Platform.FirstImageHandle(), Platform.SystemTable(), &InSmm),
            EFI_SUCCESS);
  EXPECT_EQ(InSmm, FALSE);
  const auto Register = std::find_if(
      Platform.Calls().begin(), Platform.Calls().end(),
      [](const emulation::PlatformCall &Call) { return Call.Service == "SmmBase.Register"; });
  ASSERT_NE(Register, Platform.Calls().end());
  EXPECT_EQ(Register->Status, EFI_WARN_UNKNOWN_GLYPH);
}

}  // namespace
}  // namespace driver_test
