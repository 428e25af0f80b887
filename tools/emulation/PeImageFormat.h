// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PE32+ image layout as it lies in the file: DOS and NT headers, the 64-bit optional
// header with its data directories, section headers and base relocation blocks, with the
// signatures, machine, subsystem, section and relocation constants read from them. Every
// offset the readers rely on is pinned here. Freestanding (no standard library), so that
// the emulation library's PE loader, the smmrtc-sim tool and the SMM base of the test platform,
// built as firmware, all read images through this one set of declarations.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"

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

inline constexpr UINT32 IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;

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
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_ROM = 13;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr UINT16 IMAGE_REL_BASED_DIR64 = 10;
inline constexpr UINT32 IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr UINT32 IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr UINT32 IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr UINT32 IMAGE_SCN_MEM_WRITE = 0x80000000;

static_assert(sizeof(IMAGE_DOS_HEADER) == 64);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_DOS_HEADER, e_lfanew) == 0x3C);
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_FILE_HEADER, NumberOfSections) == 2);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_FILE_HEADER, Characteristics) == 18);
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, SizeOfStackReserve) == 72);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_NT_HEADERS64, FileHeader) == 4);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_NT_HEADERS64, OptionalHeader) == 24);
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, Characteristics) == 36);
static_assert(sizeof(IMAGE_BASE_RELOCATION) == 8);
