// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMRAM ranges: read from the firmware, extended by a driver, and asked about buffers.
#include "tests/qemu-platform/common/SmramRanges.h"

#include "src/uefi/UefiStatus.h"

namespace {

// Builds a bounded list of SMRAM ranges and tests buffers against it. A driver's start fetches the
// SMM system table, then the firmware's descriptors, which are checked before they join the
// caller's SMRAM_RANGES; single ranges can be added later. Both ways in refuse empty and wrapping
// ranges, and the overlap and containment tests rely on that when they compute with a range's end.
EFI_GUID mSmmAccess2ProtocolGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_GUID mSmmBase2ProtocolGuid = EFI_SMM_BASE2_PROTOCOL_GUID;

}  // namespace

EFI_STATUS SmramRangesRead(IN EFI_BOOT_SERVICES *BootServices, IN OUT SMRAM_RANGES *Ranges) {
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  RETURN_IF_ERROR(BootServices->LocateProtocol(&mSmmAccess2ProtocolGuid, nullptr,
                                               reinterpret_cast<VOID **>(&Access)));
  EFI_SMRAM_DESCRIPTOR Map[SMRAM_RANGES_CAPACITY];
  // In bytes, not entries: GetCapabilities takes the room in Map and gives back the size it
  // filled, hence the division below.
  UINTN MapSize = sizeof(Map);
  RETURN_IF_ERROR(Access->GetCapabilities(Access, &MapSize, Map));
  return SmramRangesAddDescriptors(Ranges, Map, MapSize / sizeof(EFI_SMRAM_DESCRIPTOR));
}

EFI_STATUS SmramRangesAddDescriptors(IN OUT SMRAM_RANGES *Ranges,
                                     IN const EFI_SMRAM_DESCRIPTOR *Map, IN UINTN Count) {
  // Comparing with the room left avoids a sum that a huge Count could wrap; with 6 ranges held, 2
  // fit and 3 are refused.
  if (Count == 0 || Count > SMRAM_RANGES_CAPACITY - Ranges->Count) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // Every descriptor is checked before the first is appended, so a bad one late in Map leaves no
  // partial list.
  for (UINTN Index = 0; Index < Count; ++Index) {
    const EFI_SMRAM_DESCRIPTOR &Range = Map[Index];
    if (Range.PhysicalSize == 0 || Range.CpuStart + Range.PhysicalSize < Range.CpuStart) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    Ranges->Ranges[Ranges->Count++] = {Map[Index].CpuStart, Map[Index].PhysicalSize};
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmramRangesAdd(IN OUT SMRAM_RANGES *Ranges, IN UINTN Base, IN UINTN Size) {
  if (Size == 0 || Base + Size < Base) {
    return EFI_INVALID_PARAMETER;
  }
  if (Ranges->Count == SMRAM_RANGES_CAPACITY) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ranges->Ranges[Ranges->Count++] = {Base, Size};
  return EFI_SUCCESS;
}

BOOLEAN SmramRangesOverlap(IN const SMRAM_RANGES *Ranges, IN UINTN Base, IN UINTN Size) {
  if (Base + Size < Base) {
    return TRUE;
  }
  for (UINTN Index = 0; Index < Ranges->Count; ++Index) {
    const SMRAM_RANGE &Range = Ranges->Ranges[Index];
    // Ends are exclusive: for a range at 0x1000 of size 0x1000, Base 0xFFF with Size 1 misses and
    // Size 2 overlaps. An empty buffer overlaps nothing.
    if (Size != 0 && Base < Range.Base + Range.Size && Range.Base < Base + Size) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN SmramRangesContain(IN const SMRAM_RANGES *Ranges, IN UINTN Base, IN UINTN Size) {
  for (UINTN Index = 0; Index < Ranges->Count; ++Index) {
    const SMRAM_RANGE &Range = Ranges->Ranges[Index];
    // Subtracting instead of adding keeps a huge Size from wrapping. In a range at 0x1000 of size
    // 0x1000, Base 0x1800 leaves 0x800 bytes, so Size 0x801 fails.
    if (Base >= Range.Base && Base - Range.Base <= Range.Size &&
        Size <= Range.Size - (Base - Range.Base)) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS SmmDriverStart(IN EFI_BOOT_SERVICES *BootServices, OUT EFI_SMM_SYSTEM_TABLE2 **Smst,
                          IN OUT SMRAM_RANGES *Ranges) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  RETURN_IF_ERROR(BootServices->LocateProtocol(&mSmmBase2ProtocolGuid, nullptr,
                                               reinterpret_cast<VOID **>(&SmmBase2)));
  RETURN_IF_ERROR(SmmBase2->GetSmstLocation(SmmBase2, Smst));
  return SmramRangesRead(BootServices, Ranges);
}
