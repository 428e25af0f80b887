// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/emulation/SmmIoDevice.h"

#include <cstddef>

#include "src/uefi/UefiStatus.h"

namespace emulation {

SmmIoDevice::SmmIoDevice() {
  Owned.Owner = this;
  EFI_SMM_SYSTEM_TABLE &Table = Owned.Table;
  Table.SmmIo.Io.Read = IoRead;
  Table.SmmIo.Io.Write = IoWrite;
  Table.SmmIo.Mem.Read = MemAccess;
  Table.SmmIo.Mem.Write = MemAccess;
}

SmmIoDevice *SmmIoDevice::FromInterface(EFI_SMM_CPU_IO_INTERFACE *This) {
  auto *Table = reinterpret_cast<OwnedTable *>(reinterpret_cast<char *>(This) -
                                               offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo));
  return Table->Owner;
}

EFI_STATUS EFIAPI SmmIoDevice::IoRead(EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH Width,
                                      UINT64 Address, UINTN Count, VOID *Buffer) {
  return FromInterface(This)->IoAccess(Direction::In, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI SmmIoDevice::IoWrite(EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH Width,
                                       UINT64 Address, UINTN Count, VOID *Buffer) {
  return FromInterface(This)->IoAccess(Direction::Out, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI SmmIoDevice::MemAccess(EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH, UINT64,
                                         UINTN, VOID *) {
  SmmIoDevice *Device = FromInterface(This);
  Device->Calls++;
  Device->OddCalls++;
  return EFI_UNSUPPORTED;
}

EFI_STATUS SmmIoDevice::IoAccess(Direction Dir, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                 VOID *Buffer) {
  Calls++;
  const auto Port = static_cast<UINT16>(Address);
  if (Width != SMM_IO_UINT8 || Count != 1 || Address > 0xFFFF) {
    OddCalls++;
    Refused(Dir, Port, Width, Count);
    return EFI_INVALID_PARAMETER;
  }
  return Access(Dir, Port, static_cast<UINT8 *>(Buffer));
}

}  // namespace emulation
