// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Standalone MM model of the fake firmware: an MM core that starts its one copy of the
// image with the MM system table as the entry's second argument. There is no system table and
// there are no boot services; the MM table's MmIo is the caller's, the platform serves its MM
// handle database's MmInstallProtocolInterface and MmLocateProtocol, and every other slot is a
// stub whose call the log shows.
#include "tools/emulation/FakePlatformState.h"

namespace emulation {

namespace {

// The MM table's function slots, in three runs between its data members; MmIo is the
// device's own.
constexpr std::string_view mMmstConfigurationSlots[] = {"MmInstallConfigurationTable"};
constexpr std::string_view mMmstMemorySlots[] = {
    "MmAllocatePool", "MmFreePool", "MmAllocatePages", "MmFreePages", "MmStartupThisAp",
};
constexpr std::string_view mMmstProtocolSlots[] = {
    "MmInstallProtocolInterface",
    "MmUninstallProtocolInterface",
    "MmHandleProtocol",
    "MmRegisterProtocolNotify",
    "MmLocateHandle",
    "MmLocateProtocol",
    "MmiManage",
    "MmiHandlerRegister",
    "MmiHandlerUnRegister",
};
constexpr SlotTable mMmstConfigurationTable{"Mmst", mMmstConfigurationSlots,
                                            std::size(mMmstConfigurationSlots)};
constexpr SlotTable mMmstMemoryTable{"Mmst", mMmstMemorySlots, std::size(mMmstMemorySlots)};
constexpr SlotTable mMmstProtocolTable{"Mmst", mMmstProtocolSlots, std::size(mMmstProtocolSlots)};

static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmStartupThisAp) ==
              offsetof(EFI_MM_SYSTEM_TABLE, MmAllocatePool) +
                  sizeof(VOID *) * (std::size(mMmstMemorySlots) - 1));
static_assert(sizeof(EFI_MM_SYSTEM_TABLE) ==
              offsetof(EFI_MM_SYSTEM_TABLE, MmInstallProtocolInterface) +
                  sizeof(VOID *) * std::size(mMmstProtocolSlots));

// The revision of the MM table that the firmware with a Standalone MM core shows.
constexpr UINT32 MM_SYSTEM_TABLE_REVISION = 0x00010050;

EFI_STATUS EFIAPI MmInstallProtocolInterfaceEntry(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                                  EFI_INTERFACE_TYPE InterfaceType,
                                                  VOID *Interface) {
  return ActivePlatform()->MmInstallProtocolInterface(Handle, Guid, InterfaceType, Interface);
}

EFI_STATUS EFIAPI MmLocateProtocolEntry(EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
  return ActivePlatform()->MmLocateProtocol(Guid, Registration, Interface);
}

}  // namespace

// Every slot of the MM table but its MmIo, which is the device's.
void FakePlatformState::SetUpStandaloneMm() {
  Mmst->Hdr = {MM_MMST_SIGNATURE, MM_SYSTEM_TABLE_REVISION, sizeof(EFI_MM_SYSTEM_TABLE), 0, 0};
  Mmst->MmFirmwareVendor = mFirmwareVendor;
  FillWithUnexpected<mMmstConfigurationTable>(&Mmst->MmInstallConfigurationTable);
  FillWithUnexpected<mMmstMemoryTable>(&Mmst->MmAllocatePool);
  FillWithUnexpected<mMmstProtocolTable>(&Mmst->MmInstallProtocolInterface);
  Mmst->MmInstallProtocolInterface = MmInstallProtocolInterfaceEntry;
  Mmst->MmLocateProtocol = MmLocateProtocolEntry;
  Mmst->NumberOfCpus = 1;
}

EFI_STATUS FakePlatformState::MmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                                         EFI_INTERFACE_TYPE InterfaceType,
                                                         VOID *Interface) {
  return InstallInto(SmmHandles, "Mmst.MmInstallProtocolInterface",
                     Options.MmInstallProtocolInterfaceStatus, Handle, Guid, InterfaceType,
                     Interface);
}

EFI_STATUS FakePlatformState::MmLocateProtocol(EFI_GUID *Guid, VOID *Registration,
                                               VOID **Interface) {
  return LocateIn(SmmHandles, "Mmst.MmLocateProtocol", Guid, Registration, Interface);
}

}  // namespace emulation
