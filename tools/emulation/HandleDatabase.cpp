// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/emulation/HandleDatabase.h"

#include <cstring>

#include "src/uefi/UefiStatus.h"

namespace emulation {

// Keeps handles and the interfaces installed on them in two lists that the lookups scan from the
// front, so the earliest match in installation order wins. Install appends to the second list, and
// the protocol calls turn a failed Find into a UEFI status, leaving the caller's interface pointer
// unwritten.
bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0;
}

EFI_HANDLE HandleDatabase::NewHandle() {
  // The handle is the record's own heap address, so it stays valid when the vector grows.
  Handles.push_back(std::make_unique<HandleRecord>());
  return Handles.back().get();
}

EFI_STATUS HandleDatabase::Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, VOID *Interface) {
  // A null *Handle asks for a new handle; otherwise it must come from this database and not yet
  // carry the GUID.
  if (*Handle == nullptr) {
    *Handle = NewHandle();
  } else if (!Holds(*Handle) || Find(Guid, *Handle) != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Installed.push_back({*Handle, Guid, Interface});
  return EFI_SUCCESS;
}

VOID *HandleDatabase::Find(const EFI_GUID &Guid, EFI_HANDLE Handle) const {
  for (const InstalledProtocol &Entry : Installed) {
    // A null Handle matches every entry, which is how LocateProtocol searches the whole database.
    if ((Handle == nullptr || Entry.Handle == Handle) && SameGuid(Entry.Guid, Guid)) {
      return Entry.Interface;
    }
  }
  return nullptr;
}

EFI_HANDLE HandleDatabase::HandleWith(const EFI_GUID &Guid) const {
  for (const InstalledProtocol &Entry : Installed) {
    if (SameGuid(Entry.Guid, Guid)) {
      return Entry.Handle;
    }
  }
  return nullptr;
}

bool HandleDatabase::Holds(EFI_HANDLE Handle) const {
  for (const auto &Record : Handles) {
    if (Record.get() == Handle) {
      return true;
    }
  }
  return false;
}

EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid,
                                          VOID **Interface) const {
  // Checked before Find, which would take a null handle as a wildcard.
  if (!Holds(Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *const Found = Find(Guid, Handle);
  if (Found == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Interface = Found;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID &Guid, VOID **Interface) const {
  VOID *const Found = Find(Guid);
  if (Found == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Interface = Found;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandle(const EFI_GUID &Guid, UINTN *BufferSize,
                                        EFI_HANDLE *Buffer) const {
  std::vector<EFI_HANDLE> Found;
  for (const InstalledProtocol &Entry : Installed) {
    if (SameGuid(Entry.Guid, Guid)) {
      Found.push_back(Entry.Handle);
    }
  }
  const UINTN Size = Found.size() * sizeof(EFI_HANDLE);
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  // With two matches and 8-byte handles, a BufferSize of 8 becomes 16 and Buffer stays untouched,
  // so the caller can retry.
  if (*BufferSize < Size) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Found.data(), Size);
  *BufferSize = Size;
  return EFI_SUCCESS;
}

}  // namespace emulation
