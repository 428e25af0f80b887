// SPDX-License-Identifier: BSD-2-Clause-Patent
// Placing a PE32+ image file at an address of the SMM base's choosing: every header and
// section bound checked against the file and the image, sections copied, the rest zero and
// the base relocations applied for the new address. Freestanding, for the SMM half and the
// host tests alike.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"

struct IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT8 Unused[58];
  UINT32 e_lfanew;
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
  UINT16 OperatingSystemVersion[2];
  UINT16 ImageVersion[2];
  UINT16 SubsystemVersion[2];
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 StackAndHeap[4];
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

struct IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock;
};

inline constexpr UINT16 IMAGE_DOS_SIGNATURE = 0x5A4D;     // "MZ"
inline constexpr UINT32 IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr UINT16 IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr UINT16 IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr UINT16 IMAGE_REL_BASED_DIR64 = 10;
inline constexpr UINT32 IMAGE_SCN_MEM_EXECUTE = 0x20000000;

// The largest image the SMM base places: SmmRtc needs 20 KiB.
inline constexpr UINT32 PE_IMAGE_LARGEST_SIZE = 1024 * 1024;

static_assert(sizeof(IMAGE_DOS_HEADER) == 64);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_DOS_HEADER, e_lfanew) == 0x3C);
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_FILE_HEADER, NumberOfSections) == 2);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_NT_HEADERS64, OptionalHeader) == 24);
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(SMM_RTC_OFFSET_OF(IMAGE_SECTION_HEADER, Characteristics) == 36);
static_assert(sizeof(IMAGE_BASE_RELOCATION) == 8);

struct PE_IMAGE_INFO {
  UINT32 SizeOfImage;
  UINT32 AddressOfEntryPoint;
};

// Checks that File holds a PE32+ EFI runtime driver for x86-64 whose headers, sections
// and relocations all lie inside the file and the image. EFI_UNSUPPORTED otherwise, with
// Info untouched.
EFI_STATUS PeImageCheck(IN const UINT8 *File, IN UINTN FileSize, OUT PE_IMAGE_INFO *Info);

// Places a File that PeImageCheck accepted at Image (Info->SizeOfImage bytes): headers and
// sections copied, the rest zero, base relocations applied for Image's address. Every
// relocation is checked again as it is applied; EFI_UNSUPPORTED if one fails.
EFI_STATUS PeImagePlace(IN const UINT8 *File, IN UINTN FileSize, IN const PE_IMAGE_INFO *Info,
                        OUT UINT8 *Image);

// Whether the page at Rva holds code: some executable section of a checked File covers it.
bool PeImageIsCodePage(IN const UINT8 *File, IN UINTN FileSize, IN UINT32 Rva);
