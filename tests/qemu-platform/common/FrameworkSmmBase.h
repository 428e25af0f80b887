// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Framework SMM base protocol and SMM system table that the test platform provides
// around SmmRtc, shared by every component that plays that part (the host application, the
// SMM base firmware driver). The protocol's common half lives here: InSmm, GetSmstLocation,
// EFI_UNSUPPORTED for every member nobody calls, and the log of what the driver asked for.
// Register's work is the component's own: SmmBaseRegisterImage finds the image, and a copy
// loader (LoadSmmCopy, one source file per kind of loader) loads and starts the copy.
#pragma once

#include "src/uefi/FrameworkSmm.h"
#include "tests/qemu-platform/common/SmmIoTrace.h"

// What the SMM base saw while the driver started.
struct SMM_BASE_LOG {
  UINTN RegisterCalls;
  EFI_STATUS SourceStatus;  // finding and reading the image file that Register names
  UINTN SourceSize;         // the bytes of the PE32 image that were read, 0 when none
  EFI_STATUS CopyLoadStatus;
  EFI_STATUS CopyStartStatus;
  EFI_HANDLE CopyHandle;  // the image handle of the copy: the "SMRAM" copy
  VOID *CopyBase;
  UINT64 CopySize;
  UINTN InSmmCalls;
  UINTN InSmmTrueReports;
  UINTN SmstLocationCalls;
};

// Published beside the SMM base by a firmware component, so that the application that
// judges a boot can read the component's log and port trace.
typedef struct {
  SMM_BASE_LOG *SmmBaseLog;
  IO_TRACE *IoTrace;
} SMMRTC_PLATFORM_LOG_PROTOCOL;

// 4BFBE1B6-FD7F-46E6-99B9-6E3E294178D1
inline constexpr EFI_GUID SMMRTC_PLATFORM_LOG_PROTOCOL_GUID = {
    0x4BFBE1B6, 0xFD7F, 0x46E6, {0x99, 0xB9, 0x6E, 0x3E, 0x29, 0x41, 0x78, 0xD1}};

static_assert(sizeof(SMMRTC_PLATFORM_LOG_PROTOCOL) == 16);

extern SMM_BASE_LOG gSmmBaseLog;

// Set by InstallFrameworkSmmBase: the component's own image handle (the parent of every
// copy it loads) and the boot services.
extern EFI_HANDLE gSmmBaseImageHandle;
extern EFI_BOOT_SERVICES *gSmmBaseBootServices;

// Fills in the SMM system table and the protocol and installs the protocol on *Handle (a
// new handle when it is NULL).
EFI_STATUS InstallFrameworkSmmBase(IN EFI_HANDLE ImageHandle, IN EFI_BOOT_SERVICES *BootServices,
                                   IN OUT EFI_HANDLE *Handle);

// Sets what InSmm reports; a copy loader holds it TRUE while the copy's start runs.
void SetSmmBaseInSmm(BOOLEAN InSmm);

// Register's work, defined by each component: find the image that FilePath or
// SourceBuffer names, then load and start the copy with LoadSmmCopy.
EFI_STATUS SmmBaseRegisterImage(IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                IN VOID *SourceBuffer OPTIONAL, IN UINTN SourceSize,
                                OUT EFI_HANDLE *ImageHandle);

// The copy loader: loads the image held in SourceBuffer (or, when that is NULL, the file
// at FilePath) and starts it as the SMM copy. Each loader source defines it and records
// the copy's statuses, handle and place in gSmmBaseLog.
EFI_STATUS LoadSmmCopy(IN EFI_DEVICE_PATH_PROTOCOL *FilePath, IN VOID *SourceBuffer OPTIONAL,
                       IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle);
