// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmiFront: the test platform's SMI front as a PI SMM driver of its own. Its dependency
// waits for SMM_RTC_PROTOCOL in the SMM handle database, whoever published it there: the
// native PI SmmRtc driver, or SmmRtc's copy that the Framework SMM base started. It takes
// the platform's SMRAM ranges while the firmware still offers them, calls the record only if
// the record and its four slots lie in SMRAM and in the loaded image that holds it, logs the
// port accesses each request makes through the SMM system table's CPU I/O services, and
// answers messages from outside SMM under SMM_RTC_SMI_FRONT_GUID, whose buffers must lie
// outside SMRAM.
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/smi-front/SmiFrontDriver.h"

namespace {

EFI_GUID mSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;
constexpr EFI_GUID mFrontGuid = SMM_RTC_SMI_FRONT_GUID;

}  // namespace

// Finds the PI SMM system table, the platform's SMRAM ranges and the record, registers the
// handler and then puts the log in front of the table's CPU I/O services.
extern "C" EFI_STATUS EFIAPI SmiFrontEntry(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  RETURN_IF_ERROR(SmmDriverStart(SystemTable->BootServices, &Smst, &gSmiFront.Protected));
  SMM_RTC_PROTOCOL *Record = nullptr;
  RETURN_IF_ERROR(
      Smst->SmmLocateProtocol(&mSmmRtcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Record)));
  // Only a record inside SMRAM and inside the image that holds it (SmmRtc's PI image, or
  // the copy the Framework SMM base placed) is called.
  SMRAM_RANGES Holder;
  SmiFrontKeepRecord(Smst->SmmLocateHandle, Smst->SmmHandleProtocol, &gSmiFront.Protected, Record,
                     &Holder);
  EFI_HANDLE Handler = nullptr;
  RETURN_IF_ERROR(Smst->SmiHandlerRegister(SmiFrontHandler, &mFrontGuid, &Handler));
  SmiFrontLogCpuIo(&Smst->SmmIo);
  return EFI_SUCCESS;
}
