// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmiFront: the test platform's SMI front as a PI SMM driver of its own. Its dependency
// waits for SMM_RTC_PROTOCOL in the SMM handle database, whoever published it there: the
// native PI SmmRtc driver, or SmmRtc's copy that the Framework SMM base started. It takes
// the platform's SMRAM ranges while the firmware still offers them, calls the record only if
// the record and its four slots lie in SMRAM and in the loaded image that holds the record,
// logs the port accesses each request makes
// through the SMM system table's CPU I/O services, and answers messages from outside SMM
// under SMM_RTC_SMI_FRONT_GUID.
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/smi-front/SmiFront.h"
#include "tools/uefi-app/HostUefi.h"

namespace {

EFI_GUID mSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;
EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID mFrontGuid = SMM_RTC_SMI_FRONT_GUID;

// Loaded images looked through for the one that holds the record.
constexpr UINTN MAX_SMM_IMAGES = 64;

EFI_SMM_SYSTEM_TABLE2 *mSmst;
// The PI SMM table's CPU I/O services, of the table's own member type: the logged services
// below are templates on the interface type their This points at, so that each matches the
// member it stands in for.
using SMM_CPU_IO = decltype(EFI_SMM_SYSTEM_TABLE2::SmmIo);
SMM_CPU_IO mPlatformIo;  // the table's CPU I/O services, before the log's
SMM_IO_LOG mIoLog;
SMI_FRONT mFront;
SMRAM_RANGES mHolder;  // the loaded image that holds the record

// ---- The logged CPU I/O services ----

// The byte an 8-bit access moved, for the log; 0 for wider or repeated accesses.
UINT8 LoggedByte(EFI_SMM_IO_WIDTH Width, UINTN Count, const VOID *Buffer) {
  return Width == SMM_IO_UINT8 && Count == 1 && Buffer != nullptr
             ? *static_cast<const UINT8 *>(Buffer)
             : 0;
}

template <typename INTERFACE>
EFI_STATUS EFIAPI LoggedIoRead(IN INTERFACE *This, IN EFI_SMM_IO_WIDTH Width, IN UINT64 Address,
                               IN UINTN Count, IN OUT VOID *Buffer) {
  const EFI_STATUS Status = mPlatformIo.Io.Read(This, Width, Address, Count, Buffer);
  SmmIoLogRecord(&mIoLog, Address, LoggedByte(Width, Count, Buffer), FALSE, Status);
  return Status;
}

template <typename INTERFACE>
EFI_STATUS EFIAPI LoggedIoWrite(IN INTERFACE *This, IN EFI_SMM_IO_WIDTH Width, IN UINT64 Address,
                                IN UINTN Count, IN OUT VOID *Buffer) {
  const EFI_STATUS Status = mPlatformIo.Io.Write(This, Width, Address, Count, Buffer);
  SmmIoLogRecord(&mIoLog, Address, LoggedByte(Width, Count, Buffer), TRUE, Status);
  return Status;
}

template <typename INTERFACE>
EFI_STATUS EFIAPI LoggedMemRead(IN INTERFACE *This, IN EFI_SMM_IO_WIDTH Width, IN UINT64 Address,
                                IN UINTN Count, IN OUT VOID *Buffer) {
  SmmIoLogCount(&mIoLog);
  return mPlatformIo.Mem.Read(This, Width, Address, Count, Buffer);
}

template <typename INTERFACE>
EFI_STATUS EFIAPI LoggedMemWrite(IN INTERFACE *This, IN EFI_SMM_IO_WIDTH Width, IN UINT64 Address,
                                 IN UINTN Count, IN OUT VOID *Buffer) {
  SmmIoLogCount(&mIoLog);
  return mPlatformIo.Mem.Write(This, Width, Address, Count, Buffer);
}

// ---- The record ----

// Whether the record, and the first byte of each slot, lie inside one of the ranges: the
// front calls them inside SMM.
bool RecordInside(const SMRAM_RANGES &Ranges, const SMM_RTC_PROTOCOL *Record) {
  const auto Slot = [&Ranges](auto *Function) {
    return SmramRangesContain(&Ranges, reinterpret_cast<UINTN>(Function), 1);
  };
  return SmramRangesContain(&Ranges, reinterpret_cast<UINTN>(Record), sizeof(*Record)) &&
         Slot(Record->GetTime) && Slot(Record->SetTime) && Slot(Record->GetWakeupTime) &&
         Slot(Record->SetWakeupTime);
}

// Puts the loaded image of the SMM handle database that holds the record's first byte in
// mHolder, as its one range; leaves mHolder empty when no loaded image there does.
void FindImageHolding(const SMM_RTC_PROTOCOL *Record) {
  EFI_HANDLE Handles[MAX_SMM_IMAGES];
  UINTN Size = sizeof(Handles);
  if (EFI_ERROR(mSmst->SmmLocateHandle(BY_PROTOCOL, &mLoadedImageProtocolGuid, nullptr, &Size,
                                       Handles))) {
    return;
  }
  const UINTN At = reinterpret_cast<UINTN>(Record);
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE) && mHolder.Count == 0; ++Index) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (!EFI_ERROR(mSmst->SmmHandleProtocol(Handles[Index], &mLoadedImageProtocolGuid,
                                            reinterpret_cast<VOID **>(&Image)))) {
      const UINTN Base = reinterpret_cast<UINTN>(Image->ImageBase);
      if (At >= Base && At - Base < Image->ImageSize) {
        SmramRangesAdd(&mHolder, Base, Image->ImageSize);
      }
    }
  }
}

// Every message is dealt with here, answered or refused; the SMM core hears EFI_SUCCESS.
EFI_STATUS EFIAPI FrontHandler(IN EFI_HANDLE, IN const VOID *, IN OUT VOID *CommBuffer,
                               IN OUT UINTN *CommBufferSize) {
  if (CommBufferSize != nullptr) {
    SmiFrontAnswer(&mFront, CommBuffer, *CommBufferSize);
  }
  return EFI_SUCCESS;
}

}  // namespace

// Finds the PI SMM system table, the platform's SMRAM ranges and the record, registers the
// handler and then puts the log in front of the table's CPU I/O services.
extern "C" EFI_STATUS EFIAPI SmiFrontEntry(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *SystemTable) {
  RETURN_IF_ERROR(SmmDriverStart(SystemTable->BootServices, &mSmst, &mFront.Protected));
  SMM_RTC_PROTOCOL *Record = nullptr;
  RETURN_IF_ERROR(
      mSmst->SmmLocateProtocol(&mSmmRtcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Record)));
  // Only a record inside SMRAM and inside the image that holds it (SmmRtc's PI image, or
  // the copy the Framework SMM base placed) is called.
  FindImageHolding(Record);
  if (RecordInside(mFront.Protected, Record) && RecordInside(mHolder, Record)) {
    mFront.Record = Record;
    mFront.ImageBase = mHolder.Ranges[0].Base;
  }
  mFront.IoLog = &mIoLog;
  EFI_HANDLE Handler = nullptr;
  RETURN_IF_ERROR(mSmst->SmiHandlerRegister(FrontHandler, &mFrontGuid, &Handler));
  mPlatformIo = mSmst->SmmIo;
  mSmst->SmmIo.Mem.Read = LoggedMemRead;
  mSmst->SmmIo.Mem.Write = LoggedMemWrite;
  mSmst->SmmIo.Io.Read = LoggedIoRead;
  mSmst->SmmIo.Io.Write = LoggedIoWrite;
  return EFI_SUCCESS;
}
