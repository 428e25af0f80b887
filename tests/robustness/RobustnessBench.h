// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the robustness sweeps share: the four services of the real image or of the host
// build behind one socket into which each case plugs a fresh scripted clock, and a tally
// that reports the failing cases of a sweep and prints how many cases it tried.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "include/smmrtc/SmmRtcProtocol.h"
#include "tests/support/DriverImages.h"
#include "tests/support/ScriptedClock.h"
#include "tools/emulation/FakePlatform.h"

namespace robustness_test {

// A Framework, a PI SMM and an MM system table whose SmmIo (MmIo) pairs hand every call on to
// the same table of the scripted clock plugged in last. The services keep no state between calls
// but the index byte each call saves first, so one started image can serve a whole sweep of clocks.
class ClockSocket {
 public:
  ClockSocket();
  ClockSocket(const ClockSocket &) = delete;
  ClockSocket &operator=(const ClockSocket &) = delete;
  ~ClockSocket();

  EFI_SMM_SYSTEM_TABLE *Smst() { return &Table; }
  EFI_SMM_SYSTEM_TABLE2 *Smst2() { return &Table2; }
  EFI_MM_SYSTEM_TABLE *Mmst() { return &TableMm; }
  void Plug(emulation::ScriptedClock &Clock) { mPlugged = &Clock; }

 private:
  // The plugged clock's SmmIo in its table of type TABLE.
  template <typename TABLE>
  static auto *PluggedIo();
  // One SmmIo service of the socket's table of type TABLE, handed on to the same service
  // (PAIR, Mem or Io, and its SERVICE, Read or Write) of the plugged clock's.
  template <typename TABLE, typename THIS, auto PAIR, auto SERVICE>
  static EFI_STATUS EFIAPI Forward(THIS *This, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                   VOID *Buffer);
  // Fills Io, the CPU I/O services of the socket's table of type TABLE.
  template <typename TABLE, typename THIS, typename IO>
  static void Fill(IO &Io);

  static inline emulation::ScriptedClock *mPlugged = nullptr;
  EFI_SMM_SYSTEM_TABLE Table{};
  EFI_SMM_SYSTEM_TABLE2 Table2{};
  EFI_MM_SYSTEM_TABLE TableMm{};
};

// The host build as a row of the image table: one with no file.
inline const driver_images::DRIVER_IMAGE mHostBuild = {"Host", nullptr, nullptr,
                                                       emulation::FirmwareModel::FrameworkSmm};

// The builds whose services the sweeps run: each image of the table, then the host build.
std::vector<driver_images::DRIVER_IMAGE> ImagesAndHost();

// The services of one build: an image started on a fake platform of its kind (the record
// of its copy in SMRAM), or the host build's own record with its clock code on the socket.
// The host build runs under the sanitizers; the images are what firmware runs.
class ServicesUnderTest {
 public:
  explicit ServicesUnderTest(const driver_images::DRIVER_IMAGE &Build);
  ~ServicesUnderTest();
  ServicesUnderTest(const ServicesUnderTest &) = delete;
  ServicesUnderTest &operator=(const ServicesUnderTest &) = delete;

  // The record to call, or nullptr when the image published none (the test has failed).
  const SMM_RTC_PROTOCOL *Record() const { return Services; }
  void Plug(emulation::ScriptedClock &Clock) { Socket.Plug(Clock); }
  // Every platform call the image made after its start-up returned; none for the host.
  std::vector<emulation::PlatformCall> PlatformCallsSinceStart() const;

 private:
  ClockSocket Socket;
  std::unique_ptr<emulation::FakePlatform> Platform;
  std::size_t CallsAtStart = 0;
  const SMM_RTC_PROTOCOL *Services = nullptr;
};

// Fails the test with the platform calls the image made after its start-up, if any.
void ExpectNoPlatformCallSinceStart(const ServicesUnderTest &Services);

// The differences between what one case did and what the rules say it should have done.
class Mismatches {
 public:
  template <typename T>
  void Compare(const char *What, const T &Actual, const T &Expected) {
    if (!(Actual == Expected)) {
      Text += std::string("\n  ") + What + ": got " + ::testing::PrintToString(Actual) +
              ", expected " + ::testing::PrintToString(Expected);
    }
  }
  void Require(const char *What, bool Holds) {
    if (!Holds) {
      Text += std::string("\n  ") + What;
    }
  }
  bool None() const { return Text.empty(); }
  const std::string &Describe() const { return Text; }

 private:
  std::string Text;
};

// Counts a sweep's cases and the ones that passed; the first few failing ones are reported
// in full. On destruction prints "<sweep>: N cases, M passed".
class SweepTally {
 public:
  explicit SweepTally(std::string Sweep) : Sweep(std::move(Sweep)) {}
  ~SweepTally();
  SweepTally(const SweepTally &) = delete;
  SweepTally &operator=(const SweepTally &) = delete;

  void Record(const std::string &Case, const Mismatches &Found);

 private:
  static constexpr std::size_t REPORTED_IN_FULL = 20;
  std::string Sweep;
  std::size_t Tried = 0;
  std::size_t Passed = 0;
};

}  // namespace robustness_test
