// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SmmIo front that the emulated clock and the tests' scripted clock share: a Framework SMM
// system table, a PI SMM system table and an MM system table whose SmmIo (MmIo) members lead
// back to the device that owns them. Every call is counted; a byte access to a 16-bit port goes to
// the device, and any other Io call, or a call of the Mem pair, is refused and counted as odd.
#pragma once

#include <cstddef>

#include "src/uefi/FrameworkSmm.h"
#include "src/uefi/PiSmm.h"
#include "src/uefi/StandaloneMm.h"

namespace emulation {

enum class Direction { In, Out };

class SmmIoDevice {
 public:
  SmmIoDevice(const SmmIoDevice &) = delete;
  SmmIoDevice &operator=(const SmmIoDevice &) = delete;
  virtual ~SmmIoDevice() = default;

  EFI_SMM_SYSTEM_TABLE *Smst() { return &Owned.Table; }
  // Only SmmIo is filled; a simulated PI platform fills the other services it offers.
  EFI_SMM_SYSTEM_TABLE2 *Smst2() { return &Owned2.Table; }
  // Only MmIo is filled; a simulated Standalone MM core fills the other services it offers.
  EFI_MM_SYSTEM_TABLE *Mmst() { return &OwnedMm.Table; }

  std::size_t Calls = 0;     // every SmmIo call, the refused ones included
  std::size_t OddCalls = 0;  // calls of another width or count, or of the Mem pair

 protected:
  SmmIoDevice();

 private:
  // One byte read from or written to Port, the only access the driver makes.
  virtual EFI_STATUS Access(Direction Dir, UINT16 Port, UINT8 *Buffer) = 0;
  // An Io call of another width or count, or beyond port 0xFFFF, refused with its buffer
  // untouched; Port is the address cut to 16 bits.
  virtual void Refused(Direction, UINT16, EFI_SMM_IO_WIDTH, UINTN) {}

  // The SmmIo services of a table of type TABLE, whose interface pointer is THIS.
  template <typename TABLE, typename THIS>
  static EFI_STATUS EFIAPI IoRead(THIS *This, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                  VOID *Buffer);
  template <typename TABLE, typename THIS>
  static EFI_STATUS EFIAPI IoWrite(THIS *This, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                   VOID *Buffer);
  template <typename TABLE, typename THIS>
  static EFI_STATUS EFIAPI MemAccess(THIS *This, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                     UINTN Count, VOID *Buffer);
  template <typename TABLE, typename THIS>
  static SmmIoDevice *FromInterface(THIS *This);

  EFI_STATUS IoAccess(Direction Dir, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                      VOID *Buffer);

  // A table with a way back from its SmmIo member to this device.
  template <typename TABLE>
  struct OwnedTable {
    TABLE Table;
    SmmIoDevice *Owner;
  };
  template <typename TABLE, typename THIS>
  void Fill(OwnedTable<TABLE> &Owned);

  OwnedTable<EFI_SMM_SYSTEM_TABLE> Owned{};
  OwnedTable<EFI_SMM_SYSTEM_TABLE2> Owned2{};
  OwnedTable<EFI_MM_SYSTEM_TABLE> OwnedMm{};
};

}  // namespace emulation
