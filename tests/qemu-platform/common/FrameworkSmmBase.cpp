// SPDX-License-Identifier: BSD-2-Clause-Patent
// The common half of the test platform's Framework SMM base: the protocol record, the SMM
// system table whose port services are real and traced, and the members that only answer.
#include "tests/qemu-platform/common/FrameworkSmmBase.h"

#include "src/uefi/UefiStatus.h"

SMM_BASE_LOG gSmmBaseLog;
EFI_HANDLE gSmmBaseImageHandle;
EFI_BOOT_SERVICES *gSmmBaseBootServices;

namespace {

BOOLEAN mInSmm;

EFI_GUID mSmmBaseProtocolGuid = EFI_SMM_BASE_PROTOCOL_GUID;

constexpr UINT64 SMST_SIGNATURE = 0x54534D53;  // "SMST"

// Stands in for every SMM base and SMM table service that this platform does not offer.
EFI_STATUS EFIAPI UnsupportedService() {
  return EFI_UNSUPPORTED;
}

// Both tables are filled in by InstallFrameworkSmmBase: the images have no start-up code
// that would run initialisers computed at load time.
EFI_SMM_SYSTEM_TABLE mSmst;
EFI_SMM_BASE_PROTOCOL mSmmBase;

EFI_STATUS EFIAPI SmmBaseRegister(IN EFI_SMM_BASE_PROTOCOL *, IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                  IN VOID *SourceBuffer, IN UINTN SourceSize,
                                  OUT EFI_HANDLE *ImageHandle, IN BOOLEAN) {
  ++gSmmBaseLog.RegisterCalls;
  return SmmBaseRegisterImage(FilePath, SourceBuffer, SourceSize, ImageHandle);
}

EFI_STATUS EFIAPI SmmBaseInSmm(IN EFI_SMM_BASE_PROTOCOL *, OUT BOOLEAN *InSmm) {
  ++gSmmBaseLog.InSmmCalls;
  if (InSmm == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gSmmBaseLog.InSmmTrueReports += mInSmm;
  *InSmm = mInSmm;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmBaseGetSmstLocation(IN EFI_SMM_BASE_PROTOCOL *,
                                         OUT EFI_SMM_SYSTEM_TABLE **Smst) {
  ++gSmmBaseLog.SmstLocationCalls;
  if (Smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Smst = &mSmst;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallFrameworkSmmBase(IN EFI_HANDLE ImageHandle, IN EFI_BOOT_SERVICES *BootServices,
                                   IN OUT EFI_HANDLE *Handle) {
  gSmmBaseImageHandle = ImageHandle;
  gSmmBaseBootServices = BootServices;
  VOID *const Unsupported = reinterpret_cast<VOID *>(&UnsupportedService);

  mSmst.Hdr.Signature = SMST_SIGNATURE;
  mSmst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  mSmst.SmmInstallConfigurationTable = Unsupported;
  SetTracedSmmIo(&mSmst.SmmIo);
  mSmst.SmmAllocatePool = Unsupported;
  mSmst.SmmFreePool = Unsupported;
  mSmst.SmmAllocatePages = Unsupported;
  mSmst.SmmFreePages = Unsupported;
  mSmst.SmmStartupThisAp = Unsupported;
  mSmst.NumberOfCpus = 1;

  mSmmBase = {SmmBaseRegister, Unsupported, Unsupported, Unsupported,
              SmmBaseInSmm,    Unsupported, Unsupported, SmmBaseGetSmstLocation};
  return BootServices->InstallProtocolInterface(Handle, &mSmmBaseProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &mSmmBase);
}

void SetSmmBaseInSmm(BOOLEAN InSmm) {
  mInSmm = InSmm;
}
