// SPDX-License-Identifier: BSD-2-Clause-Patent
// Traced port I/O for the test platform's SMM system table.
#include "platform/common/SmmIoTrace.h"

#include "internal/UefiStatus.h"
#include "platform/common/PortIo.h"

// SetTracedSmmIo points a table's port slots at handlers that carry out single-byte accesses and
// log them in gIoTrace, and its memory slots at one that refuses. Calls counts all of these calls;
// a refused one also raises RefusedCalls and leaves no record.
IO_TRACE gIoTrace;

namespace {

constexpr UINT64 LAST_IO_PORT = 0xFFFF;

// Once the array is full, further accesses still reach the port and count in Calls, but only the
// earliest stay logged.
void RecordAccess(UINT64 Port, UINT8 Value, BOOLEAN IsWrite) {
  if (gIoTrace.Recorded < IO_TRACE_CAPACITY) {
    gIoTrace.Accesses[gIoTrace.Recorded++] = {static_cast<UINT16>(Port), Value, IsWrite};
  }
}

// Tests the full 64-bit address before the callers narrow it to UINT16: 0x10070 would otherwise
// reach port 0x70.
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
  // One read feeds both buffer and log, since reading a port again can give another value.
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

// Fits both memory slots because it ignores its arguments, leaving the buffer untouched.
EFI_STATUS EFIAPI RefusedMemoryAccess(IN EFI_SMM_CPU_IO_INTERFACE *, IN EFI_SMM_IO_WIDTH, IN UINT64,
                                      IN UINTN, IN OUT VOID *) {
  ++gIoTrace.Calls;
  ++gIoTrace.RefusedCalls;
  return EFI_UNSUPPORTED;
}

}  // namespace

void SetTracedSmmIo(EFI_SMM_CPU_IO_INTERFACE *SmmIo) {
  SmmIo->Mem = {RefusedMemoryAccess, RefusedMemoryAccess};
  SmmIo->Io = {TracedIoRead, TracedIoWrite};
}
