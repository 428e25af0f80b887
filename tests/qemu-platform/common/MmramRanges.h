// SPDX-License-Identifier: BSD-2-Clause-Patent
// The MMRAM ranges of Standalone MM firmware, as an MM driver learns them. Inside MM there is
// no SMRAM access protocol to ask: the MM core puts its HOB list in the MM system table's
// configuration table, and that list's SMRAM memory HOB, a GUID extension HOB, lists every
// MMRAM range (on OVMF with a 32 MiB TSEG: four descriptors that together are QEMU's TSEG).
// Freestanding, for the SMI front's Standalone MM entry and the host tests alike.
#pragma once

#include "src/uefi/StandaloneMm.h"
#include "tests/qemu-platform/common/SmramRanges.h"

// Every HOB starts with this header; HobLength covers the whole HOB, header included.
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

// A GUID extension HOB: the header and the GUID that names the data following it.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

// The SMRAM memory HOB's data: the count, then that many descriptors, 8 bytes after it.
typedef struct {
  UINT32 NumberOfSmmReservedRegions;
  EFI_SMRAM_DESCRIPTOR Descriptor[1];
} EFI_SMRAM_HOB_DESCRIPTOR_BLOCK;

inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// 7739F24C-93D7-11D4-9A3A-0090273FC14D: the configuration table entry of the HOB list.
inline constexpr EFI_GUID EFI_HOB_LIST_GUID = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// 6DADF1D1-D4CC-4910-BB6E-82B1FD80FF3D: the SMRAM memory HOB's name.
inline constexpr EFI_GUID EFI_SMM_SMRAM_MEMORY_GUID = {
    0x6DADF1D1, 0xD4CC, 0x4910, {0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D}};

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength) == 2);
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_HOB_GUID_TYPE, Name) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) == 8);

// Appends the MMRAM ranges that the SMRAM memory HOB of the HOB list in Mmst's configuration
// table lists. Ranges is left as it was on any error: EFI_NOT_FOUND without a HOB list or
// without that HOB in it; EFI_INVALID_PARAMETER for a HOB shorter than its header (the walk
// would not move on), an SMRAM memory HOB too short for the descriptors it counts, or a
// descriptor that is empty or runs past the end of the address space; EFI_BUFFER_TOO_SMALL
// when it lists no range or more than Ranges has room for.
EFI_STATUS MmramRangesRead(IN const EFI_MM_SYSTEM_TABLE *Mmst, IN OUT SMRAM_RANGES *Ranges);
