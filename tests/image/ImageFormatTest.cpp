// SPDX-License-Identifier: BSD-2-Clause-Patent
// The built images as a reader we did not write (llvm-readobj) sees them: each a file its
// firmware can load (the Framework image as a runtime driver, the PI SMM and Standalone MM
// images as boot-service drivers, as SMM and MM cores take them), self-contained and
// relocatable.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <regex>
#include <string>

#include <sys/wait.h>

namespace {

struct IMAGE_KIND {
  const char *Name;
  const char *Path;
  const char *Subsystem;  // as llvm-readobj names it
};

const IMAGE_KIND mImages[] = {
    {"Framework", SMMRTC_IMAGE_PATH, "Subsystem: IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER (0xC)"},
    {"PiSmm", SMMRTC_PI_IMAGE_PATH, "Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)"},
    {"StandaloneMm", SMMRTC_STANDALONE_MM_IMAGE_PATH,
     "Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)"},
};

void PrintTo(const IMAGE_KIND &Image, std::ostream *Stream) {
  *Stream << Image.Name;
}

// llvm-readobj on an image of a few KiB takes well under a second; past this limit,
// coreutils' timeout ends it and the read fails, named.
constexpr int READOBJ_LIMIT_SECONDS = 60;
constexpr int TIMED_OUT = 124;  // timeout's exit status for a command it ended

std::string ReadObj(const std::string &Options, const char *Path) {
  const std::string Command = "timeout " + std::to_string(READOBJ_LIMIT_SECONDS) + " " +
                              std::string(SMMRTC_READOBJ) + " " + Options + " " + Path + " 2>&1";
  std::string Output;
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return Output;
  }
  char Buffer[4096];
  size_t Read = 0;
  while ((Read = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) {
    Output.append(Buffer, Read);
  }
  const int Status = pclose(Pipe);
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == TIMED_OUT) {
    ADD_FAILURE() << SMMRTC_READOBJ << " " << Options << " " << Path << " did not finish within "
                  << READOBJ_LIMIT_SECONDS << " s";
  }
  return Output;
}

// Takes the first match in the text. A missing field is recorded as a failure and gives 0, so
// checks that expect 0 can't pass unnoticed.
unsigned long Field(const std::string &Text, const std::string &Name) {
  // The optional group skips a symbolic name: "Subsystem: IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER
  // (0xC)" captures 0xC.
  const std::regex Pattern(Name + R"(: (?:[A-Za-z_]+ \()?(0x[0-9A-Fa-f]+|[0-9]+))");
  std::smatch Match;
  if (!std::regex_search(Text, Match, Pattern)) {
    ADD_FAILURE() << "no field " << Name;
    return 0;
  }
  // Base 0 reads the prefix, so both 0x20B and plain decimal convert.
  return std::stoul(Match[1].str(), nullptr, 0);
}

// Each image's headers, read once.
class ImageFormat : public ::testing::TestWithParam<IMAGE_KIND> {
 protected:
  static void TearDownTestSuite() { mHeaders.clear(); }
  static const std::string &Headers() {
    std::string &Text = mHeaders[GetParam().Path];
    if (Text.empty()) {
      Text = ReadObj("--file-headers --sections --coff-basereloc --coff-imports --coff-exports",
                     GetParam().Path);
    }
    return Text;
  }
  static std::map<std::string, std::string> mHeaders;
};
std::map<std::string, std::string> ImageFormat::mHeaders;

INSTANTIATE_TEST_SUITE_P(, ImageFormat, ::testing::ValuesIn(mImages),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_P(ImageFormat, IsPe32PlusForAmd64OfItsSubsystem) {
  EXPECT_NE(Headers().find("Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)"), std::string::npos);
  EXPECT_EQ(Field(Headers(), "Magic"), 0x20BUL) << "PE32+";
  EXPECT_NE(Headers().find(GetParam().Subsystem), std::string::npos);
}

TEST_P(ImageFormat, HasBaseRelocationsAndNoImportsOrExports) {
  EXPECT_GT(Field(Headers(), "BaseRelocationTableSize"), 0UL);
  EXPECT_EQ(Field(Headers(), "ImportTableRVA"), 0UL);
  EXPECT_EQ(Field(Headers(), "ImportTableSize"), 0UL);
  EXPECT_EQ(Field(Headers(), "ExportTableRVA"), 0UL);
  EXPECT_EQ(Field(Headers(), "ExportTableSize"), 0UL);
  EXPECT_EQ(Headers().find("Import {"), std::string::npos);
  EXPECT_NE(Headers().find("BaseReloc ["), std::string::npos);
}

TEST_P(ImageFormat, EntryPointLiesInsideText) {
  const unsigned long Entry = Field(Headers(), "AddressOfEntryPoint");
  const std::regex TextSection(
      R"(Name: \.text[^]*?VirtualSize: (0x[0-9A-F]+)\s+VirtualAddress: (0x[0-9A-F]+))");
  std::smatch Match;
  ASSERT_TRUE(std::regex_search(Headers(), Match, TextSection));
  const unsigned long Size = std::stoul(Match[1].str(), nullptr, 0);
  const unsigned long Start = std::stoul(Match[2].str(), nullptr, 0);
  EXPECT_GE(Entry, Start);
  EXPECT_LT(Entry, Start + Size);
}

}  // namespace
