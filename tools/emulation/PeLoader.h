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

#include "src/uefi/UefiTables.h"
#include "tools/emulation/PeImageFormat.h"

namespace emulation {

// The entry point of a UEFI image, called with its image handle and the system table.
using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI *)(IN EFI_HANDLE ImageHandle,
                                                   IN EFI_SYSTEM_TABLE *SystemTable);

// Why a file could not be loaded; what() names the file and the fault, Reason() the fault
// alone.
class PeLoadError : public std::runtime_error {
 public:
  PeLoadError(const std::string &Path, const std::string &Reason)
      : std::runtime_error(Path + ": " + Reason), Why(Reason) {}
  const std::string &Reason() const { return Why; }

 private:
  std::string Why;
};

// The bytes of the file at Path; throws PeLoadError when it cannot be read.
std::vector<UINT8> ReadPeFile(const std::string &Path);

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
  // Loads File, the bytes read from the file at Path, which the messages name.
  PeImage(const std::string &Path, const std::vector<UINT8> &File);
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

}  // namespace emulation
