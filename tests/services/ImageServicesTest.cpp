// SPDX-License-Identifier: BSD-2-Clause-Patent
// The four services of each real image: build/SmmRtc.efi is loaded and started twice on a
// Framework platform, build/SmmRtcPiSmm.efi once on a PI platform and
// build/SmmRtcStandaloneMm.efi once by an MM core, as firmware would; the
// record is found by its GUID, and its slots are called against a scripted clock. Each image
// must make the host build's port traces and no platform call once the record is published.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "tests/services/ImageRecord.h"
#include "tests/services/ServiceBench.h"
#include "tests/services/ServiceTraceCases.h"
#include "tests/support/DriverImages.h"
#include "tests/support/HostDriver.h"
#include "tools/emulation/FakePlatform.h"

namespace services_test {
namespace {

using driver_images::DRIVER_IMAGE;

class ImageServices : public ::testing::TestWithParam<DRIVER_IMAGE> {};

TEST_P(ImageServices, ExactTracesThroughThePublishedRecord) {
  for (const TRACE_CASE &Case : ExactTraceCases()) {
    emulation::ScriptedClock Clock;
    LoadCaseClock(Clock, Case);
    const auto Platform = driver_images::PlatformFor(GetParam(), Clock);
    const SMM_RTC_PROTOCOL *Record = StartImage(*Platform);
    ASSERT_NE(Record, nullptr) << Case.Name;
    const std::size_t StartCalls = Platform->Calls().size();
    EXPECT_EQ(Case.Call(*Record), Case.Expected) << Case.Name;
    EXPECT_EQ(Clock.Trace, Case.Trace) << Case.Name;
    EXPECT_EQ(Clock.Calls, Case.Calls) << Case.Name;
    EXPECT_EQ(Platform->Calls().size(), StartCalls) << Case.Name << ": a platform call";
  }
}

// One run of a case: the caller's result, every port access and the clock's bytes.
struct OUTCOME {
  SERVICE_RESULT Result;
  emulation::PortTrace Trace;
  std::array<UINT8, 128> Cmos;
};

// A case with the index port reading IndexPort and, when given, one SmmIo call failing.
struct VARIANT {
  UINT8 IndexPort;
  std::optional<std::size_t> FailingCall;
};

void Prepare(emulation::ScriptedClock &Clock, const TRACE_CASE &Case, const VARIANT &Variant) {
  LoadCaseClock(Clock, Case);
  Clock.IndexPort = Variant.IndexPort;
  if (Variant.FailingCall) {
    Clock.FailCall(*Variant.FailingCall, PORT_ERROR);
  }
}

// A failed read leaves its buffer untouched, and the trace shows that buffer: caller's
// memory, not a port value. For a failed save it is the byte that the previous call saved,
// which differs between the long-lived host build and a freshly loaded image, so it is
// blanked on both sides.
void BlankFailedRead(OUTCOME &Outcome, const VARIANT &Variant) {
  if (Variant.FailingCall && *Variant.FailingCall < Outcome.Trace.size() &&
      Outcome.Trace[*Variant.FailingCall].Dir == In) {
    Outcome.Trace[*Variant.FailingCall].Value = 0;
  }
}

OUTCOME RunOnHost(const TRACE_CASE &Case, const VARIANT &Variant) {
  emulation::ScriptedClock Clock;
  Prepare(Clock, Case, Variant);
  host_driver::PlugHostClock(Clock);
  const SERVICE_RESULT Result = Case.Call(mSmmRtcProtocol);
  host_driver::UnplugHostClock();
  return {Result, Clock.Trace, Clock.Cmos};
}

OUTCOME RunOnImage(const DRIVER_IMAGE &Image, const TRACE_CASE &Case, const VARIANT &Variant) {
  emulation::ScriptedClock Clock;
  Prepare(Clock, Case, Variant);
  const auto Platform = driver_images::PlatformFor(Image, Clock);
  const SMM_RTC_PROTOCOL *Record = StartImage(*Platform);
  if (Record == nullptr) {
    return {};
  }
  const std::size_t StartCalls = Platform->Calls().size();
  const SERVICE_RESULT Result = Case.Call(*Record);
  EXPECT_EQ(Platform->Calls().size(), StartCalls) << Case.Name << ": a platform call";
  return {Result, Clock.Trace, Clock.Cmos};
}

// Each case with the NMI-disable bit saved, and with each of its SmmIo calls failing in
// turn: the image and the host build give the same result, trace and clock contents.
TEST_P(ImageServices, SameAsTheHostBuildUnderEveryFailure) {
  for (const TRACE_CASE &Case : ExactTraceCases()) {
    std::vector<VARIANT> Variants = {{0x8D, std::nullopt}};
    for (std::size_t Position = 0; Position < Case.Calls; Position++) {
      Variants.push_back({0x0C, Position});
    }
    for (const VARIANT &Variant : Variants) {
      const std::string Name =
          std::string(Case.Name) + (Variant.FailingCall
                                        ? ", failing call " + std::to_string(*Variant.FailingCall)
                                        : ", NMI-disable bit saved");
      OUTCOME Host = RunOnHost(Case, Variant);
      OUTCOME Image = RunOnImage(GetParam(), Case, Variant);
      BlankFailedRead(Host, Variant);
      BlankFailedRead(Image, Variant);
      EXPECT_EQ(Image.Result, Host.Result) << Name;
      EXPECT_EQ(Image.Trace, Host.Trace) << Name;
      EXPECT_EQ(Image.Cmos, Host.Cmos) << Name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ImageServices, ::testing::ValuesIn(driver_images::mDriverImages),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace services_test
