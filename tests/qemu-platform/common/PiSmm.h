// SPDX-License-Identifier: BSD-2-Clause-Patent
// PI SMM declarations of the SMM-enabled firmware that the test platform's SMM base builds
// on, beyond the driver's own (src/uefi/PiSmm.h: the SMM base 2 protocol and the PI SMM
// system table with its SMRAM allocation, SMM handle database, SMI handler registration and
// CPU I/O services): the statuses and memory types the test platform uses; the
// communication protocol through which code outside SMM sends a message to an SMI handler is
// declared in tools/uefi-app/SmmCommunication.h.
#pragma once

#include "src/uefi/PiSmm.h"
#include "src/uefi/UefiStatus.h"
#include "tools/uefi-app/SmmCommunication.h"

// Statuses the test platform's SMM pieces answer with beside those of src/uefi/UefiStatus.h.
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;

// Memory types and allocation kinds of AllocatePages and SmmAllocatePages.
inline constexpr UINT32 EFI_RUNTIME_SERVICES_CODE = 5;
inline constexpr UINT32 ALLOCATE_ANY_PAGES = 0;
inline constexpr UINTN EFI_PAGE_SIZE = 4096;

// 47B7FA8C-F4BD-4AF6-8200-333086F0D2C8: installed in the SMM handle database when the
// firmware locks SMRAM (found in ten places of the DXE volume of Debian's secboot image).
inline constexpr EFI_GUID EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
