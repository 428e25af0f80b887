// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMM half's PE32+ placement on the real SmmRtc image and on damaged copies of it.
// Every damaged file is checked in a heap block of exactly its length, so that a read
// past it stops the test under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "src/uefi/UefiStatus.h"
#include "tests/driver/ImageSymbols.h"
#include "tests/qemu-platform/smm-base-smm/PeImage.h"

namespace {

// A file that cannot be opened gives an empty vector, not an error, which is why the tests assert
// that the result is not empty.
std::vector<UINT8> ReadImageFile() {
  std::ifstream File(SMMRTC_IMAGE_PATH, std::ios::binary);
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

// Copies the bytes out because a header field in a byte vector need not be aligned for T. There is
// no bounds check: Offset plus the size of T must lie inside File.
template <typename T>
T Field(const std::vector<UINT8> &File, UINTN Offset) {
  T Value;
  std::memcpy(&Value, File.data() + Offset, sizeof(T));
  return Value;
}

// T decides how many bytes are overwritten, so callers spell it out. SetField<UINT16> changes two
// bytes, whereas a type deduced from a plain literal would change four.
template <typename T>
void SetField(std::vector<UINT8> &File, UINTN Offset, T Value) {
  std::memcpy(File.data() + Offset, &Value, sizeof(T));
}

// Offsets of the real image's headers, found the way the placement finds them.
struct LAYOUT {
  // The members are offsets in the file, except RelocationRva, which is an address in the placed
  // image.
  UINTN Nt;
  UINTN Optional;
  UINTN Sections;
  UINTN RelocationDirectory;
  UINT32 RelocationRva;
  // Stays 0 when no section starts exactly at RelocationRva.
  UINTN RelocationFileOffset;
};

// Reads without any checks, so it may only be given the undamaged image.
LAYOUT LayoutOf(const std::vector<UINT8> &File) {
  LAYOUT Layout{};
  Layout.Nt = Field<UINT32>(File, SMM_RTC_OFFSET_OF(IMAGE_DOS_HEADER, e_lfanew));
  Layout.Optional = Layout.Nt + SMM_RTC_OFFSET_OF(IMAGE_NT_HEADERS64, OptionalHeader);
  // The section table begins where the file header's SizeOfOptionalHeader says, not after a fixed
  // structure size. That field lies 16 bytes into the file header, which follows the 4-byte
  // signature.
  Layout.Sections = Layout.Optional + Field<UINT16>(File, Layout.Nt + 4 + 16);
  Layout.RelocationDirectory = Layout.Optional +
                               SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, DataDirectory) +
                               IMAGE_DIRECTORY_ENTRY_BASERELOC * sizeof(IMAGE_DATA_DIRECTORY);
  Layout.RelocationRva = Field<UINT32>(File, Layout.RelocationDirectory);
  // The section count is the 16-bit field at Nt + 6: the 4-byte signature, then the 2-byte
  // machine.
  for (UINTN Index = 0; Index < Field<UINT16>(File, Layout.Nt + 6); ++Index) {
    const UINTN Section = Layout.Sections + Index * sizeof(IMAGE_SECTION_HEADER);
    const UINT32 Rva = Field<UINT32>(File, Section + 12);
    // An exact match is enough because the relocation table sits at the start of its own section.
    // The fields read are the section's address at 12 and its file offset at 20.
    if (Rva == Layout.RelocationRva) {
      Layout.RelocationFileOffset = Field<UINT32>(File, Section + 20);
    }
  }
  return Layout;
}

// The file offset of section header Index and of its fields.
UINTN SectionHeader(const LAYOUT &Layout, UINTN Index) {
  return Layout.Sections + Index * sizeof(IMAGE_SECTION_HEADER);
}
constexpr UINTN SECTION_VIRTUAL_SIZE = SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, VirtualSize);
constexpr UINTN SECTION_RVA = SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, VirtualAddress);
constexpr UINTN SECTION_RAW_DATA = SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, PointerToRawData);
constexpr UINTN ENTRY_POINT = SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint);

// Which step refuses a damaged file: the check, before any SMRAM is taken, or the placement,
// which judges each relocation once, in the placed image, as it applies it.
enum REFUSED_BY { BY_CHECK, BY_PLACEMENT };

// Checks File in a heap block of exactly its length and, when the check accepts it, places
// it in a block of exactly SizeOfImage bytes. Placement stays EFI_NOT_READY when the check
// refused the file.
struct OUTCOME {
  EFI_STATUS Check;
  EFI_STATUS Placement;
};

OUTCOME CheckAndPlaceInExactBlocks(const std::vector<UINT8> &File) {
  // The copy is what makes the block exact. A vector shortened with resize keeps its old, larger
  // allocation, and a read past the new end would go unnoticed there.
  std::vector<UINT8> Block(File);
  PE_IMAGE_INFO Info{};
  OUTCOME Outcome = {PeImageCheck(Block.data(), Block.size(), &Info), EFI_NOT_READY};
  // Info is only meaningful after an accepted check, so a refused file is not placed and no image
  // block is allocated for it.
  if (!EFI_ERROR(Outcome.Check)) {
    std::vector<UINT8> Image(Info.SizeOfImage);
    Outcome.Placement = PeImagePlace(Block.data(), Block.size(), &Info, Image.data());
  }
  return Outcome;
}

TEST(PeImage, TheRealImageIsPlacedWithItsRecordRelocated) {
  const std::vector<UINT8> File = ReadImageFile();
  ASSERT_FALSE(File.empty());
  PE_IMAGE_INFO Info{};
  ASSERT_EQ(PeImageCheck(File.data(), File.size(), &Info), EFI_SUCCESS);
  // 20480 is 0x5000, five pages of 4096 bytes. The damage table's addresses are chosen against
  // this size.
  EXPECT_EQ(Info.SizeOfImage, 20480u);

  // A page-aligned block, as the image's sections expect. aligned_alloc wants a size that is a
  // multiple of the alignment, which 5 * 4096 is.
  auto *Image = static_cast<UINT8 *>(std::aligned_alloc(4096, Info.SizeOfImage));
  // A nonzero fill makes bytes that the placement forgot to write visible, such as uninitialised
  // data that should be zero.
  std::memset(Image, 0xCC, Info.SizeOfImage);
  ASSERT_EQ(PeImagePlace(File.data(), File.size(), &Info, Image), EFI_SUCCESS);

  const driver_test::ImageSymbols Symbols(SMMRTC_IMAGE_MAP);
  EXPECT_EQ(Info.AddressOfEntryPoint, Symbols.Rva("DriverEntryPoint"));
  const auto Base = reinterpret_cast<UINTN>(Image);
  // The record is five 8-byte words, 40 bytes in all: its own size, then four function pointers.
  // The size must come through unrelocated, while each pointer must become the block's address
  // plus the function's RVA.
  UINT64 Record[5];
  std::memcpy(Record, Image + Symbols.Rva("mSmmRtcProtocol"), sizeof(Record));
  EXPECT_EQ(Record[0], 40u);
  EXPECT_EQ(Record[1], Base + Symbols.Rva("CmosRtcGetTime"));
  EXPECT_EQ(Record[2], Base + Symbols.Rva("CmosRtcSetTime"));
  EXPECT_EQ(Record[3], Base + Symbols.Rva("CmosRtcGetWakeupTime"));
  EXPECT_EQ(Record[4], Base + Symbols.Rva("CmosRtcSetWakeupTime"));
  // Uninitialised data is zero, not whatever the pages held.
  EXPECT_EQ(Image[Symbols.Rva("gSmst")], 0);

  // The question is put to the file by RVA, not to the placed image. One address is taken from
  // each kind of page: headers, code, the record's read-only data and uninitialised data.
  EXPECT_FALSE(PeImageIsCodePage(File.data(), File.size(), 0));
  EXPECT_TRUE(PeImageIsCodePage(File.data(), File.size(), Symbols.Rva("CmosRtcGetTime")));
  EXPECT_FALSE(PeImageIsCodePage(File.data(), File.size(), Symbols.Rva("mSmmRtcProtocol")));
  EXPECT_FALSE(PeImageIsCodePage(File.data(), File.size(), Symbols.Rva("gSmst")));
  std::free(Image);
}

// A code section of exactly one page: the page after it is data, whatever follows.
TEST(PeImage, APageSizedCodeSectionEndsAtItsPage) {
  std::vector<UINT8> File = ReadImageFile();
  ASSERT_FALSE(File.empty());
  const UINTN Text = SectionHeader(LayoutOf(File), 0);
  ASSERT_EQ(Field<UINT32>(File, Text + SECTION_RVA), 0x1000u);
  SetField<UINT32>(File, Text + SECTION_VIRTUAL_SIZE, 0x1000);
  EXPECT_FALSE(PeImageIsCodePage(File.data(), File.size(), 0xFFF));
  EXPECT_TRUE(PeImageIsCodePage(File.data(), File.size(), 0x1000));
  EXPECT_TRUE(PeImageIsCodePage(File.data(), File.size(), 0x1FFF));
  EXPECT_FALSE(PeImageIsCodePage(File.data(), File.size(), 0x2000));
}

struct DAMAGE {
  const char *Name;
  // A std::function rather than a plain pointer, because several of the lambdas capture offsets.
  std::function<void(std::vector<UINT8> &, const LAYOUT &)> Apply;
  // Rows that name no step are expected to fail the check. Only the damaged relocation blocks are
  // left for the placement to find.
  REFUSED_BY RefusedBy = BY_CHECK;
};

// The real image's sections: .text, .rdata (the record), .data, .reloc (the relocation table).
constexpr UINTN TEXT = 0;
constexpr UINTN RDATA = 1;
constexpr UINTN DATA = 2;
constexpr UINTN RELOC = 3;

TEST(PeImage, DamagedFilesAreRefused) {
  const std::vector<UINT8> Original = ReadImageFile();
  ASSERT_FALSE(Original.empty());
  const LAYOUT Layout = LayoutOf(Original);
  const UINTN Text = SectionHeader(Layout, TEXT);
  const UINTN FirstBlock = Layout.RelocationFileOffset;
  const UINTN Subsystem = Layout.Optional + SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, Subsystem);
  const auto SetSection = [](std::vector<UINT8> &File, const LAYOUT &L, UINTN Index, UINTN Member,
                             UINT32 Value) {
    SetField<UINT32>(File, SectionHeader(L, Index) + Member, Value);
  };
  const DAMAGE Damages[] = {
      {"empty", [](auto &File, auto &) { File.clear(); }},
      {"DOS header cut", [](auto &File, auto &) { File.resize(40); }},
      {"headers cut", [](auto &File, auto &L) { File.resize(L.Nt + 100); }},
      {"section table cut", [](auto &File, auto &L) { File.resize(L.Sections + 50); }},
      {"last section cut", [](auto &File, auto &) { File.resize(File.size() - 1); }},
      {"no MZ", [](auto &File, auto &) { File[0] = 'X'; }},
      {"e_lfanew past the file",
       [](auto &File, auto &) { SetField<UINT32>(File, 0x3C, 0xFFFFFFF0); }},
      {"no PE signature", [](auto &File, auto &L) { File[L.Nt] = 'X'; }},
      {"not AMD64", [](auto &File, auto &L) { SetField<UINT16>(File, L.Nt + 4, 0x14C); }},
      {"PE32, not PE32+", [](auto &File, auto &L) { SetField<UINT16>(File, L.Optional, 0x10B); }},
      {"an application",
       [Subsystem](auto &File, auto &) { SetField<UINT16>(File, Subsystem, 10); }},
      {"optional header too small",
       [](auto &File, auto &L) { SetField<UINT16>(File, L.Nt + 20, 100); }},
      {"optional header smaller than its 240 bytes, the section table right after it",
       [](auto &File, auto &L) {
         constexpr UINTN SHORTER = 16;  // the last two directories' bytes
         SetField<UINT16>(File, L.Nt + 20, sizeof(IMAGE_OPTIONAL_HEADER64) - SHORTER);
         const UINTN TableSize = Field<UINT16>(File, L.Nt + 6) * sizeof(IMAGE_SECTION_HEADER);
         std::memmove(&File[L.Sections - SHORTER], &File[L.Sections], TableSize);
         std::memset(&File[L.Sections - SHORTER + TableSize], 0, SHORTER);
       }},
      {"too many sections", [](auto &File, auto &L) { SetField<UINT16>(File, L.Nt + 6, 0xFFFF); }},
      {"SizeOfImage over 1 MiB",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + 56, 0x7FFFF000); }},
      {"entry past the image",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + 16, 0x5000); }},
      {"entry in the headers",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + ENTRY_POINT, 0x10); }},
      {"entry between the code and the read-only data",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + ENTRY_POINT, 0x1F00); }},
      {"entry one byte past the code",
       [Text](auto &File, auto &L) {
         const UINT32 CodeEnd = Field<UINT32>(File, Text + SECTION_RVA) +
                                Field<UINT32>(File, Text + SECTION_VIRTUAL_SIZE);
         SetField<UINT32>(File, L.Optional + ENTRY_POINT, CodeEnd);
       }},
      {"entry in read-only data",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + ENTRY_POINT, 0x2000); }},
      {"headers past the file",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + 60, 0xFFFFFF00); }},
      {"section table past SizeOfHeaders",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + 60, 0x200); }},
      {"section past the image",
       [Text](auto &File, auto &) { SetField<UINT32>(File, Text + 12, 0x4F00); }},
      {"section data past the file",
       [Text](auto &File, auto &) { SetField<UINT32>(File, Text + 20, 0xFFFFFF00); }},
      {"a later section over the relocation table",
       [](auto &File, auto &L) {
         // .data after .reloc in the table, placed over the table's first bytes.
         std::swap_ranges(&File[SectionHeader(L, DATA)], &File[SectionHeader(L, RELOC)],
                          &File[SectionHeader(L, RELOC)]);
         SetField<UINT32>(File, SectionHeader(L, RELOC) + SECTION_RVA, L.RelocationRva - 0x50);
       }},
      {"sections overlapping in the image",
       [SetSection](auto &File, auto &L) { SetSection(File, L, RDATA, SECTION_RVA, 0x1800); }},
      {"a section over the headers in the image",
       [SetSection](auto &File, auto &L) { SetSection(File, L, RDATA, SECTION_RVA, 0x100); }},
      {"sections sharing file bytes",
       [SetSection](auto &File, auto &L) { SetSection(File, L, RDATA, SECTION_RAW_DATA, 0xF00); }},
      {"a section's data over the headers in the file",
       [SetSection](auto &File, auto &L) { SetSection(File, L, RDATA, SECTION_RAW_DATA, 0x200); }},
      {"relocation table outside every section",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.RelocationDirectory, 0x4F00); }},
      {"relocation block of size 0",
       [FirstBlock](auto &File, auto &) { SetField<UINT32>(File, FirstBlock + 4, 0); },
       BY_PLACEMENT},
      {"relocation block past the table",
       [FirstBlock](auto &File, auto &) { SetField<UINT32>(File, FirstBlock + 4, 0x1000); },
       BY_PLACEMENT},
      {"relocation block of odd size, the table ending with it",
       [FirstBlock](auto &File, auto &L) {
         const UINT32 Odd = Field<UINT32>(File, FirstBlock + 4) - 1;
         SetField<UINT32>(File, FirstBlock + 4, Odd);
         SetField<UINT32>(File, L.RelocationDirectory + 4, Odd);
       },
       BY_PLACEMENT},
      {"relocation of an unknown type",
       [FirstBlock](auto &File, auto &) { SetField<UINT16>(File, FirstBlock + 8, 0x3000); },
       BY_PLACEMENT},
      {"relocation past the image",
       [FirstBlock](auto &File, auto &) {
         SetField<UINT32>(File, FirstBlock, 0x4000);
         SetField<UINT16>(File, FirstBlock + 8, 0xAFFC);
       },
       BY_PLACEMENT},
  };
  const OUTCOME Accepted = CheckAndPlaceInExactBlocks(Original);
  ASSERT_EQ(Accepted.Check, EFI_SUCCESS);
  ASSERT_EQ(Accepted.Placement, EFI_SUCCESS);
  for (const DAMAGE &Damage : Damages) {
    SCOPED_TRACE(Damage.Name);
    std::vector<UINT8> File(Original);
    Damage.Apply(File, Layout);
    const OUTCOME Outcome = CheckAndPlaceInExactBlocks(File);
    if (Damage.RefusedBy == BY_CHECK) {
      EXPECT_EQ(Outcome.Check, EFI_UNSUPPORTED);
    } else {
      EXPECT_EQ(Outcome.Check, EFI_SUCCESS);
      EXPECT_EQ(Outcome.Placement, EFI_UNSUPPORTED);
    }
  }
}

}  // namespace
