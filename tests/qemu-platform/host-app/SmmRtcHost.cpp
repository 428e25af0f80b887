// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmmRtcHost: a UEFI application that plays the Framework SMM platform around SmmRtc.efi
// under QEMU with OVMF. It installs the host SMM base protocol, loads and starts the
// driver from its own volume as a dispatcher would, finds SMM_RTC_PROTOCOL and runs the
// scenarios. Each result is one line on ConOut; the runner on the host pauses the guest at
// each MARK and CHECK line, reads QEMU's own clock and judges the lines against it.
#include "include/smmrtc/SmmRtcProtocol.h"
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/SmmRtcScenarios.h"
#include "tests/qemu-platform/host-app/HostSmmPlatform.h"
#include "tools/uefi-app/HostConsole.h"
#include "tools/uefi-app/VolumeFilePath.h"

extern "C" {
EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;
}

namespace {

EFI_BOOT_SERVICES *mBootServices;
SMM_RTC_PROTOCOL *mRtc;

EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

constexpr char DRIVER_FILE_NAME[] = "\\SmmRtc.efi";
constexpr UINTN DRIVER_PATH_CAPACITY = 512;
UINT8 mDriverPath[DRIVER_PATH_CAPACITY];

// ---- Start-up ----

// Run 1 as the dispatcher makes it, then the record that run 2 publishes.
void StartDriver(EFI_HANDLE HostImageHandle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS PathStatus = FilePathOnImageVolume(mBootServices, HostImageHandle, DRIVER_FILE_NAME,
                                                mDriverPath, DRIVER_PATH_CAPACITY, &Path);
  EFI_HANDLE Run1 = nullptr;
  EFI_STATUS LoadStatus = PathStatus;
  if (!EFI_ERROR(PathStatus)) {
    LoadStatus = mBootServices->LoadImage(FALSE, HostImageHandle, Path, nullptr, 0, &Run1);
  }
  EFI_LOADED_IMAGE_PROTOCOL *Run1Image = nullptr;
  EFI_STATUS StartStatus = LoadStatus;
  if (!EFI_ERROR(LoadStatus)) {
    mBootServices->HandleProtocol(Run1, &mLoadedImageProtocolGuid,
                                  reinterpret_cast<VOID **>(&Run1Image));
    StartStatus = mBootServices->StartImage(Run1, nullptr, nullptr);
  }
  const EFI_STATUS LocateStatus = mBootServices->LocateProtocol(&gSmmRtcProtocolGuid, nullptr,
                                                                reinterpret_cast<VOID **>(&mRtc));
  if (EFI_ERROR(LocateStatus)) {
    mRtc = nullptr;
  }

  Result("startup")
      .Hex("load", LoadStatus)
      .Hex("start", StartStatus)
      .Hex("copy_load", gSmmBaseLog.CopyLoadStatus)
      .Hex("copy_start", gSmmBaseLog.CopyStartStatus)
      .Hex("locate", LocateStatus)
      .Decimal("size", mRtc == nullptr ? 0 : mRtc->Size)
      .Emit();
  EmitStartupRecord(mRtc, gSmmBaseLog, Run1Image);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmRtcHostMain(IN EFI_HANDLE ImageHandle,
                                            IN EFI_SYSTEM_TABLE *SystemTable) {
  mBootServices = SystemTable->BootServices;
  ApplicationStart(SystemTable);

  const EFI_STATUS Status = InstallHostSmmBase(ImageHandle, mBootServices);
  Result("smm-base-installed").Hex("status", Status).Emit();
  if (!EFI_ERROR(Status)) {
    StartDriver(ImageHandle);
  }
  if (mRtc != nullptr) {
    RunSmmRtcScenarios(mBootServices, mRtc, &gIoTrace);
  }
  ApplicationEnd(SystemTable);
  return EFI_SUCCESS;
}
