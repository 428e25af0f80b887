// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/ImageCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "src/uefi/FrameworkSmm.h"
#include "src/uefi/PiSmm.h"
#include "tools/emulation/PeEntryRule.h"
#include "tools/emulation/PeImageFormat.h"
#include "tools/emulation/PeLoader.h"

namespace sim {

namespace {

// Decides whether a file can run as the driver image, and gives back either its bytes with the SMM
// model they are built for or a sentence of refusal. ReadDriverImage reads the file into memory,
// has the PE loader build an image from those bytes, and judges that loaded copy rather than the
// file. The subsystem is checked first, then the protocol GUID found in the image, then the model
// the user asked for, then the place of the entry point. The first objection travels up as the
// string of a variant and ends the check. The table of models supplies both the expected signs and
// the words of the messages.
constexpr off_t MAX_IMAGE_FILE_SIZE = 64 << 20;  // far beyond any driver; keeps reads bounded
// Closes the refusals that concern what the file is, after a semicolon. Failures of open, fstat or
// read give the system's reason alone.
constexpr const char *ACCEPTED =
    "the simulated firmware runs SmmRtc's PE32+ images for x86-64: SmmRtc.efi (Framework SMM, "
    "subsystem 12), SmmRtcPiSmm.efi (PI SMM, subsystem 11) and SmmRtcStandaloneMm.efi "
    "(Standalone MM, subsystem 11)";

using emulation::FirmwareModel;

// What tells one model from another. PI SMM and Standalone MM share subsystem 11, so the subsystem
// alone cannot decide and the entry's lookup must. Entry is placed in the middle of a message, so
// it begins in lower case and has no full stop.
struct MODEL_SIGNS {
  FirmwareModel Model;
  std::string_view Option;
  std::string_view Name;
  UINT16 Subsystem;
  const char *Entry;  // how its entry finds its SMM table
};

// SignsOf dereferences its search result without comparing it with the end, so a FirmwareModel
// value needs a row here before it is passed there.
const MODEL_SIGNS mModels[] = {
    {FirmwareModel::FrameworkSmm, "framework", "Framework SMM", IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER,
     "its entry looks up the Framework SMM base"},
    {FirmwareModel::PiSmm, "pi-smm", "PI SMM", IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
     "its entry looks up the SMM base 2"},
    {FirmwareModel::StandaloneMm, "standalone-mm", "Standalone MM",
     IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, "its entry looks up neither SMM base"},
};

const MODEL_SIGNS &SignsOf(FirmwareModel Model) {
  return *std::find_if(std::begin(mModels), std::end(mModels),
                       [Model](const MODEL_SIGNS &Signs) { return Signs.Model == Model; });
}

// Whether the loaded image holds Guid's 16 bytes anywhere.
bool Holds(const emulation::PeImage &Image, const EFI_GUID &Guid) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
  const UINT8 *const Start = Image.Base();
  const UINT8 *const End = Start + Image.Size();
  // The search covers headers, code and data at any alignment. It returns End when nothing
  // matches, and a match of 16 bytes can never begin there.
  return std::search(Start, End, Bytes, Bytes + sizeof Guid) != End;
}

// The model whose SMM table the image's entry looks for.
FirmwareModel EntryModel(const emulation::PeImage &Image) {
  // The order decides for an image that holds both GUIDs: it counts as Framework SMM. Standalone
  // MM has no GUID of its own here and is concluded from the absence of both.
  if (Holds(Image, EFI_SMM_BASE_PROTOCOL_GUID)) {
    return FirmwareModel::FrameworkSmm;
  }
  if (Holds(Image, EFI_SMM_BASE2_PROTOCOL_GUID)) {
    return FirmwareModel::PiSmm;
  }
  return FirmwareModel::StandaloneMm;
}

// The text follows "it is" or "which is" in a message, so it starts with an article. Subsystem 3,
// for example, gives "an image of subsystem 3, not an EFI image".
std::string SubsystemName(UINT16 Subsystem) {
  switch (Subsystem) {
    case IMAGE_SUBSYSTEM_EFI_APPLICATION:
      return "an EFI application (subsystem 10)";
    case IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      return "an EFI boot service driver (subsystem 11)";
    case IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
      return "an EFI runtime driver (subsystem 12)";
    case IMAGE_SUBSYSTEM_EFI_ROM:
      return "an EFI ROM image (subsystem 13)";
    default:
      return "an image of subsystem " + std::to_string(Subsystem) + ", not an EFI image";
  }
}

// The loaded copy's own headers: the loader has checked that they lie within SizeOfHeaders.
IMAGE_NT_HEADERS64 NtHeaders(const emulation::PeImage &Image) {
  // The headers are copied out instead of being read through a cast pointer, because e_lfanew is
  // an offset from the file and need not suit the alignment of the structure.
  IMAGE_DOS_HEADER Dos;
  std::memcpy(&Dos, Image.Base(), sizeof Dos);
  IMAGE_NT_HEADERS64 Nt;
  std::memcpy(&Nt, Image.Base() + Dos.e_lfanew, sizeof Nt);
  return Nt;
}

// The model the image is built for, or why its subsystem and its entry disagree on one.
std::variant<FirmwareModel, std::string> ModelOfImage(const emulation::PeImage &Image,
                                                      UINT16 Subsystem) {
  if (Subsystem != IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER &&
      Subsystem != IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    return "it is " + SubsystemName(Subsystem);
  }
  const MODEL_SIGNS &Signs = SignsOf(EntryModel(Image));
  // Both signs must agree. An image of subsystem 12 that holds neither GUID is taken for
  // Standalone MM by its entry, whose row says 11, so it is refused; so is one of subsystem 11
  // that holds the Framework GUID.
  if (Signs.Subsystem != Subsystem) {
    return "it is " + SubsystemName(Subsystem) + ", but " + Signs.Entry + ", as in a " +
           std::string(Signs.Name) + " driver, which is " + SubsystemName(Signs.Subsystem);
  }
  return Signs.Model;
}

// What the loaded image says against running it as an SMM clock driver of the model Asked
// (or of its own, when none is asked), or the model to run it as.
std::variant<FirmwareModel, std::string> CheckLoadedImage(const emulation::PeImage &Image,
                                                          std::optional<FirmwareModel> Asked) {
  const IMAGE_NT_HEADERS64 Nt = NtHeaders(Image);
  const auto Model = ModelOfImage(Image, Nt.OptionalHeader.Subsystem);
  if (const auto *Reason = std::get_if<std::string>(&Model)) {
    return *Reason;
  }
  const MODEL_SIGNS &Signs = SignsOf(std::get<FirmwareModel>(Model));
  // Without a model asked for, the image's own is taken. With --model framework, a PI SMM image is
  // refused as "a PI SMM driver (its entry looks up the SMM base 2), not a Framework SMM driver
  // (--model framework)".
  if (Asked && *Asked != Signs.Model) {
    return "it is a " + std::string(Signs.Name) + " driver (" + Signs.Entry + "), not a " +
           std::string(ModelName(*Asked)) + " driver (--model " + std::string(ModelOption(*Asked)) +
           ")";
  }
  const std::vector<emulation::PeSection> &Sections = Image.SectionTable();
  // PeEntryPlace asks for sections by index through this callback, which turns the loader's own
  // section type into the span it expects.
  const auto SpanAt = [&Sections](UINT32 Index) {
    return PE_SECTION_SPAN{Sections[Index].Rva, Sections[Index].Size,
                           Sections[Index].Characteristics};
  };
  // Read only in the PE_ENTRY_IN_DATA case, to name the section that holds the entry point.
  UINT32 Holder = 0;
  switch (PeEntryPlace(Nt.OptionalHeader.AddressOfEntryPoint, static_cast<UINT32>(Sections.size()),
                       SpanAt, &Holder)) {
    case PE_ENTRY_IN_CODE:
      return Signs.Model;
    case PE_ENTRY_IN_DATA:
      return "its entry point lies in section " + Sections[Holder].Name + ", which is not code";
    case PE_ENTRY_IN_NO_SECTION:
      break;
  }
  return "its entry point lies in no section";
}

// The file's bytes, read once through one descriptor: what is checked is what runs.
std::variant<std::vector<UINT8>, std::string> ReadFileOnce(const std::string &Path,
                                                           const std::string &Cannot) {
  // Not blocking on a FIFO, not taking a terminal: anything but a regular file is refused.
  const int File = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (File < 0) {
    return Cannot + std::strerror(errno);
  }
  std::vector<UINT8> Bytes;
  std::string Refusal;
  struct stat Status {};
  // The status is taken from the open descriptor, so it describes the very file that is read
  // below. From here on a failure is kept in Refusal instead of returned, so that every path
  // reaches the one close.
  if (fstat(File, &Status) != 0) {
    Refusal = Cannot + std::strerror(errno);
  } else if (S_ISDIR(Status.st_mode)) {
    Refusal = Cannot + "it is a directory; " + ACCEPTED;
  } else if (!S_ISREG(Status.st_mode)) {
    Refusal = Cannot + "it is not a regular file; " + ACCEPTED;
  }
  // One byte more than the most an image may hold shows a file that grows while it is read.
  UINT8 Chunk[65536];
  // A file of exactly 64 MiB (67,108,864 bytes) goes round once more, reads 0 bytes and is
  // accepted. A longer one leaves the loop at most 65,536 bytes over the limit, however large it
  // is.
  while (Refusal.empty() && Bytes.size() <= static_cast<std::size_t>(MAX_IMAGE_FILE_SIZE)) {
    const ssize_t Read = read(File, Chunk, sizeof Chunk);
    // A signal arrived before any byte was read; nothing is lost by asking again.
    if (Read < 0 && errno == EINTR) {
      continue;
    }
    if (Read < 0) {
      Refusal = Cannot + std::strerror(errno);
    }
    if (Read <= 0) {
      break;
    }
    Bytes.insert(Bytes.end(), Chunk, Chunk + Read);
  }
  close(File);
  if (Refusal.empty() && Bytes.size() > static_cast<std::size_t>(MAX_IMAGE_FILE_SIZE)) {
    Refusal = Cannot + "it holds more than the " + std::to_string(MAX_IMAGE_FILE_SIZE >> 20) +
              " MiB any driver image takes; " + ACCEPTED;
  }
  if (!Refusal.empty()) {
    return Refusal;
  }
  // An empty file passes as an empty vector and is left for the loader to judge.
  return Bytes;
}

}  // namespace

std::string_view ModelOption(FirmwareModel Model) {
  return SignsOf(Model).Option;
}

// The match is exact, including case. No match is not an error here; ParseOption makes the message
// of it.
std::optional<FirmwareModel> ModelOfOption(std::string_view Option) {
  for (const MODEL_SIGNS &Signs : mModels) {
    if (Signs.Option == Option) {
      return Signs.Model;
    }
  }
  return std::nullopt;
}

std::string_view ModelName(FirmwareModel Model) {
  return SignsOf(Model).Name;
}

std::string DefaultImagePath() {
  std::error_code Error;
  // On Linux this link names the running executable. If it cannot be read, the path is taken from
  // the current folder instead.
  const std::filesystem::path Tool = std::filesystem::read_symlink("/proc/self/exe", Error);
  const std::filesystem::path Folder = Error ? std::filesystem::path(".") : Tool.parent_path();
  // The path is normalised as text alone, without looking at the disk: /opt/bin joined with
  // ../lib/x becomes /opt/lib/x.
  return (Folder / SMMRTC_INSTALLED_IMAGE).lexically_normal().string();
}

std::variant<DriverImage, std::string> ReadDriverImage(const std::string &Path,
                                                       std::optional<FirmwareModel> Asked) {
  // ReadFileOnce is given this prefix and returns complete messages, while the reasons of the
  // later checks are joined to it below.
  const std::string Cannot = "cannot use " + Path + " as the driver image: ";
  auto File = ReadFileOnce(Path, Cannot);
  if (const auto *Refusal = std::get_if<std::string>(&File)) {
    return *Refusal;
  }
  std::vector<UINT8> &Bytes = std::get<std::vector<UINT8>>(File);
  try {
    // This image serves the checks only and goes away on return. The caller receives the file's
    // bytes, not the loaded and relocated copy.
    const emulation::PeImage Image(Path, Bytes);
    const auto Model = CheckLoadedImage(Image, Asked);
    if (const auto *Reason = std::get_if<std::string>(&Model)) {
      return Cannot + *Reason + "; " + ACCEPTED;
    }
    return DriverImage{std::move(Bytes), std::get<FirmwareModel>(Model)};
  } catch (const emulation::PeLoadError &Error) {
    return Cannot + Error.Reason() + "; " + ACCEPTED;
  } catch (const std::exception &Error) {
    // Other exceptions, such as a failed allocation, say nothing about the kind of file, so the
    // list of accepted images is left out.
    return Cannot + Error.what();
  }
}

}  // namespace sim
