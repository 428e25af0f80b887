// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the SMI front's two entries share: the front they set up, the I/O log they put in
// front of their SMM table's CPU I/O services, the check that keeps only a record inside SMRAM
// and inside the loaded image that holds it, and the SMI handler. The PI SMM entry
// (SmiFrontPiSmm.cpp) takes the PI SMM system table and the SMRAM ranges through the boot
// services; the Standalone MM entry (SmiFrontStandaloneMm.cpp) takes the MM system table as
// its argument and the MMRAM ranges from the MM core's HOB list. Both tables have the same
// layout and member types.
#pragma once

#include "src/uefi/PiSmm.h"
#include "tests/qemu-platform/smi-front/SmiFront.h"

extern "C" {

// The front the handler answers with; its IoLog is the log below.
extern SMI_FRONT gSmiFront;

// Replaces the four services of Io (the SMM table's own CPU I/O services) with ones that call
// the services Io held and log each call in gSmiFront's I/O log.
void SmiFrontLogCpuIo(IN OUT EFI_SMM_CPU_IO2_PROTOCOL *Io);

// Keeps Record as gSmiFront's record, with ImageBase the image that holds it, when the record
// and the first byte of each slot lie inside one of Ranges and inside one loaded image of the
// SMM handle database (listed by LocateHandle, read by HandleProtocol); that image is then
// Holder's one range. Returns whether the record was kept; Holder is empty otherwise.
BOOLEAN SmiFrontKeepRecord(IN EFI_SMM_LOCATE_HANDLE LocateHandle,
                           IN EFI_HANDLE_PROTOCOL HandleProtocol, IN const SMRAM_RANGES *Ranges,
                           IN const SMM_RTC_PROTOCOL *Record, OUT SMRAM_RANGES *Holder);

// The handler registered under SMM_RTC_SMI_FRONT_GUID: every message is dealt with here,
// answered or refused, and the SMM core hears EFI_SUCCESS.
EFI_STATUS EFIAPI SmiFrontHandler(IN EFI_HANDLE DispatchHandle, IN const VOID *Context,
                                  IN OUT VOID *CommBuffer, IN OUT UINTN *CommBufferSize);
}
