// SPDX-License-Identifier: BSD-2-Clause-Patent
// The bench's PE loader: independent relocated copies of the real image, zero-filled data
// beyond a section's file contents, and clear errors for files it cannot load. The crafted
// images are loaded from memory, under a name of their own: the tests write no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/driver/ImageSymbols.h"
#include "tools/emulation/PeImageFormat.h"
#include "tools/emulation/PeLoader.h"

namespace driver_test {
namespace {

using emulation::PeImage;
using emulation::PeLoadError;
using Bytes = std::vector<UINT8>;

// The map is built on the first call and shared by all later ones, so only a test that asks for a
// symbol pays for it.
const ImageSymbols &Symbols() {
  static const ImageSymbols Map(SMMRTC_IMAGE_MAP);
  return Map;
}

// Copies the 8 bytes out instead of casting the pointer, so Rva needs no alignment. Rva must lie
// inside the image: AtRva answers null for one at its end, and memcpy may not read from null.
UINT64 Word(const PeImage &Copy, UINT64 Rva) {
  UINT64 Value;
  std::memcpy(&Value, Copy.AtRva(Rva), sizeof Value);
  return Value;
}

// The absolute address of Rva within this one copy, which is what a relocated pointer in the same
// copy has to hold.
UINT64 Address(const PeImage &Copy, UINT64 Rva) {
  return reinterpret_cast<UINT64>(Copy.AtRva(Rva));
}

// Two loads of the real image are two copies, each relocated to its own address: the
// record's slots point at the services of the copy they lie in.
TEST(PeLoader, LoadsTheImageTwiceAsIndependentCopies) {
  const PeImage First(SMMRTC_IMAGE_PATH);
  const PeImage Second(SMMRTC_IMAGE_PATH);
  ASSERT_NE(First.Base(), Second.Base());
  // Two ranges overlap only if one contains the other's base, so this check and the next rule out
  // any overlap, which different bases alone would not.
  EXPECT_FALSE(First.Contains(Second.Base()));
  EXPECT_FALSE(Second.Contains(First.Base()));

  // The four service pointers start 8 bytes into the record and are 8 bytes apart: slot 2 is read
  // at Record + 24. The names in Services must therefore stay in slot order.
  const UINT64 Record = Symbols().Rva("mSmmRtcProtocol");
  const char *Services[] = {"CmosRtcGetTime", "CmosRtcSetTime", "CmosRtcGetWakeupTime",
                            "CmosRtcSetWakeupTime"};
  for (const PeImage *Copy : {&First, &Second}) {
    EXPECT_EQ(reinterpret_cast<VOID *>(Copy->EntryPoint()),
              Copy->AtRva(Symbols().Rva("DriverEntryPoint")));
    for (int Slot = 0; Slot < 4; Slot++) {
      EXPECT_EQ(Word(*Copy, Record + 8 + 8 * Slot), Address(*Copy, Symbols().Rva(Services[Slot])))
          << Services[Slot];
    }
  }

  // Both copies must start with zero here, or the last check would prove nothing. Only First is
  // written, so a nonzero word in Second would mean shared memory.
  const UINT64 Smst = Symbols().Rva("gSmst");
  EXPECT_EQ(Word(First, Smst), 0U);
  std::memset(First.AtRva(Smst), 0xAB, sizeof(UINT64));
  EXPECT_EQ(Word(Second, Smst), 0U);
}

TEST(PeLoader, DescribesTheImagesSections) {
  const PeImage Image(SMMRTC_IMAGE_PATH);
  const auto Text = Image.FindSection(".text");
  ASSERT_TRUE(Text.has_value());
  EXPECT_NE(Text->Characteristics & IMAGE_SCN_MEM_EXECUTE, 0U);
  EXPECT_EQ(Text->Characteristics & IMAGE_SCN_MEM_WRITE, 0U);
  // The entry point must fall in the half-open range from the section's start up to, but not
  // including, start plus size.
  EXPECT_GE(Address(Image, Symbols().Rva("DriverEntryPoint")), Address(Image, Text->Rva));
  EXPECT_LT(Address(Image, Symbols().Rva("DriverEntryPoint")),
            Address(Image, Text->Rva) + Text->Size);
  const auto Data = Image.FindSection(".data");
  ASSERT_TRUE(Data.has_value());
  EXPECT_NE(Data->Characteristics & IMAGE_SCN_MEM_WRITE, 0U);
  EXPECT_FALSE(Image.FindSection(".idata").has_value());

  // Pins both ends of the range: the base and the last byte belong to the image, the byte on
  // either side does not. AtRva keeps the same upper bound.
  EXPECT_TRUE(Image.Contains(Image.Base()));
  EXPECT_TRUE(Image.Contains(Image.Base() + Image.Size() - 1));
  EXPECT_FALSE(Image.Contains(Image.Base() + Image.Size()));
  EXPECT_FALSE(Image.Contains(Image.Base() - 1));
  EXPECT_EQ(Image.AtRva(Image.Size()), nullptr);
}

// A small image built here: .text (a ret), .data with 0x200 bytes in the file but two pages
// once loaded, whose first word is an absolute address in .text, and .reloc with one DIR64
// entry for that word and one ABSOLUTE padding entry.
constexpr UINT64 TEST_IMAGE_BASE = 0x180000000;
// Stands in .data without a relocation entry, so it must come through loading unchanged.
constexpr UINT64 UNRELOCATED_MARKER = 0x1122334455667788;
// Nonzero, so bytes copied from the file can be told from those the loader zero-fills.
constexpr UINT8 DATA_FILLER = 0xEE;

// The constructor leaves a loadable image. A test may then change single fields before File() lays
// the parts out as bytes; the members are public for that.
struct TestImage {
  IMAGE_DOS_HEADER Dos{};
  IMAGE_NT_HEADERS64 Nt{};
  IMAGE_SECTION_HEADER Sections[3]{};
  Bytes Text = Bytes(0x200, 0);
  Bytes Data = Bytes(0x200, DATA_FILLER);
  Bytes Relocations = Bytes(0x200, 0);

  TestImage() {
    Dos.e_magic = IMAGE_DOS_SIGNATURE;
    Dos.e_lfanew = sizeof Dos;
    Nt.Signature = IMAGE_NT_SIGNATURE;
    // Bit 0 of the last value, the characteristics, must stay clear: the RelocationsStripped case
    // sets just that bit to have the image refused.
    Nt.FileHeader = {IMAGE_FILE_MACHINE_AMD64,
                     3,
                     0,
                     0,
                     0,
                     static_cast<UINT16>(sizeof Nt.OptionalHeader),
                     0x2022};
    auto &Optional = Nt.OptionalHeader;
    Optional.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    Optional.AddressOfEntryPoint = 0x1000;
    Optional.ImageBase = TEST_IMAGE_BASE;
    Optional.SectionAlignment = 0x1000;
    Optional.FileAlignment = 0x200;
    // The last section starts at 0x4000 and fills one 0x1000 page, which ends the image at 0x5000.
    Optional.SizeOfImage = 0x5000;
    Optional.SizeOfHeaders = 0x200;
    Optional.Subsystem = 12;
    Optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0x4000, 12};
    Sections[0] = {{'.', 't', 'e', 'x', 't'}, 1, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020};
    // After the name come virtual size, RVA, raw size and raw offset. Of the 0x2000 bytes in
    // memory only 0x200 come from the file, leaving 0x1E00 to be zero-filled.
    Sections[1] = {{'.', 'd', 'a', 't', 'a'}, 0x2000, 0x2000, 0x200, 0x400, 0, 0, 0, 0, 0xC0000040};
    Sections[2] = {
        {'.', 'r', 'e', 'l', 'o', 'c'}, 12, 0x4000, 0x200, 0x600, 0, 0, 0, 0, 0x42000040};
    Text[0] = 0xC3;
    // Holds 0x180001000 in the file. After loading it must be the copy's own base + 0x1000.
    Put(Data, 0, TEST_IMAGE_BASE + 0x1000);
    Put(Data, 8, UNRELOCATED_MARKER);
    // Page RVA 0x2000 and block size 12: 8 bytes of header and two 2-byte entries. The second
    // entry stays zero, which is the ABSOLUTE padding.
    const UINT32 Block[] = {0x2000, 12};
    std::memcpy(Relocations.data(), Block, sizeof Block);
    SetRelocation(IMAGE_REL_BASED_DIR64 << 12);
  }

  // Overwrites the first entry, just after the 8-byte block header. The top four bits are the
  // type, the low twelve the offset in the page: 0xA000 is DIR64 at offset 0, so RVA 0x2000.
  void SetRelocation(UINT16 Entry) { std::memcpy(&Relocations[8], &Entry, sizeof Entry); }

  static void Put(Bytes &Where, std::size_t Offset, UINT64 Value) {
    std::memcpy(&Where[Offset], &Value, sizeof Value);
  }

  // The headers take 0x40 + 0x108 + 0x78 = 0x1C0 bytes and so end before .text at 0x200. The
  // section offsets are fixed here and do not follow the header fields, so a spoiled header leaves
  // the data in place. Each of the three vectors must stay within 0x200 bytes, or it would run
  // into the next part or past the end.
  Bytes File() const {
    Bytes File(0x800, 0);
    std::memcpy(&File[0], &Dos, sizeof Dos);
    std::memcpy(&File[sizeof Dos], &Nt, sizeof Nt);
    std::memcpy(&File[sizeof Dos + sizeof Nt], Sections, sizeof Sections);
    std::copy(Text.begin(), Text.end(), File.begin() + 0x200);
    std::copy(Data.begin(), Data.end(), File.begin() + 0x400);
    std::copy(Relocations.begin(), Relocations.end(), File.begin() + 0x600);
    return File;
  }
};

TEST(PeLoader, ZeroFillsBeyondFileDataAndRelocatesEachCopy) {
  const Bytes File = TestImage().File();
  const PeImage First("valid.efi", File);
  const PeImage Second("valid.efi", File);

  for (const PeImage *Copy : {&First, &Second}) {
    EXPECT_EQ(Word(*Copy, 0x2000), Address(*Copy, 0x1000));
    EXPECT_EQ(Word(*Copy, 0x2008), UNRELOCATED_MARKER);
    const auto *Data = static_cast<const UINT8 *>(Copy->AtRva(0x2000));
    // Starts at 0x10 because the first two words were checked above and are not filler.
    EXPECT_TRUE(
        std::all_of(Data + 0x10, Data + 0x200, [](UINT8 Byte) { return Byte == DATA_FILLER; }));
    EXPECT_TRUE(std::all_of(Data + 0x200, Data + 0x2000, [](UINT8 Byte) { return Byte == 0; }));
    EXPECT_EQ(*static_cast<const UINT8 *>(Copy->AtRva(0x1000)), 0xC3);
    const auto Section = Copy->FindSection(".data");
    ASSERT_TRUE(Section.has_value());
    EXPECT_EQ(Section->Rva, 0x2000U);
    // The size reported is the one in memory, not the 0x200 bytes of raw data.
    EXPECT_EQ(Section->Size, 0x2000U);
  }
  // Writes to the zero-filled part, which must be separate memory in each copy just like the part
  // read from the file.
  std::memset(First.AtRva(0x2200), 0x5A, 0x100);
  EXPECT_EQ(*static_cast<const UINT8 *>(Second.AtRva(0x2200)), 0);
}

Bytes RealImage() {
  std::ifstream Stream(SMMRTC_IMAGE_PATH, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(Stream), {});
}

// File is taken by value, so the caller's bytes stay whole. A Count above the size would pad with
// zeros instead of cutting.
Bytes FirstBytes(Bytes File, std::size_t Count) {
  File.resize(Count);
  return File;
}

// Nothing is built until the returned function runs; each call then spoils a fresh image. Spoil is
// captured by copy because the parameter is gone by that time.
std::function<Bytes()> Spoiled(std::function<void(TestImage &)> Spoil) {
  return [Spoil] {
    TestImage Image;
    Spoil(Image);
    return Image.File();
  };
}

// Contents is a function so that the bytes, the real image's among them, are produced when the
// case runs and not while the table is initialised.
struct BadFile {
  const char *Name;
  std::function<Bytes()> Contents;
  const char *Message;  // part of what(), after "<path>: "
};

const BadFile mBadFiles[] = {
    {"Empty", [] { return Bytes{}; }, "file too short (0 bytes) for its DOS header"},
    {"Text", [] { return Bytes(300, 'x'); }, "not a PE image: no MZ signature"},
    {"RealImageCutInText", [] { return FirstBytes(RealImage(), 0x500); },
     "raw data of section .text"},
    {"HeadersCutShort", [] { return FirstBytes(TestImage().File(), 0x100); },
     "for its optional header"},
    {"PeOffsetBeyondFile", Spoiled([](TestImage &Image) { Image.Dos.e_lfanew = 0x10000; }),
     "for its PE signature at offset 0x10000"},
    {"NoPeSignature", Spoiled([](TestImage &Image) { Image.Nt.Signature = 0x00004C45; }),
     "no PE signature at offset 0x40"},
    {"I386", Spoiled([](TestImage &Image) { Image.Nt.FileHeader.Machine = 0x14C; }),
     "machine 0x14C is not AMD64"},
    {"Pe32", Spoiled([](TestImage &Image) { Image.Nt.OptionalHeader.Magic = 0x10B; }),
     "magic 0x10B is not PE32+"},
    {"RelocationsStripped",
     Spoiled([](TestImage &Image) { Image.Nt.FileHeader.Characteristics |= 1; }),
     "relocations stripped"},
    {"EntryOutsideImage",
     Spoiled([](TestImage &Image) { Image.Nt.OptionalHeader.AddressOfEntryPoint = 0x5000; }),
     "entry point RVA 0x5000 lies outside the image"},
    {"SectionDataOutsideFile",
     Spoiled([](TestImage &Image) { Image.Sections[1].SizeOfRawData = 0x1000; }),
     "raw data of section .data (0x400 + 0x1000) lies outside the file"},
    {"SectionOutsideImage",
     Spoiled([](TestImage &Image) { Image.Sections[1].VirtualSize = 0x4000; }),
     "section .data (RVA 0x2000 + 0x4000) lies outside SizeOfImage"},
    {"HighLowRelocation", Spoiled([](TestImage &Image) { Image.SetRelocation(3 << 12); }),
     "unsupported base relocation type 3 at RVA 0x2000"},
    {"RelocationBlockTooLong", Spoiled([](TestImage &Image) { Image.Relocations[4] = 0x40; }),
     "base relocation block at table offset 0x0 has size 0x40"},
    // A block that would not move the table's reading on, and one shorter than its own header.
    {"RelocationBlockOfSizeZero", Spoiled([](TestImage &Image) { Image.Relocations[4] = 0; }),
     "base relocation block at table offset 0x0 has size 0x0"},
    {"RelocationBlockShorterThanHeader",
     Spoiled([](TestImage &Image) { Image.Relocations[4] = 4; }),
     "base relocation block at table offset 0x0 has size 0x4"},
    // A DIR64 entry whose 8 bytes start in the image's last 7 (SizeOfImage 0x5000).
    {"RelocationInTheImagesLastBytes", Spoiled([](TestImage &Image) {
       // Byte 1 of the little-endian page RVA goes from 0x20 to 0x40, turning 0x2000 into 0x4000.
       Image.Relocations[1] = 0x40;  // the block's page: RVA 0x4000
       // 0x4000 + 0xFF9 = 0x4FF9, and 8 bytes from there end at 0x5001, one past the image. Offset
       // 0xFF8 would still fit.
       Image.SetRelocation(IMAGE_REL_BASED_DIR64 << 12 | 0xFF9);
     }),
     "base relocation at RVA 0x4FF9 lies outside the image"},
    // An offset and a size whose sum wraps at 32 bits to a small number.
    {"SectionDataBoundWrapsAt32Bits",
     Spoiled([](TestImage &Image) { Image.Sections[1].PointerToRawData = 0xFFFFFF00; }),
     "raw data of section .data (0xFFFFFF00 + 0x200) lies outside the file"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in BadFile's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const BadFile &Case, std::ostream *Stream) {
  *Stream << Case.Name;
}

class PeLoaderRejects : public ::testing::TestWithParam<BadFile> {};

// Catches the error by hand because the text matters as well as the type. An exception of another
// type leaves the test body, and GoogleTest reports it as a failure.
TEST_P(PeLoaderRejects, FileWithClearError) {
  const BadFile &Case = GetParam();
  const std::string Path = std::string(Case.Name) + ".efi";
  try {
    const PeImage Image(Path, Case.Contents());
    ADD_FAILURE() << "loaded " << Path;
  } catch (const PeLoadError &Error) {
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(std::string(Error.what()).rfind(Path + ": ", 0), 0U) << Error.what();
    EXPECT_NE(std::string(Error.what()).find(Case.Message), std::string::npos) << Error.what();
    EXPECT_EQ(Path + ": " + Error.Reason(), Error.what());
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PeLoaderRejects, ::testing::ValuesIn(mBadFiles),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PeLoader, RejectsMissingFile) {
  // A file that cannot be opened must give the same exception type as one with bad contents, so
  // callers need a single handler.
  EXPECT_THROW(PeImage("/nonexistent/SmmRtc.efi"), PeLoadError);
}

}  // namespace
}  // namespace driver_test
