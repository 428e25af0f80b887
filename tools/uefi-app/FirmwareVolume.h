// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware volume protocol through which a firmware driver reads a file's sections, the
// device-path nodes that name a file inside a volume, and the boot services that find a
// volume by such a path and release the buffers the volume hands out.
#pragma once

#include "src/uefi/UefiTables.h"

inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;

// Both nodes carry one GUID: the file's name or the volume's name.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Name;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;

inline constexpr UINT8 EFI_SECTION_PE32 = 0x10;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(IN EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                IN EFI_GUID *NameGuid, IN UINT8 SectionType,
                                                IN UINTN SectionInstance, IN OUT VOID **Buffer,
                                                IN OUT UINTN *BufferSize,
                                                OUT UINT32 *AuthenticationStatus);
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID *GetVolumeAttributes;
  VOID *SetVolumeAttributes;
  VOID *ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  VOID *WriteFile;
  VOID *GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};

typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(IN EFI_GUID *Protocol,
                                                   IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   OUT EFI_HANDLE *Device);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(IN VOID *Buffer);

// 220E73B6-6BDB-4413-8405-B974B108619A
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
static_assert(SMM_RTC_OFFSET_OF(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, Name) == 4);
static_assert(SMM_RTC_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16);
static_assert(SMM_RTC_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, WriteFile) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetNextFile) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(SMM_RTC_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);
