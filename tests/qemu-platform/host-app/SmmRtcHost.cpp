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

extern "C" {
EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;
}

namespace {

EFI_BOOT_SERVICES *mBootServices;
SMM_RTC_PROTOCOL *mRtc;

EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID mDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

constexpr char DRIVER_FILE_NAME[] = "\\SmmRtc.efi";
constexpr UINTN DRIVER_PATH_CAPACITY = 512;
UINT8 mDriverPath[DRIVER_PATH_CAPACITY];

// ---- Start-up ----

// The device part of DevicePath followed by a file path node for FileName: where a
// dispatcher finds a driver on the volume it came from. NULL if it does not fit.
EFI_DEVICE_PATH_PROTOCOL *BuildFilePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                        const char *FileName) {
  UINTN DeviceLength = 0;
  for (const UINT8 *Node = reinterpret_cast<const UINT8 *>(DevicePath);
       reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)->Type != END_DEVICE_PATH_TYPE;) {
    const UINTN Length =
        DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node));
    DeviceLength += Length;
    Node += Length;
  }
  UINTN NameLength = 0;
  while (FileName[NameLength] != '\0') {
    ++NameLength;
  }
  const UINTN FileNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + 2 * (NameLength + 1);
  if (DeviceLength + FileNodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL) > DRIVER_PATH_CAPACITY) {
    return nullptr;
  }
  const UINT8 *Device = reinterpret_cast<const UINT8 *>(DevicePath);
  for (UINTN Index = 0; Index < DeviceLength; ++Index) {
    mDriverPath[Index] = Device[Index];
  }
  UINT8 *File = mDriverPath + DeviceLength;
  File[0] = MEDIA_DEVICE_PATH;
  File[1] = MEDIA_FILEPATH_DP;
  File[2] = static_cast<UINT8>(FileNodeLength);
  File[3] = static_cast<UINT8>(FileNodeLength >> 8);
  for (UINTN Index = 0; Index <= NameLength; ++Index) {
    File[4 + 2 * Index] = static_cast<UINT8>(FileName[Index]);
    File[5 + 2 * Index] = 0;
  }
  UINT8 *End = File + FileNodeLength;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(mDriverPath);
}

EFI_STATUS DriverPathOnHostVolume(EFI_HANDLE HostImageHandle, EFI_DEVICE_PATH_PROTOCOL **Path) {
  EFI_LOADED_IMAGE_PROTOCOL *Host = nullptr;
  RETURN_IF_ERROR(mBootServices->HandleProtocol(HostImageHandle, &mLoadedImageProtocolGuid,
                                                reinterpret_cast<VOID **>(&Host)));
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  RETURN_IF_ERROR(mBootServices->HandleProtocol(Host->DeviceHandle, &mDevicePathProtocolGuid,
                                                reinterpret_cast<VOID **>(&Volume)));
  *Path = BuildFilePath(Volume, DRIVER_FILE_NAME);
  return *Path == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Run 1 as the dispatcher makes it, then the record that run 2 publishes.
void StartDriver(EFI_HANDLE HostImageHandle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS PathStatus = DriverPathOnHostVolume(HostImageHandle, &Path);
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
