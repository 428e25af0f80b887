// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host's Framework SMM base protocol and SMM system table. There is no SMRAM under
// QEMU with OVMF: the "SMRAM copy" is a second image loaded by the firmware's LoadImage,
// and "in SMM" means "inside the StartImage that Register makes".
#include "platform/host-app/HostSmmPlatform.h"

#include "internal/UefiStatus.h"
#include "platform/common/PortIo.h"

SMM_BASE_LOG gSmmBaseLog;
IO_TRACE gIoTrace;

namespace {

EFI_BOOT_SERVICES *mBootServices;
EFI_HANDLE mHostImageHandle;
EFI_HANDLE mSmmBaseHandle;
BOOLEAN mInSmm;

EFI_GUID mSmmBaseProtocolGuid = EFI_SMM_BASE_PROTOCOL_GUID;
EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

constexpr UINT64 SMST_SIGNATURE = 0x54534D53;  // "SMST"
constexpr UINT64 LAST_IO_PORT = 0xFFFF;

void RecordAccess(UINT64 Port, UINT8 Value, BOOLEAN IsWrite) {
  if (gIoTrace.Recorded < IO_TRACE_CAPACITY) {
    gIoTrace.Accesses[gIoTrace.Recorded++] = {static_cast<UINT16>(Port), Value, IsWrite};
  }
}

bool IsPortAccess(EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer) {
  return Width == SMM_IO_UINT8 && Count == 1 && Address <= LAST_IO_PORT && Buffer != nullptr;
}

EFI_STATUS EFIAPI TracedIoRead(IN EFI_SMM_CPU_IO_INTERFACE *, IN EFI_SMM_IO_WIDTH Width,
                               IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer) {
  ++gIoTrace.Calls;
  if (!IsPortAccess(Width, Address, Count, Buffer)) {
    ++gIoTrace.RefusedCalls;
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 Value = PortRead8(static_cast<UINT16>(Address));
  *static_cast<UINT8 *>(Buffer) = Value;
  RecordAccess(Address, Value, FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TracedIoWrite(IN EFI_SMM_CPU_IO_INTERFACE *, IN EFI_SMM_IO_WIDTH Width,
                                IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer) {
  ++gIoTrace.Calls;
  if (!IsPortAccess(Width, Address, Count, Buffer)) {
    ++gIoTrace.RefusedCalls;
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 Value = *static_cast<UINT8 *>(Buffer);
  PortWrite8(static_cast<UINT16>(Address), Value);
  RecordAccess(Address, Value, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RefusedMemoryAccess(IN EFI_SMM_CPU_IO_INTERFACE *, IN EFI_SMM_IO_WIDTH, IN UINT64,
                                      IN UINTN, IN OUT VOID *) {
  ++gIoTrace.Calls;
  ++gIoTrace.RefusedCalls;
  return EFI_UNSUPPORTED;
}

// Stands in for every SMM base and SMM table service that this platform does not offer.
EFI_STATUS EFIAPI UnsupportedService() {
  return EFI_UNSUPPORTED;
}

// Both tables are filled in by InstallHostSmmBase: the image has no start-up code that
// would run initialisers computed at load time.
EFI_SMM_SYSTEM_TABLE mSmst;
EFI_SMM_BASE_PROTOCOL mSmmBase;

// Loads the image that FilePath names, as a child of the host application, and starts it
// with InSmm reporting TRUE for as long as that start runs.
EFI_STATUS EFIAPI HostRegister(IN EFI_SMM_BASE_PROTOCOL *, IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                               IN VOID *SourceBuffer, IN UINTN SourceSize,
                               OUT EFI_HANDLE *ImageHandle, IN BOOLEAN) {
  ++gSmmBaseLog.RegisterCalls;
  EFI_HANDLE Copy = nullptr;
  gSmmBaseLog.CopyLoadStatus =
      mBootServices->LoadImage(FALSE, mHostImageHandle, FilePath, SourceBuffer, SourceSize, &Copy);
  RETURN_IF_ERROR(gSmmBaseLog.CopyLoadStatus);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(mBootServices->HandleProtocol(Copy, &mLoadedImageProtocolGuid,
                                               reinterpret_cast<VOID **>(&Loaded)))) {
    gSmmBaseLog.CopyBase = Loaded->ImageBase;
    gSmmBaseLog.CopySize = Loaded->ImageSize;
  }
  if (ImageHandle != nullptr) {
    *ImageHandle = Copy;
  }
  mInSmm = TRUE;
  gSmmBaseLog.CopyStartStatus = mBootServices->StartImage(Copy, nullptr, nullptr);
  mInSmm = FALSE;
  return gSmmBaseLog.CopyStartStatus;
}

EFI_STATUS EFIAPI HostInSmm(IN EFI_SMM_BASE_PROTOCOL *, OUT BOOLEAN *InSmm) {
  ++gSmmBaseLog.InSmmCalls;
  gSmmBaseLog.InSmmTrueReports += mInSmm;
  *InSmm = mInSmm;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostGetSmstLocation(IN EFI_SMM_BASE_PROTOCOL *, OUT EFI_SMM_SYSTEM_TABLE **Smst) {
  ++gSmmBaseLog.SmstLocationCalls;
  *Smst = &mSmst;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallHostSmmBase(EFI_HANDLE HostImageHandle, EFI_BOOT_SERVICES *BootServices) {
  mBootServices = BootServices;
  mHostImageHandle = HostImageHandle;
  VOID *const Unsupported = reinterpret_cast<VOID *>(&UnsupportedService);

  mSmst.Hdr.Signature = SMST_SIGNATURE;
  mSmst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  mSmst.SmmInstallConfigurationTable = Unsupported;
  mSmst.SmmIo.Mem = {RefusedMemoryAccess, RefusedMemoryAccess};
  mSmst.SmmIo.Io = {TracedIoRead, TracedIoWrite};
  mSmst.SmmAllocatePool = Unsupported;
  mSmst.SmmFreePool = Unsupported;
  mSmst.SmmAllocatePages = Unsupported;
  mSmst.SmmFreePages = Unsupported;
  mSmst.SmmStartupThisAp = Unsupported;
  mSmst.NumberOfCpus = 1;

  mSmmBase = {HostRegister, Unsupported, Unsupported, Unsupported,
              HostInSmm,    Unsupported, Unsupported, HostGetSmstLocation};
  return BootServices->InstallProtocolInterface(&mSmmBaseHandle, &mSmmBaseProtocolGuid,
                                                EFI_NATIVE_INTERFACE, &mSmmBase);
}

void IoTraceReset() {
  gIoTrace.Calls = 0;
  gIoTrace.RefusedCalls = 0;
  gIoTrace.Recorded = 0;
}

UINTN IoTraceRegisterWrites(REGISTER_WRITE *Writes, UINTN Capacity) {
  UINTN Count = 0;
  UINT8 Selected = 0;
  for (UINTN Index = 0; Index < gIoTrace.Recorded; ++Index) {
    const IO_ACCESS &Access = gIoTrace.Accesses[Index];
    if (!Access.IsWrite) {
      continue;
    }
    if (Access.Port == RTC_INDEX_PORT) {
      Selected = Access.Value & static_cast<UINT8>(~RTC_NMI_DISABLE);
    } else if (Access.Port == RTC_DATA_PORT && Count < Capacity) {
      Writes[Count++] = {Selected, Access.Value};
    }
  }
  return Count;
}

namespace {

// The byte of the first (or last) access of Port in the given direction.
BOOLEAN FindAccess(UINT16 Port, BOOLEAN IsWrite, bool Last, UINT8 *Value) {
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < gIoTrace.Recorded; ++Index) {
    const IO_ACCESS &Access = gIoTrace.Accesses[Index];
    if (Access.Port == Port && Access.IsWrite == IsWrite) {
      *Value = Access.Value;
      Found = TRUE;
      if (!Last) {
        break;
      }
    }
  }
  return Found;
}

}  // namespace

BOOLEAN IoTraceFirstRead(UINT16 Port, UINT8 *Value) {
  return FindAccess(Port, FALSE, false, Value);
}

BOOLEAN IoTraceFirstWrite(UINT16 Port, UINT8 *Value) {
  return FindAccess(Port, TRUE, false, Value);
}

BOOLEAN IoTraceLastWrite(UINT16 Port, UINT8 *Value) {
  return FindAccess(Port, TRUE, true, Value);
}
