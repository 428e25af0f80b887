// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmmBaseSmm: the SMM half of the test platform's Framework SMM base, a PI SMM driver. It
// receives SmmRtc's PE32 image from the DXE half through the loader message, places it in
// SMRAM pages and starts it there with a system table of its own in SMRAM, so that the
// copy's start-up never reaches outside SMRAM. The copy's boot services are the PI SMM
// handle database's, where the Framework SMM base protocol of this half waits for it: its
// InSmm answers TRUE and its SMM system table's SmmIo forwards to the PI table's. The
// copy's record then waits in the SMM handle database for the SMI front, a driver of its
// own (tests/qemu-platform/smi-front/).
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/SmramRanges.h"
#include "tests/qemu-platform/smm-base-smm/PeImage.h"
#include "tools/uefi-app/SmmRtcSmi.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this image's first byte, defined by the linker

namespace {

constexpr UINT64 SMST_SIGNATURE = 0x54534D53;                  // "SMST"
constexpr UINT64 SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"

EFI_GUID mFrameworkSmmBaseProtocolGuid = EFI_SMM_BASE_PROTOCOL_GUID;
EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID mReadyProtocolGuid = SMM_RTC_SMM_BASE_READY_PROTOCOL_GUID;
constexpr EFI_GUID mLoaderGuid = SMM_RTC_SMM_LOADER_GUID;

EFI_SMM_SYSTEM_TABLE2 *mPiSmst;

// What the copy is given, all in this image's data and so in SMRAM.
EFI_SMM_SYSTEM_TABLE mFrameworkSmst;
EFI_SMM_BASE_PROTOCOL mFrameworkSmmBase;
EFI_BOOT_SERVICES mCopyBootServices;
EFI_SYSTEM_TABLE mCopySystemTable;
EFI_LOADED_IMAGE_PROTOCOL mCopyLoadedImage;
EFI_HANDLE mCopyHandle;
EFI_HANDLE mFrameworkSmmBaseHandle;

// The loader takes one image, ever, and none once SMRAM is locked: from then on no code
// outside SMM may bring code into it.
BOOLEAN mLoaderClosed;
constexpr EFI_GUID mReadyToLockProtocolGuid = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;

// What no loader message may overlap: the platform's SMRAM, this image and the copy.
SMRAM_RANGES mProtected;

void CopyBytes(VOID *Destination, const VOID *Source, UINTN Size) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  const auto *From = static_cast<const volatile UINT8 *>(Source);
  for (UINTN Index = 0; Index < Size; ++Index) {
    To[Index] = From[Index];
  }
}

UINTN PagesFor(UINTN Size) {
  return (Size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

// ---- What the copy calls ----

EFI_STATUS EFIAPI UnsupportedService() {
  return EFI_UNSUPPORTED;
}

// One CPU I/O service of the Framework table, forwarded to the same service (PAIR, Mem or
// Io, and its SERVICE, Read or Write) of the PI table's. The PI table's services are read
// at each call: the SMI front logs requests by standing in front of them once it starts,
// after the copy.
template <EFI_SMM_IO_ACCESS2 EFI_SMM_CPU_IO2_PROTOCOL::*PAIR,
          EFI_SMM_CPU_IO2 EFI_SMM_IO_ACCESS2::*SERVICE>
EFI_STATUS EFIAPI Forward(IN EFI_SMM_CPU_IO_INTERFACE *, IN EFI_SMM_IO_WIDTH Width,
                          IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer) {
  const EFI_SMM_CPU_IO2_PROTOCOL &Io = mPiSmst->SmmIo;
  return (Io.*PAIR.*SERVICE)(&Io, Width, Address, Count, Buffer);
}

// Nothing is loaded from inside SMM: the copy that runs here came through the loader.
EFI_STATUS EFIAPI SmramRegister(IN EFI_SMM_BASE_PROTOCOL *, IN EFI_DEVICE_PATH_PROTOCOL *,
                                IN VOID *, IN UINTN, OUT EFI_HANDLE *, IN BOOLEAN) {
  return EFI_UNSUPPORTED;
}

// This base exists only inside SMM: whoever asks is in SMM.
EFI_STATUS EFIAPI SmramInSmm(IN EFI_SMM_BASE_PROTOCOL *, OUT BOOLEAN *InSmm) {
  if (InSmm == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *InSmm = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmramGetSmstLocation(IN EFI_SMM_BASE_PROTOCOL *,
                                       OUT EFI_SMM_SYSTEM_TABLE **Smst) {
  if (Smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Smst = &mFrameworkSmst;
  return EFI_SUCCESS;
}

// The Framework SMM system table over the PI one: the CPU I/O and allocation services are
// the PI table's; nothing else is offered.
void BuildFrameworkSmst() {
  VOID *const Unsupported = reinterpret_cast<VOID *>(&UnsupportedService);
  mFrameworkSmst.Hdr.Signature = SMST_SIGNATURE;
  mFrameworkSmst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  mFrameworkSmst.SmmFirmwareVendor = mPiSmst->SmmFirmwareVendor;
  mFrameworkSmst.SmmFirmwareRevision = mPiSmst->SmmFirmwareRevision;
  mFrameworkSmst.SmmInstallConfigurationTable = Unsupported;
  using PI_IO = EFI_SMM_CPU_IO2_PROTOCOL;
  mFrameworkSmst.SmmIo.Mem = {Forward<&PI_IO::Mem, &EFI_SMM_IO_ACCESS2::Read>,
                              Forward<&PI_IO::Mem, &EFI_SMM_IO_ACCESS2::Write>};
  mFrameworkSmst.SmmIo.Io = {Forward<&PI_IO::Io, &EFI_SMM_IO_ACCESS2::Read>,
                             Forward<&PI_IO::Io, &EFI_SMM_IO_ACCESS2::Write>};
  mFrameworkSmst.SmmAllocatePool = reinterpret_cast<VOID *>(mPiSmst->SmmAllocatePool);
  mFrameworkSmst.SmmFreePool = mPiSmst->SmmFreePool;
  mFrameworkSmst.SmmAllocatePages = reinterpret_cast<VOID *>(mPiSmst->SmmAllocatePages);
  mFrameworkSmst.SmmFreePages = reinterpret_cast<VOID *>(mPiSmst->SmmFreePages);
  mFrameworkSmst.SmmStartupThisAp = Unsupported;
  mFrameworkSmst.CurrentlyExecutingCpu = mPiSmst->CurrentlyExecutingCpu;
  mFrameworkSmst.NumberOfCpus = mPiSmst->NumberOfCpus;
}

// The system table the copy starts with: its boot services reach the SMM handle database,
// every other member is EFI_UNSUPPORTED or NULL.
void BuildCopySystemTable() {
  VOID **const Services = reinterpret_cast<VOID **>(&mCopyBootServices.RaiseTPL);
  for (UINTN Index = 0; Index < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 8;
       ++Index) {
    Services[Index] = reinterpret_cast<VOID *>(&UnsupportedService);
  }
  mCopyBootServices.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  mCopyBootServices.InstallProtocolInterface = mPiSmst->SmmInstallProtocolInterface;
  mCopyBootServices.HandleProtocol = mPiSmst->SmmHandleProtocol;
  mCopyBootServices.LocateProtocol = mPiSmst->SmmLocateProtocol;
  mCopySystemTable.Hdr.Signature = SYSTEM_TABLE_SIGNATURE;
  mCopySystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  mCopySystemTable.BootServices = &mCopyBootServices;

  mFrameworkSmmBase = {SmramRegister,
                       reinterpret_cast<VOID *>(&UnsupportedService),
                       reinterpret_cast<VOID *>(&UnsupportedService),
                       reinterpret_cast<VOID *>(&UnsupportedService),
                       SmramInSmm,
                       reinterpret_cast<VOID *>(&UnsupportedService),
                       reinterpret_cast<VOID *>(&UnsupportedService),
                       SmramGetSmstLocation};
}

// ---- The loader ----

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle,
                                                  IN EFI_SYSTEM_TABLE *SystemTable);

constexpr UINT32 ALLOCATE_ADDRESS = 2;

bool IsCodePage(const UINT8 *File, UINTN FileSize, UINTN Page) {
  return PeImageIsCodePage(File, FileSize, static_cast<UINT32>(Page * EFI_PAGE_SIZE));
}

// The number of pages from Page on, below Limit, that are all code or all data, and which.
UINTN RunAt(const UINT8 *File, UINTN FileSize, UINTN Page, UINTN Limit, bool *Code) {
  *Code = IsCodePage(File, FileSize, Page);
  UINTN Run = 1;
  while (Page + Run < Limit && IsCodePage(File, FileSize, Page + Run) == *Code) {
    ++Run;
  }
  return Run;
}

// Gives back the copy's pages below Limit, the end of a run, one run at a time as
// AllocateCopyPages took them.
void FreeCopyPages(const UINT8 *File, UINTN FileSize, EFI_PHYSICAL_ADDRESS Base, UINTN Limit) {
  UINTN Page = 0;
  while (Page < Limit) {
    bool Code = false;
    const UINTN Run = RunAt(File, FileSize, Page, Limit, &Code);
    mPiSmst->SmmFreePages(Base + Page * EFI_PAGE_SIZE, Run);
    Page += Run;
  }
}

// Allocates the copy's pages at one free range, each run of pages with the memory type its
// sections need: code pages as runtime code, the rest (headers, read-only and writable data)
// as runtime data. Once SMRAM is locked the firmware maps code pages read-only and data
// pages non-executable, and the services still write their data. When a run cannot be had,
// the runs taken before it are given back.
EFI_STATUS AllocateCopyPages(const UINT8 *File, UINTN FileSize, UINT32 SizeOfImage,
                             EFI_PHYSICAL_ADDRESS *Base) {
  const UINTN Pages = PagesFor(SizeOfImage);
  RETURN_IF_ERROR(
      mPiSmst->SmmAllocatePages(ALLOCATE_ANY_PAGES, EFI_RUNTIME_SERVICES_DATA, Pages, Base));
  RETURN_IF_ERROR(mPiSmst->SmmFreePages(*Base, Pages));
  UINTN Page = 0;
  while (Page < Pages) {
    bool Code = false;
    const UINTN Run = RunAt(File, FileSize, Page, Pages, &Code);
    EFI_PHYSICAL_ADDRESS At = *Base + Page * EFI_PAGE_SIZE;
    const EFI_STATUS Status = mPiSmst->SmmAllocatePages(
        ALLOCATE_ADDRESS, Code ? EFI_RUNTIME_SERVICES_CODE : EFI_RUNTIME_SERVICES_DATA, Run, &At);
    if (EFI_ERROR(Status)) {
      FreeCopyPages(File, FileSize, *Base, Page);
      return Status;
    }
    Page += Run;
  }
  return EFI_SUCCESS;
}

// Copies the file into SMRAM, checks it there and places it in pages of its own. Whatever
// fails, the staging pages and every page of the copy are given back; on success only the
// copy's pages stay taken.
EFI_STATUS PlaceCopy(const UINT8 *Source, UINTN FileSize, PE_IMAGE_INFO *Info, UINT8 **Copy) {
  EFI_PHYSICAL_ADDRESS Staging = 0;
  RETURN_IF_ERROR(mPiSmst->SmmAllocatePages(ALLOCATE_ANY_PAGES, EFI_RUNTIME_SERVICES_DATA,
                                            PagesFor(FileSize), &Staging));
  auto *const File = reinterpret_cast<UINT8 *>(Staging);
  CopyBytes(File, Source, FileSize);
  EFI_STATUS Status = PeImageCheck(File, FileSize, Info);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  if (!EFI_ERROR(Status)) {
    Status = AllocateCopyPages(File, FileSize, Info->SizeOfImage, &Pages);
  }
  if (!EFI_ERROR(Status)) {
    Status = PeImagePlace(File, FileSize, Info, reinterpret_cast<UINT8 *>(Pages));
    if (EFI_ERROR(Status)) {
      FreeCopyPages(File, FileSize, Pages, PagesFor(Info->SizeOfImage));
    } else {
      *Copy = reinterpret_cast<UINT8 *>(Pages);
    }
  }
  mPiSmst->SmmFreePages(Staging, PagesFor(FileSize));
  return Status;
}

// Starts the placed copy with the SMRAM system table; its entry point's status.
EFI_STATUS StartCopy(UINT8 *Copy, const PE_IMAGE_INFO &Info) {
  mCopyLoadedImage.Revision = 0x1000;
  mCopyLoadedImage.SystemTable = &mCopySystemTable;
  mCopyLoadedImage.ImageBase = Copy;
  mCopyLoadedImage.ImageSize = Info.SizeOfImage;
  mCopyLoadedImage.ImageCodeType = EFI_RUNTIME_SERVICES_CODE;
  mCopyLoadedImage.ImageDataType = EFI_RUNTIME_SERVICES_DATA;
  RETURN_IF_ERROR(mPiSmst->SmmInstallProtocolInterface(&mCopyHandle, &mLoadedImageProtocolGuid,
                                                       EFI_NATIVE_INTERFACE, &mCopyLoadedImage));
  const auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Copy + Info.AddressOfEntryPoint);
  return Entry(mCopyHandle, &mCopySystemTable);
}

// Places and starts the image of a loader message that lies outside every protected
// range and holds at least the header; the answer goes in Message.
void AnswerLoad(const UINT8 *CommBuffer, UINTN MessageSize, SMM_RTC_SMM_LOADER_MESSAGE &Message) {
  Message.StartStatus = EFI_NOT_READY;
  if (mLoaderClosed) {
    Message.LoadStatus = EFI_ACCESS_DENIED;
    return;
  }
  if (Message.ImageSize > SMM_RTC_SMM_LOADER_LARGEST_IMAGE ||
      Message.ImageSize > MessageSize - SMM_RTC_SMM_LOADER_HEADER_SIZE) {
    Message.LoadStatus = EFI_BAD_BUFFER_SIZE;
    return;
  }
  PE_IMAGE_INFO Info = {0, 0};
  UINT8 *Copy = nullptr;
  Message.LoadStatus =
      PlaceCopy(CommBuffer + SMM_RTC_SMM_LOADER_HEADER_SIZE, Message.ImageSize, &Info, &Copy);
  if (EFI_ERROR(Message.LoadStatus)) {
    return;
  }
  mLoaderClosed = TRUE;
  // The copy is SMRAM to the end of its last page: no message may reach into it.
  SmramRangesAdd(&mProtected, reinterpret_cast<UINTN>(Copy),
                 PagesFor(Info.SizeOfImage) * EFI_PAGE_SIZE);
  Message.CopyBase = reinterpret_cast<UINTN>(Copy);
  Message.CopySize = Info.SizeOfImage;
  Message.StartStatus = StartCopy(Copy, Info);
}

// The loader message: the header, then the image. Answers in the header; a message too
// short for the header, or overlapping a protected range, is left as it was. The SMM core
// hears EFI_SUCCESS in every case. The size is read once, so the size checked is the size
// used.
EFI_STATUS EFIAPI LoaderHandler(IN EFI_HANDLE, IN const VOID *, IN OUT VOID *CommBuffer,
                                IN OUT UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_SUCCESS;
  }
  const UINTN Size = *CommBufferSize;
  if (Size < SMM_RTC_SMM_LOADER_HEADER_SIZE ||
      SmramRangesOverlap(&mProtected, reinterpret_cast<UINTN>(CommBuffer), Size)) {
    return EFI_SUCCESS;
  }
  SMM_RTC_SMM_LOADER_MESSAGE Message;
  CopyBytes(&Message, CommBuffer, sizeof(Message));
  AnswerLoad(static_cast<const UINT8 *>(CommBuffer), Size, Message);
  CopyBytes(CommBuffer, &Message, sizeof(Message));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseLoaderAtLock(IN const EFI_GUID *, IN VOID *, IN EFI_HANDLE) {
  mLoaderClosed = TRUE;
  return EFI_SUCCESS;
}

UINT32 OwnImageSize() {
  const auto *const Base = reinterpret_cast<const UINT8 *>(&__ImageBase);
  const auto *const Nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(Base + __ImageBase.e_lfanew);
  return Nt->OptionalHeader.SizeOfImage;
}

}  // namespace

// Finds the PI SMM system table and the platform's SMRAM ranges, prepares what the copy
// will be given, registers the loader and installs the marker that lets the DXE half start.
extern "C" EFI_STATUS EFIAPI SmmBaseSmmEntry(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *const BootServices = SystemTable->BootServices;
  RETURN_IF_ERROR(SmmDriverStart(BootServices, &mPiSmst, &mProtected));
  RETURN_IF_ERROR(
      SmramRangesAdd(&mProtected, reinterpret_cast<UINTN>(&__ImageBase), OwnImageSize()));
  BuildFrameworkSmst();
  BuildCopySystemTable();
  RETURN_IF_ERROR(mPiSmst->SmmInstallProtocolInterface(&mFrameworkSmmBaseHandle,
                                                       &mFrameworkSmmBaseProtocolGuid,
                                                       EFI_NATIVE_INTERFACE, &mFrameworkSmmBase));
  VOID *Registration = nullptr;
  RETURN_IF_ERROR(mPiSmst->SmmRegisterProtocolNotify(&mReadyToLockProtocolGuid, CloseLoaderAtLock,
                                                     &Registration));
  EFI_HANDLE Handler = nullptr;
  RETURN_IF_ERROR(mPiSmst->SmiHandlerRegister(LoaderHandler, &mLoaderGuid, &Handler));
  EFI_HANDLE Ready = nullptr;
  return BootServices->InstallProtocolInterface(&Ready, &mReadyProtocolGuid, EFI_NATIVE_INTERFACE,
                                                nullptr);
}
