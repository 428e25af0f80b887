// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver entry of the Standalone MM image. The MM core starts it once, already in MMRAM,
// with the MM system table itself as its second argument: there is no EFI system table and
// there are no boot services, so the entry calls none. It keeps the table, through which
// every service reaches the ports, and publishes SMM_RTC_PROTOCOL in the MM handle database.
#include "src/entry/StandaloneMmDriver.h"

#include "src/uefi/UefiStatus.h"

extern "C" {

EFI_MM_SYSTEM_TABLE *gMmst;

// Takes the MM system table, which every service needs, and only then installs the record
// on a new handle of the MM handle database. Without a table nothing is published; an
// install error ends start-up unchanged; a warning counts as success.
EFI_STATUS EFIAPI DriverEntryPoint(IN EFI_HANDLE ImageHandle,
                                   IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  (void)ImageHandle;
  if (MmSystemTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gMmst = MmSystemTable;
  RETURN_IF_ERROR(
      gMmst->MmInstallProtocolInterface(&mSmmRtcHandle, &gSmmRtcProtocolGuid, EFI_NATIVE_INTERFACE,
                                        const_cast<SMM_RTC_PROTOCOL *>(&mSmmRtcProtocol)));
  return EFI_SUCCESS;
}
}
