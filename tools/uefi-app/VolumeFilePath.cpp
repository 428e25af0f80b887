// SPDX-License-Identifier: BSD-2-Clause-Patent
// The volume's path is copied up to its end node, then a media file path node with the name
// in UCS-2 and a new end node; nothing is written past Capacity.
#include "tools/uefi-app/VolumeFilePath.h"

#include "src/uefi/UefiStatus.h"

namespace {

EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID mDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

UINTN DeviceLength(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Length = 0;
  for (const UINT8 *Node = reinterpret_cast<const UINT8 *>(DevicePath);
       reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)->Type != END_DEVICE_PATH_TYPE;) {
    const UINTN NodeLength =
        DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node));
    Length += NodeLength;
    Node += NodeLength;
  }
  return Length;
}

void WriteNodeHeader(UINT8 *Node, UINT8 Type, UINT8 SubType, UINTN Length) {
  Node[0] = Type;
  Node[1] = SubType;
  Node[2] = static_cast<UINT8>(Length);
  Node[3] = static_cast<UINT8>(Length >> 8);
}

}  // namespace

EFI_STATUS FilePathOnImageVolume(IN EFI_BOOT_SERVICES *BootServices, IN EFI_HANDLE ImageHandle,
                                 IN const char *FileName, OUT UINT8 *Buffer, IN UINTN Capacity,
                                 OUT EFI_DEVICE_PATH_PROTOCOL **Path) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  RETURN_IF_ERROR(BootServices->HandleProtocol(ImageHandle, &mLoadedImageProtocolGuid,
                                               reinterpret_cast<VOID **>(&Image)));
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  RETURN_IF_ERROR(BootServices->HandleProtocol(Image->DeviceHandle, &mDevicePathProtocolGuid,
                                               reinterpret_cast<VOID **>(&Volume)));
  const UINTN VolumeLength = DeviceLength(Volume);
  UINTN NameLength = 0;
  while (FileName[NameLength] != '\0') {
    ++NameLength;
  }
  const UINTN FileNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + 2 * (NameLength + 1);
  if (VolumeLength + FileNodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL) > Capacity) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT8 *Device = reinterpret_cast<const UINT8 *>(Volume);
  for (UINTN Index = 0; Index < VolumeLength; ++Index) {
    Buffer[Index] = Device[Index];
  }
  UINT8 *File = Buffer + VolumeLength;
  WriteNodeHeader(File, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FileNodeLength);
  for (UINTN Index = 0; Index <= NameLength; ++Index) {
    File[4 + 2 * Index] = static_cast<UINT8>(FileName[Index]);
    File[5 + 2 * Index] = 0;
  }
  WriteNodeHeader(File + FileNodeLength, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                  sizeof(EFI_DEVICE_PATH_PROTOCOL));
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
  return EFI_SUCCESS;
}
