// SPDX-License-Identifier: BSD-2-Clause-Patent
// The four services through the host build's record: their exact port traces on a valid,
// idle clock, the saved NMI-disable bit in every selection, warnings taken as success, and
// parameter checks that refuse a call before any port access.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/services/ServiceBench.h"
#include "tests/services/ServiceTraceCases.h"
#include "tests/support/HostDriver.h"

namespace services_test {
namespace {

// Compares the result, the whole access list and the number of SmmIo calls with the case.
// GetTime's 24 calls, for example, are one save, six for the update wait, two for register B,
// fourteen for the seven time registers and one restore. The trace is compared in order, so two
// swapped accesses fail the case even when the result is right.
TEST(ServiceTraces, ExactOnAValidIdleClock) {
  for (const TRACE_CASE &Case : ExactTraceCases()) {
    TestClock Clock(Case.RegisterB);
    LoadCaseClock(Clock, Case);
    EXPECT_EQ(Case.Call(mSmmRtcProtocol), Case.Expected) << Case.Name;
    EXPECT_EQ(Clock.Trace, Case.Trace) << Case.Name;
    EXPECT_EQ(Clock.Calls, Case.Calls) << Case.Name;
    EXPECT_EQ(Clock.OddCalls, 0u) << Case.Name;
  }
}

TEST(ServiceTraces, SavedNmiBitReachesEverySelection) {
  for (const TRACE_CASE &Case : ExactTraceCases()) {
    TestClock Clock(Case.RegisterB);
    LoadCaseClock(Clock, Case);
    // Set after LoadCaseClock, which puts 0x0C into the index port. 0x8D has bit 7 set, so the
    // selection of register B is expected as 0x8B instead of 0x0B.
    Clock.IndexPort = 0x8D;
    EXPECT_EQ(Case.Call(mSmmRtcProtocol), Case.Expected) << Case.Name;
    EXPECT_EQ(Clock.Trace, WithSavedIndex(Case.Trace, 0x8D)) << Case.Name;
    // The whole saved byte must come back, not just its bit 7: 0x8D, not 0x80.
    EXPECT_EQ(Clock.IndexPort, 0x8D) << Case.Name;
  }
}

TEST(ServiceTraces, WarningsCountAsSuccess) {
  for (const TRACE_CASE &Case : ExactTraceCases()) {
    TestClock Clock(Case.RegisterB);
    LoadCaseClock(Clock, Case);
    // Scripts a warning for positions 0 to Calls - 1, so that the save, the selections, the data
    // accesses and the restore are all covered. A service that stopped on any nonzero status would
    // give a shorter trace.
    for (std::size_t Position = 0; Position < Case.Calls; Position++) {
      Clock.FailCall(Position, WARNING);
    }
    EXPECT_EQ(Case.Call(mSmmRtcProtocol), Case.Expected) << Case.Name;
    EXPECT_EQ(Clock.Trace, Case.Trace) << Case.Name;
  }
}

// The caller's records, filled with bytes the driver would not write.
struct CALLER_RECORDS {
  EFI_TIME Time = UnwrittenTime();
  EFI_TIME_CAPABILITIES Capabilities{7, 7, 7};
  BOOLEAN Enabled = 7;
  BOOLEAN Pending = 7;

  // Joins the records into one string, so that one comparison covers the time, the capabilities
  // and both flags. to_string prints the BOOLEANs as numbers, where streaming them would print
  // characters.
  std::string Text() const {
    return DateTimeOf(Time) + ", " + UnkeptFieldsOf(Time) + ", capabilities " +
           std::to_string(Capabilities.Resolution) + " " + std::to_string(Capabilities.Accuracy) +
           " " + std::to_string(Capabilities.SetsToZero) + ", flags " + std::to_string(Enabled) +
           " " + std::to_string(Pending);
  }
};

// Starts from the valid time 2071-05-10 18:05:09, so that what Change alters is the reason for a
// refusal.
EFI_TIME WithField(std::function<void(EFI_TIME &)> Change) {
  EFI_TIME Time = MakeTime(2071, 5, 10, 18, 5, 9);
  Change(Time);
  return Time;
}

TEST(ServiceTraces, ParameterChecksMakeNoPortAccess) {
  const SMM_RTC_PROTOCOL &Services = mSmmRtcProtocol;
  struct Case {
    const char *Name;
    std::function<EFI_STATUS(CALLER_RECORDS &)> Call;
  };
  const auto SetTimeOf = [&](std::function<void(EFI_TIME &)> Change) {
    return [=](CALLER_RECORDS &) {
      EFI_TIME Time = WithField(Change);
      return Services.SetTime(&Time);
    };
  };
  const auto ArmFor = [&](BOOLEAN Enable, std::function<void(EFI_TIME &)> Change) {
    // Copies Enable and Change, because both are parameters of ArmFor and are gone by the time the
    // loop below runs the returned call.
    return [=](CALLER_RECORDS &) {
      EFI_TIME Time = WithField(Change);
      return Services.SetWakeupTime(Enable, &Time);
    };
  };
  // February 29 is refused because 2071 is not a leap year. Enable 2 counts as arming, so its Time
  // is checked as it is with TRUE.
  const Case Cases[] = {
      {"GetTime, Time NULL",
       [&](CALLER_RECORDS &R) { return Services.GetTime(nullptr, &R.Capabilities); }},
      {"GetTime, both NULL", [&](CALLER_RECORDS &) { return Services.GetTime(nullptr, nullptr); }},
      {"SetTime, Time NULL", [&](CALLER_RECORDS &) { return Services.SetTime(nullptr); }},
      {"SetTime, Year 2100", SetTimeOf([](EFI_TIME &T) { T.Year = 2100; })},
      {"SetTime, Year 1979", SetTimeOf([](EFI_TIME &T) { T.Year = 1979; })},
      {"SetTime, Month 13", SetTimeOf([](EFI_TIME &T) { T.Month = 13; })},
      {"SetTime, 2071-02-29", SetTimeOf([](EFI_TIME &T) { T.Month = 2, T.Day = 29; })},
      {"SetTime, TimeZone 1441", SetTimeOf([](EFI_TIME &T) { T.TimeZone = 1441; })},
      {"SetTime, Daylight 4", SetTimeOf([](EFI_TIME &T) { T.Daylight = 4; })},
      {"SetTime, Nanosecond 10^9", SetTimeOf([](EFI_TIME &T) { T.Nanosecond = 1000000000; })},
      {"GetWakeupTime, Enabled NULL",
       [&](CALLER_RECORDS &R) { return Services.GetWakeupTime(nullptr, &R.Pending, &R.Time); }},
      {"GetWakeupTime, Pending NULL",
       [&](CALLER_RECORDS &R) { return Services.GetWakeupTime(&R.Enabled, nullptr, &R.Time); }},
      {"GetWakeupTime, Time NULL",
       [&](CALLER_RECORDS &R) { return Services.GetWakeupTime(&R.Enabled, &R.Pending, nullptr); }},
      {"SetWakeupTime arming, Time NULL",
       [&](CALLER_RECORDS &) { return Services.SetWakeupTime(TRUE, nullptr); }},
      {"SetWakeupTime arming, Hour 24", ArmFor(TRUE, [](EFI_TIME &T) { T.Hour = 24; })},
      {"SetWakeupTime, Enable 2, Year 2100", ArmFor(2, [](EFI_TIME &T) { T.Year = 2100; })},
  };
  for (const Case &C : Cases) {
    TestClock Clock(BCD_24_HOUR);
    CALLER_RECORDS Records;
    EXPECT_EQ(C.Call(Records), EFI_INVALID_PARAMETER) << C.Name;
    // Zero calls shows that the refusal comes before even the save of the index port, and so
    // before a request could be compared with the clock.
    EXPECT_EQ(Clock.Calls, 0u) << C.Name;
    EXPECT_EQ(Records.Text(), CALLER_RECORDS{}.Text()) << C.Name;
  }
}

}  // namespace
}  // namespace services_test
