// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMM half and the SMI front driver on the host, around a fake PI SMM platform: SMRAM
// pages from one executable arena (the one SMRAM range the fake SMRAM access protocol
// lists), an SMM handle database, SMI handlers by GUID and the PI table's CPU I/O reaching
// the bench's emulated clock. The real SmmRtc image goes through the loader message, starts
// in the arena with the SMRAM system table, and the front, started once the record is
// there, calls its services. Each test runs in a process of its own (CTest runs the cases
// one by one), so the drivers' state starts fresh in each.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/smi-front/SmiFront.h"
#include "tests/qemu-platform/smm-base-smm/PeImage.h"
#include "tools/emulation/HandleDatabase.h"
#include "tools/emulation/Mc146818Clock.h"

extern "C" EFI_STATUS EFIAPI SmmBaseSmmEntry(IN EFI_HANDLE ImageHandle,
                                             IN EFI_SYSTEM_TABLE *SystemTable);
extern "C" EFI_STATUS EFIAPI SmiFrontEntry(IN EFI_HANDLE ImageHandle,
                                           IN EFI_SYSTEM_TABLE *SystemTable);

// The linker's __ImageBase of the firmware build: here the headers of a 64 KiB image.
struct FAKE_OWN_IMAGE {
  IMAGE_DOS_HEADER Dos;
  IMAGE_NT_HEADERS64 Nt;
};
FAKE_OWN_IMAGE mOwnImage asm("__ImageBase") = {{IMAGE_DOS_SIGNATURE, {}, sizeof(IMAGE_DOS_HEADER)},
                                               {IMAGE_NT_SIGNATURE, {}, {.SizeOfImage = 0x10000}}};

namespace {

using emulation::SameGuid;

// ---- The fake platform ----

// SMRAM pages: every allocation is kept, a free must name one allocation exactly, and the
// allocation call numbered mFailingAllocation (counted from 1) fails, to show what the SMM
// half does when SMRAM runs out halfway.
constexpr UINTN ARENA_SIZE = 1 << 20;
constexpr UINTN ARENA_PAGES = ARENA_SIZE / EFI_PAGE_SIZE;
// The arena lies between two pages of ordinary memory, for buffers at its edges.
constexpr UINTN MAPPED_SIZE = ARENA_SIZE + 2 * EFI_PAGE_SIZE;
UINT8 *mMapped;
UINT8 *mArena;

struct ALLOCATION {
  EFI_PHYSICAL_ADDRESS Base;
  UINTN Pages;
  UINT32 MemoryType;
};
std::vector<ALLOCATION> mAllocations;
UINTN mAllocationCalls;
UINTN mFailingAllocation;
UINTN mUnmatchedFrees;

EFI_PHYSICAL_ADDRESS ArenaPage(UINTN Page) {
  return reinterpret_cast<UINTN>(mArena) + Page * EFI_PAGE_SIZE;
}

bool PagesUnused(EFI_PHYSICAL_ADDRESS Base, UINTN Pages) {
  for (const ALLOCATION &Taken : mAllocations) {
    if (Base < Taken.Base + Taken.Pages * EFI_PAGE_SIZE &&
        Taken.Base < Base + Pages * EFI_PAGE_SIZE) {
      return false;
    }
  }
  return true;
}

EFI_STATUS EFIAPI FakeAllocatePages(UINT32 Type, UINT32 MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory) {
  if (++mAllocationCalls == mFailingAllocation || Pages == 0 || Pages > ARENA_PAGES) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Type == ALLOCATE_ANY_PAGES) {
    UINTN Page = 0;
    while (Page + Pages <= ARENA_PAGES && !PagesUnused(ArenaPage(Page), Pages)) {
      ++Page;
    }
    if (Page + Pages > ARENA_PAGES) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Memory = ArenaPage(Page);
  } else if (*Memory < ArenaPage(0) || *Memory % EFI_PAGE_SIZE != 0 ||
             (*Memory - ArenaPage(0)) / EFI_PAGE_SIZE + Pages > ARENA_PAGES) {
    return EFI_NOT_FOUND;
  } else if (!PagesUnused(*Memory, Pages)) {
    return EFI_NOT_FOUND;
  }
  mAllocations.push_back({*Memory, Pages, MemoryType});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  for (auto Taken = mAllocations.begin(); Taken != mAllocations.end(); ++Taken) {
    if (Taken->Base == Memory && Taken->Pages == Pages) {
      mAllocations.erase(Taken);
      return EFI_SUCCESS;
    }
  }
  ++mUnmatchedFrees;
  return EFI_NOT_FOUND;
}

UINTN PagesTaken() {
  UINTN Pages = 0;
  for (const ALLOCATION &Taken : mAllocations) {
    Pages += Taken.Pages;
  }
  return Pages;
}

// The memory type of the allocation that holds Address; 0 when none does.
UINT32 PageType(EFI_PHYSICAL_ADDRESS Address) {
  for (const ALLOCATION &Taken : mAllocations) {
    if (Address >= Taken.Base && Address - Taken.Base < Taken.Pages * EFI_PAGE_SIZE) {
      return Taken.MemoryType;
    }
  }
  return 0;
}

emulation::HandleDatabase mSmmDatabase;
emulation::HandleDatabase mBootDatabase;

// What the SMM handle database makes of the record the copy publishes, before it keeps it:
// nothing, unless a test moves or damages it.
SMM_RTC_PROTOCOL *(*mRecordAsKept)(SMM_RTC_PROTOCOL *Published);

EFI_STATUS EFIAPI FakeSmmInstall(EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE,
                                 VOID *Interface) {
  if (mRecordAsKept != nullptr && SameGuid(*Guid, SMM_RTC_PROTOCOL_GUID)) {
    Interface = mRecordAsKept(static_cast<SMM_RTC_PROTOCOL *>(Interface));
  }
  return mSmmDatabase.Install(Handle, *Guid, Interface);
}

EFI_STATUS EFIAPI FakeBootInstall(EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE,
                                  VOID *Interface) {
  return mBootDatabase.Install(Handle, *Guid, Interface);
}

EFI_STATUS EFIAPI FakeSmmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Guid, VOID **Interface) {
  return mSmmDatabase.HandleProtocol(Handle, *Guid, Interface);
}

EFI_STATUS EFIAPI FakeSmmLocateHandle(UINT32, EFI_GUID *Guid, VOID *, UINTN *BufferSize,
                                      EFI_HANDLE *Buffer) {
  return mSmmDatabase.LocateHandle(*Guid, BufferSize, Buffer);
}

EFI_STATUS EFIAPI FakeSmmLocateProtocol(EFI_GUID *Guid, VOID *, VOID **Interface) {
  return mSmmDatabase.LocateProtocol(*Guid, Interface);
}

std::vector<std::pair<EFI_GUID, EFI_SMM_HANDLER_ENTRY_POINT2>> mHandlers;
std::vector<std::pair<EFI_GUID, EFI_SMM_NOTIFY_FN>> mNotifies;

EFI_STATUS EFIAPI FakeSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                         const EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle) {
  mHandlers.emplace_back(*HandlerType, Handler);
  *DispatchHandle = &mHandlers;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeRegisterNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                     VOID **Registration) {
  mNotifies.emplace_back(*Protocol, Function);
  *Registration = &mNotifies;
  return EFI_SUCCESS;
}

emulation::Mc146818Clock *mClock;

EFI_STATUS EFIAPI ClockIoRead(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH Width,
                              UINT64 Address, UINTN Count, VOID *Buffer) {
  EFI_SMM_CPU_IO_INTERFACE *const Io = &mClock->Smst()->SmmIo;
  return Io->Io.Read(Io, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI ClockIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH Width,
                               UINT64 Address, UINTN Count, VOID *Buffer) {
  EFI_SMM_CPU_IO_INTERFACE *const Io = &mClock->Smst()->SmmIo;
  return Io->Io.Write(Io, Width, Address, Count, Buffer);
}

EFI_SMM_SYSTEM_TABLE2 mPiSmst;
EFI_SMM_BASE2_PROTOCOL mSmmBase2;
EFI_BOOT_SERVICES mBootServices;
EFI_SYSTEM_TABLE mSystemTable;

// The SMRAM map: the arena, as one descriptor.
EFI_STATUS EFIAPI FakeGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *SmramMapSize,
                                      EFI_SMRAM_DESCRIPTOR *SmramMap) {
  if (*SmramMapSize < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    *SmramMapSize = sizeof(EFI_SMRAM_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  const UINT64 Base = reinterpret_cast<UINTN>(mArena);
  *SmramMap = {Base, Base, ARENA_SIZE, 0};
  *SmramMapSize = sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}
EFI_SMM_ACCESS2_PROTOCOL mSmmAccess2 = {nullptr, nullptr, nullptr, FakeGetCapabilities, 0, 0};

EFI_STATUS EFIAPI FakeGetSmstLocation(EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  *Smst = &mPiSmst;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootLocate(EFI_GUID *Guid, VOID *, VOID **Interface) {
  if (SameGuid(*Guid, EFI_SMM_BASE2_PROTOCOL_GUID)) {
    *Interface = &mSmmBase2;
  } else if (SameGuid(*Guid, EFI_SMM_ACCESS2_PROTOCOL_GUID)) {
    *Interface = &mSmmAccess2;
  } else {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

std::vector<UINT8> ReadImageFile() {
  std::ifstream File(SMMRTC_IMAGE_PATH, std::ios::binary);
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

template <typename T>
T Field(const std::vector<UINT8> &File, UINTN Offset) {
  T Value;
  std::memcpy(&Value, File.data() + Offset, sizeof(T));
  return Value;
}

// The image with its first relocation of an unknown type: it passes the check and fails
// the placement, after the copy's pages are taken.
std::vector<UINT8> WithUnknownRelocation(std::vector<UINT8> File) {
  const UINTN Nt = Field<UINT32>(File, SMM_RTC_OFFSET_OF(IMAGE_DOS_HEADER, e_lfanew));
  const auto Headers = Field<IMAGE_NT_HEADERS64>(File, Nt);
  const UINT32 Table =
      Headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress;
  const UINTN Sections = Nt + SMM_RTC_OFFSET_OF(IMAGE_NT_HEADERS64, OptionalHeader) +
                         Headers.FileHeader.SizeOfOptionalHeader;
  for (UINTN Index = 0; Index < Headers.FileHeader.NumberOfSections; ++Index) {
    const auto Section =
        Field<IMAGE_SECTION_HEADER>(File, Sections + Index * sizeof(IMAGE_SECTION_HEADER));
    if (Section.VirtualAddress == Table) {
      const UINT16 HighLow = 0x3000;
      std::memcpy(&File[Section.PointerToRawData + sizeof(IMAGE_BASE_RELOCATION)], &HighLow, 2);
    }
  }
  return File;
}

class SmmBaseSmmTest : public testing::Test {
 protected:
  void SetUp() override {
    mMapped = static_cast<UINT8 *>(mmap(nullptr, MAPPED_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mMapped, MAP_FAILED);
    mArena = mMapped + EFI_PAGE_SIZE;
    mClock = &Clock;
    Clock.SetTime({2071, 5, 10, 14, 30, 45});
    mPiSmst.Hdr.Signature = 0x54534D53;
    mPiSmst.SmmIo.Io = {ClockIoRead, ClockIoWrite};
    mPiSmst.SmmAllocatePages = FakeAllocatePages;
    mPiSmst.SmmFreePages = FakeFreePages;
    mPiSmst.SmmInstallProtocolInterface = FakeSmmInstall;
    mPiSmst.SmmHandleProtocol = FakeSmmHandleProtocol;
    mPiSmst.SmmLocateProtocol = FakeSmmLocateProtocol;
    mPiSmst.SmmLocateHandle = FakeSmmLocateHandle;
    mPiSmst.SmmRegisterProtocolNotify = FakeRegisterNotify;
    mPiSmst.SmiHandlerRegister = FakeSmiHandlerRegister;
    mPiSmst.NumberOfCpus = 1;
    mSmmBase2 = {nullptr, FakeGetSmstLocation};
    mBootServices.LocateProtocol = FakeBootLocate;
    mBootServices.InstallProtocolInterface = FakeBootInstall;
    mSystemTable.BootServices = &mBootServices;
    ASSERT_EQ(SmmBaseSmmEntry(nullptr, &mSystemTable), EFI_SUCCESS);
  }

  void TearDown() override { munmap(mMapped, MAPPED_SIZE); }

  // Sends the Size bytes at Buffer to the handler registered under Guid, as the SMM core
  // hands a message.
  EFI_STATUS SendAt(const EFI_GUID &Guid, VOID *Buffer, UINTN Size) {
    for (const auto &[HandlerGuid, Handler] : mHandlers) {
      if (SameGuid(HandlerGuid, Guid)) {
        return Handler(nullptr, nullptr, Buffer, &Size);
      }
    }
    ADD_FAILURE() << "no handler";
    return EFI_NOT_FOUND;
  }

  EFI_STATUS Send(const EFI_GUID &Guid, std::vector<UINT8> &Bytes) {
    return SendAt(Guid, Bytes.data(), Bytes.size());
  }

  SMM_RTC_SMM_LOADER_MESSAGE Load(const std::vector<UINT8> &Image, UINT64 ClaimedSize) {
    std::vector<UINT8> Bytes(SMM_RTC_SMM_LOADER_HEADER_SIZE + Image.size());
    const SMM_RTC_SMM_LOADER_MESSAGE Header = {0, 0, 0, 0, ClaimedSize};
    std::memcpy(Bytes.data(), &Header, sizeof(Header));
    std::memcpy(Bytes.data() + SMM_RTC_SMM_LOADER_HEADER_SIZE, Image.data(), Image.size());
    EXPECT_EQ(Send(SMM_RTC_SMM_LOADER_GUID, Bytes), EFI_SUCCESS);
    SMM_RTC_SMM_LOADER_MESSAGE Answer;
    std::memcpy(&Answer, Bytes.data(), sizeof(Answer));
    return Answer;
  }

  SMM_RTC_SMM_LOADER_MESSAGE Load(const std::vector<UINT8> &Image) {
    return Load(Image, Image.size());
  }

  SMM_RTC_SMI_SERVICE_MESSAGE GetTime() {
    SMM_RTC_SMI_SERVICE_MESSAGE Message{};
    Message.Header = {SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_SERVICE_MESSAGE_SIZE, 0};
    Message.Arguments = SMM_RTC_SMI_ARG_TIME;
    std::vector<UINT8> Bytes(sizeof(Message));
    std::memcpy(Bytes.data(), &Message, sizeof(Message));
    EXPECT_EQ(Send(SMM_RTC_SMI_FRONT_GUID, Bytes), EFI_SUCCESS);
    std::memcpy(&Message, Bytes.data(), sizeof(Message));
    return Message;
  }

  emulation::Mc146818Clock Clock;
};

TEST_F(SmmBaseSmmTest, StartUpRegistersTheHandlersAndTheFrameworkBase) {
  EXPECT_EQ(mHandlers.size(), 1u);
  ASSERT_EQ(mBootDatabase.Protocols().size(), 1u);
  EXPECT_TRUE(SameGuid(mBootDatabase.Protocols()[0].Guid, SMM_RTC_SMM_BASE_READY_PROTOCOL_GUID));

  EFI_GUID FrameworkGuid = EFI_SMM_BASE_PROTOCOL_GUID;
  EFI_SMM_BASE_PROTOCOL *Base = nullptr;
  ASSERT_EQ(FakeSmmLocateProtocol(&FrameworkGuid, nullptr, reinterpret_cast<VOID **>(&Base)),
            EFI_SUCCESS);
  BOOLEAN InSmm = FALSE;
  EXPECT_EQ(Base->InSmm(Base, &InSmm), EFI_SUCCESS);
  EXPECT_EQ(InSmm, TRUE);
  EFI_SMM_SYSTEM_TABLE *Smst = nullptr;
  EXPECT_EQ(Base->GetSmstLocation(Base, &Smst), EFI_SUCCESS);
  ASSERT_NE(Smst, nullptr);
  EXPECT_EQ(Smst->Hdr.Signature, 0x54534D53u);
  EXPECT_EQ(Base->Register(Base, nullptr, nullptr, 0, nullptr, FALSE), EFI_UNSUPPORTED);

  // The Framework table's SmmIo reaches the clock through the PI table's.
  UINT8 Index = RTC_REG_B;
  EXPECT_EQ(Smst->SmmIo.Io.Write(&Smst->SmmIo, SMM_IO_UINT8, RTC_INDEX_PORT, 1, &Index),
            EFI_SUCCESS);
  UINT8 RegisterB = 0;
  EXPECT_EQ(Smst->SmmIo.Io.Read(&Smst->SmmIo, SMM_IO_UINT8, RTC_DATA_PORT, 1, &RegisterB),
            EFI_SUCCESS);
  EXPECT_EQ(RegisterB, Clock.Cmos[RTC_REG_B]);
}

TEST_F(SmmBaseSmmTest, TheRealImageStartsInSmramAndTheFrontCallsItsServices) {
  // The front's record is not there yet: its start fails and registers nothing.
  EXPECT_EQ(SmiFrontEntry(nullptr, &mSystemTable), EFI_NOT_FOUND);
  EXPECT_EQ(mHandlers.size(), 1u);
  const std::vector<UINT8> Image = ReadImageFile();
  const SMM_RTC_SMM_LOADER_MESSAGE Answer = Load(Image);
  ASSERT_EQ(Answer.LoadStatus, EFI_SUCCESS);
  EXPECT_EQ(Answer.StartStatus, EFI_SUCCESS);
  EXPECT_EQ(Answer.CopySize, 0x5000u);
  EXPECT_GE(Answer.CopyBase, reinterpret_cast<UINTN>(mArena));

  // Headers and data pages as runtime data, the code page as runtime code.
  EXPECT_EQ(PageType(Answer.CopyBase), EFI_RUNTIME_SERVICES_DATA);
  EXPECT_EQ(PageType(Answer.CopyBase + 0x1000), EFI_RUNTIME_SERVICES_CODE);
  EXPECT_EQ(PageType(Answer.CopyBase + 0x2000), EFI_RUNTIME_SERVICES_DATA);
  // The staging copy of the file is given back: SMRAM holds the copy's pages alone.
  EXPECT_EQ(PagesTaken(), Answer.CopySize / EFI_PAGE_SIZE);
  for (const ALLOCATION &Taken : mAllocations) {
    EXPECT_GE(Taken.Base, Answer.CopyBase);
    EXPECT_LE(Taken.Base + Taken.Pages * EFI_PAGE_SIZE, Answer.CopyBase + Answer.CopySize);
  }
  EXPECT_EQ(mUnmatchedFrees, 0u);

  // The copy published its record in the SMM handle database, inside the copy.
  EFI_GUID RecordGuid = SMM_RTC_PROTOCOL_GUID;
  SMM_RTC_PROTOCOL *Record = nullptr;
  ASSERT_EQ(FakeSmmLocateProtocol(&RecordGuid, nullptr, reinterpret_cast<VOID **>(&Record)),
            EFI_SUCCESS);
  EXPECT_GE(reinterpret_cast<UINTN>(Record), Answer.CopyBase);
  EXPECT_LT(reinterpret_cast<UINTN>(Record), Answer.CopyBase + Answer.CopySize);

  ASSERT_EQ(SmiFrontEntry(nullptr, &mSystemTable), EFI_SUCCESS);
  const SMM_RTC_SMI_SERVICE_MESSAGE Reply = GetTime();
  EXPECT_EQ(Reply.Header.Status, EFI_SUCCESS);
  EXPECT_EQ(Reply.Time.Year, 2071);
  EXPECT_EQ(Reply.Time.Second, 45);
  EXPECT_EQ(Reply.IoCalls, 24u);  // logged by the front, through the Framework table's SmmIo

  SMM_RTC_SMI_LOCATE_MESSAGE Locate{};
  Locate.Header = {SMM_RTC_SMI_LOCATE, SMM_RTC_SMI_SERVICE_MESSAGE_SIZE, 0};
  std::vector<UINT8> Bytes(sizeof(Locate));
  std::memcpy(Bytes.data(), &Locate, sizeof(Locate));
  EXPECT_EQ(Send(SMM_RTC_SMI_FRONT_GUID, Bytes), EFI_SUCCESS);
  std::memcpy(&Locate, Bytes.data(), sizeof(Locate));
  EXPECT_EQ(Locate.Record, reinterpret_cast<UINTN>(Record));
  EXPECT_EQ(Locate.ImageBase, Answer.CopyBase);  // the copy's loaded image, found by the front

  EXPECT_EQ(Load(Image).LoadStatus, EFI_ACCESS_DENIED);  // one image, ever
}

// More loads than the arena could serve if each kept the copy's five pages.
constexpr UINTN FAILED_LOADS = ARENA_PAGES / 5 + 1;

TEST_F(SmmBaseSmmTest, FailedLoadsGiveBackEverySmramPage) {
  const std::vector<UINT8> Image = ReadImageFile();
  const struct {
    const char *Name;
    std::vector<UINT8> File;
  } Cases[] = {
      {"refused by the check", std::vector<UINT8>(Image.begin(), Image.begin() + 1000)},
      {"refused by the placement", WithUnknownRelocation(Image)},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    for (UINTN Attempt = 0; Attempt < FAILED_LOADS; ++Attempt) {
      ASSERT_EQ(Load(Case.File).LoadStatus, EFI_UNSUPPORTED);
      ASSERT_EQ(PagesTaken(), 0u) << "after attempt " << Attempt;
    }
  }
  EXPECT_EQ(mUnmatchedFrees, 0u);
  EXPECT_EQ(Load(Image).LoadStatus, EFI_SUCCESS);
  ASSERT_EQ(SmiFrontEntry(nullptr, &mSystemTable), EFI_SUCCESS);
  EXPECT_EQ(GetTime().Header.Status, EFI_SUCCESS);
}

// A real load makes five allocations: the staging copy of the file, the probe for a free
// range, then the headers' data page, the code page and the data pages at that range.
TEST_F(SmmBaseSmmTest, SmramRunningOutHalfwayGivesBackThePagesTakenBefore) {
  const std::vector<UINT8> Image = ReadImageFile();
  for (UINTN Failing = 1; Failing <= 5; ++Failing) {
    SCOPED_TRACE(testing::Message() << "allocation " << Failing << " fails");
    mFailingAllocation = mAllocationCalls + Failing;
    EXPECT_EQ(Load(Image).LoadStatus, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(PagesTaken(), 0u);
  }
  EXPECT_EQ(mUnmatchedFrees, 0u);
  mFailingAllocation = 0;
  EXPECT_EQ(Load(Image).LoadStatus, EFI_SUCCESS);
}

// The copy as the SMM half started it, from the loaded-image protocol it installed.
const EFI_LOADED_IMAGE_PROTOCOL *StartedCopy() {
  return static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(
      mSmmDatabase.Find(EFI_LOADED_IMAGE_PROTOCOL_GUID));
}

EFI_STATUS EFIAPI ForeignGetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) {
  return EFI_SUCCESS;
}

SMM_RTC_PROTOCOL mForeignRecord;

struct RECORD_CASE {
  const char *Name;
  SMM_RTC_PROTOCOL *(*AsKept)(SMM_RTC_PROTOCOL *Published);
  EFI_STATUS FrontStatus;  // what the front's GetTime answers: EFI_NOT_READY if not kept
};

const RECORD_CASE RECORD_CASES[] = {
    {"AsPublished", [](SMM_RTC_PROTOCOL *Published) { return Published; }, EFI_SUCCESS},
    {"OutsideTheCopyItsSlotsInside",
     [](SMM_RTC_PROTOCOL *Published) {
       mForeignRecord = *Published;
       return &mForeignRecord;
     },
     EFI_NOT_READY},
    {"AcrossTheCopysEnd",
     [](SMM_RTC_PROTOCOL *Published) {
       const EFI_LOADED_IMAGE_PROTOCOL *Copy = StartedCopy();
       auto *const Moved = static_cast<UINT8 *>(Copy->ImageBase) + Copy->ImageSize - 16;
       std::memcpy(Moved, Published, sizeof(*Published));  // the arena goes on past the copy
       return reinterpret_cast<SMM_RTC_PROTOCOL *>(Moved);
     },
     EFI_NOT_READY},
    {"ASlotOutsideTheCopy",
     [](SMM_RTC_PROTOCOL *Published) {
       Published->GetTime = ForeignGetTime;
       return Published;
     },
     EFI_NOT_READY},
};

void PrintTo(const RECORD_CASE &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class SmmBaseSmmRecordTest : public SmmBaseSmmTest,
                             public testing::WithParamInterface<RECORD_CASE> {};

// The front, started once the record is published, calls it only when the record and each
// of its slots lie in SMRAM and in the one loaded image that holds the record: the copy.
TEST_P(SmmBaseSmmRecordTest, TheFrontKeepsOnlyARecordInsideTheCopy) {
  mRecordAsKept = GetParam().AsKept;
  const SMM_RTC_SMM_LOADER_MESSAGE Answer = Load(ReadImageFile());
  mRecordAsKept = nullptr;
  ASSERT_EQ(Answer.LoadStatus, EFI_SUCCESS);
  EXPECT_EQ(Answer.StartStatus, EFI_SUCCESS);
  ASSERT_EQ(SmiFrontEntry(nullptr, &mSystemTable), EFI_SUCCESS);
  EXPECT_EQ(GetTime().Header.Status, GetParam().FrontStatus);
}

INSTANTIATE_TEST_SUITE_P(Records, SmmBaseSmmRecordTest, testing::ValuesIn(RECORD_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(SmmBaseSmmTest, RefusedImagesLeaveTheLoaderOpenUntilTheLock) {
  const std::vector<UINT8> Image = ReadImageFile();
  std::vector<UINT8> Header(SMM_RTC_SMM_LOADER_HEADER_SIZE - 1, 0xC3);
  const std::vector<UINT8> Sent(Header);
  EXPECT_EQ(Send(SMM_RTC_SMM_LOADER_GUID, Header), EFI_SUCCESS);
  EXPECT_EQ(Header, Sent) << "a message shorter than the header was written";
  const SMM_RTC_SMM_LOADER_MESSAGE Oversized = Load(Image, Image.size() + 1);
  EXPECT_EQ(Oversized.LoadStatus, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Oversized.StartStatus, EFI_NOT_READY);  // a refused message is answered whole
  EXPECT_EQ(Load(Image, SMM_RTC_SMM_LOADER_LARGEST_IMAGE + 1).LoadStatus, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Load(std::vector<UINT8>(Image.begin(), Image.begin() + 1000)).LoadStatus,
            EFI_UNSUPPORTED);

  ASSERT_EQ(mNotifies.size(), 1u);
  const EFI_GUID ReadyToLock = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  EXPECT_TRUE(SameGuid(mNotifies[0].first, ReadyToLock));
  mNotifies[0].second(&ReadyToLock, nullptr, nullptr);
  const SMM_RTC_SMM_LOADER_MESSAGE Locked = Load(Image);
  EXPECT_EQ(Locked.LoadStatus, EFI_ACCESS_DENIED);
  EXPECT_EQ(Locked.StartStatus, EFI_NOT_READY);
  EXPECT_EQ(SmiFrontEntry(nullptr, &mSystemTable), EFI_NOT_FOUND);  // no record, ever
}

// Messages the front refuses without writing a byte: too short for a header, none at all,
// or lying in SMRAM. The SMM core hears EFI_SUCCESS from its handler all the same, as it
// does for an answered message: a refusal is the caller's to read, not the core's.
TEST_F(SmmBaseSmmTest, TheFrontsHandlerAnswersTheSmmCoreWithSuccess) {
  const SMM_RTC_SMM_LOADER_MESSAGE Loaded = Load(ReadImageFile());
  ASSERT_EQ(Loaded.LoadStatus, EFI_SUCCESS);
  ASSERT_EQ(SmiFrontEntry(nullptr, &mSystemTable), EFI_SUCCESS);
  std::vector<UINT8> Short(SMM_RTC_SMI_HEADER_SIZE - 1, 0xC3);
  EXPECT_EQ(Send(SMM_RTC_SMI_FRONT_GUID, Short), EFI_SUCCESS);
  EXPECT_EQ(Short, std::vector<UINT8>(SMM_RTC_SMI_HEADER_SIZE - 1, 0xC3));
  EXPECT_EQ(SendAt(SMM_RTC_SMI_FRONT_GUID, nullptr, SMM_RTC_SMI_SERVICE_MESSAGE_SIZE), EFI_SUCCESS);
  UINT8 *const InCopy = reinterpret_cast<UINT8 *>(Loaded.CopyBase) + 0x100;
  const std::vector<UINT8> Before(InCopy, InCopy + SMM_RTC_SMI_SERVICE_MESSAGE_SIZE);
  EXPECT_EQ(SendAt(SMM_RTC_SMI_FRONT_GUID, InCopy, SMM_RTC_SMI_SERVICE_MESSAGE_SIZE), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(InCopy, InCopy + SMM_RTC_SMI_SERVICE_MESSAGE_SIZE), Before);
  EXPECT_EQ(GetTime().Header.Status, EFI_SUCCESS);
}

// A loader message at a place of the fake platform: where it starts, its size, and whether
// it must be answered (LoadStatus written) or left as it was.
struct PLACED_MESSAGE {
  const char *Name;
  UINT8 *(*Start)(const SMM_RTC_SMM_LOADER_MESSAGE &Loaded);
  UINTN Size;
  bool Answered;
};

constexpr UINTN HEADER = SMM_RTC_SMM_LOADER_HEADER_SIZE;

const PLACED_MESSAGE mPlacedMessages[] = {
    {"ends where SMRAM starts", [](const auto &) { return mArena - HEADER; }, HEADER, true},
    {"last byte on SMRAM's first", [](const auto &) { return mArena - HEADER + 1; }, HEADER, false},
    {"starts where SMRAM ends", [](const auto &) { return mArena + ARENA_SIZE; }, HEADER, true},
    {"first byte on SMRAM's last", [](const auto &) { return mArena + ARENA_SIZE - 1; }, HEADER,
     false},
    {"inside the copy",
     [](const auto &Loaded) { return reinterpret_cast<UINT8 *>(Loaded.CopyBase) + 0x100; }, HEADER,
     false},
    {"inside the SMM half's own image",
     [](const auto &) { return reinterpret_cast<UINT8 *>(&mOwnImage); }, HEADER, false},
};

TEST_F(SmmBaseSmmTest, AfterALoadMessagesReachingIntoSmramOrTheSmmHalfAreLeftAlone) {
  const SMM_RTC_SMM_LOADER_MESSAGE Loaded = Load(ReadImageFile());
  ASSERT_EQ(Loaded.LoadStatus, EFI_SUCCESS);
  for (const PLACED_MESSAGE &Case : mPlacedMessages) {
    SCOPED_TRACE(Case.Name);
    UINT8 *const Start = Case.Start(Loaded);
    std::vector<UINT8> Before(Start, Start + Case.Size);
    const SMM_RTC_SMM_LOADER_MESSAGE Header = {0x11, 0x22, 0, 0, 0};
    if (Case.Answered) {
      std::memcpy(Start, &Header, sizeof(Header));
      Before.assign(Start, Start + Case.Size);
    }
    EXPECT_EQ(SendAt(SMM_RTC_SMM_LOADER_GUID, Start, Case.Size), EFI_SUCCESS);
    SMM_RTC_SMM_LOADER_MESSAGE After;
    std::memcpy(&After, Start, sizeof(After));
    if (Case.Answered) {
      EXPECT_EQ(After.LoadStatus, EFI_ACCESS_DENIED);  // one image, ever
    } else {
      EXPECT_EQ(std::vector<UINT8>(Start, Start + Case.Size), Before) << "SMRAM was written";
    }
  }
}

}  // namespace
