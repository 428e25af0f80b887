// SPDX-License-Identifier: BSD-2-Clause-Patent
// Start-up of the image and the driver-wide values it stores. Each loaded copy of the
// image has its own set, zero when loaded and never written after its start-up.
#pragma once

#include "src/entry/SmmRtcRecord.h"
#include "src/uefi/FrameworkSmm.h"
#include "src/uefi/InternalCall.h"

extern "C" {

extern EFI_SYSTEM_TABLE *gSystemTable;
extern EFI_BOOT_SERVICES *gBootServices;
extern EFI_RUNTIME_SERVICES *gRuntimeServices;
extern EFI_SMM_BASE_PROTOCOL *gSmmBase;
extern EFI_SMM_STATUS_CODE_PROTOCOL *gSmmStatusCode;
extern UINTN gDebugMask;
extern EFI_LOADED_IMAGE_PROTOCOL *gLoadedImage;
extern EFI_SMM_SYSTEM_TABLE *gSmst;

EFI_STATUS SYSVAPI InitializeSmmDriver(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable,
                                       OUT BOOLEAN *InSmm OPTIONAL);
EFI_STATUS EFIAPI DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

// The Framework SMM system table's CPU I/O services, which every port access of this image
// uses.
[[gnu::always_inline]] inline EFI_SMM_CPU_IO_INTERFACE *SmmCpuIo() {
  return &gSmst->SmmIo;
}
