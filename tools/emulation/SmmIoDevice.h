// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SmmIo front that the emulated clock and the tests' scripted clock share: an SMM system table
// whose SmmIo member leads back to the device that owns it. Every call is counted; a byte access to
// a 16-bit port goes to the device, and any other Io call, or a call of the Mem pair, is refused
// and counted as odd.
#pragma once

#include <cstddef>

#include "src/uefi/FrameworkSmm.h"

namespace emulation {

enum class Direction { In, Out };

class SmmIoDevice {
 public:
  SmmIoDevice(const SmmIoDevice &) = delete;
  SmmIoDevice &operator=(const SmmIoDevice &) = delete;
  virtual ~SmmIoDevice() = default;

  EFI_SMM_SYSTEM_TABLE *Smst() { return &Owned.Table; }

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

  static EFI_STATUS EFIAPI IoRead(EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH Width,
                                  UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI IoWrite(EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH Width,
                                   UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI MemAccess(EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH Width,
                                     UINT64 Address, UINTN Count, VOID *Buffer);
  static SmmIoDevice *FromInterface(EFI_SMM_CPU_IO_INTERFACE *This);

  EFI_STATUS IoAccess(Direction Dir, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                      VOID *Buffer);

  // The table with a way back from its SmmIo member to this device.
  struct OwnedTable {
    EFI_SMM_SYSTEM_TABLE Table;
    SmmIoDevice *Owner;
  } Owned{};
};

}  // namespace emulation
