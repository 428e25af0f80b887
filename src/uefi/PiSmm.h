// SPDX-License-Identifier: BSD-2-Clause-Patent
// PI SMM declarations for the image that the firmware's own SMM core dispatches, and for the
// platforms around it: the SMM base 2 protocol through which an SMM driver's entry finds the
// PI SMM system table; that table, whose SmmIo reaches the clock and whose
// SmmInstallProtocolInterface publishes the record in the SMM handle database (besides SMRAM
// allocation and SMI handler registration, which only the test platform uses); and the SMM
// CPU I/O 2 protocol that fills SmmIo. The CPU I/O 2 services have the layout and calling
// convention of the Framework table's SmmIo.
#pragma once

#include "src/uefi/FrameworkSmm.h"

struct EFI_SMM_CPU_IO2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO2)(IN const EFI_SMM_CPU_IO2_PROTOCOL *This,
                                            IN EFI_SMM_IO_WIDTH Width, IN UINT64 Address,
                                            IN UINTN Count, IN OUT VOID *Buffer);

typedef struct {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
} EFI_SMM_IO_ACCESS2;

struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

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
// The handles of the SMM handle database that SearchType selects (BY_PROTOCOL, 2: those that
// carry Protocol), into the *BufferSize bytes at Buffer; the boot services' LocateHandle has
// the same signature.
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCATE_HANDLE)(IN UINT32 SearchType,
                                                  IN EFI_GUID *Protocol OPTIONAL,
                                                  IN VOID *SearchKey OPTIONAL,
                                                  IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  VOID *SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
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
  EFI_SMM_LOCATE_HANDLE SmmLocateHandle;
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
// 3242A9D8-CE70-4AA0-955D-5E7B140DE4D2: the SMM CPU I/O 2 protocol; its producer fills the
// PI SMM system table's SmmIo, so the image's firmware file waits for it.
inline constexpr EFI_GUID EFI_SMM_CPU_IO2_PROTOCOL_GUID = {
    0x3242A9D8, 0xCE70, 0x4AA0, {0x95, 0x5D, 0x5E, 0x7B, 0x14, 0x0D, 0xE4, 0xD2}};

static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == sizeof(EFI_SMM_CPU_IO_INTERFACE));
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_CPU_IO2_PROTOCOL, Mem.Write) ==
              SMM_RTC_OFFSET_OF(EFI_SMM_CPU_IO_INTERFACE, Mem.Write));
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_CPU_IO2_PROTOCOL, Io.Read) ==
              SMM_RTC_OFFSET_OF(EFI_SMM_CPU_IO_INTERFACE, Io.Read));
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_CPU_IO2_PROTOCOL, Io.Write) ==
              SMM_RTC_OFFSET_OF(EFI_SMM_CPU_IO_INTERFACE, Io.Write));

static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo.Mem.Read) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE2, SmmIo.Mem.Write) == 56);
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

static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE2_PROTOCOL, InSmm) == 0);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8);
