// SPDX-License-Identifier: BSD-2-Clause-Patent
// The copy loader for SMM-enabled firmware: the DXE half hands the PE32 image to the SMM
// half in one loader message through EFI_SMM_COMMUNICATION_PROTOCOL. The SMM half places
// the copy in SMRAM and starts it there with its own Framework SMM base, whose InSmm
// answers TRUE; this half's InSmm is never asked by the copy.
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/FrameworkSmmBase.h"
#include "tests/qemu-platform/common/PiSmm.h"
#include "tools/uefi-app/FirmwareVolume.h"
#include "tools/uefi-app/SmmRtcSmi.h"

namespace {

EFI_GUID mSmmCommunicationProtocolGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
constexpr EFI_GUID mLoaderGuid = SMM_RTC_SMM_LOADER_GUID;

void CopyBytes(VOID *Destination, const VOID *Source, UINTN Size) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  const auto *From = static_cast<const volatile UINT8 *>(Source);
  for (UINTN Index = 0; Index < Size; ++Index) {
    To[Index] = From[Index];
  }
}

// Sends the loader message in a buffer of runtime data, which SMM may read after the lock
// too, and records the SMM half's answer.
EFI_STATUS SendImage(EFI_SMM_COMMUNICATION_PROTOCOL *Communication, const VOID *Image,
                     UINTN ImageSize) {
  EFI_BOOT_SERVICES *const BootServices = gSmmBaseBootServices;
  const UINTN MessageLength = SMM_RTC_SMM_LOADER_HEADER_SIZE + ImageSize;
  UINTN CommSize = SMM_COMMUNICATE_HEADER_SIZE + MessageLength;
  EFI_SMM_COMMUNICATE_HEADER *Buffer = nullptr;
  RETURN_IF_ERROR(reinterpret_cast<EFI_ALLOCATE_POOL>(BootServices->AllocatePool)(
      EFI_RUNTIME_SERVICES_DATA, CommSize, reinterpret_cast<VOID **>(&Buffer)));
  Buffer->HeaderGuid = mLoaderGuid;
  Buffer->MessageLength = MessageLength;
  SMM_RTC_SMM_LOADER_MESSAGE Message = {EFI_NOT_READY, EFI_NOT_READY, 0, 0, ImageSize};
  CopyBytes(Buffer->Data, &Message, sizeof(Message));
  CopyBytes(Buffer->Data + SMM_RTC_SMM_LOADER_HEADER_SIZE, Image, ImageSize);
  EFI_STATUS Status = Communication->Communicate(Communication, Buffer, &CommSize);
  CopyBytes(&Message, Buffer->Data, sizeof(Message));
  reinterpret_cast<EFI_FREE_POOL>(BootServices->FreePool)(Buffer);
  gSmmBaseLog.CopyLoadStatus = EFI_ERROR(Status) ? Status : Message.LoadStatus;
  gSmmBaseLog.CopyStartStatus = Message.StartStatus;
  gSmmBaseLog.CopyBase = reinterpret_cast<VOID *>(Message.CopyBase);
  gSmmBaseLog.CopySize = Message.CopySize;
  RETURN_IF_ERROR(gSmmBaseLog.CopyLoadStatus);
  return Message.StartStatus;
}

}  // namespace

EFI_STATUS LoadSmmCopy(IN EFI_DEVICE_PATH_PROTOCOL *, IN VOID *SourceBuffer OPTIONAL,
                       IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle) {
  if (SourceBuffer == nullptr || SourceSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  RETURN_IF_ERROR(gSmmBaseBootServices->LocateProtocol(&mSmmCommunicationProtocolGuid, nullptr,
                                                       reinterpret_cast<VOID **>(&Communication)));
  if (ImageHandle != nullptr) {
    *ImageHandle = nullptr;  // the copy's handle lives in the SMM handle database
  }
  return SendImage(Communication, SourceBuffer, SourceSize);
}
