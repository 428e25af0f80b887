// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the test platform's SMM drivers use beyond the PI SMM declarations to know SMRAM and
// the images in it: the SMRAM access protocol of the boot-services handle database, whose
// GetCapabilities lists every SMRAM range of the platform (on OVMF with -m 256: two
// descriptors that together are QEMU's TSEG).
#pragma once

#include "tests/qemu-platform/common/PiSmm.h"

typedef struct {
  UINT64 PhysicalStart;
  UINT64 CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;

struct EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(IN const EFI_SMM_ACCESS2_PROTOCOL *This,
                                                  IN OUT UINTN *SmramMapSize,
                                                  IN OUT EFI_SMRAM_DESCRIPTOR *SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  VOID *Open;
  VOID *Close;
  VOID *Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

// C2702B74-800C-4131-8746-8FB5B89CE4AC
inline constexpr EFI_GUID EFI_SMM_ACCESS2_PROTOCOL_GUID = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMRAM_DESCRIPTOR, RegionState) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33);
