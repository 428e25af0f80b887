// SPDX-License-Identifier: BSD-2-Clause-Patent
// A UEFI handle database on the host, as the simulated firmware keeps one for the boot
// services and one for SMM: handles that carry protocol interfaces by GUID, with the
// lookups that the tables' InstallProtocolInterface, HandleProtocol, LocateHandle (by
// protocol) and LocateProtocol make. Lookups answer in the order the protocols were
// installed. The caller checks the arguments the table's service takes beyond these.
#pragma once

#include <memory>
#include <vector>

#include "src/uefi/UefiTables.h"

namespace emulation {

// Whether two GUIDs are the same, byte for byte.
bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right);

// One protocol installed on one handle.
struct InstalledProtocol {
  EFI_HANDLE Handle;
  EFI_GUID Guid;
  VOID *Interface;
};

class HandleDatabase {
 public:
  // A new handle that carries nothing yet.
  EFI_HANDLE NewHandle();
  // Installs Interface for Guid: a NULL *Handle gets a new handle, written back; any other
  // must be a handle of this database that does not carry Guid yet (else
  // EFI_INVALID_PARAMETER, and nothing is installed).
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface);

  // The interface first installed for Guid: on Handle, or on any handle when NULL; nullptr
  // when there is none (or Handle is not one of this database's).
  VOID *Find(const EFI_GUID &Guid, EFI_HANDLE Handle = nullptr) const;
  // The handle that first got Guid installed, or nullptr.
  EFI_HANDLE HandleWith(const EFI_GUID &Guid) const;
  bool Holds(EFI_HANDLE Handle) const;
  // Every protocol installed, in order.
  const std::vector<InstalledProtocol> &Protocols() const { return Installed; }

  // HandleProtocol: EFI_INVALID_PARAMETER for a handle not of this database,
  // EFI_UNSUPPORTED when the handle does not carry Guid.
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID **Interface) const;
  // LocateProtocol: EFI_NOT_FOUND when no handle carries Guid.
  EFI_STATUS LocateProtocol(const EFI_GUID &Guid, VOID **Interface) const;
  // LocateHandle by protocol: the handles that carry Guid into the *BufferSize bytes at
  // Buffer, *BufferSize set to the bytes they take; EFI_BUFFER_TOO_SMALL (nothing written
  // to Buffer) when they do not fit, EFI_NOT_FOUND when there are none.
  EFI_STATUS LocateHandle(const EFI_GUID &Guid, UINTN *BufferSize, EFI_HANDLE *Buffer) const;

 private:
  struct HandleRecord {};  // a handle is the address of its record
  std::vector<std::unique_ptr<HandleRecord>> Handles;
  std::vector<InstalledProtocol> Installed;
};

}  // namespace emulation
