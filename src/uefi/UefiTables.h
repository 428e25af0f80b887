// SPDX-License-Identifier: BSD-2-Clause-Patent
// The UEFI system table, boot and runtime services, loaded-image and device-path
// declarations that the driver and the platforms around it use. Members the driver
// never calls are kept as untyped pointers so that every offset stays where UEFI puts it.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"

// Lays out, byte for byte, the firmware structures reached by pointer from the system table, so
// reading a member is a plain load at a fixed offset. The system table leads to the boot and
// runtime services, whose typed members are called through the function pointer types declared
// before them. The loaded-image protocol points back to the system table and describes where an
// image came from and where it sits in memory. Nothing here runs: the assertions at the end stop
// the build if a member moves. The three service tables start with this common header, which
// places their first own member at offset 24.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

// Passed by value to InstallProtocolInterface, so both the number and the four-byte size belong to
// the binary interface.
typedef enum { EFI_NATIVE_INTERFACE = 0 } EFI_INTERFACE_TYPE;

// The numbers are what the firmware's ResetSystem receives, so they must not be reordered or
// renumbered.
typedef enum { EfiResetCold = 0, EfiResetWarm = 1, EfiResetShutdown = 2 } EFI_RESET_TYPE;

// The header of one device path node. A path is a run of such nodes packed back to back, each
// followed by its own data, so the next node is found by adding Length to this one's address.
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  // Little-endian and counting this four-byte header too: a node of 260 bytes (0x0104) holds 0x04,
  // 0x01. Two bytes instead of a UINT16 keep the structure's alignment at 1, since a packed node
  // may begin at an odd address.
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

// A walk along a path must stop at the node that has this type together with the subtype below,
// because no total length is stored anywhere.
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
// This is a Type value and the next constant a SubType value. They are equal only by chance, and a
// file path node needs both to match.
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;

// Declared ahead because the function type takes a pointer to the structure, and the structure in
// turn holds a member of that function type.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            IN CHAR16 *String);
// Stops after OutputString, although the firmware's protocol goes on. Use it through the
// firmware's pointer and don't rely on its size.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_TEXT_STRING OutputString;
};

// A null *Handle asks the firmware to create a handle and store it there. The database keeps the
// Interface pointer itself, so what it points at must outlive the call. The PI SMM system table
// uses this same type, so a change of signature here affects both tables.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE *Handle,
                                                           IN EFI_GUID *Protocol,
                                                           IN EFI_INTERFACE_TYPE InterfaceType,
                                                           IN VOID *Interface);
// Also the type of the SMM table's SmmHandleProtocol. Protocol is not const, so passing one of the
// constexpr GUIDs takes a cast.
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                                OUT VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol,
                                                IN VOID *Registration OPTIONAL,
                                                OUT VOID **Interface);
// With a SourceBuffer the image comes from those SourceSize bytes of memory; with a null one it is
// found through DevicePath.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                           IN EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL,
                                           IN VOID *SourceBuffer OPTIONAL, IN UINTN SourceSize,
                                           OUT EFI_HANDLE *ImageHandle);
// Control comes back only when the started image returns or exits, and the status is then that
// image's own.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(IN EFI_HANDLE ImageHandle,
                                            OUT UINTN *ExitDataSize OPTIONAL,
                                            OUT CHAR16 **ExitData OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(IN UINTN Microseconds);
// Gives the SMM table's SmmAllocatePool its type, while AllocatePool in the boot services below
// stays untyped.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(IN UINT32 PoolType, IN UINTN Size, OUT VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_RESET_SYSTEM)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus,
                                             IN UINTN DataSize, IN VOID *ResetData OPTIONAL);

// Order is the contract: after the 24-byte header each member takes 8 bytes, so member n, counted
// from 0, lies at 24 + 8n. LocateProtocol is number 37, hence 24 + 296 = 320. Typing a VOID
// pointer as a function pointer keeps the layout; adding, removing or swapping members does not.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *RaiseTPL;
  VOID *RestoreTPL;
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  VOID *AllocatePool;
  VOID *FreePool;
  VOID *CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  VOID *SignalEvent;
  VOID *CloseEvent;
  VOID *CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // A placeholder that must stay: without it the later members would move down 8 bytes, and a call
  // to LocateProtocol would load the pointer of LocateHandleBuffer.
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  EFI_STALL Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  VOID *CalculateCrc32;
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
} EFI_BOOT_SERVICES;

// The ten untyped members put ResetSystem at 24 + 8 * 10 = 104. The declaration ends there, so the
// size of this type is not the size of the firmware's table, and no assertion below checks it.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  VOID *GetVariable;
  VOID *GetNextVariableName;
  VOID *SetVariable;
  VOID *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
} EFI_RUNTIME_SERVICES;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes of padding follow, because the handle after it needs 8-byte alignment: 32 + 4 is
  // rounded up to 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Valid only until ExitBootServices succeeds; the runtime services outlast it.
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;
} EFI_SYSTEM_TABLE;

typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  // Names the file relative to DeviceHandle, not as a full path from the root of the system.
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counts bytes, not characters. Padding after it brings LoadOptions to offset 56.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  // The two memory types share one 8-byte slot, at 80 and 84, so no padding is needed before
  // Unload at 88.
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  VOID *Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

// 5B1B31A1-9562-11D2-8E3F-00A0C969723B
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// BC62157E-3E33-4FEC-9920-2D3B36D750DF
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};

// 8 bytes of signature and four 4-byte fields make 24, the base of the table offsets checked
// below.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_TABLE_HEADER, Revision) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(SMM_RTC_OFFSET_OF(EFI_TABLE_HEADER, CRC32) == 16);
static_assert(SMM_RTC_OFFSET_OF(EFI_TABLE_HEADER, Reserved) == 20);
// A compiler option that shrinks enums to their smallest type would change how these arguments are
// passed; this stops such a build.
static_assert(sizeof(EFI_INTERFACE_TYPE) == 4 && sizeof(EFI_RESET_TYPE) == 4);
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(SMM_RTC_OFFSET_OF(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8);

// The expected values assume 8-byte pointers, so a 32-bit build fails here instead of reading
// wrong members at run time.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, ConIn) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 56);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, StandardErrorHandle) == 72);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, StdErr) == 80);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(SMM_RTC_OFFSET_OF(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, SetTime) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, GetWakeupTime) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, SetWakeupTime) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 56);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, ConvertPointer) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, GetNextVariableName) == 80);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 96);
static_assert(SMM_RTC_OFFSET_OF(EFI_RUNTIME_SERVICES, ResetSystem) == 104);

// The header plus 44 members of 8 bytes: 24 + 352 = 376. The size catches a member added at the
// end, which the offset checks alone would miss.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, RestoreTPL) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, FreePages) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, GetMemoryMap) == 56);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, SetTimer) == 88);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, WaitForEvent) == 96);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, SignalEvent) == 104);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, CloseEvent) == 112);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, CheckEvent) == 120);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 136);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 144);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, Reserved) == 160);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, LocateHandle) == 176);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, LocateDevicePath) == 184);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, StartImage) == 208);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, Exit) == 216);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, UnloadImage) == 224);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, ExitBootServices) == 232);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 240);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, SetWatchdogTimer) == 256);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, ConnectController) == 264);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, DisconnectController) == 272);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, CloseProtocol) == 288);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocolInformation) == 296);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 304);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 336);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, SetMem) == 360);
static_assert(SMM_RTC_OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 368);

// The 4-byte Revision is padded to 8 before the first pointer. Only offsets are checked here, not
// the total size.
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, Reserved) == 40);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 84);
static_assert(SMM_RTC_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
