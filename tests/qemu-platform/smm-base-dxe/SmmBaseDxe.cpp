// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmmBaseDxe: the test platform's Framework SMM base as a firmware driver. Dispatched from
// the DXE volume, it installs EFI_SMM_BASE_PROTOCOL, so that SmmRtc's dependency on it
// holds, and beside it the platform log through which the judging application reads what
// the SMM base saw and every port access of the SMM system table. Register takes the
// firmware-volume path of the caller's own file, reads its PE32 section from the volume
// and hands it to the copy loader this build was made with.
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/FrameworkSmmBase.h"
#include "tests/qemu-platform/smm-base-dxe/VolumeFile.h"
#include "tools/uefi-app/FirmwareVolume.h"

namespace {

EFI_GUID mPlatformLogProtocolGuid = SMMRTC_PLATFORM_LOG_PROTOCOL_GUID;
SMMRTC_PLATFORM_LOG_PROTOCOL mPlatformLog;
EFI_HANDLE mSmmBaseHandle;

}  // namespace

EFI_STATUS SmmBaseRegisterImage(IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                IN VOID *SourceBuffer OPTIONAL, IN UINTN SourceSize,
                                OUT EFI_HANDLE *ImageHandle) {
  if (SourceBuffer != nullptr) {
    return LoadSmmCopy(FilePath, SourceBuffer, SourceSize, ImageHandle);
  }
  VOID *Image = nullptr;
  UINTN ImageSize = 0;
  gSmmBaseLog.SourceStatus = ReadPe32FromVolume(gSmmBaseBootServices, FilePath, &Image, &ImageSize);
  RETURN_IF_ERROR(gSmmBaseLog.SourceStatus);
  gSmmBaseLog.SourceSize = ImageSize;
  const EFI_STATUS Status = LoadSmmCopy(FilePath, Image, ImageSize, ImageHandle);
  reinterpret_cast<EFI_FREE_POOL>(gSmmBaseBootServices->FreePool)(Image);
  return Status;
}

extern "C" EFI_STATUS EFIAPI SmmBaseDxeEntry(IN EFI_HANDLE ImageHandle,
                                             IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *const BootServices = SystemTable->BootServices;
  RETURN_IF_ERROR(InstallFrameworkSmmBase(ImageHandle, BootServices, &mSmmBaseHandle));
  mPlatformLog = {&gSmmBaseLog, &gIoTrace};
  return BootServices->InstallProtocolInterface(&mSmmBaseHandle, &mPlatformLogProtocolGuid,
                                                EFI_NATIVE_INTERFACE, &mPlatformLog);
}
