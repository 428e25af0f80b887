// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/StateFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/smmrtc-sim/AtomicFile.h"
#include "tools/smmrtc-sim/SimText.h"

namespace sim {

namespace {

// Layout, little-endian: magic, version, CMOS bytes, index port, century mode, VRT,
// virtual time, next update end, CRC-32 of everything before it.
constexpr std::array<char, 8> MAGIC = {'S', 'M', 'M', 'R', 'T', 'C', 'S', 'T'};
// DecodeState accepts this number alone, so a change to the layout needs a new one; otherwise
// older files would be reported as damaged or have their fields misread.
constexpr UINT32 VERSION = 1;
constexpr std::size_t CMOS_SIZE = 128;
// The sum is 163 bytes: CMOS starts at 12, the three single bytes at 140, the virtual time at 143,
// the next update at 151 and the CRC at 159.
constexpr std::size_t FILE_SIZE = 8 + 4 + CMOS_SIZE + 3 + 8 + 8 + 4;

// Works bit by bit without a table, on the reflected CRC-32 polynomial. Length lets DecodeState
// leave the stored checksum out of the sum.
UINT32 Crc32(const std::vector<UINT8> &Bytes, std::size_t Length) {
  UINT32 Crc = 0xFFFFFFFF;
  for (std::size_t Index = 0; Index < Length; Index++) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      // 0 - (Crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied only when a 1 is shifted out.
      Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
    }
  }
  return ~Crc;
}

void PutLittleEndian(std::vector<UINT8> &Bytes, UINT64 Value, std::size_t Width) {
  for (std::size_t Byte = 0; Byte < Width; Byte++) {
    Bytes.push_back(static_cast<UINT8>(Value >> (8 * Byte)));
  }
}

// The caller ensures that Offset + Width lies within Bytes; nothing is checked here.
UINT64 GetLittleEndian(const std::vector<UINT8> &Bytes, std::size_t Offset, std::size_t Width) {
  UINT64 Value = 0;
  for (std::size_t Byte = 0; Byte < Width; Byte++) {
    // The cast comes before the shift because a UINT8 would be promoted to int, too narrow for the
    // shifts of 32 to 56 bits in an 8-byte field.
    Value |= static_cast<UINT64>(Bytes[Offset + Byte]) << (8 * Byte);
  }
  return Value;
}

// A bare name such as "clock.bin" has an empty parent path, which stat and access would not find,
// so it becomes ".".
std::string FolderOf(const std::string &Path) {
  const std::filesystem::path Folder = std::filesystem::path(Path).parent_path();
  return Folder.empty() ? "." : Folder.string();
}

std::string ModeText(mode_t Mode) {
  char Buffer[8];
  // The mask drops the file type bits, so 0100444 gives "0444"; four octal digits at most, which
  // fit the buffer with their terminator.
  std::snprintf(Buffer, sizeof Buffer, "%04o", static_cast<unsigned>(Mode & 07777));
  return Buffer;
}

// The first rule of the clock model that the fields break, which only a file made or
// changed by hand can do: the checksum shows that the bytes are as written, not that
// they hold a clock.
std::optional<std::string> BrokenRule(UINT8 Century, UINT8 Valid,
                                      const emulation::Mc146818State &State) {
  constexpr UINT64 SECOND = emulation::Mc146818Clock::MICROSECONDS_PER_SECOND;
  if (Century > 1) {
    return "century mode " + std::to_string(Century) +
           ", where 0 is plain CMOS RAM and 1 a century that advances with the year";
  }
  if (Valid > 1) {
    return "register D's VRT flag " + std::to_string(Valid) + ", where it is 0 or 1";
  }
  if (State.Now > MAX_STATE_VIRTUAL_TIME) {
    return "virtual time " + SecondsText(State.Now) + " s, beyond the most a state file " +
           "holds, " + SecondsText(MAX_STATE_VIRTUAL_TIME) + " s (2^63 us), short of where " +
           "the clock's count of microseconds overflows";
  }
  // Must come before the subtraction below, which is unsigned and would wrap to a huge value if
  // the next update lay before Now. Equal times are refused too.
  if (State.NextUpdate <= State.Now) {
    return "the next update ends at " + SecondsText(State.NextUpdate) +
           " s, not after the virtual time " + SecondsText(State.Now) + " s";
  }
  // Exactly one second is allowed: with Now at 5000000, a next update at 6000000 passes and one at
  // 6000001 does not.
  if (State.NextUpdate - State.Now > SECOND) {
    return "the next update ends " + SecondsText(State.NextUpdate - State.Now) +
           " s after the virtual time, where an update comes every second";
  }
  return std::nullopt;
}

}  // namespace

// The order of the fields must match the offsets that DecodeState reads.
std::vector<UINT8> EncodeState(const emulation::Mc146818State &State) {
  std::vector<UINT8> Bytes(MAGIC.begin(), MAGIC.end());
  PutLittleEndian(Bytes, VERSION, 4);
  Bytes.insert(Bytes.end(), State.Cmos.begin(), State.Cmos.end());
  Bytes.push_back(State.IndexPort);
  Bytes.push_back(static_cast<UINT8>(State.Century));
  Bytes.push_back(State.Valid ? 1 : 0);
  PutLittleEndian(Bytes, State.Now, 8);
  PutLittleEndian(Bytes, State.NextUpdate, 8);
  // The checksum is computed before its own four bytes are appended, so it covers the first 159
  // bytes.
  PutLittleEndian(Bytes, Crc32(Bytes, Bytes.size()), 4);
  return Bytes;
}

std::variant<emulation::Mc146818State, std::string> DecodeState(const std::vector<UINT8> &Bytes) {
  // The length is tested first so that std::equal does not read past the end of a short or empty
  // file.
  if (Bytes.size() < MAGIC.size() || !std::equal(MAGIC.begin(), MAGIC.end(), Bytes.begin())) {
    return std::string("not a smmrtc-sim state file");
  }
  // The version is judged before size and checksum, so a file with another layout is reported by
  // its version and not as damaged. A file of 8 to 11 bytes has the magic but no whole version.
  if (Bytes.size() < 12 || GetLittleEndian(Bytes, 8, 4) != VERSION) {
    const std::string Version =
        Bytes.size() < 12 ? "unknown" : std::to_string(GetLittleEndian(Bytes, 8, 4));
    return "state file version " + Version + ", this smmrtc-sim reads version " +
           std::to_string(VERSION);
  }
  // From here on every fixed offset is within Bytes; extra trailing bytes are refused as well.
  if (Bytes.size() != FILE_SIZE) {
    return "damaged state file: wrong size, expected " + std::to_string(FILE_SIZE) + " bytes";
  }
  if (GetLittleEndian(Bytes, FILE_SIZE - 4, 4) != Crc32(Bytes, FILE_SIZE - 4)) {
    return std::string("damaged state file: checksum mismatch");
  }
  emulation::Mc146818State State{};
  std::size_t Offset = 12;
  std::copy_n(Bytes.begin() + Offset, CMOS_SIZE, State.Cmos.begin());
  Offset += CMOS_SIZE;
  State.IndexPort = Bytes[Offset++];
  // Century and Valid stay raw bytes until BrokenRule has seen them, since converting them first
  // would hide a value such as 2 in Valid.
  const UINT8 Century = Bytes[Offset++];
  const UINT8 Valid = Bytes[Offset++];
  State.Now = GetLittleEndian(Bytes, Offset, 8);
  State.NextUpdate = GetLittleEndian(Bytes, Offset + 8, 8);
  if (const std::optional<std::string> Broken = BrokenRule(Century, Valid, State)) {
    return "damaged state file: " + *Broken;
  }
  State.Century = static_cast<emulation::CenturyMode>(Century);
  State.Valid = Valid != 0;
  return State;
}

std::variant<emulation::Mc146818State, NoStateFile, std::string> LoadStateFile(
    const std::string &Path) {
  struct stat Status {};
  if (stat(Path.c_str(), &Status) != 0) {
    // Only a missing file means a fresh clock. Other failures, such as a folder that may not be
    // searched, are reported, so an existing state is not taken for none.
    if (errno == ENOENT) {
      return NoStateFile{};
    }
    return Path + ": " + std::strerror(errno);
  }
  if (S_ISDIR(Status.st_mode)) {
    return Path + " is a directory; --state takes a file, and creates it when it is missing";
  }
  // Tested before fopen, which on a named pipe would wait for a writer.
  if (!S_ISREG(Status.st_mode)) {
    return Path + " is not a regular file; --state takes a file, and creates it when missing";
  }
  std::FILE *File = std::fopen(Path.c_str(), "rb");
  if (File == nullptr) {
    return Path + ": " + std::strerror(errno);
  }
  std::vector<UINT8> Bytes;
  UINT8 Buffer[256];
  std::size_t Read = 0;
  // Reading stops once more than FILE_SIZE bytes are held: enough for DecodeState to refuse the
  // size, without loading a huge file.
  while ((Read = std::fread(Buffer, 1, sizeof Buffer, File)) > 0 && Bytes.size() <= FILE_SIZE) {
    Bytes.insert(Bytes.end(), Buffer, Buffer + Read);
  }
  // errno is saved before fclose, which may change it.
  const int Error = std::ferror(File) != 0 ? errno : 0;
  std::fclose(File);
  if (Error != 0) {
    return Path + ": " + std::strerror(Error);
  }
  auto Decoded = DecodeState(Bytes);
  if (auto *Reason = std::get_if<std::string>(&Decoded)) {
    return Path + ": " + *Reason +
           "; --state takes a file that smmrtc-sim wrote, or a name that does not exist yet";
  }
  return std::get<emulation::Mc146818State>(Decoded);
}

std::optional<std::string> CheckStateWritable(const std::string &Path) {
  // The checks look at the file that would be replaced, while the messages keep the Path the user
  // gave.
  const std::string Target = ReplacedFile(Path);
  struct stat Status {};
  // The mode bits are tested as well as access, which grants root writing even to a 0444 file. A
  // target that stat cannot find passes on to the folder checks.
  if (stat(Target.c_str(), &Status) == 0 &&
      ((Status.st_mode & 0222) == 0 || access(Target.c_str(), W_OK) != 0)) {
    return Path + " is read-only (mode " + ModeText(Status.st_mode) +
           "): smmrtc-sim saves the clock there after the commands; make it writable or give "
           "another --state file";
  }
  const std::string Folder = FolderOf(Target);
  if (stat(Folder.c_str(), &Status) != 0 || !S_ISDIR(Status.st_mode)) {
    return "cannot keep the clock in " + Path + ": its folder " + Folder + " does not exist";
  }
  // Creating a file in a folder takes both write and search permission on it.
  if (access(Folder.c_str(), W_OK | X_OK) != 0) {
    return "cannot keep the clock in " + Path + ": its folder " + Folder +
           " does not let smmrtc-sim create files (" + std::strerror(errno) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> SaveStateFile(const std::string &Path,
                                         const emulation::Mc146818State &State) {
  // Only a file made by hand starts this close to the limit; its calls' port accesses can
  // carry the clock past it, into a file no run would read.
  if (State.Now > MAX_STATE_VIRTUAL_TIME) {
    return "cannot save the clock to " + Path + ": its virtual time " + SecondsText(State.Now) +
           " s is past the most a state file holds, " + SecondsText(MAX_STATE_VIRTUAL_TIME) +
           " s (2^63 us); " + Path + " is left as it was";
  }
  const std::vector<UINT8> Bytes = EncodeState(State);
  if (const std::optional<std::string> Reason =
          WriteFileAtomically(Path, Bytes.data(), Bytes.size())) {
    // Reason follows "to" directly, so the message relies on it beginning with the file's name.
    return "cannot save the clock to " + *Reason;
  }
  return std::nullopt;
}

}  // namespace sim
