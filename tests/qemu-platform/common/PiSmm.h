// SPDX-License-Identifier: BSD-2-Clause-Patent
// PI SMM declarations of the SMM-enabled firmware that the test platform's SMM base builds
// on: the SMM base 2 protocol that finds the PI SMM system table, that table (SMRAM
// allocation, the SMM handle database, SMI handler registration and the CPU I/O services);
// the communication protocol through which code outside SMM sends a message to an SMI
// handler is declared in tools/uefi-app/SmmCommunication.h.
#pragma once

#include "src/uefi/FrameworkSmm.h"
#include "src/uefi/UefiStatus.h"
#include "tools/uefi-app/SmmCommunication.h"

// Statuses the test platform's SMM pieces answer with beside those of src/uefi/UefiStatus.h.
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;

// Memory types and allocation kinds of AllocatePages and SmmAllocatePages.
inline constexpr UINT32 EFI_RUNTIME_SERVICES_CODE = 5;
inline constexpr UINT32 ALLOCATE_ANY_PAGES = 0;
inline constexpr UINTN EFI_PAGE_SIZE = 4096;

typedef UINT64 EFI_PHYSICAL_ADDRESS;

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(IN UINT32 Type, IN UINT32 MemoryType, IN UINTN Pages,
                                               IN OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);

// An SMI handler: CommBuffer points at a message's Data, *CommBufferSize is its length.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(IN EFI_HANDLE DispatchHandle,
                                                         IN const VOID *Context OPTIONAL,
                                                         IN OUT VOID *CommBuffer OPTIONAL,
                                                         IN OUT UINTN *CommBufferSize OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(IN EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       IN const EFI_GUID *HandlerType OPTIONAL,
                                                       OUT EFI_HANDLE *DispatchHandle);

// Called when a protocol is installed in the SMM handle database.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(IN const EFI_GUID *Protocol, IN VOID *Interface,
                                              IN EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(IN const EFI_GUID *Protocol,
                                                             IN EFI_SMM_NOTIFY_FN Function,
                                                             OUT VOID **Registration);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  VOID *SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO_INTERFACE SmmIo;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  VOID *SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  VOID *SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  VOID *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  VOID *SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  VOID *SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  VOID *SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  VOID *SmiHandlerUnRegister;
} EFI_SMM_SYSTEM_TABLE2;

struct EFI_SMM_BASE2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(IN EFI_SMM_BASE2_PROTOCOL *This,
                                                OUT BOOLEAN *InSmram);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(IN EFI_SMM_BASE2_PROTOCOL *This,
                                                       IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

// F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191
inline constexpr EFI_GUID EFI_SMM_BASE2_PROTOCOL_GUID = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

// 47B7FA8C-F4BD-4AF6-8200-333086F0D2C8: installed in the SMM handle database when the
// firmware locks SMRAM (found in ten places of the DXE volume of Debian's secboot image).
inline constexpr EFI_GUID EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};

static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo.Io.Read) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo.Io.Write) == 72);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 96);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 104);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 128);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize) == 136);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 144);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 176);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 184);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 200);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 216);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8);
