// SPDX-License-Identifier: BSD-2-Clause-Patent
// Behind FakePlatform, for its own sources only: the tables, handle databases, copies and log
// of one platform, with the calls that every model makes into it. The shared part
// (FakePlatform.cpp) keeps the log, the copies and the boot services; each model's file
// (FrameworkSmmPlatform.cpp, PiSmmPlatform.cpp, StandaloneMmPlatform.cpp) fills its own tables
// and serves their calls.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/emulation/FakePlatform.h"

namespace emulation {

// The names of a table's function slots, in table order, from FirstSlot on: a slot that the
// fake does not implement logs "<Table>.<slot>" and returns EFI_UNSUPPORTED.
struct SlotTable {
  std::string_view Table;
  const std::string_view *Slots;
  std::size_t Count;
};

template <typename T>
UINT64 Raw(T *Pointer) {
  return reinterpret_cast<UINT64>(Pointer);
}

class FakePlatformState {
 public:
  // The tables the model's file fills: Smst (Framework), Smst2 (PI) or Mmst (Standalone MM).
  FakePlatformState(const std::string &ImagePath, FirmwareModel Model, FakePlatformOptions Options);

  struct LoadedCopy {
    std::unique_ptr<PeImage> Image;
    std::vector<UINT8> DevicePath;
    EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
    EFI_HANDLE Handle = nullptr;
  };

  // Boot services (FakePlatform.cpp), on the Framework and PI platforms.
  EFI_STATUS LocateProtocol(EFI_GUID *Guid, VOID *Registration, VOID **Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Guid, VOID **Interface);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                      EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  // The Framework SMM base and its companions (FrameworkSmmPlatform.cpp).
  void SetUpFrameworkSmm(EFI_HANDLE Platform);
  EFI_STATUS GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *Mask);
  EFI_STATUS InSmm(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *Flag);
  EFI_STATUS GetSmstLocation(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Table);
  EFI_STATUS Register(EFI_SMM_BASE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                      VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                      BOOLEAN LegacyIA32Binary);
  // The SMM base 2 and the PI SMM table (PiSmmPlatform.cpp).
  void SetUpPiSmm(EFI_HANDLE Platform);
  EFI_STATUS GetSmstLocation2(EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Table);
  EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                         EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS SmmLocateProtocol(EFI_GUID *Guid, VOID *Registration, VOID **Interface);
  // The MM table of a Standalone MM core (StandaloneMmPlatform.cpp).
  void SetUpStandaloneMm();
  EFI_STATUS MmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                        EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS MmLocateProtocol(EFI_GUID *Guid, VOID *Registration, VOID **Interface);

  EFI_STATUS Unexpected(const SlotTable &Names, std::size_t Slot);

  // The model's tables and protocols, then the first copy; once the model's table is given.
  void SetUp();
  // What an entry gets as its second argument: the system table, or the MM table in MM.
  VOID *EntryTable();
  // Calls the copy's entry with ImageHandle and Table.
  EFI_STATUS RunEntry(const LoadedCopy &Copy, EFI_HANDLE ImageHandle, VOID *Table);
  // The database into which the record is installed: the SMM (or MM) one but on Framework.
  const HandleDatabase &RecordDatabase() const {
    return Model == FirmwareModel::FrameworkSmm ? Handles : SmmHandles;
  }
  // Loads one more copy of the image, with an image handle of the boot services' database
  // that carries its loaded image protocols (Framework and PI), or of the MM database.
  LoadedCopy &LoadCopy(EFI_HANDLE ParentHandle);
  void Install(EFI_HANDLE Handle, Protocol Which, VOID *Interface);
  // A call of a table's service that installs into Database, logged as Service.
  EFI_STATUS InstallInto(HandleDatabase &Database, std::string Service, EFI_STATUS Configured,
                         EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE InterfaceType,
                         VOID *Interface);
  // A call of a table's LocateProtocol over Database, logged as Service.
  EFI_STATUS LocateIn(const HandleDatabase &Database, std::string Service, EFI_GUID *Guid,
                      VOID *Registration, VOID **Interface);
  // GetSmstLocation of either SMM base, logged as Service: writes Table (or NULL, as the
  // options say) to *Where.
  template <typename TABLE>
  EFI_STATUS HandOutTable(std::string Service, VOID *This, TABLE **Where, TABLE *Table) {
    const std::size_t Call = Begin(std::move(Service), nullptr, {Raw(This), Raw(Where)});
    if (Where == nullptr) {
      return End(Call, EFI_INVALID_PARAMETER);
    }
    const EFI_STATUS Status = Planned(Call, Options.GetSmstLocationStatus);
    if (!EFI_ERROR(Status)) {
      *Where = Options.GetSmstLocationWritesNull ? nullptr : Table;
    }
    return End(Call, Status);
  }
  // The status that call number Call returns: the one planned for its position, if any.
  EFI_STATUS Planned(std::size_t Call, EFI_STATUS Configured) const;
  // Logs a call as it begins; End records its status and returns it.
  std::size_t Begin(std::string Service, const EFI_GUID *Guid, std::vector<UINT64> Arguments);
  EFI_STATUS End(std::size_t Call, EFI_STATUS Status);

  const FakePlatformOptions Options;
  const FirmwareModel Model;
  EFI_SMM_SYSTEM_TABLE *Smst = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *Smst2 = nullptr;
  EFI_MM_SYSTEM_TABLE *Mmst = nullptr;
  // The one file the platform holds: every copy is loaded from these bytes, read once.
  const std::string ImagePath;
  const std::vector<UINT8> ImageFile;
  EFI_SYSTEM_TABLE System{};
  EFI_BOOT_SERVICES Boot{};
  EFI_RUNTIME_SERVICES Runtime{};
  EFI_SMM_BASE_PROTOCOL SmmBase{};
  EFI_SMM_STATUS_CODE_PROTOCOL StatusCode{};
  EFI_DEBUG_MASK_PROTOCOL DebugMask{};
  EFI_SMM_BASE2_PROTOCOL SmmBase2{};
  HandleDatabase Handles;     // the boot services' handle database
  HandleDatabase SmmHandles;  // the SMM handle database (PI) or the MM one (Standalone MM)
  std::vector<std::unique_ptr<LoadedCopy>> Copies;
  // Register's copy on a Framework platform, placed with the first, so that no memory becomes
  // executable once the image's code runs.
  std::unique_ptr<PeImage> Spare;
  std::vector<PlatformCall> Log;
  bool Nested = false;
  std::optional<EFI_STATUS> SecondRunStatus;
  std::optional<std::size_t> LogSizeAtStartReturn;

 private:
  void FillBootTables();
  EFI_STATUS Configured(const std::map<Protocol, EFI_STATUS> &Statuses, const EFI_GUID &Guid) const;
};

// The platform that exists now: boot services and SMM tables take no "This" to find it by.
FakePlatformState *ActivePlatform();

// Every firmware's table starts with this vendor.
extern CHAR16 mFirmwareVendor[];
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2 << 16) | 70;

// One stub per slot, so that the log names the slot. Its caller's arguments are ignored,
// which the Microsoft x64 convention allows: the caller owns and cleans up its arguments.
template <const SlotTable &NAMES, std::size_t SLOT>
EFI_STATUS EFIAPI UnexpectedEntry() {
  return ActivePlatform()->Unexpected(NAMES, SLOT);
}

template <const SlotTable &NAMES, std::size_t... SLOTS>
void FillWithUnexpected(VOID *FirstSlot, std::index_sequence<SLOTS...>) {
  VOID *const Stubs[] = {reinterpret_cast<VOID *>(&UnexpectedEntry<NAMES, SLOTS>)...};
  std::memcpy(FirstSlot, Stubs, sizeof Stubs);
}

// Fills the NAMES.Count slots from FirstSlot on with stubs.
template <const SlotTable &NAMES>
void FillWithUnexpected(VOID *FirstSlot) {
  FillWithUnexpected<NAMES>(FirstSlot, std::make_index_sequence<NAMES.Count>{});
}

}  // namespace emulation
