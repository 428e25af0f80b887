// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/robustness/RobustnessBench.h"

#include <iostream>

#include "src/entry/SmmRtcDriver.h"
#include "tests/services/ImageRecord.h"

namespace robustness_test {

ClockSocket::ClockSocket() {
  Table.SmmIo.Io.Read = IoRead;
  Table.SmmIo.Io.Write = IoWrite;
  Table.SmmIo.Mem.Read = MemRead;
  Table.SmmIo.Mem.Write = MemWrite;
}

ClockSocket::~ClockSocket() {
  mPlugged = nullptr;
}

EFI_SMM_CPU_IO_INTERFACE *ClockSocket::PluggedIo() {
  return &mPlugged->Smst()->SmmIo;
}

EFI_STATUS EFIAPI ClockSocket::IoRead(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH Width,
                                      UINT64 Address, UINTN Count, VOID *Buffer) {
  return PluggedIo()->Io.Read(PluggedIo(), Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI ClockSocket::IoWrite(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH Width,
                                       UINT64 Address, UINTN Count, VOID *Buffer) {
  return PluggedIo()->Io.Write(PluggedIo(), Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI ClockSocket::MemRead(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH Width,
                                       UINT64 Address, UINTN Count, VOID *Buffer) {
  return PluggedIo()->Mem.Read(PluggedIo(), Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI ClockSocket::MemWrite(EFI_SMM_CPU_IO_INTERFACE *, EFI_SMM_IO_WIDTH Width,
                                        UINT64 Address, UINTN Count, VOID *Buffer) {
  return PluggedIo()->Mem.Write(PluggedIo(), Width, Address, Count, Buffer);
}

std::string NameOf(BUILD Build) {
  return Build == BUILD::Image ? "Image" : "Host";
}

ServicesUnderTest::ServicesUnderTest(BUILD Build) {
  if (Build == BUILD::Host) {
    gSmst = Socket.Smst();
    Services = &mSmmRtcProtocol;
    return;
  }
  Platform = std::make_unique<emulation::FakePlatform>(SMMRTC_IMAGE_PATH, Socket.Smst());
  Services = services_test::StartImage(*Platform);
  CallsAtStart = Platform->Calls().size();
}

ServicesUnderTest::~ServicesUnderTest() {
  if (Platform == nullptr) {
    gSmst = nullptr;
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
