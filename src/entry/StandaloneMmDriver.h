// SPDX-License-Identifier: BSD-2-Clause-Patent
// Start-up of the Standalone MM image, which an MM core loads into MMRAM and starts once,
// before DXE: the driver-wide value it stores, never written after its start-up, and the
// CPU I/O services through which the clock code of this image reaches the ports.
#pragma once

#include "src/entry/SmmRtcRecord.h"
#include "src/uefi/InternalCall.h"
#include "src/uefi/StandaloneMm.h"

extern "C" {

extern EFI_MM_SYSTEM_TABLE *gMmst;

EFI_STATUS EFIAPI DriverEntryPoint(IN EFI_HANDLE ImageHandle,
                                   IN EFI_MM_SYSTEM_TABLE *MmSystemTable);
}

// The MM system table's CPU I/O services, which every port access of this image uses.
[[gnu::always_inline]] inline EFI_MM_CPU_IO_PROTOCOL *SmmCpuIo() {
  return &gMmst->MmIo;
}
