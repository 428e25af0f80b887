// SPDX-License-Identifier: BSD-2-Clause-Patent
// PE32+ placement for the SMM base. Every field comes from a hostile file: each offset and
// size is checked in 64-bit arithmetic before use, and headers are read by byte copies so
// that no field is read at an unaligned address.
#include "tests/qemu-platform/smm-base-smm/PeImage.h"

#include "src/uefi/UefiStatus.h"
#include "tools/emulation/PeEntryRule.h"

namespace {

void CopyBytes(VOID *Destination, const VOID *Source, UINT64 Size) {
  auto *To = static_cast<UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  for (UINT64 Index = 0; Index < Size; ++Index) {
    To[Index] = From[Index];
  }
}

// Whether [Offset, Offset + Size) lies inside a region of Limit bytes.
bool Inside(UINT64 Offset, UINT64 Size, UINT64 Limit) {
  return Offset <= Limit && Size <= Limit - Offset;
}

UINT64 Smaller(UINT64 First, UINT64 Second) {
  return First < Second ? First : Second;
}

// The headers of File, read once; FALSE if they do not fit in it.
struct PE_HEADERS {
  IMAGE_NT_HEADERS64 Nt;
  UINT64 SectionTable;  // file offset of the first section header
};

bool ReadHeaders(const UINT8 *File, UINTN FileSize, PE_HEADERS *Headers) {
  IMAGE_DOS_HEADER Dos;
  if (!Inside(0, sizeof(Dos), FileSize)) {
    return false;
  }
  CopyBytes(&Dos, File, sizeof(Dos));
  if (Dos.e_magic != IMAGE_DOS_SIGNATURE || !Inside(Dos.e_lfanew, sizeof(Headers->Nt), FileSize)) {
    return false;
  }
  CopyBytes(&Headers->Nt, File + Dos.e_lfanew, sizeof(Headers->Nt));
  const IMAGE_FILE_HEADER &Coff = Headers->Nt.FileHeader;
  Headers->SectionTable = UINT64{Dos.e_lfanew} +
                          SMM_RTC_OFFSET_OF(IMAGE_NT_HEADERS64, OptionalHeader) +
                          Coff.SizeOfOptionalHeader;
  return Coff.SizeOfOptionalHeader >= sizeof(IMAGE_OPTIONAL_HEADER64) &&
         Inside(Headers->SectionTable, UINT64{Coff.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER),
                FileSize);
}

IMAGE_SECTION_HEADER ReadSection(const UINT8 *File, const PE_HEADERS &Headers, UINT32 Index) {
  IMAGE_SECTION_HEADER Section;
  CopyBytes(&Section, File + Headers.SectionTable + UINT64{Index} * sizeof(Section),
            sizeof(Section));
  return Section;
}

// The bytes of a section that come from the file: its raw data, but no more than it spans.
UINT64 SectionFileBytes(const IMAGE_SECTION_HEADER &Section) {
  return Smaller(Section.SizeOfRawData, Section.VirtualSize);
}

// A run of bytes of the file or of the placed image; an empty run overlaps nothing.
struct SPAN {
  UINT64 Start;
  UINT64 Size;
};

bool Overlap(const SPAN &First, const SPAN &Second) {
  return First.Size != 0 && Second.Size != 0 && First.Start < Second.Start + Second.Size &&
         Second.Start < First.Start + First.Size;
}

SPAN InImage(const IMAGE_SECTION_HEADER &Section) {
  return {Section.VirtualAddress, Section.VirtualSize};
}

SPAN InFile(const IMAGE_SECTION_HEADER &Section) {
  return {Section.PointerToRawData, SectionFileBytes(Section)};
}

// Every section lies inside the image and the file and overlaps neither the headers nor any
// other section, in the file or in the image: what the placement copies lands once, and
// no copy overwrites bytes already placed, the relocation table among them.
bool SectionsFit(const UINT8 *File, UINTN FileSize, const PE_HEADERS &Headers) {
  const IMAGE_OPTIONAL_HEADER64 &Optional = Headers.Nt.OptionalHeader;
  const SPAN HeaderBytes = {0, Optional.SizeOfHeaders};
  for (UINT32 Index = 0; Index < Headers.Nt.FileHeader.NumberOfSections; ++Index) {
    const IMAGE_SECTION_HEADER Section = ReadSection(File, Headers, Index);
    if (!Inside(Section.VirtualAddress, Section.VirtualSize, Optional.SizeOfImage) ||
        !Inside(Section.PointerToRawData, SectionFileBytes(Section), FileSize) ||
        Overlap(InImage(Section), HeaderBytes) || Overlap(InFile(Section), HeaderBytes)) {
      return false;
    }
    for (UINT32 Earlier = 0; Earlier < Index; ++Earlier) {
      const IMAGE_SECTION_HEADER Other = ReadSection(File, Headers, Earlier);
      if (Overlap(InImage(Section), InImage(Other)) || Overlap(InFile(Section), InFile(Other))) {
        return false;
      }
    }
  }
  return true;
}

// The entry point lies in a section of code, by the rule every loader of the project applies.
bool EntryInCode(const UINT8 *File, const PE_HEADERS &Headers) {
  UINT32 Holder = 0;
  const auto SpanAt = [File, &Headers](UINT32 Index) {
    const IMAGE_SECTION_HEADER Section = ReadSection(File, Headers, Index);
    return PE_SECTION_SPAN{Section.VirtualAddress, Section.VirtualSize, Section.Characteristics};
  };
  return PeEntryPlace(Headers.Nt.OptionalHeader.AddressOfEntryPoint,
                      Headers.Nt.FileHeader.NumberOfSections, SpanAt, &Holder) == PE_ENTRY_IN_CODE;
}

// Walks the relocation blocks of the placed Image once, checking each block and entry as
// it comes to it, and adds Delta to the address of each DIR64 entry. The table walked is
// the one in the image, so what is checked is what is applied.
bool ApplyRelocations(UINT8 *Image, const IMAGE_DATA_DIRECTORY &Directory, UINT32 SizeOfImage,
                      UINT64 Delta) {
  if (!Inside(Directory.VirtualAddress, Directory.Size, SizeOfImage)) {
    return false;
  }
  const UINT8 *const Table = Image + Directory.VirtualAddress;
  UINT64 Offset = 0;
  while (Offset < Directory.Size) {
    IMAGE_BASE_RELOCATION Block;
    if (!Inside(Offset, sizeof(Block), Directory.Size)) {
      return false;
    }
    CopyBytes(&Block, Table + Offset, sizeof(Block));
    if (Block.SizeOfBlock < sizeof(Block) || Block.SizeOfBlock % 2 != 0 ||
        !Inside(Offset, Block.SizeOfBlock, Directory.Size)) {
      return false;
    }
    for (UINT64 Entry = sizeof(Block); Entry < Block.SizeOfBlock; Entry += 2) {
      UINT16 Word = 0;
      CopyBytes(&Word, Table + Offset + Entry, sizeof(Word));
      const UINT16 Type = Word >> 12;
      const UINT64 Target = UINT64{Block.VirtualAddress} + (Word & 0xFFF);
      if (Type == IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != IMAGE_REL_BASED_DIR64 || !Inside(Target, sizeof(UINT64), SizeOfImage)) {
        return false;
      }
      UINT64 Value = 0;
      CopyBytes(&Value, Image + Target, sizeof(Value));
      Value += Delta;
      CopyBytes(Image + Target, &Value, sizeof(Value));
    }
    Offset += Block.SizeOfBlock;
  }
  return true;
}

// Whether the relocation table lies in the bytes that one section brings from the file.
bool RelocationTableInSection(const UINT8 *File, const PE_HEADERS &Headers) {
  const IMAGE_DATA_DIRECTORY &Directory =
      Headers.Nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  for (UINT32 Index = 0; Index < Headers.Nt.FileHeader.NumberOfSections; ++Index) {
    const IMAGE_SECTION_HEADER Section = ReadSection(File, Headers, Index);
    const UINT64 Start = Section.VirtualAddress;
    if (Directory.VirtualAddress >= Start &&
        Inside(Directory.VirtualAddress - Start, Directory.Size, SectionFileBytes(Section))) {
      return true;
    }
  }
  return false;
}

}  // namespace

EFI_STATUS PeImageCheck(IN const UINT8 *File, IN UINTN FileSize, OUT PE_IMAGE_INFO *Info) {
  PE_HEADERS Headers;
  if (File == nullptr || !ReadHeaders(File, FileSize, &Headers)) {
    return EFI_UNSUPPORTED;
  }
  const IMAGE_OPTIONAL_HEADER64 &Optional = Headers.Nt.OptionalHeader;
  const IMAGE_DATA_DIRECTORY &Relocations = Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const UINT64 SectionTableEnd =
      Headers.SectionTable +
      UINT64{Headers.Nt.FileHeader.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER);
  if (Headers.Nt.Signature != IMAGE_NT_SIGNATURE ||
      Headers.Nt.FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64 ||
      Headers.Nt.FileHeader.NumberOfSections > PE_IMAGE_MOST_SECTIONS ||
      Optional.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      Optional.Subsystem != IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER ||
      Optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_BASERELOC ||
      Optional.SizeOfImage > PE_IMAGE_LARGEST_SIZE ||
      !Inside(0, Optional.SizeOfHeaders, FileSize) ||
      !Inside(0, Optional.SizeOfHeaders, Optional.SizeOfImage) ||
      SectionTableEnd > Optional.SizeOfHeaders || !SectionsFit(File, FileSize, Headers) ||
      !EntryInCode(File, Headers) ||
      (Relocations.Size != 0 && !RelocationTableInSection(File, Headers))) {
    return EFI_UNSUPPORTED;
  }
  Info->SizeOfImage = Optional.SizeOfImage;
  Info->AddressOfEntryPoint = Optional.AddressOfEntryPoint;
  return EFI_SUCCESS;
}

EFI_STATUS PeImagePlace(IN const UINT8 *File, IN UINTN FileSize, IN const PE_IMAGE_INFO *Info,
                        OUT UINT8 *Image) {
  PE_HEADERS Headers;
  if (!ReadHeaders(File, FileSize, &Headers)) {
    return EFI_UNSUPPORTED;
  }
  const IMAGE_OPTIONAL_HEADER64 &Optional = Headers.Nt.OptionalHeader;
  for (UINT64 Index = 0; Index < Info->SizeOfImage; ++Index) {
    Image[Index] = 0;
  }
  CopyBytes(Image, File, Optional.SizeOfHeaders);
  for (UINT32 Index = 0; Index < Headers.Nt.FileHeader.NumberOfSections; ++Index) {
    const IMAGE_SECTION_HEADER Section = ReadSection(File, Headers, Index);
    CopyBytes(Image + Section.VirtualAddress, File + Section.PointerToRawData,
              SectionFileBytes(Section));
  }
  const IMAGE_DATA_DIRECTORY &Relocations = Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const UINT64 Delta = reinterpret_cast<UINTN>(Image) - Optional.ImageBase;
  return ApplyRelocations(Image, Relocations, Info->SizeOfImage, Delta) ? EFI_SUCCESS
                                                                        : EFI_UNSUPPORTED;
}

bool PeImageIsCodePage(IN const UINT8 *File, IN UINTN FileSize, IN UINT32 Rva) {
  constexpr UINT64 PAGE_SIZE = 4096;
  PE_HEADERS Headers;
  if (!ReadHeaders(File, FileSize, &Headers)) {
    return false;
  }
  const UINT64 Page = Rva / PAGE_SIZE * PAGE_SIZE;
  for (UINT32 Index = 0; Index < Headers.Nt.FileHeader.NumberOfSections; ++Index) {
    const IMAGE_SECTION_HEADER Section = ReadSection(File, Headers, Index);
    const UINT64 Start = Section.VirtualAddress;
    const UINT64 End = Start + Section.VirtualSize;
    if ((Section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 && Start < Page + PAGE_SIZE &&
        Page < End) {
      return true;
    }
  }
  return false;
}
