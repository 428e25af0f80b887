// SPDX-License-Identifier: BSD-2-Clause-Patent
// Framework SMM declarations: the SMM base protocol that places the image in SMRAM, the
// SMM system table whose CPU I/O services reach the clock, and the two start-up protocols
// whose pointers the driver keeps (status code, debug mask).
#pragma once

#include "src/uefi/UefiTables.h"

// Access width for one I/O operation. The value is the base-2 logarithm of the size in bytes: 1 <<
// 0 gives 1 byte, 1 << 3 gives 8. The numbers are passed to firmware, so they are fixed by the
// interface and cannot be renumbered.
typedef enum {
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3
} EFI_SMM_IO_WIDTH;

// Declared ahead of its body because the function type takes a pointer to the interface, while the
// interface itself is built from pointers of that function type.
struct EFI_SMM_CPU_IO_INTERFACE;
// One signature serves both directions, which is why Buffer is IN OUT: a read fills it and a write
// takes its data from it. Count is in units of Width, not bytes, so Buffer must span Count <<
// Width bytes; four SMM_IO_UINT16 accesses need 8.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO)(IN EFI_SMM_CPU_IO_INTERFACE *This,
                                           IN EFI_SMM_IO_WIDTH Width, IN UINT64 Address,
                                           IN UINTN Count, IN OUT VOID *Buffer);

typedef struct {
  EFI_SMM_CPU_IO Read;
  EFI_SMM_CPU_IO Write;
} EFI_SMM_IO_ACCESS;

// Memory and port accesses share one layout and signature, so picking Mem or Io alone decides
// whether Address is a memory address or a port number.
struct EFI_SMM_CPU_IO_INTERFACE {
  EFI_SMM_IO_ACCESS Mem;
  EFI_SMM_IO_ACCESS Io;
};

// The table belongs to the SMM firmware and is only overlaid here, so member order and size are
// binary contract. Services declared as VOID * hold their slots to keep later offsets right;
// calling one first needs its real function type.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  VOID *SmmInstallConfigurationTable;
  EFI_GUID EfiSmmCpuIoGuid;
  // Embedded by value, not pointed to: its four function pointers occupy bytes 64 to 95 of the
  // table. The This argument of a call is therefore the address of this member.
  EFI_SMM_CPU_IO_INTERFACE SmmIo;
  VOID *SmmAllocatePool;
  VOID *SmmFreePool;
  VOID *SmmAllocatePages;
  VOID *SmmFreePages;
  VOID *SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  VOID *CpuSaveState;
  VOID *CpuOptionalFloatingPointState;
  UINTN NumberOfTableEntries;
  VOID *SmmConfigurationTable;
} EFI_SMM_SYSTEM_TABLE;

struct EFI_SMM_BASE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_HANDLER)(IN EFI_SMM_BASE_PROTOCOL *This,
                                                     IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                     IN VOID *SourceBuffer OPTIONAL,
                                                     IN UINTN SourceSize,
                                                     OUT EFI_HANDLE *ImageHandle,
                                                     IN BOOLEAN LegacyIA32Binary);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT)(IN EFI_SMM_BASE_PROTOCOL *This, OUT BOOLEAN *InSmm);
// Hands back the address of the system table through Smst, so the caller works on the firmware's
// own table and not on a copy.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION)(IN EFI_SMM_BASE_PROTOCOL *This,
                                                      OUT EFI_SMM_SYSTEM_TABLE **Smst);

// The member order fixes which function a call reaches; the VOID * entries between InSmm and
// GetSmstLocation cannot be dropped without shifting the latter.
struct EFI_SMM_BASE_PROTOCOL {
  EFI_SMM_REGISTER_HANDLER Register;
  VOID *UnRegister;
  VOID *Communicate;
  VOID *RegisterCallback;
  EFI_SMM_INSIDE_OUT InSmm;
  VOID *SmmAllocatePool;
  VOID *SmmFreePool;
  EFI_SMM_GET_SMST_LOCATION GetSmstLocation;
};

// The single function is kept as an untyped pointer, so this declaration allows the protocol to be
// stored but not called without a cast.
typedef struct {
  VOID *ReportStatusCode;
} EFI_SMM_STATUS_CODE_PROTOCOL;

struct EFI_DEBUG_MASK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_GET_DEBUG_MASK)(IN EFI_DEBUG_MASK_PROTOCOL *This,
                                               IN OUT UINTN *CurrentDebugMask);
// Revision is a full 8 bytes, which puts GetDebugMask at offset 8 without padding.
struct EFI_DEBUG_MASK_PROTOCOL {
  INT64 Revision;
  EFI_GET_DEBUG_MASK GetDebugMask;
  VOID *SetDebugMask;
};

// 1390954D-DA95-4227-9328-7282C217DAA8
inline constexpr EFI_GUID EFI_SMM_BASE_PROTOCOL_GUID = {
    0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};
// 6AFD2B77-98C1-4ACD-A6F9-8A9439DE0FB1
inline constexpr EFI_GUID EFI_SMM_STATUS_CODE_PROTOCOL_GUID = {
    0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
// 4C8A2451-C207-405B-9694-99EA13251341
inline constexpr EFI_GUID EFI_DEBUG_MASK_PROTOCOL_GUID = {
    0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}};

// Width is passed by value and the enum has no fixed underlying type, so its size is pinned to the
// 4 bytes of a UINT32.
static_assert(sizeof(EFI_SMM_IO_WIDTH) == 4);
static_assert(sizeof(EFI_SMM_CPU_IO_INTERFACE) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_CPU_IO_INTERFACE, Mem.Write) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_CPU_IO_INTERFACE, Io.Read) == 16);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_CPU_IO_INTERFACE, Io.Write) == 24);

// These offsets hold only with 8-byte pointers and UINTN; a 32-bit build stops here. The last
// member starts at 176 and takes 8 bytes, giving 184.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE) == 184);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmFirmwareVendor) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmFirmwareRevision) == 32);
// The 4-byte revision at 32 ends at 36; alignment of the next pointer adds 4 bytes of padding,
// hence 40.
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmInstallConfigurationTable) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, EfiSmmCpuIoGuid) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmIo) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmIo.Mem.Read) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmIo.Mem.Write) == 72);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmIo.Io.Read) == 80);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmIo.Io.Write) == 88);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmAllocatePool) == 96);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmFreePool) == 104);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmAllocatePages) == 112);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmFreePages) == 120);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmStartupThisAp) == 128);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, CurrentlyExecutingCpu) == 136);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, NumberOfCpus) == 144);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, CpuSaveState) == 152);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, CpuOptionalFloatingPointState) == 160);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, NumberOfTableEntries) == 168);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_SYSTEM_TABLE, SmmConfigurationTable) == 176);

// Eight pointers of 8 bytes each; GetSmstLocation, the eighth, lies at 7 * 8 = 56.
static_assert(sizeof(EFI_SMM_BASE_PROTOCOL) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, UnRegister) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, Communicate) == 16);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, RegisterCallback) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, InSmm) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, SmmAllocatePool) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, SmmFreePool) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 56);

static_assert(sizeof(EFI_SMM_STATUS_CODE_PROTOCOL) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_DEBUG_MASK_PROTOCOL, GetDebugMask) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_DEBUG_MASK_PROTOCOL, SetDebugMask) == 16);
