// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/DriverSession.h"

#include <cstdio>
#include <stdexcept>

#include "src/uefi/UefiStatus.h"

namespace sim {

namespace {

using emulation::FirmwareModel;

// Where the one start of a PI SMM or Standalone MM image runs and publishes the record.
const char *OneStartPlace(FirmwareModel Model) {
  return Model == FirmwareModel::PiSmm ? "in SMRAM by the SMM core" : "in MMRAM by the MM core";
}

// Any model but PiSmm gets the MM wording, so a caller has to deal with FrameworkSmm before it
// asks, as StartSummary does by returning early.
const char *RecordDatabase(FirmwareModel Model) {
  return Model == FirmwareModel::PiSmm ? "the SMM handle database" : "the MM handle database";
}

}  // namespace

// Ports is kept as a reference and NameOf reads it later, so the device must outlive the session.
DriverSession::DriverSession(const std::string &ImagePath, const std::vector<UINT8> &ImageFile,
                             FirmwareModel Model, emulation::SmmIoDevice &Ports)
    : Ports(Ports) {
  emulation::FakePlatformOptions Options;
  Options.ImageFile = ImageFile;
  // Only a PeLoadError is reworded for the user; any other exception leaves the constructor
  // unchanged.
  try {
    Platform = emulation::MakePlatform(ImagePath, Model, Ports, Options);
  } catch (const emulation::PeLoadError &Error) {
    throw std::runtime_error(std::string("cannot load the driver image: ") + Error.what());
  }
}

// Protocol is set only once the statuses have passed, and Record() dereferences it unchecked, so
// call Record() only after Start has returned without throwing.
void DriverSession::Start() {
  FirstStatus = Platform->Start();
  const bool TwoRuns = Platform->Model() == FirmwareModel::FrameworkSmm;
  // A Framework image needs both runs to succeed. A first run that returns success while the
  // second has no status still fails here, because SecondRunStatus then gives EFI_NOT_FOUND, which
  // is an error.
  if (TwoRuns && (EFI_ERROR(FirstStatus) || EFI_ERROR(SecondRunStatus()))) {
    throw std::runtime_error("the driver failed to start: run 1 " +
                             emulation::StatusName(FirstStatus) + ", run 2 " +
                             emulation::StatusName(SecondRunStatus()));
  }
  if (!TwoRuns && EFI_ERROR(FirstStatus)) {
    throw std::runtime_error(std::string("the driver failed to start (its one run, ") +
                             OneStartPlace(Platform->Model()) +
                             "): " + emulation::StatusName(FirstStatus));
  }
  Protocol = Platform->FindRecord();
  if (Protocol == nullptr) {
    throw std::runtime_error("the driver started but installed no SMM_RTC_PROTOCOL");
  }
}

// A second run with no recorded status reads as EFI_NOT_FOUND, so callers need no separate case
// for it.
EFI_STATUS DriverSession::SecondRunStatus() const {
  return Platform->SecondRunStatus().value_or(EFI_NOT_FOUND);
}

// The text says the record is installed without looking for it, and FirstStatus begins as 0, which
// is EFI_SUCCESS, so the summary holds only after Start has returned.
std::string DriverSession::StartSummary() const {
  const FirmwareModel Model = Platform->Model();
  if (Model == FirmwareModel::FrameworkSmm) {
    return "run 1 " + emulation::StatusName(FirstStatus) + ", run 2 in SMRAM " +
           emulation::StatusName(SecondRunStatus()) + ", SMM_RTC_PROTOCOL installed";
  }
  return std::string("one run, ") + OneStartPlace(Model) + ": " +
         emulation::StatusName(FirstStatus) + ", SMM_RTC_PROTOCOL installed in " +
         RecordDatabase(Model);
}

// The first match wins, so a value equal to two known addresses takes the earlier name; one that
// matches none is printed in hexadecimal, 31 as "0x1F".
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
  if (Is(Ports.Smst())) {
    return "&Smst";
  }
  if (Is(Ports.Smst2())) {
    return "&Smst2";
  }
  if (Is(Ports.Mmst())) {
    return "&Mmst";
  }
  // The longest text is "0x", 16 digits and the terminator, 19 bytes, so 24 are enough for any
  // 64-bit value.
  char Buffer[24];
  std::snprintf(Buffer, sizeof Buffer, "0x%llX", Value);
  return Buffer;
}

// Run 2 is the nested start inside SmmBase.Register: the calls logged after it. A PI SMM or
// Standalone MM image has one run.
void DriverSession::PrintStartCalls(std::ostream &Out) const {
  const auto Name = [this](UINT64 Value) { return NameOf(Value); };
  if (Platform->Model() != FirmwareModel::FrameworkSmm) {
    Out << "One run, " << OneStartPlace(Platform->Model()) << " (entry returned "
        << emulation::StatusName(FirstStatus) << "):\n";
    for (const emulation::PlatformCall &Call : Platform->Calls()) {
      Out << "  " << emulation::Describe(Call, Name) << '\n';
    }
    return;
  }
  Out << "Run 1, outside SMM (entry returned " << emulation::StatusName(FirstStatus) << "):\n";
  bool Nested = false;
  for (const emulation::PlatformCall &Call : Platform->Calls()) {
    if (Nested) {
      Out << "    ";
    }
    Out << "  " << emulation::Describe(Call, Name) << '\n';
    // The test follows the print, so the Register call itself stays at run 1's indent of two
    // spaces and the calls after it get six. Nested is never cleared, so the run 2 heading appears
    // at most once, and not at all when no Register call was logged.
    if (!Nested && Call.Service == "SmmBase.Register") {
      Nested = true;
      Out << "  Run 2, the copy in SMRAM (entry returned "
          << emulation::StatusName(SecondRunStatus()) << "):\n";
    }
  }
}

}  // namespace sim
