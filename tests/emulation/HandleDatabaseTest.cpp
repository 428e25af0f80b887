// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated firmware's handle database: a protocol goes on a handle once, and
// LocateHandle fills a buffer of exactly the right size, or answers how many bytes it needs.
#include "tools/emulation/HandleDatabase.h"

#include <gtest/gtest.h>

#include "src/uefi/UefiStatus.h"

namespace emulation {
namespace {

constexpr EFI_GUID CLOCK_GUID = {0x1B2D6F2A, 0x3C4E, 0x4A5B, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID OTHER_GUID = {0x1B2D6F2A, 0x3C4E, 0x4A5B, {1, 2, 3, 4, 5, 6, 7, 9}};

TEST(HandleDatabase, InstallsAProtocolOnAHandleOnce) {
  HandleDatabase Database;
  int First = 0;
  int Second = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Database.Install(&Handle, CLOCK_GUID, &First), EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  EXPECT_TRUE(Database.Holds(Handle));

  EFI_HANDLE Same = Handle;
  EXPECT_EQ(Database.Install(&Same, CLOCK_GUID, &Second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Same, Handle);
  EXPECT_EQ(Database.Protocols().size(), 1U);
  EXPECT_EQ(Database.Find(CLOCK_GUID, Handle), &First);

  EFI_HANDLE Foreign = &First;
  EXPECT_EQ(Database.Install(&Foreign, OTHER_GUID, &Second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Database.Protocols().size(), 1U);

  EXPECT_EQ(Database.Install(&Same, OTHER_GUID, &Second), EFI_SUCCESS);
  VOID *Interface = nullptr;
  EXPECT_EQ(Database.HandleProtocol(Handle, OTHER_GUID, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Second);
}

struct LocateCase {
  const char *Name;
  UINTN BufferSize;  // what the caller offers, in handles' bytes
  EFI_STATUS Status;
  bool Filled;  // whether both handles are in the buffer
};

constexpr UINTN TWO_HANDLES = 2 * sizeof(EFI_HANDLE);

const LocateCase LOCATE_CASES[] = {
    {"ExactSize", TWO_HANDLES, EFI_SUCCESS, true},
    {"Larger", TWO_HANDLES + sizeof(EFI_HANDLE), EFI_SUCCESS, true},
    {"OneByteShort", TWO_HANDLES - 1, EFI_BUFFER_TOO_SMALL, false},
    {"Empty", 0, EFI_BUFFER_TOO_SMALL, false},
};

void PrintTo(const LocateCase &Case, std::ostream *Stream) {
  *Stream << Case.Name;
}

class HandleDatabaseLocates : public testing::TestWithParam<LocateCase> {};

// Two handles carry the clock's GUID and a third another: whatever the buffer, the size
// written back is the bytes of those two.
TEST_P(HandleDatabaseLocates, HandlesIntoBufferOrTheSizeItNeeds) {
  const LocateCase &Case = GetParam();
  HandleDatabase Database;
  int Interface = 0;
  EFI_HANDLE First = nullptr;
  EFI_HANDLE Other = nullptr;
  EFI_HANDLE Second = nullptr;
  ASSERT_EQ(Database.Install(&First, CLOCK_GUID, &Interface), EFI_SUCCESS);
  ASSERT_EQ(Database.Install(&Other, OTHER_GUID, &Interface), EFI_SUCCESS);
  ASSERT_EQ(Database.Install(&Second, CLOCK_GUID, &Interface), EFI_SUCCESS);

  int Unwritten = 0;
  EFI_HANDLE Buffer[3] = {&Unwritten, &Unwritten, &Unwritten};
  UINTN Size = Case.BufferSize;
  EXPECT_EQ(Database.LocateHandle(CLOCK_GUID, &Size, Buffer), Case.Status);
  EXPECT_EQ(Size, TWO_HANDLES);
  EXPECT_EQ(Buffer[0], Case.Filled ? First : &Unwritten);
  EXPECT_EQ(Buffer[1], Case.Filled ? Second : &Unwritten);
  EXPECT_EQ(Buffer[2], &Unwritten);
}

INSTANTIATE_TEST_SUITE_P(Buffers, HandleDatabaseLocates, testing::ValuesIn(LOCATE_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(HandleDatabase, LocatesNothingForAnAbsentProtocol) {
  HandleDatabase Database;
  EFI_HANDLE Buffer[1] = {nullptr};
  UINTN Size = sizeof Buffer;
  EXPECT_EQ(Database.LocateHandle(CLOCK_GUID, &Size, Buffer), EFI_NOT_FOUND);
  VOID *Interface = nullptr;
  EXPECT_EQ(Database.LocateProtocol(CLOCK_GUID, &Interface), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace emulation
