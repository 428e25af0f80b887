// SPDX-License-Identifier: BSD-2-Clause-Patent
// SetTime and SetWakeupTime read the caller's record once. The record lies alone on a page;
// at the service's first port access, after its parameter checks, another agent rewrites it
// with a time that would be refused and then takes the page away, so that any later read of
// it faults. The service must still succeed and store the time it validated, in the host
// build and in the three images.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/services/ImageRecord.h"
#include "tests/services/ServiceBench.h"
#include "tests/support/DriverImages.h"
#include "tests/support/HostDriver.h"

namespace services_test {
namespace {

// An EFI_TIME alone on a page of its own, which Seal makes unreadable.
class GuardedRecord {
 public:
  explicit GuardedRecord(const EFI_TIME &Time)
      : Size(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        Page(mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    EXPECT_NE(Page, MAP_FAILED);
    std::memcpy(Page, &Time, sizeof Time);
  }
  ~GuardedRecord() { munmap(Page, Size); }
  GuardedRecord(const GuardedRecord &) = delete;
  GuardedRecord &operator=(const GuardedRecord &) = delete;

  EFI_TIME *Time() { return static_cast<EFI_TIME *>(Page); }
  void RewriteAndSeal(const EFI_TIME &Other) {
    std::memcpy(Page, &Other, sizeof Other);
    EXPECT_EQ(mprotect(Page, Size, PROT_NONE), 0);
  }

 private:
  std::size_t Size;
  void *Page;
};

struct RACE_CASE {
  const char *Name;
  EFI_TIME Validated;  // what the caller passes
  EFI_TIME Rewritten;  // what the record holds from the first port access on
  std::function<EFI_STATUS(const SMM_RTC_PROTOCOL &, EFI_TIME *)> Call;
  // What the clock must hold afterwards: the time registers, or the alarm's.
  std::function<bool(const emulation::ScriptedClock &)> StoredValidated;
};

EFI_TIME Refused() {
  EFI_TIME Time = MakeTime(2099, 13, 40, 25, 61, 61);
  Time.Nanosecond = 0xFFFFFFFF;
  return Time;
}

const RACE_CASE mRaceCases[] = {
    {"SetTime", MakeTime(2071, 5, 10, 18, 5, 9), Refused(),
     [](const SMM_RTC_PROTOCOL &Services, EFI_TIME *Time) { return Services.SetTime(Time); },
     [](const emulation::ScriptedClock &Clock) {
       return StoredTimeBytes(Clock) == TIME_BYTES{0x09, 0x05, 0x18, 0x10, 0x05, 0x71, 0x20};
     }},
    // 55,755 seconds after the clock's 2071-05-10 14:30:45; the rewritten time would be
    // invalid, and one second ahead it would lie outside the window as well.
    {"SetWakeupTime", MakeTime(2071, 5, 11, 6, 0, 0), MakeTime(2071, 5, 10, 14, 30, 46),
     [](const SMM_RTC_PROTOCOL &Services, EFI_TIME *Time) {
       return Services.SetWakeupTime(TRUE, Time);
     },
     [](const emulation::ScriptedClock &Clock) {
       return StoredAlarmBytes(Clock) == ALARM_BYTES{0x00, 0x00, 0x06};
     }},
};

// Runs each case through Services on Clock, made afresh for each by MakeClock.
void ExpectValidatedTimeStored(
    const std::function<const SMM_RTC_PROTOCOL *(emulation::ScriptedClock &)> &Start) {
  for (const RACE_CASE &Case : mRaceCases) {
    emulation::ScriptedClock Clock;
    Clock.SetValidIdle(BCD_24_HOUR);
    LoadTimeBytes(Clock, BCD_2071_05_10_143045);
    const SMM_RTC_PROTOCOL *Services = Start(Clock);
    ASSERT_NE(Services, nullptr) << Case.Name;
    GuardedRecord Record(Case.Validated);
    Clock.BeforeAccess = [&](std::size_t Position) {
      if (Position == 0) {
        Record.RewriteAndSeal(Case.Rewritten);
      }
    };
    EXPECT_EQ(Case.Call(*Services, Record.Time()), EFI_SUCCESS) << Case.Name;
    Clock.BeforeAccess = nullptr;
    EXPECT_TRUE(Case.StoredValidated(Clock)) << Case.Name << ": the clock holds another time";
  }
}

TEST(CallerRecord, ReadOnceByTheHostBuild) {
  ExpectValidatedTimeStored([](emulation::ScriptedClock &Clock) {
    host_driver::PlugHostClock(Clock);
    return &mSmmRtcProtocol;
  });
  host_driver::UnplugHostClock();
}

class CallerRecordImage : public ::testing::TestWithParam<driver_images::DRIVER_IMAGE> {};

TEST_P(CallerRecordImage, ReadOnceByTheImage) {
  std::unique_ptr<emulation::FakePlatform> Platform;
  ExpectValidatedTimeStored([&](emulation::ScriptedClock &Clock) {
    Platform.reset();
    Platform = driver_images::PlatformFor(GetParam(), Clock);
    return StartImage(*Platform);
  });
}

INSTANTIATE_TEST_SUITE_P(Images, CallerRecordImage,
                         ::testing::ValuesIn(driver_images::mDriverImages),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace services_test
