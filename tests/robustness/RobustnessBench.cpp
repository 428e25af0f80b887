// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/robustness/RobustnessBench.h"

#include <iostream>
#include <iterator>
#include <type_traits>

#include "tests/services/ImageRecord.h"
#include "tests/support/HostDriver.h"

namespace robustness_test {

ClockSocket::ClockSocket() {
  Fill<EFI_SMM_SYSTEM_TABLE, EFI_SMM_CPU_IO_INTERFACE>(Table.SmmIo);
  Fill<EFI_SMM_SYSTEM_TABLE2, const EFI_SMM_CPU_IO2_PROTOCOL>(Table2.SmmIo);
  Fill<EFI_MM_SYSTEM_TABLE, const EFI_MM_CPU_IO_PROTOCOL>(TableMm.MmIo);
}

ClockSocket::~ClockSocket() {
  // The pointer is static because the forwarders receive no socket, so all sockets share it and
  // only one can be in use at a time.
  mPlugged = nullptr;
}

template <typename TABLE, typename THIS, typename IO>
void ClockSocket::Fill(IO &Io) {
  using PAIR = decltype(IO::Io);
  Io.Io.Read = Forward<TABLE, THIS, &IO::Io, &PAIR::Read>;
  Io.Io.Write = Forward<TABLE, THIS, &IO::Io, &PAIR::Write>;
  Io.Mem.Read = Forward<TABLE, THIS, &IO::Mem, &PAIR::Read>;
  Io.Mem.Write = Forward<TABLE, THIS, &IO::Mem, &PAIR::Write>;
}

template <typename TABLE>
auto *ClockSocket::PluggedIo() {
  if constexpr (std::is_same_v<TABLE, EFI_SMM_SYSTEM_TABLE2>) {
    return &mPlugged->Smst2()->SmmIo;
  } else if constexpr (std::is_same_v<TABLE, EFI_MM_SYSTEM_TABLE>) {
    return &mPlugged->Mmst()->MmIo;
  } else {
    return &mPlugged->Smst()->SmmIo;
  }
}

template <typename TABLE, typename THIS, auto PAIR, auto SERVICE>
EFI_STATUS EFIAPI ClockSocket::Forward(THIS *, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                       VOID *Buffer) {
  auto *const Io = PluggedIo<TABLE>();
  // The clock's own SmmIo goes in as This, in place of the socket's that the caller passed.
  return (Io->*PAIR.*SERVICE)(Io, Width, Address, Count, Buffer);
}

std::vector<driver_images::DRIVER_IMAGE> ImagesAndHost() {
  std::vector<driver_images::DRIVER_IMAGE> Builds(std::begin(driver_images::mDriverImages),
                                                  std::end(driver_images::mDriverImages));
  Builds.push_back(mHostBuild);
  return Builds;
}

ServicesUnderTest::ServicesUnderTest(const driver_images::DRIVER_IMAGE &Build) {
  // A null Path marks the host build. Platform then stays null, which the destructor and
  // PlatformCallsSinceStart use to tell the two kinds apart.
  if (Build.Path == nullptr) {
    host_driver::PlugHostClock(Socket);
    Services = &mSmmRtcProtocol;
    return;
  }
  Platform = driver_images::PlatformFor(Build, Socket);
  Services = services_test::StartImage(*Platform);
  // Calls made during start-up are legitimate, so their count is where the later ones begin.
  CallsAtStart = Platform->Calls().size();
}

ServicesUnderTest::~ServicesUnderTest() {
  if (Platform == nullptr) {
    host_driver::UnplugHostClock();
  }
}

std::vector<emulation::PlatformCall> ServicesUnderTest::PlatformCallsSinceStart() const {
  if (Platform == nullptr) {
    return {};
  }
  const std::vector<emulation::PlatformCall> &Calls = Platform->Calls();
  return {Calls.begin() + static_cast<std::ptrdiff_t>(CallsAtStart), Calls.end()};
}

void ExpectNoPlatformCallSinceStart(const ServicesUnderTest &Services) {
  const std::vector<emulation::PlatformCall> Calls = Services.PlatformCallsSinceStart();
  if (!Calls.empty()) {
    ADD_FAILURE() << Calls.size() << " platform calls after start-up, the first " << Calls.front();
  }
}

void SweepTally::Record(const std::string &Case, const Mismatches &Found) {
  Tried++;
  if (Found.None()) {
    Passed++;
    return;
  }
  // Tried already includes this case, so failures 1 to 20 are reported here and the 21st is only
  // counted.
  if (Tried - Passed <= REPORTED_IN_FULL) {
    ADD_FAILURE() << Sweep << ", " << Case << ":" << Found.Describe();
  }
}

SweepTally::~SweepTally() {
  std::cout << Sweep << ": " << Tried << " cases, " << Passed << " passed" << std::endl;
  // With 25 failures, 20 were reported as they happened and this adds one failure for the other 5.
  if (Tried - Passed > REPORTED_IN_FULL) {
    ADD_FAILURE() << Sweep << ": " << Tried - Passed - REPORTED_IN_FULL
                  << " more failing cases not shown";
  }
}

}  // namespace robustness_test
