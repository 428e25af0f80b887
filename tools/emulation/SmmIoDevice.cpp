// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/emulation/SmmIoDevice.h"

#include <cstddef>

#include "src/uefi/UefiStatus.h"

namespace emulation {

namespace {

// Where each table keeps its CPU I/O services: SmmIo in the SMM tables, MmIo in the MM one.
template <typename TABLE>
auto &IoOf(TABLE &Table) {
  return Table.SmmIo;
}
template <>
auto &IoOf(EFI_MM_SYSTEM_TABLE &Table) {
  return Table.MmIo;
}
// Must name the same member as IoOf does for each table, because FromInterface subtracts this
// offset from the address of the member that Fill set up.
template <typename TABLE>
constexpr std::size_t IO_OFFSET = offsetof(TABLE, SmmIo);
template <>
constexpr std::size_t IO_OFFSET<EFI_MM_SYSTEM_TABLE> = offsetof(EFI_MM_SYSTEM_TABLE, MmIo);

}  // namespace

SmmIoDevice::SmmIoDevice() {
  Fill<EFI_SMM_SYSTEM_TABLE, EFI_SMM_CPU_IO_INTERFACE>(Owned);
  Fill<EFI_SMM_SYSTEM_TABLE2, const EFI_SMM_CPU_IO2_PROTOCOL>(Owned2);
  Fill<EFI_MM_SYSTEM_TABLE, const EFI_MM_CPU_IO_PROTOCOL>(OwnedMm);
}

template <typename TABLE, typename THIS>
void SmmIoDevice::Fill(OwnedTable<TABLE> &Table) {
  // The static entries get no device argument, so this pointer is their one route back to the
  // object.
  Table.Owner = this;
  auto &Io = IoOf(Table.Table);
  Io.Io.Read = IoRead<TABLE, THIS>;
  Io.Io.Write = IoWrite<TABLE, THIS>;
  Io.Mem.Read = MemAccess<TABLE, THIS>;
  Io.Mem.Write = MemAccess<TABLE, THIS>;
}

template <typename TABLE, typename THIS>
SmmIoDevice *SmmIoDevice::FromInterface(THIS *This) {
  // Table is the first member of OwnedTable, so both start at one address: with an offset of 0x40,
  // a This of 0x1040 gives 0x1000. This must therefore point at the member inside the device's own
  // table; a copy of the interface would yield a wrong Owner.
  const auto *Table = reinterpret_cast<const OwnedTable<TABLE> *>(
      reinterpret_cast<const char *>(This) - IO_OFFSET<TABLE>);
  return Table->Owner;
}

template <typename TABLE, typename THIS>
EFI_STATUS EFIAPI SmmIoDevice::IoRead(THIS *This, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                      UINTN Count, VOID *Buffer) {
  // TABLE cannot be deduced from This, so it is passed on to select the right offset.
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
  // Cut for the report to Refused; the range test below uses the full Address, so 0x10070 is
  // refused instead of reaching port 0x0070.
  const auto Port = static_cast<UINT16>(Address);
  if (Width != SMM_IO_UINT8 || Count != 1 || Address > 0xFFFF) {
    OddCalls++;
    Refused(Dir, Port, Width, Count);
    return EFI_INVALID_PARAMETER;
  }
  return Access(Dir, Port, static_cast<UINT8 *>(Buffer));
}

}  // namespace emulation
