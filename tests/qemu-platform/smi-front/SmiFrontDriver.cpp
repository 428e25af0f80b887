// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI front's driver-wide pieces that its PI SMM and Standalone MM entries share: the
// logged CPU I/O services, the record check and the handler.
#include "tests/qemu-platform/smi-front/SmiFrontDriver.h"

#include "src/uefi/UefiStatus.h"
#include "tools/uefi-app/HostUefi.h"

namespace {

EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

// Loaded images looked through for the one that holds the record.
constexpr UINTN MAX_SMM_IMAGES = 64;

// The table's CPU I/O services, before the log's. The logged services below are templates on
// the interface type their This points at, so that each matches the member it stands in for.
EFI_SMM_CPU_IO2_PROTOCOL mPlatformIo;
SMM_IO_LOG mIoLog;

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

// Puts the loaded image that holds the record's first byte in Holder, as its one range;
// leaves Holder empty when no loaded image there does.
void FindImageHolding(EFI_SMM_LOCATE_HANDLE LocateHandle, EFI_HANDLE_PROTOCOL HandleProtocol,
                      const SMM_RTC_PROTOCOL *Record, SMRAM_RANGES *Holder) {
  EFI_HANDLE Handles[MAX_SMM_IMAGES];
  UINTN Size = sizeof(Handles);
  if (EFI_ERROR(LocateHandle(BY_PROTOCOL, &mLoadedImageProtocolGuid, nullptr, &Size, Handles))) {
    return;
  }
  const UINTN At = reinterpret_cast<UINTN>(Record);
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE) && Holder->Count == 0; ++Index) {
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (!EFI_ERROR(HandleProtocol(Handles[Index], &mLoadedImageProtocolGuid,
                                  reinterpret_cast<VOID **>(&Image)))) {
      const UINTN Base = reinterpret_cast<UINTN>(Image->ImageBase);
      if (At >= Base && At - Base < Image->ImageSize) {
        SmramRangesAdd(Holder, Base, Image->ImageSize);
      }
    }
  }
}

}  // namespace

extern "C" {

SMI_FRONT gSmiFront = {nullptr, 0, &mIoLog, {}, {}};

void SmiFrontLogCpuIo(IN OUT EFI_SMM_CPU_IO2_PROTOCOL *Io) {
  mPlatformIo = *Io;
  Io->Mem.Read = LoggedMemRead;
  Io->Mem.Write = LoggedMemWrite;
  Io->Io.Read = LoggedIoRead;
  Io->Io.Write = LoggedIoWrite;
}

BOOLEAN SmiFrontKeepRecord(IN EFI_SMM_LOCATE_HANDLE LocateHandle,
                           IN EFI_HANDLE_PROTOCOL HandleProtocol, IN const SMRAM_RANGES *Ranges,
                           IN const SMM_RTC_PROTOCOL *Record, OUT SMRAM_RANGES *Holder) {
  Holder->Count = 0;
  FindImageHolding(LocateHandle, HandleProtocol, Record, Holder);
  if (!RecordInside(*Ranges, Record) || !RecordInside(*Holder, Record)) {
    Holder->Count = 0;
    return FALSE;
  }
  gSmiFront.Record = Record;
  gSmiFront.ImageBase = Holder->Ranges[0].Base;
  return TRUE;
}

EFI_STATUS EFIAPI SmiFrontHandler(IN EFI_HANDLE, IN const VOID *, IN OUT VOID *CommBuffer,
                                  IN OUT UINTN *CommBufferSize) {
  if (CommBufferSize != nullptr) {
    SmiFrontAnswer(&gSmiFront, CommBuffer, *CommBufferSize);
  }
  return EFI_SUCCESS;
}
}
