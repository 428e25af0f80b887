// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMRAM ranges of the test platform's SMM drivers: a span inside one range up to its
// last byte, and a table of 8 ranges that refuses a ninth, whether a driver adds it or the
// firmware lists it. Each table lies in a heap block of exactly its size, so that a range
// written past it stops the test under AddressSanitizer.
#include "tests/qemu-platform/common/SmramRanges.h"

#include <gtest/gtest.h>

#include <memory>

#include "src/uefi/UefiStatus.h"

namespace {

struct CONTAIN_CASE {
  const char *Name;
  UINTN Base;
  UINTN Size;
  BOOLEAN Inside;
};

// Two ranges side by side, 0x1000-0x1FFF and 0x2000-0x2FFF, and one at the top of the
// address space.
constexpr UINTN TOP = ~UINTN{0} - 0xFFF;
const CONTAIN_CASE CONTAIN_CASES[] = {
    {"AWholeRange", 0x1000, 0x1000, TRUE},
    {"EndingOnARangesLastByte", 0x1800, 0x800, TRUE},
    {"ARangesLastByte", 0x1FFF, 1, TRUE},
    {"OneBytePastARange", 0x1FFF, 2, FALSE},
    {"AcrossTwoRangesSideBySide", 0x1F00, 0x200, FALSE},
    {"StartingOneByteBeforeARange", 0xFFF, 2, FALSE},
    {"AfterTheLastRange", 0x3000, 1, FALSE},
    {"TheTopRangeUpToTheLastAddress", TOP, 0x1000, TRUE},
    {"RunningPastTheEndOfTheAddressSpace", TOP + 0x10, 0x1000, FALSE},
};

void PrintTo(const CONTAIN_CASE &Case, std::ostream *Stream) {
  *Stream << Case.Name;
}

class SmramSpans : public testing::TestWithParam<CONTAIN_CASE> {};

TEST_P(SmramSpans, AreInsideWhenInsideASingleRange) {
  const SMRAM_RANGES Ranges = {3, {{0x1000, 0x1000}, {0x2000, 0x1000}, {TOP, 0x1000}}};
  EXPECT_EQ(SmramRangesContain(&Ranges, GetParam().Base, GetParam().Size), GetParam().Inside);
}

INSTANTIATE_TEST_SUITE_P(Spans, SmramSpans, testing::ValuesIn(CONTAIN_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(SmramRanges, AddFillsTheTableAndRefusesANinthRange) {
  const auto Ranges = std::make_unique<SMRAM_RANGES>();
  for (UINTN Index = 0; Index < SMRAM_RANGES_CAPACITY; ++Index) {
    ASSERT_EQ(SmramRangesAdd(Ranges.get(), 0x10000 * (Index + 1), 0x1000), EFI_SUCCESS);
  }
  EXPECT_EQ(SmramRangesAdd(Ranges.get(), 0x100000, 0x1000), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Ranges->Count, SMRAM_RANGES_CAPACITY);
  EXPECT_TRUE(SmramRangesContain(Ranges.get(), 0x80000, 0x1000));
  EXPECT_FALSE(SmramRangesContain(Ranges.get(), 0x100000, 1));
}

TEST(SmramRanges, AddRefusesAnEmptyRangeOrOneRunningPastTheAddressSpace) {
  const auto Ranges = std::make_unique<SMRAM_RANGES>();
  EXPECT_EQ(SmramRangesAdd(Ranges.get(), 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmramRangesAdd(Ranges.get(), TOP + 1, 0x1000), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ranges->Count, 0u);
}

// ---- The ranges the firmware lists ----

UINTN mListed;  // descriptors the fake SMRAM access protocol lists
UINT64 mListedSize;

EFI_STATUS EFIAPI FakeGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *SmramMapSize,
                                      EFI_SMRAM_DESCRIPTOR *SmramMap) {
  const UINTN Needed = mListed * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*SmramMapSize < Needed) {
    *SmramMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINTN Index = 0; Index < mListed; ++Index) {
    const UINT64 Base = 0x7F000000 + Index * 0x100000;
    SmramMap[Index] = {Base, Base, mListedSize, 0};
  }
  *SmramMapSize = Needed;
  return EFI_SUCCESS;
}

EFI_SMM_ACCESS2_PROTOCOL mAccess = {nullptr, nullptr, nullptr, FakeGetCapabilities, 0, 0};

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *, VOID *, VOID **Interface) {
  *Interface = &mAccess;
  return EFI_SUCCESS;
}

struct READ_CASE {
  const char *Name;
  UINTN Held;    // ranges the table holds before the read
  UINTN Listed;  // ranges the firmware lists
  UINT64 ListedSize;
  EFI_STATUS Status;
};

const READ_CASE READ_CASES[] = {
    {"FillingTheTable", 6, 2, 0x1000, EFI_SUCCESS},
    {"OneMoreThanItHolds", 6, 3, 0x1000, EFI_BUFFER_TOO_SMALL},
    {"MoreThanAMapHolds", 0, 9, 0x1000, EFI_BUFFER_TOO_SMALL},
    {"None", 0, 0, 0x1000, EFI_BUFFER_TOO_SMALL},
    {"AnEmptyRange", 0, 2, 0, EFI_INVALID_PARAMETER},
};

void PrintTo(const READ_CASE &Case, std::ostream *Stream) {
  *Stream << Case.Name;
}

class SmramMaps : public testing::TestWithParam<READ_CASE> {};

// What the firmware lists is appended whole, or the table is left as it was.
TEST_P(SmramMaps, AreAppendedWholeWhenAllTheirRangesFit) {
  const READ_CASE &Case = GetParam();
  mListed = Case.Listed;
  mListedSize = Case.ListedSize;
  EFI_BOOT_SERVICES BootServices{};
  BootServices.LocateProtocol = FakeLocateProtocol;
  const auto Ranges = std::make_unique<SMRAM_RANGES>();
  for (UINTN Index = 0; Index < Case.Held; ++Index) {
    ASSERT_EQ(SmramRangesAdd(Ranges.get(), 0x10000 * (Index + 1), 0x1000), EFI_SUCCESS);
  }
  EXPECT_EQ(SmramRangesRead(&BootServices, Ranges.get()), Case.Status);
  EXPECT_EQ(Ranges->Count, EFI_ERROR(Case.Status) ? Case.Held : Case.Held + Case.Listed);
  EXPECT_EQ(SmramRangesContain(Ranges.get(), 0x7F000000, 0x1000), !EFI_ERROR(Case.Status));
}

INSTANTIATE_TEST_SUITE_P(Listed, SmramMaps, testing::ValuesIn(READ_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
