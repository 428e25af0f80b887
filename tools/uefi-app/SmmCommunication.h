// SPDX-License-Identifier: BSD-2-Clause-Patent
// The communication protocol of SMM-enabled firmware, through which code outside SMM sends a
// message to an SMI handler, and the pool allocation of the runtime-data buffer it sends:
// once SMRAM is locked, SMM code touches no buffer in boot-services or loader data.
#pragma once

#include "src/uefi/UefiTables.h"

inline constexpr UINT32 EFI_RUNTIME_SERVICES_DATA = 6;

// The message that code outside SMM hands to Communicate: the handler's GUID, then Data.
typedef struct {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
} EFI_SMM_COMMUNICATE_HEADER;
inline constexpr UINTN SMM_COMMUNICATE_HEADER_SIZE = 24;

struct EFI_SMM_COMMUNICATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(IN const EFI_SMM_COMMUNICATION_PROTOCOL *This,
                                                 IN OUT VOID *CommBuffer,
                                                 IN OUT UINTN *CommSize OPTIONAL);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

// C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332
inline constexpr EFI_GUID EFI_SMM_COMMUNICATION_PROTOCOL_GUID = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) == SMM_COMMUNICATE_HEADER_SIZE);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_COMMUNICATION_PROTOCOL, Communicate) == 0);
