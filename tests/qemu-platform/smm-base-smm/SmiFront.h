// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI front: answers one message from outside SMM by calling a service of the record
// that SmmRtc's SMRAM copy published. The message buffer is the caller's and is treated as
// hostile: it is copied into SMRAM once, only that copy is looked at, and the answer is
// written back within the buffer's length. Freestanding, so that the host tests build it.
#pragma once

#include "tests/qemu-platform/common/PiSmm.h"
#include "tools/uefi-app/SmmRtcSmi.h"

// The port accesses that the SMM system table's CPU I/O services made for the current
// service request: every call counted, the first SMM_IO_LOG_CAPACITY accesses recorded.
inline constexpr UINTN SMM_IO_LOG_CAPACITY = 16384;
struct SMM_IO_LOG {
  UINTN Calls;
  UINTN RefusedCalls;
  UINTN Recorded;
  SMM_RTC_SMI_IO_ACCESS Accesses[SMM_IO_LOG_CAPACITY];
};

// A range of SMRAM that no message buffer may overlap.
struct SMRAM_RANGE {
  UINTN Base;
  UINTN Size;
};
inline constexpr UINTN SMI_FRONT_PROTECTED_RANGES = 2;

struct SMI_FRONT {
  const SMM_RTC_PROTOCOL *Record;  // NULL until the copy has published it
  UINTN CopyBase;
  SMM_IO_LOG *IoLog;
  SMRAM_RANGE Protected[SMI_FRONT_PROTECTED_RANGES];  // the copy, the SMM base's own image
};

// Answers the message of CommBufferSize bytes at CommBuffer. Returns EFI_SUCCESS when the
// answer, a refusal included, is in the buffer's Status; an error, with nothing written,
// when the buffer cannot hold a header or overlaps a protected range.
EFI_STATUS SmiFrontAnswer(IN const SMI_FRONT *Front, IN OUT VOID *CommBuffer OPTIONAL,
                          IN UINTN CommBufferSize);

// Starts a new service request's log.
void SmmIoLogReset(IN OUT SMM_IO_LOG *Log);

// Counts one SmmIo call and records its access if the platform performed it.
void SmmIoLogRecord(IN OUT SMM_IO_LOG *Log, IN UINT64 Port, IN UINT8 Value, IN BOOLEAN IsWrite,
                    IN EFI_STATUS Status);
