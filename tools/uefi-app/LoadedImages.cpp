// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware's loaded images as RECORD lines, for the host to tell who loaded which file
// from where and whether code outside SMM can read it.
#include "tools/uefi-app/LoadedImages.h"

#include "src/uefi/UefiStatus.h"
#include "tools/uefi-app/DevicePath.h"
#include "tools/uefi-app/HostUefi.h"

namespace {

EFI_BOOT_SERVICES *mBootServices;

EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID mLoadedImageDevicePathProtocolGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID mDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

constexpr UINTN HEAD_BYTES = 2;

// The path of an image without a loaded-image device path (the SMM core lists its drivers
// that way): its device's path, then the image's FilePath, with path=device+file.
void AddImagePath(ResultLine &Line, const EFI_LOADED_IMAGE_PROTOCOL &Image) {
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  UINTN Nodes = 0;
  if (Image.DeviceHandle != nullptr &&
      !EFI_ERROR(mBootServices->HandleProtocol(Image.DeviceHandle, &mDevicePathProtocolGuid,
                                               reinterpret_cast<VOID **>(&Device)))) {
    Nodes += AddPathNodes(Line, Device);
  }
  Nodes += AddPathNodes(Line, Image.FilePath);
  Line.Text("path", "device+file").Decimal("nodes", Nodes);
}

}  // namespace

// A load from locked SMRAM may leave more than a byte of ones in the register, so each
// byte is cut to its low eight bits.
ResultLine &AddHeadBytes(ResultLine &Line, const char *Key, UINT64 Address) {
  Line.List(Key);
  const auto *Bytes = reinterpret_cast<const volatile UINT8 *>(Address);
  for (UINTN Index = 0; Address != 0 && Index < HEAD_BYTES; ++Index) {
    Line.Item(static_cast<UINT8>(Bytes[Index] & 0xFF));
  }
  return Line;
}

UINTN RecordLoadedImages(IN EFI_BOOT_SERVICES *BootServices, IN EFI_HANDLE Copy OPTIONAL,
                         OUT EFI_LOADED_IMAGE_PROTOCOL **Run1) {
  mBootServices = BootServices;
  EFI_GUID CopyFile;
  EFI_DEVICE_PATH_PROTOCOL *CopyPath = nullptr;
  const bool HaveCopy =
      Copy != nullptr &&
      !EFI_ERROR(mBootServices->HandleProtocol(Copy, &mLoadedImageDevicePathProtocolGuid,
                                               reinterpret_cast<VOID **>(&CopyPath))) &&
      FileOfPath(CopyPath, &CopyFile);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  const EFI_STATUS Status =
      reinterpret_cast<EFI_LOCATE_HANDLE_BUFFER>(mBootServices->LocateHandleBuffer)(
          BY_PROTOCOL, &mLoadedImageProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return 0;
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    mBootServices->HandleProtocol(Handles[Index], &mLoadedImageProtocolGuid,
                                  reinterpret_cast<VOID **>(&Image));
    mBootServices->HandleProtocol(Handles[Index], &mLoadedImageDevicePathProtocolGuid,
                                  reinterpret_cast<VOID **>(&Path));
    ResultLine Line = Record("loaded-image");
    Line.Decimal("index", Index).Hex("handle", reinterpret_cast<UINTN>(Handles[Index]));
    if (Image != nullptr) {
      const UINT64 Base = reinterpret_cast<UINTN>(Image->ImageBase);
      Line.Hex("parent", reinterpret_cast<UINTN>(Image->ParentHandle))
          .Hex("base", Base)
          .Hex("size", Image->ImageSize)
          .Decimal("code", Image->ImageCodeType);
      AddHeadBytes(Line, "head", Base);
    }
    EFI_GUID File;
    if (Path == nullptr && Image != nullptr && Image->FilePath != nullptr) {
      AddImagePath(Line, *Image);
    }
    if (Path != nullptr) {
      AddDevicePath(Line, Path);
      if (HaveCopy && Handles[Index] != Copy && FileOfPath(Path, &File) &&
          SameGuid(File, CopyFile)) {
        *Run1 = Image;
      }
    }
    Line.Emit();
  }
  reinterpret_cast<EFI_FREE_POOL>(mBootServices->FreePool)(Handles);
  return Count;
}
