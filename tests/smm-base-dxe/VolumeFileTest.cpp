// SPDX-License-Identifier: BSD-2-Clause-Patent
// ReadPe32FromVolume against a fake firmware: the device path it is given, what the volume
// answers and the bytes of the section it hands out. Only a firmware-file path that ends
// the path and a section that holds an x86-64 PE image get through; every buffer the
// volume handed out and the caller does not get is freed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/smm-base-dxe/VolumeFile.h"
#include "tools/uefi-app/FirmwareVolume.h"

namespace {

// FileNode writes this name into its node and the reading test expects it back in AskedFor, so the
// two uses together show that the GUID travels from the path to ReadSection unchanged.
constexpr EFI_GUID FILE_NAME = {
    0xFC50DDF5, 0xBFA5, 0x4E89, {0x96, 0xC8, 0xC6, 0xB5, 0xF0, 0xF2, 0x65, 0x46}};

// What the fake firmware answers, and what it was asked.
struct FakeFirmware {
  EFI_STATUS LocateStatus = EFI_SUCCESS;
  UINTN DeviceNodes = 1;  // the volume's part of the path that LocateDevicePath consumes
  EFI_STATUS HandleStatus = EFI_SUCCESS;
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  std::vector<UINT8> Section;  // the PE32 section's data
  // Makes FakeReadSection report success with a null buffer. It then copies nothing and leaves
  // BufferSize as it was.
  bool NullBuffer = false;
  EFI_GUID AskedFor{};
  UINT8 AskedType = 0;
  // Buffers allocated by FakeReadSection. The test side owns them and deletes them, because
  // FakeFreePool only takes notes.
  std::vector<VOID *> Handed;
  std::vector<VOID *> Freed;
};
// The firmware callbacks carry no context argument, so they reach the running test's state through
// this pointer. SetUp must set it before the first read.
FakeFirmware *mFake;

EFI_STATUS EFIAPI FakeLocateDevicePath(EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **Path,
                                       EFI_HANDLE *Device) {
  if (EFI_ERROR(mFake->LocateStatus)) {
    return mFake->LocateStatus;
  }
  // Moves *Path past the consumed nodes, as the firmware call does, so the caller is left with the
  // rest of the path. The length is two little-endian bytes: the volume node's 20 and 0 give 20 |
  // 0 << 8 = 20, which lands on the node after it.
  for (UINTN Node = 0; Node < mFake->DeviceNodes; ++Node) {
    *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<UINT8 *>(*Path) + ((*Path)->Length[0] | (*Path)->Length[1] << 8));
  }
  *Device = reinterpret_cast<EFI_HANDLE>(0x1000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeReadSection(EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_GUID *NameGuid,
                                  UINT8 SectionType, UINTN, VOID **Buffer, UINTN *BufferSize,
                                  UINT32 *) {
  // Recorded before the status is looked at, so a failing read also shows what it was asked for.
  mFake->AskedFor = *NameGuid;
  mFake->AskedType = SectionType;
  if (EFI_ERROR(mFake->ReadStatus)) {
    return mFake->ReadStatus;
  }
  if (mFake->NullBuffer) {
    *Buffer = nullptr;
    return EFI_SUCCESS;
  }
  // The extra byte gives even an empty section a block with storage. BufferSize still reports the
  // section's own length, which is 0 in that case.
  UINT8 *Copy = new UINT8[mFake->Section.size() + 1];
  std::memcpy(Copy, mFake->Section.data(), mFake->Section.size());
  mFake->Handed.push_back(Copy);
  *Buffer = Copy;
  *BufferSize = mFake->Section.size();
  return EFI_SUCCESS;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL mVolume = {nullptr, nullptr, nullptr, FakeReadSection, nullptr,
                                         nullptr, 0,       nullptr, nullptr,         nullptr};

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE, EFI_GUID *, VOID **Interface) {
  if (EFI_ERROR(mFake->HandleStatus)) {
    return mFake->HandleStatus;
  }
  *Interface = &mVolume;
  return EFI_SUCCESS;
}

// Records the pointer and does not release it. The block stays valid for comparing Freed with
// Handed, and the test deletes it once afterwards.
EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  mFake->Freed.push_back(Buffer);
  return EFI_SUCCESS;
}

// A PE image's first bytes as a linker writes them: "MZ", e_lfanew, "PE\0\0", the machine.
std::vector<UINT8> PeImage(UINT16 Machine = 0x8664, UINT32 PeOffset = 0x80, UINTN Size = 0x200) {
  std::vector<UINT8> Image(Size);
  Image[0] = 'M';
  Image[1] = 'Z';
  std::memcpy(&Image[0x3C], &PeOffset, 4);
  // Writes the signature and machine only where they fit. Offset 0x1F0 in 0x200 bytes passes
  // (0x1F6), so that image has a good signature but only 16 bytes left for its headers. Offset
  // 0xFFFFFFF0 gives 0xFFFFFFF6 and is skipped, which keeps the helper inside its own vector.
  if (PeOffset + 6 <= Size) {
    std::memcpy(&Image[PeOffset], "PE\0\0", 4);
    std::memcpy(&Image[PeOffset + 4], &Machine, 2);
  }
  return Image;
}

// A device path: one volume node, then Nodes (type, subtype, length) as given, then End.
std::vector<UINT8> DevicePath(std::vector<std::vector<UINT8>> Nodes) {
  // Nothing is added after Nodes, so a caller that wants a terminated path passes END_NODE as the
  // last entry.
  std::vector<UINT8> Path = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 20, 0};
  Path.resize(20);
  for (const std::vector<UINT8> &Node : Nodes) {
    Path.insert(Path.end(), Node.begin(), Node.end());
  }
  return Path;
}

// Length goes only into the node's header; the node itself has 20 bytes whatever it claims. That
// is how the tests build nodes whose claimed end differs from their real one.
std::vector<UINT8> FileNode(UINT8 SubType = MEDIA_PIWG_FW_FILE_DP, UINT8 Length = 20) {
  std::vector<UINT8> Node = {MEDIA_DEVICE_PATH, SubType, Length, 0};
  Node.resize(20);
  std::memcpy(&Node[4], &FILE_NAME, sizeof(EFI_GUID));
  return Node;
}

const std::vector<UINT8> END_NODE = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
// The end of one instance of a path that goes on with another.
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
const std::vector<UINT8> END_INSTANCE_NODE = {END_DEVICE_PATH_TYPE,
                                              END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};

class VolumeFileTest : public ::testing::Test {
 protected:
  // Sets just the three services these tests need; the rest of the table stays null, so a call
  // through another entry would crash the test.
  void SetUp() override {
    mFake = &Fake;
    BootServices.LocateDevicePath = reinterpret_cast<VOID *>(&FakeLocateDevicePath);
    BootServices.HandleProtocol = FakeHandleProtocol;
    BootServices.FreePool = reinterpret_cast<VOID *>(&FakeFreePool);
    Fake.Section = PeImage();
  }
  // Deletes what the volume handed out whether or not the code under test freed it. A test that
  // deletes buffers itself must clear Handed first, or they would be deleted twice.
  void TearDown() override {
    for (VOID *Buffer : Fake.Handed) {
      delete[] static_cast<UINT8 *>(Buffer);
    }
  }

  // The path comes by value because the callee takes a non-const pointer, and the table cases are
  // const. Image and ImageSize keep their values from one call to the next.
  EFI_STATUS Read(std::vector<UINT8> Path) {
    return ReadPe32FromVolume(&BootServices,
                              reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), &Image,
                              &ImageSize);
  }

  FakeFirmware Fake;
  EFI_BOOT_SERVICES BootServices{};
  VOID *Image = nullptr;
  UINTN ImageSize = 0;
};

TEST_F(VolumeFileTest, ReadsThePe32SectionOfTheFileThePathNames) {
  ASSERT_EQ(Read(DevicePath({FileNode(), END_NODE})), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Fake.AskedFor, &FILE_NAME, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(Fake.AskedType, EFI_SECTION_PE32);
  ASSERT_EQ(Fake.Handed.size(), 1u);
  EXPECT_EQ(Image, Fake.Handed[0]);
  EXPECT_EQ(ImageSize, Fake.Section.size());
  // On success the buffer belongs to the caller, so the reader must not have freed it.
  EXPECT_TRUE(Fake.Freed.empty());
}

TEST_F(VolumeFileTest, RefusesPathsThatDoNotEndInOneFirmwareFile) {
  // The 24-byte claims differ in what follows. With four filler bytes the claimed end falls
  // exactly on END_NODE, so only the length itself is wrong. Without them it falls behind the
  // 4-byte end node, past the path. A claim of 16 ends inside the file name.
  const struct {
    const char *Name;
    std::vector<UINT8> Path;
  } Cases[] = {
      {"a file path node, not a firmware file",
       DevicePath({FileNode(MEDIA_FILEPATH_DP), END_NODE})},
      {"a firmware file node of the wrong length",
       DevicePath({FileNode(MEDIA_PIWG_FW_FILE_DP, 24), std::vector<UINT8>(4), END_NODE})},
      {"a firmware file node claiming 24 bytes, an end node right after its 20",
       DevicePath({FileNode(MEDIA_PIWG_FW_FILE_DP, 24), END_NODE})},
      {"a firmware file node claiming 16 bytes, an end node right after its 20",
       DevicePath({FileNode(MEDIA_PIWG_FW_FILE_DP, 16), END_NODE})},
      {"the file, then the end of an instance, not of the path",
       DevicePath({FileNode(), END_INSTANCE_NODE, FileNode(), END_NODE})},
      {"a node after the file", DevicePath({FileNode(), FileNode(), END_NODE})},
      {"the volume alone", DevicePath({END_NODE})},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Read(Case.Path), EFI_INVALID_PARAMETER);
    // An empty list shows that the path was refused before the volume handed out a section.
    EXPECT_TRUE(Fake.Handed.empty());
  }
  // Called directly because Read passes a vector's data and so cannot express a missing path.
  EXPECT_EQ(ReadPe32FromVolume(&BootServices, nullptr, &Image, &ImageSize), EFI_INVALID_PARAMETER);
}

TEST_F(VolumeFileTest, PassesOnTheVolumesErrors) {
  Fake.LocateStatus = EFI_NOT_FOUND;
  EXPECT_EQ(Read(DevicePath({FileNode(), END_NODE})), EFI_NOT_FOUND);
  // Each status goes back to success before the next one fails. The steps run in the order locate,
  // handle, read, so an error left in an earlier step would hide the later one.
  Fake.LocateStatus = EFI_SUCCESS;
  Fake.HandleStatus = EFI_UNSUPPORTED;
  EXPECT_EQ(Read(DevicePath({FileNode(), END_NODE})), EFI_UNSUPPORTED);
  Fake.HandleStatus = EFI_SUCCESS;
  Fake.ReadStatus = EFI_NOT_FOUND;
  EXPECT_EQ(Read(DevicePath({FileNode(), END_NODE})), EFI_NOT_FOUND);
  Fake.ReadStatus = EFI_DEVICE_ERROR;  // the volume's own read failed
  EXPECT_EQ(Read(DevicePath({FileNode(), END_NODE})), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Fake.Handed.empty());
  Fake.ReadStatus = EFI_SUCCESS;
  Fake.NullBuffer = true;
  // Success without a buffer must still become an error, or the caller would go on to use a null
  // image.
  EXPECT_EQ(Read(DevicePath({FileNode(), END_NODE})), EFI_LOAD_ERROR);
  EXPECT_EQ(Image, nullptr);
}

TEST_F(VolumeFileTest, RefusesAndFreesSectionsThatHoldNoX64PeImage) {
  std::vector<UINT8> NoMz = PeImage();
  NoMz[0] = 'X';
  std::vector<UINT8> Short = PeImage();
  // A DOS header has 64 bytes and e_lfanew fills its last four, 0x3C to 0x3F. At 63 bytes the
  // final byte of that field is missing.
  Short.resize(63);
  std::vector<UINT8> NoPe = PeImage();
  NoPe[0x80] = 'X';
  // Apart from the empty and short ones, each section departs from a valid image in one respect.
  // The last one has good headers and is a single byte over the size limit.
  const struct {
    const char *Name;
    std::vector<UINT8> Section;
  } Cases[] = {
      {"empty", {}},
      {"shorter than a DOS header", Short},
      {"no MZ", NoMz},
      {"no PE signature", NoPe},
      {"PE header past the end", PeImage(0x8664, 0x1F0)},
      {"PE offset far past the end", PeImage(0x8664, 0xFFFFFFF0)},
      {"another machine", PeImage(0x014C)},
      {"larger than the DXE volume", PeImage(0x8664, 0x80, MAX_VOLUME_IMAGE_SIZE + 1)},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fake.Section = Case.Section;
    Fake.Handed.clear();
    Fake.Freed.clear();
    // Image is shared by the cases, so it is reset to show that this refusal gave out no pointer.
    Image = nullptr;
    EXPECT_EQ(Read(DevicePath({FileNode(), END_NODE})), EFI_LOAD_ERROR);
    EXPECT_EQ(Image, nullptr);
    // Comparing the lists checks the number of frees as well as the pointers: one buffer handed
    // out must mean one free of that same buffer.
    EXPECT_EQ(Fake.Freed, Fake.Handed);
    for (VOID *Buffer : Fake.Handed) {
      delete[] static_cast<UINT8 *>(Buffer);
    }
    // Cleared after the deletion so that TearDown does not delete the same buffers again.
    Fake.Handed.clear();
  }
}

}  // namespace
