// SPDX-License-Identifier: BSD-2-Clause-Patent
// MMRAM ranges from the MM core's HOB list: the list found in the MM system table's
// configuration table, walked HOB by HOB up to its end, and the SMRAM memory HOB's
// descriptors appended as SmramRangesRead appends those the SMRAM access protocol lists.
#include "tests/qemu-platform/common/MmramRanges.h"

#include "src/uefi/UefiStatus.h"

namespace {

bool IsGuid(const EFI_GUID &Guid, const EFI_GUID &Wanted) {
  for (UINTN Index = 0; Index < sizeof(Guid.Data4); ++Index) {
    if (Guid.Data4[Index] != Wanted.Data4[Index]) {
      return false;
    }
  }
  return Guid.Data1 == Wanted.Data1 && Guid.Data2 == Wanted.Data2 && Guid.Data3 == Wanted.Data3;
}

const EFI_HOB_GENERIC_HEADER *HobList(const EFI_MM_SYSTEM_TABLE &Mmst) {
  for (UINTN Index = 0; Index < Mmst.NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE &Entry = Mmst.MmConfigurationTable[Index];
    if (IsGuid(Entry.VendorGuid, EFI_HOB_LIST_GUID)) {
      return static_cast<const EFI_HOB_GENERIC_HEADER *>(Entry.VendorTable);
    }
  }
  return nullptr;
}

// The SMRAM memory HOB of the list, in *Found (NULL when the list has none).
EFI_STATUS FindSmramHob(const EFI_HOB_GENERIC_HEADER *Hob, const EFI_HOB_GUID_TYPE **Found) {
  *Found = nullptr;
  for (; Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) +
                                                              Hob->HobLength)) {
    if (Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return EFI_INVALID_PARAMETER;
    }
    const auto *Guided = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Hob->HobLength >= sizeof(*Guided) &&
        IsGuid(Guided->Name, EFI_SMM_SMRAM_MEMORY_GUID)) {
      *Found = Guided;
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MmramRangesRead(IN const EFI_MM_SYSTEM_TABLE *Mmst, IN OUT SMRAM_RANGES *Ranges) {
  const EFI_HOB_GENERIC_HEADER *List = HobList(*Mmst);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  const EFI_HOB_GUID_TYPE *Hob = nullptr;
  RETURN_IF_ERROR(FindSmramHob(List, &Hob));
  if (Hob == nullptr) {
    return EFI_NOT_FOUND;
  }
  constexpr UINTN DESCRIPTORS =
      sizeof(EFI_HOB_GUID_TYPE) + SMM_RTC_OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor);
  const auto *Block = reinterpret_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(Hob + 1);
  if (Hob->Header.HobLength < DESCRIPTORS) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Count = Block->NumberOfSmmReservedRegions;
  if (Count > (Hob->Header.HobLength - DESCRIPTORS) / sizeof(EFI_SMRAM_DESCRIPTOR)) {
    return EFI_INVALID_PARAMETER;
  }
  return SmramRangesAddDescriptors(Ranges, Block->Descriptor, Count);
}
