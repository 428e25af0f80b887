// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Framework SMM platform that the host application plays around the driver: an SMM
// base protocol whose Register loads and starts an image with the firmware's own loader,
// reporting InSmm TRUE only while that nested start runs, and an SMM system table whose
// CPU I/O services reach the ports directly and are traced.
#pragma once

#include "internal/FrameworkSmm.h"

// What the SMM base saw while the driver started.
struct SMM_BASE_LOG {
  UINTN RegisterCalls;
  EFI_STATUS CopyLoadStatus;
  EFI_STATUS CopyStartStatus;
  VOID *CopyBase;  // the image that Register loaded: the "SMRAM" copy
  UINT64 CopySize;
  UINTN InSmmCalls;
  UINTN InSmmTrueReports;
  UINTN SmstLocationCalls;
};

struct IO_ACCESS {
  UINT16 Port;
  UINT8 Value;
  BOOLEAN IsWrite;
};

// Port accesses made through the SMM system table since the last IoTraceReset. Calls are
// all counted; only the first IO_TRACE_CAPACITY accesses are recorded.
inline constexpr UINTN IO_TRACE_CAPACITY = 16384;
struct IO_TRACE {
  UINTN Calls;
  UINTN RefusedCalls;  // wrong width or count, or a memory access
  UINTN Recorded;
  IO_ACCESS Accesses[IO_TRACE_CAPACITY];
};

extern SMM_BASE_LOG gSmmBaseLog;
extern IO_TRACE gIoTrace;

// Installs the SMM base protocol on a new handle. Register loads images as children of
// HostImageHandle.
EFI_STATUS InstallHostSmmBase(EFI_HANDLE HostImageHandle, EFI_BOOT_SERVICES *BootServices);

void IoTraceReset();

// The selected register and the byte of each write to the data port, in trace order.
struct REGISTER_WRITE {
  UINT8 Register;
  UINT8 Value;
};
UINTN IoTraceRegisterWrites(REGISTER_WRITE *Writes, UINTN Capacity);

// The byte of the first read, or of the last write, of Port in the trace; FALSE if none.
BOOLEAN IoTraceFirstRead(UINT16 Port, UINT8 *Value);
BOOLEAN IoTraceLastWrite(UINT16 Port, UINT8 *Value);
BOOLEAN IoTraceFirstWrite(UINT16 Port, UINT8 *Value);
