// SPDX-License-Identifier: BSD-2-Clause-Patent
// Standalone MM declarations for the image that an MM core dispatches before DXE, and for the
// platforms around it: the MM system table, which the MM core hands to each driver's entry as
// its second argument (there is no EFI system table and there are no boot services in MM).
// It has the PI SMM system table's layout under the MM names: its MmIo, filled by the MM CPU
// I/O protocol's producer, reaches the clock, and its MmInstallProtocolInterface publishes the
// record in the MM handle database. MmLocateProtocol, MmiHandlerRegister and the configuration
// table (where the MM core puts its HOB list) serve the test platform's SMI front.
#pragma once

#include "src/uefi/PiSmm.h"

// The MM CPU I/O protocol is the PI SMM CPU I/O 2 protocol under its MM name: same GUID
// (EFI_SMM_CPU_IO2_PROTOCOL_GUID), same layout.
typedef EFI_SMM_CPU_IO2_PROTOCOL EFI_MM_CPU_IO_PROTOCOL;
typedef EFI_SMM_HANDLER_ENTRY_POINT2 EFI_MM_HANDLER_ENTRY_POINT;
typedef EFI_SMM_INTERRUPT_REGISTER EFI_MM_INTERRUPT_REGISTER;
typedef EFI_SMM_REGISTER_PROTOCOL_NOTIFY EFI_MM_REGISTER_PROTOCOL_NOTIFY;
typedef EFI_SMM_LOCATE_HANDLE EFI_MM_LOCATE_HANDLE;

// One entry of a configuration table: a GUID and the table it names.
typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *MmFirmwareVendor;
  UINT32 MmFirmwareRevision;
  VOID *MmInstallConfigurationTable;
  EFI_MM_CPU_IO_PROTOCOL MmIo;
  EFI_ALLOCATE_POOL MmAllocatePool;
  VOID *MmFreePool;
  EFI_ALLOCATE_PAGES MmAllocatePages;
  EFI_FREE_PAGES MmFreePages;
  VOID *MmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *MmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE MmInstallProtocolInterface;
  VOID *MmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL MmHandleProtocol;
  EFI_MM_REGISTER_PROTOCOL_NOTIFY MmRegisterProtocolNotify;
  EFI_MM_LOCATE_HANDLE MmLocateHandle;
  EFI_LOCATE_PROTOCOL MmLocateProtocol;
  VOID *MmiManage;
  EFI_MM_INTERRUPT_REGISTER MmiHandlerRegister;
  VOID *MmiHandlerUnRegister;
} EFI_MM_SYSTEM_TABLE;

// "SMST", the same signature as the PI SMM system table's.
inline constexpr UINT64 MM_MMST_SIGNATURE = 0x54534D53;

static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

static_assert(sizeof(EFI_MM_SYSTEM_TABLE) == 240);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmFirmwareVendor) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmFirmwareRevision) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmInstallConfigurationTable) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmIo) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmIo.Io.Read) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmIo.Io.Write) == 72);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmAllocatePool) == 80);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmStartupThisAp) == 112);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, NumberOfCpus) == 128);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, NumberOfTableEntries) == 152);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmConfigurationTable) == 160);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmInstallProtocolInterface) == 168);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmUninstallProtocolInterface) == 176);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmHandleProtocol) == 184);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmRegisterProtocolNotify) == 192);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmLocateHandle) == 200);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmLocateProtocol) == 208);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmiManage) == 216);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmiHandlerRegister) == 224);
static_assert(SMM_RTC_OFFSET_OF(EFI_MM_SYSTEM_TABLE, MmiHandlerUnRegister) == 232);
