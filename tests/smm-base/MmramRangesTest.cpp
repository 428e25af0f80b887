// SPDX-License-Identifier: BSD-2-Clause-Patent
// The MMRAM ranges that the SMI front's Standalone MM entry reads from the MM core's HOB
// list: the four descriptors of OVMF's SMRAM memory HOB, found behind HOBs of other kinds,
// and each fault of a list or of that HOB refused with the table left as it was. Each HOB
// list lies in a heap block of exactly its size, so that a read past it stops the test under
// AddressSanitizer.
#include "tests/qemu-platform/common/MmramRanges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "src/uefi/UefiStatus.h"

namespace {

constexpr EFI_GUID OTHER_GUID = {
    0xDEC9B486, 0x1F16, 0x47C7, {0x8F, 0x68, 0xDF, 0x1A, 0x41, 0x88, 0x8B, 0xA5}};
constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;

// The descriptors OVMF's SMRAM memory HOB lists with a 32 MiB TSEG at 0x0E000000.
const EFI_SMRAM_DESCRIPTOR OVMF_MMRAM[] = {{0x0E000000, 0x0E000000, 0x1000, 0x1A},
                                           {0x0E001000, 0x0E001000, 0x8000, 0x1A},
                                           {0x0E009000, 0x0E009000, 0x1FE7000, 0x0A},
                                           {0x0FFF0000, 0x0FFF0000, 0x10000, 0x1A}};

// A HOB list built HOB by HOB, ending with the end HOB.
class HobList {
 public:
  void Add(UINT16 Type, const void *Data, UINTN Size, UINT16 Length = 0) {
    const UINTN Start = mBytes.size();
    const UINT16 Whole = static_cast<UINT16>(sizeof(EFI_HOB_GENERIC_HEADER) + Size);
    const EFI_HOB_GENERIC_HEADER Header = {Type, Length != 0 ? Length : Whole, 0};
    mBytes.resize(Start + Whole);
    std::memcpy(mBytes.data() + Start, &Header, sizeof(Header));
    if (Size != 0) {
      std::memcpy(mBytes.data() + Start + sizeof(Header), Data, Size);
    }
  }
  void AddGuided(const EFI_GUID &Name, const std::vector<UINT8> &Data, UINT16 Length = 0) {
    std::vector<UINT8> Body(sizeof(Name) + Data.size());
    std::memcpy(Body.data(), &Name, sizeof(Name));
    std::memcpy(Body.data() + sizeof(Name), Data.data(), Data.size());
    Add(EFI_HOB_TYPE_GUID_EXTENSION, Body.data(), Body.size(), Length);
  }
  void AddSmram(UINT32 Count, const EFI_SMRAM_DESCRIPTOR *Descriptors, UINTN Given,
                UINT16 Length = 0) {
    std::vector<UINT8> Data(8 + Given * sizeof(EFI_SMRAM_DESCRIPTOR));
    std::memcpy(Data.data(), &Count, sizeof(Count));
    std::memcpy(Data.data() + 8, Descriptors, Given * sizeof(EFI_SMRAM_DESCRIPTOR));
    AddGuided(EFI_SMM_SMRAM_MEMORY_GUID, Data, Length);
  }
  // The list as the MM core leaves it, in a block of exactly its size.
  const void *Finish() {
    Add(EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0);
    mBlock = std::make_unique<UINT8[]>(mBytes.size());
    std::memcpy(mBlock.get(), mBytes.data(), mBytes.size());
    return mBlock.get();
  }

 private:
  std::vector<UINT8> mBytes;
  std::unique_ptr<UINT8[]> mBlock;
};

// A list of OVMF's shape: a GUID HOB of another name and a resource HOB before the SMRAM
// memory HOB.
void AddOtherHobs(HobList &List) {
  List.AddGuided(OTHER_GUID, std::vector<UINT8>(168));
  const UINT8 Resource[40] = {};
  List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Resource, sizeof(Resource));
}

struct HOB_CASE {
  const char *Name;
  void (*Build)(HobList &List);
  bool WithList;  // whether the configuration table holds the HOB list
  EFI_STATUS Status;
};

const EFI_SMRAM_DESCRIPTOR NINE[9] = {
    {0x1000, 0x1000, 0x1000, 0}, {0x2000, 0x2000, 0x1000, 0}, {0x3000, 0x3000, 0x1000, 0},
    {0x4000, 0x4000, 0x1000, 0}, {0x5000, 0x5000, 0x1000, 0}, {0x6000, 0x6000, 0x1000, 0},
    {0x7000, 0x7000, 0x1000, 0}, {0x8000, 0x8000, 0x1000, 0}, {0x9000, 0x9000, 0x1000, 0}};
const EFI_SMRAM_DESCRIPTOR EMPTY_RANGE[] = {{0x0E000000, 0x0E000000, 0, 0}};
const EFI_SMRAM_DESCRIPTOR PAST_THE_END[] = {{~0ull - 0xFFF, ~0ull - 0xFFF, 0x2000, 0}};

const HOB_CASE HOB_CASES[] = {
    {"OvmfsFourRanges",
     [](HobList &L) {
       AddOtherHobs(L);
       L.AddSmram(4, OVMF_MMRAM, 4);
     },
     true, EFI_SUCCESS},
    {"NoHobList", [](HobList &L) { L.AddSmram(4, OVMF_MMRAM, 4); }, false, EFI_NOT_FOUND},
    {"NoSmramMemoryHob", [](HobList &L) { AddOtherHobs(L); }, true, EFI_NOT_FOUND},
    {"AHobShorterThanItsHeader",
     [](HobList &L) {
       L.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, nullptr, 0, 4);
       L.AddSmram(4, OVMF_MMRAM, 4);
     },
     true, EFI_INVALID_PARAMETER},
    {"ASmramHobWithoutItsCount",
     [](HobList &L) { L.AddGuided(EFI_SMM_SMRAM_MEMORY_GUID, std::vector<UINT8>(4)); }, true,
     EFI_INVALID_PARAMETER},
    {"MoreDescriptorsCountedThanTheHobHolds", [](HobList &L) { L.AddSmram(5, OVMF_MMRAM, 4); },
     true, EFI_INVALID_PARAMETER},
    {"NoDescriptor", [](HobList &L) { L.AddSmram(0, OVMF_MMRAM, 0); }, true, EFI_BUFFER_TOO_SMALL},
    {"MoreRangesThanTheTableHolds", [](HobList &L) { L.AddSmram(9, NINE, 9); }, true,
     EFI_BUFFER_TOO_SMALL},
    {"AnEmptyRange", [](HobList &L) { L.AddSmram(1, EMPTY_RANGE, 1); }, true,
     EFI_INVALID_PARAMETER},
    {"ARangePastTheAddressSpace", [](HobList &L) { L.AddSmram(1, PAST_THE_END, 1); }, true,
     EFI_INVALID_PARAMETER},
};

void PrintTo(const HOB_CASE &Case, std::ostream *Stream) {
  *Stream << Case.Name;
}

class MmramHobs : public testing::TestWithParam<HOB_CASE> {};

// The ranges are appended whole, after those the table held, or the table is left as it was.
TEST_P(MmramHobs, GiveTheMmramRangesOrLeaveTheTable) {
  const HOB_CASE &Case = GetParam();
  HobList List;
  Case.Build(List);
  const EFI_CONFIGURATION_TABLE Entries[] = {
      {OTHER_GUID, nullptr}, {EFI_HOB_LIST_GUID, const_cast<void *>(List.Finish())}};
  EFI_MM_SYSTEM_TABLE Mmst{};
  Mmst.NumberOfTableEntries = Case.WithList ? 2 : 1;
  Mmst.MmConfigurationTable = const_cast<EFI_CONFIGURATION_TABLE *>(Entries);
  const auto Ranges = std::make_unique<SMRAM_RANGES>();
  ASSERT_EQ(SmramRangesAdd(Ranges.get(), 0x10000, 0x1000), EFI_SUCCESS);

  EXPECT_EQ(MmramRangesRead(&Mmst, Ranges.get()), Case.Status);
  if (EFI_ERROR(Case.Status)) {
    EXPECT_EQ(Ranges->Count, 1u);
    return;
  }
  ASSERT_EQ(Ranges->Count, 5u);
  for (UINTN Index = 0; Index < 4; ++Index) {
    EXPECT_EQ(Ranges->Ranges[1 + Index].Base, OVMF_MMRAM[Index].CpuStart);
    EXPECT_EQ(Ranges->Ranges[1 + Index].Size, OVMF_MMRAM[Index].PhysicalSize);
  }
  EXPECT_TRUE(SmramRangesContain(Ranges.get(), 0x0FFFFFFF, 1));
}

INSTANTIATE_TEST_SUITE_P(Lists, MmramHobs, testing::ValuesIn(HOB_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
