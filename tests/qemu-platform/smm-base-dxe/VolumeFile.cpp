// SPDX-License-Identifier: BSD-2-Clause-Patent
// Finds the volume that a firmware-file device path lies on, reads the file's PE32 section
// and checks what it read before anyone loads it.
#include "tests/qemu-platform/smm-base-dxe/VolumeFile.h"

#include "src/uefi/UefiStatus.h"
#include "tools/emulation/PeImageFormat.h"
#include "tools/uefi-app/FirmwareVolume.h"

namespace {

EFI_GUID mFirmwareVolume2ProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

// The headers are read byte by byte: a section's image need not be aligned for them.
constexpr UINTN PE_HEADER_OFFSET_FIELD = SMM_RTC_OFFSET_OF(IMAGE_DOS_HEADER, e_lfanew);
constexpr UINTN PE_MACHINE_FIELD = SMM_RTC_OFFSET_OF(IMAGE_NT_HEADERS64, FileHeader) +
                                   SMM_RTC_OFFSET_OF(IMAGE_FILE_HEADER, Machine);
constexpr UINTN PE_SIGNATURE_AND_FILE_HEADER =
    SMM_RTC_OFFSET_OF(IMAGE_NT_HEADERS64, OptionalHeader);

UINTN Read16(const UINT8 *Bytes) {
  return Bytes[0] | static_cast<UINTN>(Bytes[1]) << 8;
}

UINTN Read32(const UINT8 *Bytes) {
  return Read16(Bytes) | Read16(Bytes + 2) << 16;
}

// The file GUID of Node when Node is a firmware-file node that ends the path.
bool TakeFileNode(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_GUID *FileName) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Node);
  if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_PIWG_FW_FILE_DP ||
      Read16(Node->Length) != sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    return false;
  }
  const auto *End = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
      Bytes + sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH));
  if (End->Type != END_DEVICE_PATH_TYPE || End->SubType != END_ENTIRE_DEVICE_PATH_SUBTYPE ||
      Read16(End->Length) != sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return false;
  }
  // The node need not be aligned for an EFI_GUID: copy it byte by byte.
  const UINT8 *Name = Bytes + SMM_RTC_OFFSET_OF(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, Name);
  UINT8 *Target = reinterpret_cast<UINT8 *>(FileName);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    Target[Index] = Name[Index];
  }
  return true;
}

// A DOS header whose PE header lies inside the buffer, for machine x86-64.
bool IsX64PeImage(const UINT8 *Image, UINTN Size) {
  if (Size < sizeof(IMAGE_DOS_HEADER) || Read16(Image) != IMAGE_DOS_SIGNATURE) {
    return false;
  }
  const UINTN PeOffset = Read32(Image + PE_HEADER_OFFSET_FIELD);
  if (PeOffset > Size - PE_SIGNATURE_AND_FILE_HEADER) {
    return false;
  }
  return Read32(Image + PeOffset) == IMAGE_NT_SIGNATURE &&
         Read16(Image + PeOffset + PE_MACHINE_FIELD) == IMAGE_FILE_MACHINE_AMD64;
}

}  // namespace

EFI_STATUS ReadPe32FromVolume(IN EFI_BOOT_SERVICES *BootServices,
                              IN EFI_DEVICE_PATH_PROTOCOL *FilePath, OUT VOID **Image,
                              OUT UINTN *ImageSize) {
  if (FilePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DEVICE_PATH_PROTOCOL *Remaining = FilePath;
  EFI_HANDLE Volume = nullptr;
  RETURN_IF_ERROR(reinterpret_cast<EFI_LOCATE_DEVICE_PATH>(BootServices->LocateDevicePath)(
      &mFirmwareVolume2ProtocolGuid, &Remaining, &Volume));
  EFI_GUID FileName;
  if (!TakeFileNode(Remaining, &FileName)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL *FirmwareVolume = nullptr;
  RETURN_IF_ERROR(BootServices->HandleProtocol(Volume, &mFirmwareVolume2ProtocolGuid,
                                               reinterpret_cast<VOID **>(&FirmwareVolume)));
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 AuthenticationStatus = 0;
  RETURN_IF_ERROR(FirmwareVolume->ReadSection(FirmwareVolume, &FileName, EFI_SECTION_PE32, 0,
                                              &Buffer, &Size, &AuthenticationStatus));
  if (Buffer == nullptr) {
    return EFI_LOAD_ERROR;
  }
  if (Size > MAX_VOLUME_IMAGE_SIZE || !IsX64PeImage(static_cast<const UINT8 *>(Buffer), Size)) {
    reinterpret_cast<EFI_FREE_POOL>(BootServices->FreePool)(Buffer);
    return EFI_LOAD_ERROR;
  }
  *Image = Buffer;
  *ImageSize = Size;
  return EFI_SUCCESS;
}
