// SPDX-License-Identifier: BSD-2-Clause-Patent
// A loader for PE32+ images on the host: maps one copy of an image file into fresh memory,
// copies its headers and sections, zero-fills the rest and applies its base relocations, so
// that the image's own code can run in the test process. Each PeImage is an independent
// copy at its own address; loading the same file twice gives two copies.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/UefiTables.h"

namespace bench {

// The PE/COFF headers the loader reads, in the layout of the file.
struct IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT8 Unused[58];
  UINT32 e_lfanew;  // file offset of the PE signature
};

struct IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};

struct IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};

inline constexpr std::size_t IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;

struct IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};

struct IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};

struct IMAGE_SECTION_HEADER {
  UINT8 Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};

// One block of the base relocation table, followed by its 16-bit entries
// (type in the top 4 bits, offset within the block's page in the low 12).
struct IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock;
};

inline constexpr UINT16 IMAGE_DOS_SIGNATURE = 0x5A4D;     // "MZ"
inline constexpr UINT32 IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr UINT16 IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr UINT16 IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr UINT16 IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr std::size_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr UINT16 IMAGE_REL_BASED_DIR64 = 10;
inline constexpr UINT32 IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr UINT32 IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr UINT32 IMAGE_SCN_MEM_WRITE = 0x80000000;

static_assert(sizeof(IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(IMAGE_DOS_HEADER, e_lfanew) == 0x3C);
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(IMAGE_FILE_HEADER, NumberOfSections) == 2);
static_assert(offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(offsetof(IMAGE_FILE_HEADER, Characteristics) == 18);
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfStackReserve) == 72);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264);
static_assert(offsetof(IMAGE_NT_HEADERS64, FileHeader) == 4);
static_assert(offsetof(IMAGE_NT_HEADERS64, OptionalHeader) == 24);
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(IMAGE_SECTION_HEADER, Characteristics) == 36);
static_assert(sizeof(IMAGE_BASE_RELOCATION) == 8);

// The entry point of a UEFI image, called with its image handle and the system table.
using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI *)(IN EFI_HANDLE ImageHandle,
                                                   IN EFI_SYSTEM_TABLE *SystemTable);

// Why a file could not be loaded; what() names the file and the fault.
class PeLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One section of a loaded image.
struct PeSection {
  std::string Name;
  UINT32 Rva;              // VirtualAddress
  UINT32 Size;             // VirtualSize: the bytes the section occupies once loaded
  UINT32 Characteristics;  // IMAGE_SCN_* flags
};

// One loaded copy of a PE32+ image for AMD64. Pages keep their sections' permissions.
class PeImage {
 public:
  // Loads the file at Path; throws PeLoadError when it is not a loadable PE32+ image.
  explicit PeImage(const std::string &Path);
  ~PeImage();
  PeImage(const PeImage &) = delete;
  PeImage &operator=(const PeImage &) = delete;

  const std::string &Path() const { return FilePath; }        // the file this copy came from
  UINT8 *Base() const { return Memory; }                      // address of the image's RVA 0
  std::size_t Size() const { return ImageSize; }              // SizeOfImage
  EFI_IMAGE_ENTRY_POINT EntryPoint() const { return Entry; }  // AddressOfEntryPoint, relocated
  bool Contains(const void *Address) const;  // whether Address lies in [Base, Base + Size)
  std::optional<PeSection> FindSection(std::string_view Name) const;  // first of that name
  VOID *AtRva(UINT64 Rva) const;  // Base + Rva, or nullptr when Rva lies outside the image
  const std::vector<PeSection> &SectionTable() const { return Sections; }  // in file order

 private:
  std::string FilePath;
  UINT8 *Memory = nullptr;
  std::size_t ImageSize = 0;
  std::size_t MappedSize = 0;
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  std::vector<PeSection> Sections;
};

}  // namespace bench
