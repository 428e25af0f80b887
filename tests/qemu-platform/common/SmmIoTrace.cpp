// SPDX-License-Identifier: BSD-2-Clause-Patent
// Traced port I/O for the test platform's SMM system table.
#include "tests/qemu-platform/common/SmmIoTrace.h"

#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/PortIo.h"

// Performs real one-byte port accesses for the SMM system table and logs them in one global trace.
// SetTracedSmmIo plugs in the services; reads and writes share TracedIo, which counts the call,
// checks it, touches the port and then records the byte.
IO_TRACE gIoTrace;

namespace {

constexpr UINT64 LAST_IO_PORT = 0xFFFF;

void RecordAccess(UINT64 Port, UINT8 Value, BOOLEAN IsWrite) {
  // When the trace is full the access has still happened and been counted, so Recorded falls
  // behind Calls and IoTraceUpdateWait reports the trace incomplete.
  if (gIoTrace.Recorded < IO_TRACE_CAPACITY) {
    gIoTrace.Accesses[gIoTrace.Recorded++] = {static_cast<UINT16>(Port), Value, IsWrite};
  }
}

bool IsPortAccess(EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer) {
  // The full 64-bit address is compared before TracedIo narrows it; otherwise 0x10070 would reach
  // port 0x70.
  return Width == SMM_IO_UINT8 && Count == 1 && Address <= LAST_IO_PORT && Buffer != nullptr;
}

// One byte in or out of a port, recorded; any other access is refused and counted.
EFI_STATUS TracedIo(EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer,
                    BOOLEAN IsWrite) {
  ++gIoTrace.Calls;
  if (!IsPortAccess(Width, Address, Count, Buffer)) {
    ++gIoTrace.RefusedCalls;
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *const Byte = static_cast<UINT8 *>(Buffer);
  const UINT16 Port = static_cast<UINT16>(Address);
  if (IsWrite) {
    PortWrite8(Port, *Byte);
  } else {
    *Byte = PortRead8(Port);
  }
  // Recording follows the access because a read has no byte to log until the port has answered.
  RecordAccess(Address, *Byte, IsWrite);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TracedIoRead(IN EFI_SMM_CPU_IO_INTERFACE *, IN EFI_SMM_IO_WIDTH Width,
                               IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer) {
  return TracedIo(Width, Address, Count, Buffer, FALSE);
}

EFI_STATUS EFIAPI TracedIoWrite(IN EFI_SMM_CPU_IO_INTERFACE *, IN EFI_SMM_IO_WIDTH Width,
                                IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer) {
  return TracedIo(Width, Address, Count, Buffer, TRUE);
}

EFI_STATUS EFIAPI RefusedMemoryAccess(IN EFI_SMM_CPU_IO_INTERFACE *, IN EFI_SMM_IO_WIDTH, IN UINT64,
                                      IN UINTN, IN OUT VOID *) {
  // Memory calls count as refused too, so one of them is enough to make a trace incomplete.
  ++gIoTrace.Calls;
  ++gIoTrace.RefusedCalls;
  return EFI_UNSUPPORTED;
}

}  // namespace

void SetTracedSmmIo(EFI_SMM_CPU_IO_INTERFACE *SmmIo) {
  SmmIo->Mem = {RefusedMemoryAccess, RefusedMemoryAccess};
  SmmIo->Io = {TracedIoRead, TracedIoWrite};
}
