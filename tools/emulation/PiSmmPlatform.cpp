// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PI SMM model of the fake firmware: the SMM base 2 on the platform's handle, whose
// GetSmstLocation hands out the PI SMM table; that table's SmmIo is the caller's, and the
// platform serves its SMM handle database's SmmInstallProtocolInterface and
// SmmLocateProtocol. Every other slot of both is a stub.
#include "tools/emulation/FakePlatformState.h"

namespace emulation {

namespace {

constexpr std::string_view mSmmBase2Slots[] = {"InSmm", "GetSmstLocation"};
// The PI SMM table's function slots, in three runs between its data members; SmmIo is the
// device's own.
constexpr std::string_view mSmst2ConfigurationSlots[] = {"SmmInstallConfigurationTable"};
constexpr std::string_view mSmst2MemorySlots[] = {
    "SmmAllocatePool", "SmmFreePool", "SmmAllocatePages", "SmmFreePages", "SmmStartupThisAp",
};
constexpr std::string_view mSmst2ProtocolSlots[] = {
    "SmmInstallProtocolInterface",
    "SmmUninstallProtocolInterface",
    "SmmHandleProtocol",
    "SmmRegisterProtocolNotify",
    "SmmLocateHandle",
    "SmmLocateProtocol",
    "SmiManage",
    "SmiHandlerRegister",
    "SmiHandlerUnRegister",
};
constexpr SlotTable mSmmBase2Table{"SmmBase2", mSmmBase2Slots, std::size(mSmmBase2Slots)};
constexpr SlotTable mSmst2ConfigurationTable{"Smst2", mSmst2ConfigurationSlots,
                                             std::size(mSmst2ConfigurationSlots)};
constexpr SlotTable mSmst2MemoryTable{"Smst2", mSmst2MemorySlots, std::size(mSmst2MemorySlots)};
constexpr SlotTable mSmst2ProtocolTable{"Smst2", mSmst2ProtocolSlots,
                                        std::size(mSmst2ProtocolSlots)};

static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == sizeof(VOID *) * std::size(mSmmBase2Slots));
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) ==
              offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) +
                  sizeof(VOID *) * (std::size(mSmst2MemorySlots) - 1));
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) ==
              offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) +
                  sizeof(VOID *) * std::size(mSmst2ProtocolSlots));

constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53;  // "SMST"

EFI_STATUS EFIAPI SmmInstallProtocolInterfaceEntry(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                                   EFI_INTERFACE_TYPE InterfaceType,
                                                   VOID *Interface) {
  return ActivePlatform()->SmmInstallProtocolInterface(Handle, Guid, InterfaceType, Interface);
}

EFI_STATUS EFIAPI SmmLocateProtocolEntry(EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
  return ActivePlatform()->SmmLocateProtocol(Guid, Registration, Interface);
}

EFI_STATUS EFIAPI GetSmstLocation2Entry(EFI_SMM_BASE2_PROTOCOL *This,
                                        EFI_SMM_SYSTEM_TABLE2 **Table) {
  return ActivePlatform()->GetSmstLocation2(This, Table);
}

}  // namespace

// The SMM base 2 on the platform's handle, and every slot of the PI SMM table but its SmmIo,
// which is the device's.
void FakePlatformState::SetUpPiSmm(EFI_HANDLE Platform) {
  FillWithUnexpected<mSmmBase2Table>(&SmmBase2.InSmm);
  SmmBase2.GetSmstLocation = GetSmstLocation2Entry;

  Smst2->Hdr = {SMM_SMST_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SMM_SYSTEM_TABLE2),
                0, 0};
  Smst2->SmmFirmwareVendor = mFirmwareVendor;
  FillWithUnexpected<mSmst2ConfigurationTable>(&Smst2->SmmInstallConfigurationTable);
  FillWithUnexpected<mSmst2MemoryTable>(&Smst2->SmmAllocatePool);
  FillWithUnexpected<mSmst2ProtocolTable>(&Smst2->SmmInstallProtocolInterface);
  Smst2->SmmInstallProtocolInterface = SmmInstallProtocolInterfaceEntry;
  Smst2->SmmLocateProtocol = SmmLocateProtocolEntry;
  Smst2->NumberOfCpus = 1;

  Install(Platform, Protocol::SmmBase2, &SmmBase2);
}

EFI_STATUS FakePlatformState::GetSmstLocation2(EFI_SMM_BASE2_PROTOCOL *This,
                                               EFI_SMM_SYSTEM_TABLE2 **Table) {
  return HandOutTable("SmmBase2.GetSmstLocation", This, Table, Smst2);
}

EFI_STATUS FakePlatformState::SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                                          EFI_INTERFACE_TYPE InterfaceType,
                                                          VOID *Interface) {
  return InstallInto(SmmHandles, "Smst2.SmmInstallProtocolInterface",
                     Options.SmmInstallProtocolInterfaceStatus, Handle, Guid, InterfaceType,
                     Interface);
}

EFI_STATUS FakePlatformState::SmmLocateProtocol(EFI_GUID *Guid, VOID *Registration,
                                                VOID **Interface) {
  return LocateIn(SmmHandles, "Smst2.SmmLocateProtocol", Guid, Registration, Interface);
}

}  // namespace emulation
