// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmmRtcCheck: the UEFI application that smmrtc-bootcheck starts from a FAT disk to see
// what a firmware image did with SmmRtc. It only looks, and prints what it finds as lines
// on the console (SMMRTC <kind> <name> key=value ..., see tools/uefi-app/HostConsole.h),
// which the tool on the host judges:
//
//   RECORD loaded-image  every loaded image (tools/uefi-app/LoadedImages.h): handle, parent,
//                        base, size, memory type, the volume and file of its path, and its
//                        first two bytes as read from here (0xFF for locked SMRAM)
//   RECORD protocol      every protocol GUID in the boot-services handle database, once
//   RESULT record        LocateProtocol of SMM_RTC_PROTOCOL there and, when the record's
//                        GetTime can be called from here, one GetTime through it
//   RESULT front         with the SMM communication protocol: a GetTime through the SMI
//                        front, and where the front says SmmRtc's image lies (its Locate)
//   END
//
// Then it powers the machine off. Nothing waits for the host.
#include "include/smmrtc/SmmRtcProtocol.h"
#include "src/uefi/UefiStatus.h"
#include "tools/uefi-app/DevicePath.h"
#include "tools/uefi-app/LoadedImages.h"
#include "tools/uefi-app/SmmCommunication.h"
#include "tools/uefi-app/SmmRtcSmi.h"

namespace {

EFI_BOOT_SERVICES *mBootServices;

EFI_GUID mSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;
EFI_GUID mSmmCommunicationProtocolGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;

constexpr UINTN MAX_PROTOCOLS = 512;
constexpr UINT8 LOCKED_SMRAM_BYTE = 0xFF;

EFI_GUID mProtocols[MAX_PROTOCOLS];
UINTN mProtocolCount;

// Adds Guid to mProtocols unless it is there already; whether it was new.
bool TakeProtocol(const EFI_GUID &Guid) {
  for (UINTN Index = 0; Index < mProtocolCount; ++Index) {
    if (SameGuid(mProtocols[Index], Guid)) {
      return false;
    }
  }
  if (mProtocolCount < MAX_PROTOCOLS) {
    mProtocols[mProtocolCount++] = Guid;
  }
  return true;
}

void RecordProtocols() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  const auto FreePool = reinterpret_cast<EFI_FREE_POOL>(mBootServices->FreePool);
  if (EFI_ERROR(reinterpret_cast<EFI_LOCATE_HANDLE_BUFFER>(mBootServices->LocateHandleBuffer)(
          ALL_HANDLES, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_GUID **Guids = nullptr;
    UINTN GuidCount = 0;
    if (EFI_ERROR(reinterpret_cast<EFI_PROTOCOLS_PER_HANDLE>(mBootServices->ProtocolsPerHandle)(
            Handles[Index], &Guids, &GuidCount))) {
      continue;
    }
    for (UINTN Entry = 0; Entry < GuidCount; ++Entry) {
      if (TakeProtocol(*Guids[Entry])) {
        Record("protocol").Guid("guid", *Guids[Entry]).Emit();
      }
    }
    FreePool(Guids);
  }
  FreePool(Handles);
}

// The record in the boot-services database, and a GetTime through it when its GetTime slot
// reads as code from here (a record whose slots lie in locked SMRAM is not called).
void CheckRecord() {
  SMM_RTC_PROTOCOL *Rtc = nullptr;
  const EFI_STATUS Status =
      mBootServices->LocateProtocol(&mSmmRtcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Rtc));
  ResultLine Line = Result("record");
  Line.Hex("locate", Status);
  if (!EFI_ERROR(Status)) {
    const UINT64 GetTime = reinterpret_cast<UINTN>(Rtc->GetTime);
    Line.Hex("address", reinterpret_cast<UINTN>(Rtc))
        .Decimal("size", Rtc->Size)
        .Hex("get", GetTime);
    AddHeadBytes(Line, "get_head", GetTime);
    const bool Callable = Rtc->Size >= sizeof(SMM_RTC_PROTOCOL) && GetTime != 0 &&
                          *reinterpret_cast<const volatile UINT8 *>(GetTime) != LOCKED_SMRAM_BYTE;
    if (Callable) {
      EFI_TIME Time = {};
      Line.Hex("status", Rtc->GetTime(&Time, nullptr)).Time("time", Time);
    }
  }
  Line.Emit();
}

EFI_SMM_COMMUNICATION_PROTOCOL *mCommunication;
EFI_SMM_COMMUNICATE_HEADER *mBuffer;

// Sends one 64-byte front message whose header asks for Operation with Arguments, the rest
// zero; Communicate's status. The answer is left in mBuffer->Data.
EFI_STATUS SendToFront(UINT32 Operation, UINT8 Arguments) {
  auto *Message = reinterpret_cast<SMM_RTC_SMI_SERVICE_MESSAGE *>(mBuffer->Data);
  *Message = {};
  Message->Header = {Operation, SMM_RTC_SMI_SERVICE_MESSAGE_SIZE, 0};
  Message->Arguments = Arguments;
  mBuffer->HeaderGuid = SMM_RTC_SMI_FRONT_GUID;
  mBuffer->MessageLength = SMM_RTC_SMI_SERVICE_MESSAGE_SIZE;
  UINTN CommSize = SMM_COMMUNICATE_HEADER_SIZE + SMM_RTC_SMI_SERVICE_MESSAGE_SIZE;
  return mCommunication->Communicate(mCommunication, mBuffer, &CommSize);
}

// A GetTime through the SMI front, then the front's Locate, each one message in a buffer of
// runtime data. A Status field is meaningful only where Communicate succeeded.
void CheckFront() {
  ResultLine Line = Result("front");
  const EFI_STATUS Status = mBootServices->LocateProtocol(
      &mSmmCommunicationProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mCommunication));
  Line.Hex("communication", Status);
  if (EFI_ERROR(Status) ||
      EFI_ERROR(reinterpret_cast<EFI_ALLOCATE_POOL>(mBootServices->AllocatePool)(
          EFI_RUNTIME_SERVICES_DATA, SMM_COMMUNICATE_HEADER_SIZE + SMM_RTC_SMI_SERVICE_MESSAGE_SIZE,
          reinterpret_cast<VOID **>(&mBuffer)))) {
    Line.Emit();
    return;
  }
  const EFI_STATUS GetTimeStatus = SendToFront(SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_ARG_TIME);
  const auto *Service = reinterpret_cast<const SMM_RTC_SMI_SERVICE_MESSAGE *>(mBuffer->Data);
  Line.Hex("comm", GetTimeStatus).Hex("status", Service->Header.Status).Time("time", Service->Time);
  const EFI_STATUS LocateStatus = SendToFront(SMM_RTC_SMI_LOCATE, 0);
  const auto *Locate = reinterpret_cast<const SMM_RTC_SMI_LOCATE_MESSAGE *>(mBuffer->Data);
  Line.Hex("locate_comm", LocateStatus).Hex("locate", Locate->Header.Status);
  if (!EFI_ERROR(LocateStatus) && Locate->Header.Status == EFI_SUCCESS) {
    Line.Hex("copy", Locate->ImageBase).Hex("rec", Locate->Record);
    AddHeadBytes(Line, "copy_head", Locate->ImageBase);
  }
  Line.Emit();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmRtcCheckMain(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *SystemTable) {
  mBootServices = SystemTable->BootServices;
  ApplicationStart(SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *Run1 = nullptr;
  RecordLoadedImages(mBootServices, nullptr, &Run1);
  RecordProtocols();
  CheckRecord();
  CheckFront();
  ApplicationEnd(SystemTable);
  return EFI_SUCCESS;
}
