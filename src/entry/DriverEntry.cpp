// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver entry and SMM placement. The dispatcher starts the image outside SMM (run 1),
// which has the SMM base load a second copy into SMRAM and start it (run 2). Run 2 gets
// the SMM system table and publishes SMM_RTC_PROTOCOL; run 1 publishes nothing.
#include "src/entry/SmmRtcDriver.h"

#include "src/uefi/UefiStatus.h"

extern "C" {

EFI_SYSTEM_TABLE *gSystemTable;
EFI_BOOT_SERVICES *gBootServices;
EFI_RUNTIME_SERVICES *gRuntimeServices;
EFI_SMM_BASE_PROTOCOL *gSmmBase;
EFI_SMM_STATUS_CODE_PROTOCOL *gSmmStatusCode;
UINTN gDebugMask;
EFI_LOADED_IMAGE_PROTOCOL *gLoadedImage;
EFI_SMM_SYSTEM_TABLE *gSmst;
}

namespace {

EFI_GUID mSmmBaseProtocolGuid = EFI_SMM_BASE_PROTOCOL_GUID;
EFI_GUID mSmmStatusCodeProtocolGuid = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;
EFI_GUID mDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;
EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID mLoadedImageDevicePathProtocolGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;

// Fetches the debug mask when the platform has the protocol. Nothing consults the mask,
// and neither a missing protocol nor a failing GetDebugMask stops start-up.
void SYSVAPI FetchDebugMask(IN EFI_BOOT_SERVICES *BootServices) {
  EFI_DEBUG_MASK_PROTOCOL *DebugMask = nullptr;
  const EFI_STATUS Status = BootServices->LocateProtocol(&mDebugMaskProtocolGuid, nullptr,
                                                         reinterpret_cast<VOID **>(&DebugMask));
  if (!EFI_ERROR(Status)) {
    DebugMask->GetDebugMask(DebugMask, &gDebugMask);
  }
}

// Run 1: has the SMM base load this image's file into SMRAM and start the copy there.
// The handle of the copy is not needed.
EFI_STATUS SYSVAPI RegisterSmramCopy(IN EFI_BOOT_SERVICES *BootServices,
                                     IN EFI_HANDLE ImageHandle) {
  EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr;
  RETURN_IF_ERROR(BootServices->HandleProtocol(ImageHandle, &mLoadedImageDevicePathProtocolGuid,
                                               reinterpret_cast<VOID **>(&FilePath)));
  EFI_HANDLE SmramImageHandle = nullptr;
  RETURN_IF_ERROR(gSmmBase->Register(gSmmBase, FilePath, nullptr, 0, &SmramImageHandle, FALSE));
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

// Stores the tables, finds the protocols start-up needs and tells the two runs apart:
// outside SMM it registers the SMRAM copy, inside SMM it fetches the SMM system table.
EFI_STATUS SYSVAPI InitializeSmmDriver(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable,
                                       OUT BOOLEAN *InSmm OPTIONAL) {
  gSystemTable = SystemTable;
  EFI_BOOT_SERVICES *const BootServices = SystemTable->BootServices;
  gBootServices = BootServices;
  gRuntimeServices = SystemTable->RuntimeServices;

  RETURN_IF_ERROR(BootServices->LocateProtocol(&mSmmBaseProtocolGuid, nullptr,
                                               reinterpret_cast<VOID **>(&gSmmBase)));
  const EFI_STATUS StatusCodeFound = BootServices->LocateProtocol(
      &mSmmStatusCodeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gSmmStatusCode));
  if (!EFI_ERROR(StatusCodeFound)) {
    FetchDebugMask(BootServices);
  }
  RETURN_IF_ERROR(BootServices->HandleProtocol(ImageHandle, &mLoadedImageProtocolGuid,
                                               reinterpret_cast<VOID **>(&gLoadedImage)));
  if (InSmm == nullptr) {
    return EFI_SUCCESS;
  }

  gSmmBase->InSmm(gSmmBase, InSmm);
  if (*InSmm == FALSE && ImageHandle != nullptr) {
    return RegisterSmramCopy(BootServices, ImageHandle);
  }
  gSmmBase->GetSmstLocation(gSmmBase, &gSmst);
  return EFI_SUCCESS;
}

// The image's entry, called once in each run. Only the run inside SMM publishes the
// record, and only once it holds the SMM system table that every service needs.
EFI_STATUS EFIAPI DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  // InSmm may fail without writing the flag; FALSE then means "publish nothing".
  BOOLEAN InSmm = FALSE;
  RETURN_IF_ERROR(InitializeSmmDriver(ImageHandle, SystemTable, &InSmm));
  if (InSmm == FALSE) {
    return EFI_SUCCESS;
  }
  if (gSmst == nullptr) {
    return EFI_NOT_FOUND;
  }
  RETURN_IF_ERROR(gBootServices->InstallProtocolInterface(
      &mSmmRtcHandle, &gSmmRtcProtocolGuid, EFI_NATIVE_INTERFACE,
      const_cast<SMM_RTC_PROTOCOL *>(&mSmmRtcProtocol)));
  return EFI_SUCCESS;
}
}
