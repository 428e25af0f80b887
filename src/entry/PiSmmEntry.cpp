// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver entry of the PI SMM image. The firmware's SMM core starts it once, already in
// SMRAM, with the boot services' system table: the entry finds the PI SMM system table
// through the SMM base 2 protocol and publishes SMM_RTC_PROTOCOL in the SMM handle
// database. Boot services are used here only; the services never call them.
#include "src/entry/PiSmmDriver.h"

#include "src/uefi/UefiStatus.h"

extern "C" {

EFI_SMM_SYSTEM_TABLE2 *gSmst2;
}

namespace {

EFI_GUID mSmmBase2ProtocolGuid = EFI_SMM_BASE2_PROTOCOL_GUID;

}  // namespace

extern "C" {

// Takes the PI SMM system table, which every service needs, and only then installs the
// record on a new handle of the SMM handle database. The first error ends start-up with
// nothing published; a warning counts as success.
EFI_STATUS EFIAPI DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  RETURN_IF_ERROR(SystemTable->BootServices->LocateProtocol(&mSmmBase2ProtocolGuid, nullptr,
                                                            reinterpret_cast<VOID **>(&SmmBase2)));
  RETURN_IF_ERROR(SmmBase2->GetSmstLocation(SmmBase2, &gSmst2));
  if (gSmst2 == nullptr) {
    return EFI_NOT_FOUND;
  }
  RETURN_IF_ERROR(gSmst2->SmmInstallProtocolInterface(
      &mSmmRtcHandle, &gSmmRtcProtocolGuid, EFI_NATIVE_INTERFACE,
      const_cast<SMM_RTC_PROTOCOL *>(&mSmmRtcProtocol)));
  return EFI_SUCCESS;
}
}
