// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host application's SMM base: Register hands the path (or buffer) it is given straight
// to the copy loader, which the firmware's LoadImage resolves on the application's volume.
#include "tests/qemu-platform/host-app/HostSmmPlatform.h"

EFI_STATUS SmmBaseRegisterImage(IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                IN VOID *SourceBuffer OPTIONAL, IN UINTN SourceSize,
                                OUT EFI_HANDLE *ImageHandle) {
  return LoadSmmCopy(FilePath, SourceBuffer, SourceSize, ImageHandle);
}

EFI_STATUS InstallHostSmmBase(EFI_HANDLE HostImageHandle, EFI_BOOT_SERVICES *BootServices) {
  EFI_HANDLE Handle = nullptr;
  return InstallFrameworkSmmBase(HostImageHandle, BootServices, &Handle);
}
