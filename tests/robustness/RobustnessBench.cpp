// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/robustness/RobustnessBench.h"

#include <iostream>
#include <type_traits>

#include "tests/services/ImageRecord.h"
#include "tests/support/DriverImages.h"
#include "tests/support/HostDriver.h"

namespace robustness_test {

ClockSocket::ClockSocket() {
  Fill<EFI_SMM_SYSTEM_TABLE, EFI_SMM_CPU_IO_INTERFACE>(Table);
  Fill<EFI_SMM_SYSTEM_TABLE2, const EFI_SMM_CPU_IO2_PROTOCOL>(Table2);
}

ClockSocket::~ClockSocket() {
  mPlugged = nullptr;
}

template <typename TABLE, typename THIS>
void ClockSocket::Fill(TABLE &Socket) {
  Socket.SmmIo.Io.Read = IoRead<TABLE, THIS>;
  Socket.SmmIo.Io.Write = IoWrite<TABLE, THIS>;
  Socket.SmmIo.Mem.Read = MemRead<TABLE, THIS>;
  Socket.SmmIo.Mem.Write = MemWrite<TABLE, THIS>;
}

template <typename TABLE>
auto *ClockSocket::PluggedIo() {
  if constexpr (std::is_same_v<TABLE, EFI_SMM_SYSTEM_TABLE2>) {
    return &mPlugged->Smst2()->SmmIo;
  } else {
    return &mPlugged->Smst()->SmmIo;
  }
}

template <typename TABLE, typename THIS>
EFI_STATUS EFIAPI ClockSocket::IoRead(THIS *, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                      VOID *Buffer) {
  return PluggedIo<TABLE>()->Io.Read(PluggedIo<TABLE>(), Width, Address, Count, Buffer);
}

template <typename TABLE, typename THIS>
EFI_STATUS EFIAPI ClockSocket::IoWrite(THIS *, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                       VOID *Buffer) {
  return PluggedIo<TABLE>()->Io.Write(PluggedIo<TABLE>(), Width, Address, Count, Buffer);
}

template <typename TABLE, typename THIS>
EFI_STATUS EFIAPI ClockSocket::MemRead(THIS *, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                       VOID *Buffer) {
  return PluggedIo<TABLE>()->Mem.Read(PluggedIo<TABLE>(), Width, Address, Count, Buffer);
}

template <typename TABLE, typename THIS>
EFI_STATUS EFIAPI ClockSocket::MemWrite(THIS *, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                        VOID *Buffer) {
  return PluggedIo<TABLE>()->Mem.Write(PluggedIo<TABLE>(), Width, Address, Count, Buffer);
}

std::string NameOf(BUILD Build) {
  switch (Build) {
    case BUILD::Image:
      return "Image";
    case BUILD::PiImage:
      return "PiImage";
    case BUILD::Host:
      break;
  }
  return "Host";
}

ServicesUnderTest::ServicesUnderTest(BUILD Build) {
  if (Build == BUILD::Host) {
    host_driver::PlugHostClock(Socket);
    Services = &mSmmRtcProtocol;
    return;
  }
  const driver_images::DRIVER_IMAGE &Image =
      driver_images::mDriverImages[Build == BUILD::PiImage ? 1 : 0];
  Platform = driver_images::PlatformFor(Image, Socket);
  Services = services_test::StartImage(*Platform);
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
  if (Tried - Passed <= REPORTED_IN_FULL) {
    ADD_FAILURE() << Sweep << ", " << Case << ":" << Found.Describe();
  }
}

SweepTally::~SweepTally() {
  std::cout << Sweep << ": " << Tried << " cases, " << Passed << " passed" << std::endl;
  if (Tried - Passed > REPORTED_IN_FULL) {
    ADD_FAILURE() << Sweep << ": " << Tried - Passed - REPORTED_IN_FULL
                  << " more failing cases not shown";
  }
}

}  // namespace robustness_test
