// SPDX-License-Identifier: BSD-2-Clause-Patent
// UEFI declarations that UEFI applications need beyond those of src/uefi/: console input for
// the checkpoint handshake, the device path protocol that names the boot volume, and the
// boot services the applications call that the driver never does.
#pragma once

#include "src/uefi/UefiTables.h"

typedef struct {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
} EFI_INPUT_KEY;

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                            IN BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                               OUT EFI_INPUT_KEY *Key);
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  VOID *WaitForKey;
};

typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(IN UINTN Timeout, IN UINT64 WatchdogCode,
                                                   IN UINTN DataSize,
                                                   IN CHAR16 *WatchdogData OPTIONAL);

// The search types of LocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE).
inline constexpr UINT32 ALL_HANDLES = 0;
inline constexpr UINT32 BY_PROTOCOL = 2;
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(IN UINT32 SearchType,
                                                     IN EFI_GUID *Protocol OPTIONAL,
                                                     IN VOID *SearchKey OPTIONAL,
                                                     OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer);
// The GUIDs of the protocols on a handle, in a buffer the caller frees with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(IN EFI_HANDLE Handle,
                                                     OUT EFI_GUID ***ProtocolBuffer,
                                                     OUT UINTN *ProtocolBufferCount);

// A device path node's length, kept as two bytes that need not be aligned.
inline UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Length[0] | static_cast<UINTN>(Node->Length[1]) << 8;
}

// 09576E91-6D3F-11D2-8E39-00A0C969723B
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

static_assert(sizeof(EFI_INPUT_KEY) == 4);
static_assert(SMM_RTC_OFFSET_OF(EFI_INPUT_KEY, UnicodeChar) == 2);
static_assert(SMM_RTC_OFFSET_OF(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);
