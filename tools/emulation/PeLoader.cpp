// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/emulation/PeLoader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace emulation {

namespace {

// The headers as read from the file, each field already checked against the file's size.
struct ImageHeaders {
  // Zeroed first, because a file may declare a shorter optional header than the struct; the data
  // directories it leaves out then read as empty.
  IMAGE_NT_HEADERS64 Nt{};
  std::vector<IMAGE_SECTION_HEADER> Sections;
};

std::string Hex(UINT64 Value) {
  std::ostringstream Text;
  Text << "0x" << std::hex << std::uppercase << Value;
  return Text.str();
}

std::string SectionName(const IMAGE_SECTION_HEADER &Section) {
  // A name of eight characters fills the field with no terminating NUL, so the length is bounded
  // by the field.
  const auto *Name = reinterpret_cast<const char *>(Section.Name);
  return std::string(Name, strnlen(Name, sizeof Section.Name));
}

// What a section occupies once loaded, and how many of those bytes come from the file.
UINT64 LoadedSize(const IMAGE_SECTION_HEADER &Section) {
  // A VirtualSize of 0 falls back to the raw size. The 64-bit result lets callers add an RVA
  // without wrapping.
  return Section.VirtualSize != 0 ? Section.VirtualSize : Section.SizeOfRawData;
}

UINT64 CopiedSize(const IMAGE_SECTION_HEADER &Section) {
  // Raw data may be padded past the loaded size: with VirtualSize 0x123 and 0x200 raw bytes, 0x123
  // are copied. With VirtualSize 0x1000 all 0x200 are copied and the rest of the section stays
  // zero.
  return std::min<UINT64>(Section.SizeOfRawData, LoadedSize(Section));
}

// Reads and checks the headers, throwing PeLoadError at the first fault found. It holds references
// to the path and the file bytes, so both must outlive it; ApplyRelocations also borrows it to
// report errors.
class HeaderReader {
 public:
  HeaderReader(const std::string &Path, const std::vector<UINT8> &File) : Path(Path), File(File) {}

  [[noreturn]] void Fail(const std::string &What) const { throw PeLoadError(Path, What); }

  // Copies Size bytes at Offset into Out, or fails naming What when the file is too short.
  void Read(UINT64 Offset, void *Out, UINT64 Size, const char *What) const {
    // Comparing Size with what is left after Offset, rather than adding the two, cannot overflow.
    if (Offset > File.size() || Size > File.size() - Offset) {
      Fail(std::string("file too short (") + std::to_string(File.size()) + " bytes) for its " +
           What + " at offset " + Hex(Offset));
    }
    std::memcpy(Out, File.data() + Offset, Size);
  }

  ImageHeaders Parse() const {
    IMAGE_DOS_HEADER Dos;
    // From here each read depends on fields already checked, so the order of the steps matters:
    // the DOS header locates the NT headers, and those give the place and length of the section
    // table.
    Read(0, &Dos, sizeof Dos, "DOS header");
    if (Dos.e_magic != IMAGE_DOS_SIGNATURE) {
      Fail("not a PE image: no MZ signature");
    }
    ImageHeaders Headers;
    IMAGE_NT_HEADERS64 &Nt = Headers.Nt;
    Read(Dos.e_lfanew, &Nt.Signature, sizeof Nt.Signature, "PE signature");
    if (Nt.Signature != IMAGE_NT_SIGNATURE) {
      Fail("no PE signature at offset " + Hex(Dos.e_lfanew));
    }
    // Widened before adding, as e_lfanew may lie near the top of the 32-bit range and the sum
    // would wrap to a small offset.
    const UINT64 FileHeaderOffset = UINT64{Dos.e_lfanew} + sizeof Nt.Signature;
    Read(FileHeaderOffset, &Nt.FileHeader, sizeof Nt.FileHeader, "COFF file header");
    CheckFileHeader(Nt.FileHeader);
    const UINT64 OptionalOffset = FileHeaderOffset + sizeof Nt.FileHeader;
    const UINT64 OptionalSize = Nt.FileHeader.SizeOfOptionalHeader;
    // Copies no more than the struct holds, even when the file declares a longer header;
    // CheckOptionalHeader then judges the declared size before the fields are used.
    Read(OptionalOffset, &Nt.OptionalHeader,
         std::min<UINT64>(OptionalSize, sizeof Nt.OptionalHeader), "optional header");
    CheckOptionalHeader(Nt.OptionalHeader, OptionalSize);
    Headers.Sections.resize(Nt.FileHeader.NumberOfSections);
    // The section table follows the declared size of the optional header, not the size of the
    // struct.
    const UINT64 SectionTableOffset = OptionalOffset + OptionalSize;
    const UINT64 SectionTableSize = Headers.Sections.size() * sizeof(IMAGE_SECTION_HEADER);
    Read(SectionTableOffset, Headers.Sections.data(), SectionTableSize, "section table");
    // Only SizeOfHeaders bytes of the file are copied into the image as headers, so the table must
    // end within them.
    if (SectionTableOffset + SectionTableSize > Nt.OptionalHeader.SizeOfHeaders) {
      Fail("section table ends beyond SizeOfHeaders " + Hex(Nt.OptionalHeader.SizeOfHeaders));
    }
    for (const IMAGE_SECTION_HEADER &Section : Headers.Sections) {
      CheckSection(Section, Nt.OptionalHeader.SizeOfImage);
    }
    return Headers;
  }

 private:
  void CheckFileHeader(const IMAGE_FILE_HEADER &Header) const {
    if (Header.Machine != IMAGE_FILE_MACHINE_AMD64) {
      Fail("machine " + Hex(Header.Machine) + " is not AMD64 (0x8664)");
    }
    // The mapping goes wherever the system puts it, so an image marked as having lost its
    // relocations is refused.
    if ((Header.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0) {
      Fail("relocations stripped: the image cannot be placed at a chosen address");
    }
  }

  void CheckOptionalHeader(const IMAGE_OPTIONAL_HEADER64 &Header, UINT64 DeclaredSize) const {
    // The fixed fields take 112 bytes. Requiring them all means that the checks below see values
    // from the file and not the zeros of the initialised struct.
    if (DeclaredSize < offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)) {
      Fail("optional header of " + std::to_string(DeclaredSize) + " bytes is too short");
    }
    if (Header.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      Fail("optional header magic " + Hex(Header.Magic) + " is not PE32+ (0x20B)");
    }
    // Counts above 16 are capped to what the struct can hold. All 16 directories need 112 + 16 * 8
    // = 240 bytes of declared header.
    const UINT64 Directories =
        std::min<UINT64>(Header.NumberOfRvaAndSizes, IMAGE_NUMBEROF_DIRECTORY_ENTRIES);
    if (offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) +
            Directories * sizeof(IMAGE_DATA_DIRECTORY) >
        DeclaredSize) {
      Fail("NumberOfRvaAndSizes " + std::to_string(Header.NumberOfRvaAndSizes) +
           " does not fit the optional header");
    }
    // The constructor copies SizeOfHeaders bytes from the file into the mapping, so they must fit
    // both; an image of size 0 could not be mapped at all.
    if (Header.SizeOfImage == 0 || Header.SizeOfHeaders > Header.SizeOfImage ||
        Header.SizeOfHeaders > File.size()) {
      Fail("SizeOfHeaders " + Hex(Header.SizeOfHeaders) + " does not fit SizeOfImage " +
           Hex(Header.SizeOfImage) + " and the file (" + std::to_string(File.size()) + " bytes)");
    }
    if (Header.AddressOfEntryPoint == 0 || Header.AddressOfEntryPoint >= Header.SizeOfImage) {
      Fail("entry point RVA " + Hex(Header.AddressOfEntryPoint) + " lies outside the image");
    }
    // The relocation directory has index 5, so it exists only when at least six directories are
    // declared.
    if (Directories > IMAGE_DIRECTORY_ENTRY_BASERELOC) {
      const IMAGE_DATA_DIRECTORY &Relocations =
          Header.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
      if (UINT64{Relocations.VirtualAddress} + Relocations.Size > Header.SizeOfImage) {
        Fail("base relocation table lies outside the image");
      }
    }
  }

  void CheckSection(const IMAGE_SECTION_HEADER &Section, UINT64 SizeOfImage) const {
    const std::string Name = SectionName(Section);
    // The sum is formed in 64 bits so that a large file offset cannot wrap. This and the next
    // check are what bound the constructor's copy of the section at both ends.
    if (UINT64{Section.PointerToRawData} + Section.SizeOfRawData > File.size()) {
      Fail("raw data of section " + Name + " (" + Hex(Section.PointerToRawData) + " + " +
           Hex(Section.SizeOfRawData) + ") lies outside the file (" + std::to_string(File.size()) +
           " bytes)");
    }
    if (Section.VirtualAddress + LoadedSize(Section) > SizeOfImage) {
      Fail("section " + Name + " (RVA " + Hex(Section.VirtualAddress) + " + " +
           Hex(LoadedSize(Section)) + ") lies outside SizeOfImage " + Hex(SizeOfImage));
    }
  }

  const std::string &Path;
  const std::vector<UINT8> &File;
};

// Adds the distance between the load address and the preferred base to every address the
// base relocation table names. Only DIR64 entries and ABSOLUTE padding occur in AMD64 images.
void ApplyRelocations(UINT8 *Base, const IMAGE_OPTIONAL_HEADER64 &Optional,
                      const HeaderReader &Reader) {
  // With no relocation directory the image is left as copied.
  if (Optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_BASERELOC) {
    return;
  }
  const IMAGE_DATA_DIRECTORY &Directory = Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  // Unsigned arithmetic makes this work in both directions: loaded below ImageBase, Delta wraps,
  // and adding it wraps back to the right address.
  const UINT64 Delta = reinterpret_cast<UINT64>(Base) - Optional.ImageBase;
  UINT64 Offset = 0;
  while (Offset + sizeof(IMAGE_BASE_RELOCATION) <= Directory.Size) {
    IMAGE_BASE_RELOCATION Block;
    // Read from the loaded image, since the directory gives an RVA and not a file offset; the
    // sections must already be copied. The memcpy calls here allow for data at any alignment.
    std::memcpy(&Block, Base + Directory.VirtualAddress + Offset, sizeof Block);
    // The lower bound makes Offset grow on every round, so the loop ends; the upper bound keeps
    // the entries inside the table and Offset from passing its size.
    if (Block.SizeOfBlock < sizeof Block || Block.SizeOfBlock > Directory.Size - Offset) {
      Reader.Fail("base relocation block at table offset " + Hex(Offset) + " has size " +
                  Hex(Block.SizeOfBlock));
    }
    // A block of 12 bytes has an 8-byte header and so two entries.
    const UINT64 Entries = (Block.SizeOfBlock - sizeof Block) / sizeof(UINT16);
    for (UINT64 Index = 0; Index < Entries; Index++) {
      UINT16 Entry;
      std::memcpy(&Entry, Base + Directory.VirtualAddress + Offset + sizeof Block + 2 * Index,
                  sizeof Entry);
      // Entry 0xA123 is type 10 with offset 0x123; in a block for RVA 0x2000 it names the address
      // at 0x2123.
      const UINT16 Type = Entry >> 12;
      const UINT64 Target = UINT64{Block.VirtualAddress} + (Entry & 0xFFF);
      // Padding is skipped before the range check, as its target is never touched.
      if (Type == IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != IMAGE_REL_BASED_DIR64) {
        Reader.Fail("unsupported base relocation type " + std::to_string(Type) + " at RVA " +
                    Hex(Target));
      }
      // All eight bytes of the address must lie in the image, not just the first.
      if (Target + sizeof(UINT64) > Optional.SizeOfImage) {
        Reader.Fail("base relocation at RVA " + Hex(Target) + " lies outside the image");
      }
      UINT64 Value;
      std::memcpy(&Value, Base + Target, sizeof Value);
      Value += Delta;
      std::memcpy(Base + Target, &Value, sizeof Value);
    }
    Offset += Block.SizeOfBlock;
  }
}

int Protection(UINT32 Characteristics) {
  // Every section is readable, whether or not its characteristics ask for it.
  int Flags = PROT_READ;
  if ((Characteristics & IMAGE_SCN_MEM_WRITE) != 0) {
    Flags |= PROT_WRITE;
  }
  if ((Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
    Flags |= PROT_EXEC;
  }
  return Flags;
}

// Gives each section its own permissions when sections start on page boundaries; an image
// with smaller section alignment stays readable, writable and executable throughout.
void ProtectSections(UINT8 *Base, std::size_t MappedSize, UINT32 SectionAlignment,
                     const std::vector<IMAGE_SECTION_HEADER> &Sections) {
  const auto PageSize = static_cast<UINT64>(sysconf(_SC_PAGESIZE));
  // mprotect works on whole pages, so sections that share a page could not have different
  // permissions: an alignment of 0x1000 passes with 4 KB pages, 0x200 does not.
  if (SectionAlignment == 0 || SectionAlignment % PageSize != 0) {
    mprotect(Base, MappedSize, PROT_READ | PROT_WRITE | PROT_EXEC);
    return;
  }
  // Makes the headers and the gaps between sections read-only; the loop then sets each section's
  // own permissions over this.
  mprotect(Base, MappedSize, PROT_READ);
  for (const IMAGE_SECTION_HEADER &Section : Sections) {
    // Rounded up to whole pages: 0x1234 bytes take 0x2000 with 4 KB pages. A length of 0 leaves
    // nothing to protect.
    const UINT64 Length = (LoadedSize(Section) + PageSize - 1) / PageSize * PageSize;
    if (Length != 0) {
      mprotect(Base + Section.VirtualAddress, Length, Protection(Section.Characteristics));
    }
  }
}

}  // namespace

std::vector<UINT8> ReadPeFile(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  if (!Stream) {
    throw PeLoadError(Path, "cannot open the file");
  }
  // The stream buffer iterator passes every byte through, where formatted input would skip
  // whitespace; the empty braces stand for the end of the stream.
  return std::vector<UINT8>(std::istreambuf_iterator<char>(Stream), {});
}

// The file bytes are a temporary that lives until the other constructor returns; what the image
// needs from them is copied by then.
PeImage::PeImage(const std::string &Path) : PeImage(Path, ReadPeFile(Path)) {}

PeImage::PeImage(const std::string &Path, const std::vector<UINT8> &File) : FilePath(Path) {
  const HeaderReader Reader(Path, File);
  // Runs before anything is mapped, so a bad header throws with nothing to release.
  const ImageHeaders Headers = Reader.Parse();
  const IMAGE_OPTIONAL_HEADER64 &Optional = Headers.Nt.OptionalHeader;

  const auto PageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  ImageSize = Optional.SizeOfImage;
  MappedSize = (ImageSize + PageSize - 1) / PageSize * PageSize;
  // Anonymous pages start as zeros, which supplies the gaps between sections and the tails that
  // have no raw data. They are writable for the copying and relocation below, and not yet
  // executable.
  void *Mapping =
      mmap(nullptr, MappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    Reader.Fail("cannot map " + std::to_string(MappedSize) + " bytes");
  }
  Memory = static_cast<UINT8 *>(Mapping);
  try {
    std::memcpy(Memory, File.data(), Optional.SizeOfHeaders);
    for (const IMAGE_SECTION_HEADER &Section : Headers.Sections) {
      std::memcpy(Memory + Section.VirtualAddress, File.data() + Section.PointerToRawData,
                  CopiedSize(Section));
      Sections.push_back({SectionName(Section), Section.VirtualAddress,
                          static_cast<UINT32>(LoadedSize(Section)), Section.Characteristics});
    }
    // Must follow the copying, since it patches the loaded bytes, and come before ProtectSections,
    // which may take write access away.
    ApplyRelocations(Memory, Optional, Reader);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the mapping is
    // released here.
    munmap(Memory, MappedSize);
    throw;
  }
  ProtectSections(Memory, MappedSize, Optional.SectionAlignment, Headers.Sections);
  Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Memory + Optional.AddressOfEntryPoint);
}

PeImage::~PeImage() {
  munmap(Memory, MappedSize);
}

bool PeImage::Contains(const void *Address) const {
  const auto *Byte = static_cast<const UINT8 *>(Address);
  // Bounded by SizeOfImage and not by the mapping, so the rest of the last page does not count as
  // part of the image.
  return Byte >= Memory && Byte < Memory + ImageSize;
}

std::optional<PeSection> PeImage::FindSection(std::string_view Name) const {
  // With duplicate names the first section in table order is found, and the caller gets a copy of
  // its entry.
  const auto Found =
      std::find_if(Sections.begin(), Sections.end(),
                   [Name](const PeSection &Section) { return Section.Name == Name; });
  if (Found == Sections.end()) {
    return std::nullopt;
  }
  return *Found;
}

VOID *PeImage::AtRva(UINT64 Rva) const {
  // An RVA equal to the image size is already outside and gives nullptr.
  return Rva < ImageSize ? Memory + Rva : nullptr;
}

}  // namespace emulation
