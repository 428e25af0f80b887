// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMM half's PE32+ placement on the real SmmRtc image and on damaged copies of it.
// Every damaged file is checked in a heap block of exactly its length, so that a read
// past it stops the test under AddressSanitizer.
#include <gtest/gtest.h>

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

std::vector<UINT8> ReadImageFile() {
  std::ifstream File(SMMRTC_IMAGE_PATH, std::ios::binary);
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

template <typename T>
T Field(const std::vector<UINT8> &File, UINTN Offset) {
  T Value;
  std::memcpy(&Value, File.data() + Offset, sizeof(T));
  return Value;
}

template <typename T>
void SetField(std::vector<UINT8> &File, UINTN Offset, T Value) {
  std::memcpy(File.data() + Offset, &Value, sizeof(T));
}

// Offsets of the real image's headers, found the way the placement finds them.
struct LAYOUT {
  UINTN Nt;
  UINTN Optional;
  UINTN Sections;
  UINT32 RelocationRva;
  UINTN RelocationFileOffset;
};

LAYOUT LayoutOf(const std::vector<UINT8> &File) {
  LAYOUT Layout{};
  Layout.Nt = Field<UINT32>(File, SMM_RTC_OFFSET_OF(IMAGE_DOS_HEADER, e_lfanew));
  Layout.Optional = Layout.Nt + SMM_RTC_OFFSET_OF(IMAGE_NT_HEADERS64, OptionalHeader);
  Layout.Sections = Layout.Optional + Field<UINT16>(File, Layout.Nt + 4 + 16);
  Layout.RelocationRva = Field<UINT32>(
      File, Layout.Optional + SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, DataDirectory) +
                IMAGE_DIRECTORY_ENTRY_BASERELOC * sizeof(IMAGE_DATA_DIRECTORY));
  for (UINTN Index = 0; Index < Field<UINT16>(File, Layout.Nt + 6); ++Index) {
    const UINTN Section = Layout.Sections + Index * sizeof(IMAGE_SECTION_HEADER);
    const UINT32 Rva = Field<UINT32>(File, Section + 12);
    if (Rva == Layout.RelocationRva) {
      Layout.RelocationFileOffset = Field<UINT32>(File, Section + 20);
    }
  }
  return Layout;
}

EFI_STATUS CheckInExactBlock(const std::vector<UINT8> &File) {
  std::vector<UINT8> Block(File);
  PE_IMAGE_INFO Info{};
  return PeImageCheck(Block.data(), Block.size(), &Info);
}

TEST(PeImage, TheRealImageIsPlacedWithItsRecordRelocated) {
  const std::vector<UINT8> File = ReadImageFile();
  ASSERT_FALSE(File.empty());
  PE_IMAGE_INFO Info{};
  ASSERT_EQ(PeImageCheck(File.data(), File.size(), &Info), EFI_SUCCESS);
  EXPECT_EQ(Info.SizeOfImage, 20480u);

  auto *Image = static_cast<UINT8 *>(std::aligned_alloc(4096, Info.SizeOfImage));
  std::memset(Image, 0xCC, Info.SizeOfImage);
  ASSERT_EQ(PeImagePlace(File.data(), File.size(), &Info, Image), EFI_SUCCESS);

  const driver_test::ImageSymbols Symbols(SMMRTC_IMAGE_MAP);
  EXPECT_EQ(Info.AddressOfEntryPoint, Symbols.Rva("DriverEntryPoint"));
  const auto Base = reinterpret_cast<UINTN>(Image);
  UINT64 Record[5];
  std::memcpy(Record, Image + Symbols.Rva("mSmmRtcProtocol"), sizeof(Record));
  EXPECT_EQ(Record[0], 40u);
  EXPECT_EQ(Record[1], Base + Symbols.Rva("CmosRtcGetTime"));
  EXPECT_EQ(Record[2], Base + Symbols.Rva("CmosRtcSetTime"));
  EXPECT_EQ(Record[3], Base + Symbols.Rva("CmosRtcGetWakeupTime"));
  EXPECT_EQ(Record[4], Base + Symbols.Rva("CmosRtcSetWakeupTime"));
  // Uninitialised data is zero, not whatever the pages held.
  EXPECT_EQ(Image[Symbols.Rva("gSmst")], 0);

  EXPECT_FALSE(PeImageIsCodePage(File.data(), File.size(), 0));
  EXPECT_TRUE(PeImageIsCodePage(File.data(), File.size(), Symbols.Rva("CmosRtcGetTime")));
  EXPECT_FALSE(PeImageIsCodePage(File.data(), File.size(), Symbols.Rva("mSmmRtcProtocol")));
  EXPECT_FALSE(PeImageIsCodePage(File.data(), File.size(), Symbols.Rva("gSmst")));
  std::free(Image);
}

struct DAMAGE {
  const char *Name;
  std::function<void(std::vector<UINT8> &, const LAYOUT &)> Apply;
};

TEST(PeImage, DamagedFilesAreRefused) {
  const std::vector<UINT8> Original = ReadImageFile();
  ASSERT_FALSE(Original.empty());
  const LAYOUT Layout = LayoutOf(Original);
  const UINTN Text = Layout.Sections;  // the first section header
  const UINTN FirstBlock = Layout.RelocationFileOffset;
  const UINTN Subsystem = Layout.Optional + SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, Subsystem);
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
      {"too many sections", [](auto &File, auto &L) { SetField<UINT16>(File, L.Nt + 6, 0xFFFF); }},
      {"SizeOfImage over 1 MiB",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + 56, 0x7FFFF000); }},
      {"entry past the image",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + 16, 0x5000); }},
      {"headers past the file",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + 60, 0xFFFFFF00); }},
      {"section past the image",
       [Text](auto &File, auto &) { SetField<UINT32>(File, Text + 12, 0x4F00); }},
      {"section data past the file",
       [Text](auto &File, auto &) { SetField<UINT32>(File, Text + 20, 0xFFFFFF00); }},
      {"relocation table outside every section",
       [](auto &File, auto &L) { SetField<UINT32>(File, L.Optional + 112 + 5 * 8, 0x4F00); }},
      {"relocation block of size 0",
       [FirstBlock](auto &File, auto &) { SetField<UINT32>(File, FirstBlock + 4, 0); }},
      {"relocation block past the table",
       [FirstBlock](auto &File, auto &) { SetField<UINT32>(File, FirstBlock + 4, 0x1000); }},
      {"relocation of an unknown type",
       [FirstBlock](auto &File, auto &) { SetField<UINT16>(File, FirstBlock + 8, 0x3000); }},
      {"relocation past the image",
       [FirstBlock](auto &File, auto &) {
         SetField<UINT32>(File, FirstBlock, 0x4000);
         SetField<UINT16>(File, FirstBlock + 8, 0xAFFC);
       }},
  };
  ASSERT_EQ(CheckInExactBlock(Original), EFI_SUCCESS);
  for (const DAMAGE &Damage : Damages) {
    SCOPED_TRACE(Damage.Name);
    std::vector<UINT8> File(Original);
    Damage.Apply(File, Layout);
    EXPECT_EQ(CheckInExactBlock(File), EFI_UNSUPPORTED);
  }
}

}  // namespace
