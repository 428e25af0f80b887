// SPDX-License-Identifier: BSD-2-Clause-Patent
// Start-up of the PI SMM image, which the firmware's SMM core loads into SMRAM and starts
// once: the driver-wide values it stores, never written after its start-up, and the CPU
// I/O services through which the clock code of this image reaches the ports.
#pragma once

#include "src/entry/SmmRtcRecord.h"
#include "src/uefi/InternalCall.h"
#include "src/uefi/PiSmm.h"

extern "C" {

extern EFI_SMM_SYSTEM_TABLE2 *gSmst2;

EFI_STATUS EFIAPI DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

// The PI SMM system table's CPU I/O services, which every port access of this image uses.
[[gnu::always_inline]] inline EFI_SMM_CPU_IO2_PROTOCOL *SmmCpuIo() {
  return &gSmst2->SmmIo;
}
