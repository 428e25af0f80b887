// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/ImageCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/emulation/PeEntryRule.h"
#include "tools/emulation/PeImageFormat.h"
#include "tools/emulation/PeLoader.h"

namespace sim {

namespace {

// Decides whether a file can serve as the driver image, and finds the image to use by default.
// CheckDriverImage goes from cheap questions about the file to loading it, and CheckLoadedImage
// then judges the headers and sections of the loaded copy. A refusal travels as text and an empty
// optional means acceptance, so the helpers return only fragments that CheckDriverImage joins to
// the path.
constexpr off_t MAX_IMAGE_FILE_SIZE = 64 << 20;  // far beyond any driver; keeps reads bounded
constexpr const char *ACCEPTED =
    "smmrtc-sim runs PE32+ EFI runtime drivers (subsystem 12) for x86-64, such as SmmRtc.efi";

// Subsystem 12 has no case, because the caller accepts it before asking for a name; here it would
// be called not an EFI image.
std::string SubsystemName(UINT16 Subsystem) {
  switch (Subsystem) {
    case IMAGE_SUBSYSTEM_EFI_APPLICATION:
      return "an EFI application (subsystem 10)";
    case IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      return "an EFI boot service driver (subsystem 11)";
    case IMAGE_SUBSYSTEM_EFI_ROM:
      return "an EFI ROM image (subsystem 13)";
    default:
      return "an image of subsystem " + std::to_string(Subsystem) + ", not an EFI image";
  }
}

// The loaded copy's own headers: the loader has checked that they lie within SizeOfHeaders.
IMAGE_NT_HEADERS64 NtHeaders(const emulation::PeImage &Image) {
  // Copying the bytes avoids reading through a cast pointer, whose alignment the image does not
  // guarantee.
  IMAGE_DOS_HEADER Dos;
  std::memcpy(&Dos, Image.Base(), sizeof Dos);
  IMAGE_NT_HEADERS64 Nt;
  std::memcpy(&Nt, Image.Base() + Dos.e_lfanew, sizeof Nt);
  return Nt;
}

// What the loaded headers say against running the image as an SMM clock driver.
std::optional<std::string> CheckLoadedImage(const emulation::PeImage &Image) {
  const IMAGE_NT_HEADERS64 Nt = NtHeaders(Image);
  const UINT16 Subsystem = Nt.OptionalHeader.Subsystem;
  if (Subsystem != IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    return "it is " + SubsystemName(Subsystem);
  }
  const std::vector<emulation::PeSection> &Sections = Image.SectionTable();
  const auto SpanAt = [&Sections](UINT32 Index) {
    return PE_SECTION_SPAN{Sections[Index].Rva, Sections[Index].Size,
                           Sections[Index].Characteristics};
  };
  // Holder is read only for PE_ENTRY_IN_DATA, where it is the index of the section around the
  // entry point.
  UINT32 Holder = 0;
  switch (PeEntryPlace(Nt.OptionalHeader.AddressOfEntryPoint, static_cast<UINT32>(Sections.size()),
                       SpanAt, &Holder)) {
    case PE_ENTRY_IN_CODE:
      return std::nullopt;
    case PE_ENTRY_IN_DATA:
      return "its entry point lies in section " + Sections[Holder].Name + ", which is not code";
    case PE_ENTRY_IN_NO_SECTION:
      break;
  }
  return "its entry point lies in no section";
}

}  // namespace

std::string DefaultImagePath() {
  std::error_code Error;
  const std::filesystem::path Tool = std::filesystem::read_symlink("/proc/self/exe", Error);
  const std::filesystem::path Folder = Error ? std::filesystem::path(".") : Tool.parent_path();
  const std::filesystem::path BuildFolder = SMMRTC_BUILD_TREE_FOLDER;
  // This compares the folders themselves, so another spelling of the same path matches too. An
  // error, such as a missing build folder, gives false and leads to the installed path.
  if (!Error && std::filesystem::equivalent(Folder, BuildFolder, Error)) {
    return SMMRTC_BUILD_TREE_IMAGE;
  }
  // Normalizing works on the text alone: /opt/bin joined with ../lib/x becomes /opt/lib/x.
  return (Folder / SMMRTC_INSTALLED_IMAGE).lexically_normal().string();
}

std::optional<std::string> CheckDriverImage(const std::string &Path) {
  const std::string Cannot = "cannot use " + Path + " as the driver image: ";
  struct stat Status {};
  // stat follows symbolic links, so a link is judged by its target.
  if (stat(Path.c_str(), &Status) != 0) {
    return Cannot + std::strerror(errno);
  }
  if (S_ISDIR(Status.st_mode)) {
    return Cannot + "it is a directory; " + ACCEPTED;
  }
  // Reading a pipe or a device could block or never end, so these are refused before the loader
  // opens the file.
  if (!S_ISREG(Status.st_mode)) {
    return Cannot + "it is not a regular file; " + ACCEPTED;
  }
  if (access(Path.c_str(), R_OK) != 0) {
    return Cannot + std::strerror(errno);
  }
  // The limit is 67,108,864 bytes, and a file of exactly that size passes.
  if (Status.st_size > MAX_IMAGE_FILE_SIZE) {
    return Cannot + "it holds " + std::to_string(Status.st_size) + " bytes, more than the " +
           std::to_string(MAX_IMAGE_FILE_SIZE >> 20) + " MiB any driver image takes; " + ACCEPTED;
  }
  try {
    const emulation::PeImage Image(Path);
    if (const std::optional<std::string> Reason = CheckLoadedImage(Image)) {
      return Cannot + *Reason + "; " + ACCEPTED;
    }
  } catch (const emulation::PeLoadError &Error) {
    return Cannot + Error.Reason() + "; " + ACCEPTED;
  } catch (const std::exception &Error) {
    // Other standard exceptions also become a reason instead of leaving the function.
    return Cannot + Error.what();
  }
  return std::nullopt;
}

}  // namespace sim
