// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/DriverSession.h"

#include <cstdio>
#include <stdexcept>

#include "src/uefi/UefiStatus.h"

namespace sim {

// Loads a driver image onto the fake platform, runs its two starts and then answers questions from
// what the platform recorded. Start must succeed before Record is used, because the constructor
// leaves Protocol null and only Start sets it. The second run's status is not stored here but read
// from Platform each time. For printing, NameOf replaces raw values by names when they equal an
// address the session knows.
DriverSession::DriverSession(const std::string &ImagePath, emulation::Mc146818Clock &Clock)
    : Clock(Clock) {
  try {
    Platform = std::make_unique<emulation::FakePlatform>(ImagePath, Clock.Smst());
  } catch (const emulation::PeLoadError &Error) {
    throw std::runtime_error(std::string("cannot load the driver image: ") + Error.what());
  }
}

void DriverSession::Start() {
  FirstStatus = Platform->Start();
  if (EFI_ERROR(FirstStatus) || EFI_ERROR(SecondRunStatus())) {
    throw std::runtime_error("the driver failed to start: run 1 " +
                             emulation::StatusName(FirstStatus) + ", run 2 " +
                             emulation::StatusName(SecondRunStatus()));
  }
  Protocol = Platform->FindRecord();
  if (Protocol == nullptr) {
    throw std::runtime_error("the driver started but installed no SMM_RTC_PROTOCOL");
  }
}

EFI_STATUS DriverSession::SecondRunStatus() const {
  // No value means that no second run took place. EFI_NOT_FOUND is an error code, so Start then
  // fails even if the first run succeeded.
  return Platform->SecondRunStatus().value_or(EFI_NOT_FOUND);
}

std::string DriverSession::NameOf(UINT64 Value) const {
  const auto Is = [Value](const void *Address) {
    return Address != nullptr && Value == reinterpret_cast<UINT64>(Address);
  };
  if (Value == 0) {
    return "NULL";
  }
  if (Is(Platform->FirstImageHandle())) {
    return "ImageHandle1";
  }
  if (Is(Platform->SecondImageHandle())) {
    return "ImageHandle2";
  }
  if (Is(Platform->RecordHandle())) {
    return "RecordHandle";
  }
  if (Is(Platform->FindRecord())) {
    return "&SMM_RTC_PROTOCOL";
  }
  if (Is(Clock.Smst())) {
    return "&Smst";
  }
  // The prefix, sixteen hex digits and the terminator take 19 bytes, so every 64-bit value fits.
  char Buffer[24];
  std::snprintf(Buffer, sizeof Buffer, "0x%llX", Value);
  return Buffer;
}

// Run 2 is the nested start inside SmmBase.Register: the calls logged after it.
void DriverSession::PrintStartCalls(std::ostream &Out) const {
  const auto Name = [this](UINT64 Value) { return NameOf(Value); };
  Out << "Run 1, outside SMM (entry returned " << emulation::StatusName(FirstStatus) << "):\n";
  bool Nested = false;
  for (const emulation::PlatformCall &Call : Platform->Calls()) {
    if (Nested) {
      Out << "    ";
    }
    Out << "  " << emulation::Describe(Call, Name) << '\n';
    // The flag changes after the call is printed, so the Register line keeps the indent of run 1
    // and the heading appears once.
    if (!Nested && Call.Service == "SmmBase.Register") {
      Nested = true;
      Out << "  Run 2, the copy in SMRAM (entry returned "
          << emulation::StatusName(SecondRunStatus()) << "):\n";
    }
  }
}

}  // namespace sim
