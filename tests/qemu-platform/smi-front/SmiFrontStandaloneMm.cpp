// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmiFrontStandaloneMm: the test platform's SMI front as a Standalone MM driver. The MM core
// starts it in MMRAM, before DXE, once SMM_RTC_PROTOCOL is in the MM handle database and the
// MM CPU I/O services are there, with the MM system table as its second argument: no boot
// services exist, so it calls none. It takes the MMRAM ranges from the MM core's HOB list,
// calls the record only if the record and its four slots lie in MMRAM and in the loaded image
// that holds it, and answers messages under SMM_RTC_SMI_FRONT_GUID. The MM core hands each
// handler its own copy of the message in MMRAM (DXE's communication driver copies the
// caller's buffer into a fixed buffer, the MM core that into MMRAM), so a buffer must lie
// inside MMRAM and outside the front's own image and SmmRtc's.
#include "src/uefi/StandaloneMm.h"
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/MmramRanges.h"
#include "tests/qemu-platform/smi-front/SmiFrontDriver.h"
#include "tools/uefi-app/HostUefi.h"

namespace {

EFI_GUID mSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;
EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID mFrontGuid = SMM_RTC_SMI_FRONT_GUID;

// Adds the front's own image, as the MM core loaded it, to Ranges.
EFI_STATUS AddOwnImage(EFI_MM_SYSTEM_TABLE *Mmst, EFI_HANDLE ImageHandle, SMRAM_RANGES *Ranges) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  RETURN_IF_ERROR(Mmst->MmHandleProtocol(ImageHandle, &mLoadedImageProtocolGuid,
                                         reinterpret_cast<VOID **>(&Image)));
  return SmramRangesAdd(Ranges, reinterpret_cast<UINTN>(Image->ImageBase), Image->ImageSize);
}

}  // namespace

// Reads the MMRAM ranges, protects the front's own image, finds the record (and protects the
// image that holds it), registers the handler and then puts the log in front of the table's
// CPU I/O services.
extern "C" EFI_STATUS EFIAPI SmiFrontStandaloneMmEntry(IN EFI_HANDLE ImageHandle,
                                                       IN EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  if (MmSystemTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  RETURN_IF_ERROR(MmramRangesRead(MmSystemTable, &gSmiFront.Inside));
  RETURN_IF_ERROR(AddOwnImage(MmSystemTable, ImageHandle, &gSmiFront.Protected));
  SMM_RTC_PROTOCOL *Record = nullptr;
  RETURN_IF_ERROR(MmSystemTable->MmLocateProtocol(&mSmmRtcProtocolGuid, nullptr,
                                                  reinterpret_cast<VOID **>(&Record)));
  SMRAM_RANGES Holder;
  if (SmiFrontKeepRecord(MmSystemTable->MmLocateHandle, MmSystemTable->MmHandleProtocol,
                         &gSmiFront.Inside, Record, &Holder)) {
    RETURN_IF_ERROR(
        SmramRangesAdd(&gSmiFront.Protected, Holder.Ranges[0].Base, Holder.Ranges[0].Size));
  }
  EFI_HANDLE Handler = nullptr;
  RETURN_IF_ERROR(MmSystemTable->MmiHandlerRegister(SmiFrontHandler, &mFrontGuid, &Handler));
  SmiFrontLogCpuIo(&MmSystemTable->MmIo);
  return EFI_SUCCESS;
}
