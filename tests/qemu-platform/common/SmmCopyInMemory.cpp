// SPDX-License-Identifier: BSD-2-Clause-Patent
// The copy loader for platforms without SMRAM: the "SMRAM copy" is a second image loaded by
// the firmware's LoadImage into ordinary memory, and "in SMM" means "inside the StartImage
// that loads it".
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/FrameworkSmmBase.h"

namespace {

EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

}  // namespace

EFI_STATUS LoadSmmCopy(IN EFI_DEVICE_PATH_PROTOCOL *FilePath, IN VOID *SourceBuffer OPTIONAL,
                       IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle) {
  EFI_BOOT_SERVICES *const BootServices = gSmmBaseBootServices;
  EFI_HANDLE Copy = nullptr;
  gSmmBaseLog.CopyLoadStatus = BootServices->LoadImage(FALSE, gSmmBaseImageHandle, FilePath,
                                                       SourceBuffer, SourceSize, &Copy);
  RETURN_IF_ERROR(gSmmBaseLog.CopyLoadStatus);
  gSmmBaseLog.CopyHandle = Copy;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(BootServices->HandleProtocol(Copy, &mLoadedImageProtocolGuid,
                                              reinterpret_cast<VOID **>(&Loaded)))) {
    gSmmBaseLog.CopyBase = Loaded->ImageBase;
    gSmmBaseLog.CopySize = Loaded->ImageSize;
  }
  if (ImageHandle != nullptr) {
    *ImageHandle = Copy;
  }
  SetSmmBaseInSmm(TRUE);
  gSmmBaseLog.CopyStartStatus = BootServices->StartImage(Copy, nullptr, nullptr);
  SetSmmBaseInSmm(FALSE);
  return gSmmBaseLog.CopyStartStatus;
}
