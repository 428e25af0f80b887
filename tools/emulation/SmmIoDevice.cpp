// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/emulation/SmmIoDevice.h"

#include <cstddef>

#include "src/uefi/UefiStatus.h"

namespace emulation {

// Leads calls made through the SmmIo pointers of either table to one device object. The
// constructor plants static functions and a back pointer in both tables; each function recovers
// the device from the interface pointer it is handed, and port accesses go on through IoAccess to
// the derived class's Access. Both tables share the same two counters.
SmmIoDevice::SmmIoDevice() {
  Fill<EFI_SMM_SYSTEM_TABLE, EFI_SMM_CPU_IO_INTERFACE>(Owned);
  Fill<EFI_SMM_SYSTEM_TABLE2, const EFI_SMM_CPU_IO2_PROTOCOL>(Owned2);
}

template <typename TABLE, typename THIS>
void SmmIoDevice::Fill(OwnedTable<TABLE> &Table) {
  Table.Owner = this;
  Table.Table.SmmIo.Io.Read = IoRead<TABLE, THIS>;
  Table.Table.SmmIo.Io.Write = IoWrite<TABLE, THIS>;
  // One function serves both Mem slots, as it refuses reads and writes alike.
  Table.Table.SmmIo.Mem.Read = MemAccess<TABLE, THIS>;
  Table.Table.SmmIo.Mem.Write = MemAccess<TABLE, THIS>;
}

// This must point at the SmmIo member inside an OwnedTable of the same TABLE. Subtracting the
// member's offset gives the start of the table, which is also the start of the OwnedTable because
// Table is its first member.
template <typename TABLE, typename THIS>
SmmIoDevice *SmmIoDevice::FromInterface(THIS *This) {
  const auto *Table = reinterpret_cast<const OwnedTable<TABLE> *>(
      reinterpret_cast<const char *>(This) - offsetof(TABLE, SmmIo));
  return Table->Owner;
}

template <typename TABLE, typename THIS>
EFI_STATUS EFIAPI SmmIoDevice::IoRead(THIS *This, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                      UINTN Count, VOID *Buffer) {
  return FromInterface<TABLE>(This)->IoAccess(Direction::In, Width, Address, Count, Buffer);
}

template <typename TABLE, typename THIS>
EFI_STATUS EFIAPI SmmIoDevice::IoWrite(THIS *This, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                       UINTN Count, VOID *Buffer) {
  return FromInterface<TABLE>(This)->IoAccess(Direction::Out, Width, Address, Count, Buffer);
}

template <typename TABLE, typename THIS>
EFI_STATUS EFIAPI SmmIoDevice::MemAccess(THIS *This, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
  SmmIoDevice *Device = FromInterface<TABLE>(This);
  Device->Calls++;
  Device->OddCalls++;
  return EFI_UNSUPPORTED;
}

EFI_STATUS SmmIoDevice::IoAccess(Direction Dir, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                 VOID *Buffer) {
  Calls++;
  const auto Port = static_cast<UINT16>(Address);
  // Tests the full Address, not Port: 0x10070 is cut to 0x0070 and would pass for a valid port.
  if (Width != SMM_IO_UINT8 || Count != 1 || Address > 0xFFFF) {
    OddCalls++;
    Refused(Dir, Port, Width, Count);
    return EFI_INVALID_PARAMETER;
  }
  return Access(Dir, Port, static_cast<UINT8 *>(Buffer));
}

}  // namespace emulation
