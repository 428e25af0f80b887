// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMRAM build of the SMM base driver on the host: Register with the caller's
// firmware-volume path reads the PE32 section from a fake volume and hands it to a fake SMM
// half in one loader message through a fake communication protocol. Whatever happens on
// the way, the caller gets the first error, and every pool buffer the firmware handed out
// (the section that ReadSection allocated, the message) is freed once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/FrameworkSmmBase.h"
#include "tests/qemu-platform/common/PiSmm.h"
#include "tools/emulation/HandleDatabase.h"
#include "tools/uefi-app/FirmwareVolume.h"
#include "tools/uefi-app/SmmRtcSmi.h"

extern "C" EFI_STATUS EFIAPI SmmBaseDxeEntry(IN EFI_HANDLE ImageHandle,
                                             IN EFI_SYSTEM_TABLE *SystemTable);

namespace {

using emulation::SameGuid;

std::vector<UINT8> ReadImageFile() {
  std::ifstream File(SMMRTC_IMAGE_PATH, std::ios::binary);
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

// What the fake firmware and SMM half answer, and what they saw.
struct FAKE {
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  EFI_STATUS LocateCommunicationStatus = EFI_SUCCESS;
  EFI_STATUS AllocateStatus = EFI_SUCCESS;  // for the driver's own AllocatePool
  EFI_STATUS CommunicateStatus = EFI_SUCCESS;
  SMM_RTC_SMM_LOADER_MESSAGE Answer{};  // written back by the SMM half
  std::vector<UINT8> Section;
  std::vector<UINT8> ImageSent;  // the image bytes of the loader message
  VOID *SectionBuffer = nullptr;
  std::vector<VOID *> Pool;  // every pool buffer handed out and not yet freed
  UINTN UnknownFrees = 0;
  VOID *SmmBase = nullptr;
};
FAKE *mFake;

VOID *TakePool(UINTN Size) {
  VOID *const Buffer = new UINT8[Size];
  mFake->Pool.push_back(Buffer);
  return Buffer;
}

EFI_STATUS EFIAPI FakeAllocatePool(UINT32, UINTN Size, VOID **Buffer) {
  if (EFI_ERROR(mFake->AllocateStatus)) {
    return mFake->AllocateStatus;
  }
  *Buffer = TakePool(Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  const auto Found = std::find(mFake->Pool.begin(), mFake->Pool.end(), Buffer);
  if (Found == mFake->Pool.end()) {
    ++mFake->UnknownFrees;
    return EFI_INVALID_PARAMETER;
  }
  mFake->Pool.erase(Found);
  delete[] static_cast<UINT8 *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeReadSection(EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_GUID *, UINT8, UINTN,
                                  VOID **Buffer, UINTN *BufferSize, UINT32 *) {
  if (EFI_ERROR(mFake->ReadStatus)) {
    return mFake->ReadStatus;
  }
  mFake->SectionBuffer = TakePool(mFake->Section.size());
  std::memcpy(mFake->SectionBuffer, mFake->Section.data(), mFake->Section.size());
  *Buffer = mFake->SectionBuffer;
  *BufferSize = mFake->Section.size();
  return EFI_SUCCESS;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL mVolume = {nullptr, nullptr, nullptr, FakeReadSection, nullptr,
                                         nullptr, 0,       nullptr, nullptr,         nullptr};

// The SMM half: takes the image out of the loader message and answers in its header.
EFI_STATUS EFIAPI FakeCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *CommBuffer,
                                  UINTN *CommSize) {
  if (EFI_ERROR(mFake->CommunicateStatus)) {
    return mFake->CommunicateStatus;
  }
  auto *const Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(CommBuffer);
  EXPECT_TRUE(SameGuid(Header->HeaderGuid, SMM_RTC_SMM_LOADER_GUID));
  EXPECT_EQ(*CommSize, SMM_COMMUNICATE_HEADER_SIZE + Header->MessageLength);
  const UINT8 *const Image = Header->Data + SMM_RTC_SMM_LOADER_HEADER_SIZE;
  mFake->ImageSent.assign(Image, Image + Header->MessageLength - SMM_RTC_SMM_LOADER_HEADER_SIZE);
  std::memcpy(Header->Data, &mFake->Answer, sizeof(mFake->Answer));
  return EFI_SUCCESS;
}

EFI_SMM_COMMUNICATION_PROTOCOL mCommunication = {FakeCommunicate};

EFI_STATUS EFIAPI FakeLocateDevicePath(EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **Path,
                                       EFI_HANDLE *Device) {
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*Path) +
                                                       (*Path)->Length[0]);
  *Device = reinterpret_cast<EFI_HANDLE>(0x1000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE, EFI_GUID *, VOID **Interface) {
  *Interface = &mVolume;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Guid, VOID *, VOID **Interface) {
  if (!SameGuid(*Guid, EFI_SMM_COMMUNICATION_PROTOCOL_GUID) ||
      EFI_ERROR(mFake->LocateCommunicationStatus)) {
    return EFI_NOT_FOUND;
  }
  *Interface = &mCommunication;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeInstall(EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE,
                              VOID *Interface) {
  static UINTN Made;
  if (SameGuid(*Guid, EFI_SMM_BASE_PROTOCOL_GUID)) {
    mFake->SmmBase = Interface;
  }
  if (*Handle == nullptr) {
    *Handle = &Made;
  }
  return EFI_SUCCESS;
}

// The caller's path: its volume, then its file, then the end.
std::vector<UINT8> CallerPath() {
  std::vector<UINT8> Path = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 20, 0};
  Path.resize(20);
  const std::vector<UINT8> File = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0};
  Path.insert(Path.end(), File.begin(), File.end());
  Path.resize(40);
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

struct HAND_OFF_CASE {
  const char *Name;
  void (*Arrange)(FAKE &Fake);
  EFI_STATUS Status;  // what Register returns
  bool Sent;          // whether the image reached the SMM half
};

const HAND_OFF_CASE CASES[] = {
    {"placed and started", [](FAKE &) {}, EFI_SUCCESS, true},
    {"refused by the SMM half", [](FAKE &Fake) { Fake.Answer.LoadStatus = EFI_UNSUPPORTED; },
     EFI_UNSUPPORTED, true},
    {"the copy's start fails", [](FAKE &Fake) { Fake.Answer.StartStatus = EFI_DEVICE_ERROR; },
     EFI_DEVICE_ERROR, true},
    {"Communicate fails", [](FAKE &Fake) { Fake.CommunicateStatus = EFI_INVALID_PARAMETER; },
     EFI_INVALID_PARAMETER, false},
    {"no pool for the message", [](FAKE &Fake) { Fake.AllocateStatus = EFI_OUT_OF_RESOURCES; },
     EFI_OUT_OF_RESOURCES, false},
    {"no communication protocol",
     [](FAKE &Fake) { Fake.LocateCommunicationStatus = EFI_NOT_FOUND; }, EFI_NOT_FOUND, false},
    {"the volume read fails", [](FAKE &Fake) { Fake.ReadStatus = EFI_DEVICE_ERROR; },
     EFI_DEVICE_ERROR, false},
};

TEST(SmmBaseDxeHandOff, EveryPoolBufferIsFreedAndTheFirstErrorComesBack) {
  for (const HAND_OFF_CASE &Case : CASES) {
    SCOPED_TRACE(Case.Name);
    FAKE Fake;
    mFake = &Fake;
    Fake.Section = ReadImageFile();
    Fake.Answer = {EFI_SUCCESS, EFI_SUCCESS, 0x0F9CC000, 0x5000, Fake.Section.size()};
    Case.Arrange(Fake);
    EFI_BOOT_SERVICES BootServices{};
    BootServices.InstallProtocolInterface = FakeInstall;
    BootServices.LocateDevicePath = reinterpret_cast<VOID *>(&FakeLocateDevicePath);
    BootServices.HandleProtocol = FakeHandleProtocol;
    BootServices.LocateProtocol = FakeLocateProtocol;
    BootServices.AllocatePool = reinterpret_cast<VOID *>(&FakeAllocatePool);
    BootServices.FreePool = reinterpret_cast<VOID *>(&FakeFreePool);
    EFI_SYSTEM_TABLE SystemTable{};
    SystemTable.BootServices = &BootServices;
    ASSERT_EQ(SmmBaseDxeEntry(nullptr, &SystemTable), EFI_SUCCESS);
    auto *const SmmBase = static_cast<EFI_SMM_BASE_PROTOCOL *>(Fake.SmmBase);
    ASSERT_NE(SmmBase, nullptr);

    std::vector<UINT8> Path = CallerPath();
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(SmmBase->Register(SmmBase, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                nullptr, 0, &Handle, FALSE),
              Case.Status);
    EXPECT_EQ(Fake.ImageSent == Fake.Section, Case.Sent);
    EXPECT_TRUE(Fake.Pool.empty()) << Fake.Pool.size() << " pool buffers left";
    EXPECT_EQ(Fake.UnknownFrees, 0u);
    for (VOID *Left : Fake.Pool) {
      delete[] static_cast<UINT8 *>(Left);
    }
  }
}

}  // namespace
