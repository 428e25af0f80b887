// SPDX-License-Identifier: BSD-2-Clause-Patent
// The built image as a reader we did not write (llvm-readobj) sees it: the file a UEFI
// dispatcher can load as a runtime driver, self-contained and relocatable.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

// Runs the tool through the shell and returns its standard output and error as one text, so an
// error message from the tool lands in the searched text. If the pipe can't be opened the text is
// empty.
std::string ReadObj(const std::string &Options) {
  const std::string Command =
      std::string(SMMRTC_READOBJ) + " " + Options + " " + SMMRTC_IMAGE_PATH + " 2>&1";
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
  pclose(Pipe);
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

class ImageFormat : public ::testing::Test {
 protected:
  // The tool runs once, and every test searches the same text.
  static void SetUpTestSuite() {
    Headers = new std::string(
        ReadObj("--file-headers --sections --coff-basereloc --coff-imports --coff-exports"));
  }
  static void TearDownTestSuite() { delete Headers; }
  static std::string *Headers;
};
std::string *ImageFormat::Headers;

TEST_F(ImageFormat, IsPe32PlusRuntimeDriverForAmd64) {
  EXPECT_NE(Headers->find("Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)"), std::string::npos);
  EXPECT_EQ(Field(*Headers, "Magic"), 0x20BUL) << "PE32+";
  EXPECT_NE(Headers->find("Subsystem: IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER (0xC)"),
            std::string::npos);
}

TEST_F(ImageFormat, HasBaseRelocationsAndNoImportsOrExports) {
  EXPECT_GT(Field(*Headers, "BaseRelocationTableSize"), 0UL);
  EXPECT_EQ(Field(*Headers, "ImportTableRVA"), 0UL);
  EXPECT_EQ(Field(*Headers, "ImportTableSize"), 0UL);
  EXPECT_EQ(Field(*Headers, "ExportTableRVA"), 0UL);
  EXPECT_EQ(Field(*Headers, "ExportTableSize"), 0UL);
  EXPECT_EQ(Headers->find("Import {"), std::string::npos);
  EXPECT_NE(Headers->find("BaseReloc ["), std::string::npos);
}

TEST_F(ImageFormat, EntryPointLiesInsideText) {
  const unsigned long Entry = Field(*Headers, "AddressOfEntryPoint");
  // [^] also matches newlines, which a dot does not; the lazy *? stops at the first VirtualSize
  // after the name.
  const std::regex TextSection(
      R"(Name: \.text[^]*?VirtualSize: (0x[0-9A-F]+)\s+VirtualAddress: (0x[0-9A-F]+))");
  std::smatch Match;
  // Fatal, because stoul throws on the empty groups of a failed match.
  ASSERT_TRUE(std::regex_search(*Headers, Match, TextSection));
  const unsigned long Size = std::stoul(Match[1].str(), nullptr, 0);
  const unsigned long Start = std::stoul(Match[2].str(), nullptr, 0);
  EXPECT_GE(Entry, Start);
  // The end is exclusive: start 0x1000 and size 0x200 allow 0x1000 to 0x11FF.
  EXPECT_LT(Entry, Start + Size);
}

}  // namespace
