// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI front: answers one message from outside SMM by calling a service of the record
// that SmmRtc published in the SMM handle database. The message buffer is the caller's and
// is treated as hostile: it must lie outside every protected range, it is copied into
// SMRAM once, only that copy is looked at, and the answer is written back within the
// buffer's length. Freestanding, so that the host tests build it.
#pragma once

#include "tests/qemu-platform/common/SmramRanges.h"
#include "tools/uefi-app/SmmRtcSmi.h"

// The port accesses that the SMM system table's CPU I/O services made while the front ran
// one service request: every call counted, the first SMM_IO_LOG_CAPACITY accesses recorded.
// Calls made outside a request (other SMM code, other SMIs) are not logged. The capacity is
// the application's trace's (IO_TRACE_CAPACITY): room for a whole update budget on QEMU.
inline constexpr UINTN SMM_IO_LOG_CAPACITY = 32768;
struct SMM_IO_LOG {
  BOOLEAN Recording;
  UINTN Calls;
  UINTN RefusedCalls;
  UINTN Recorded;
  SMM_RTC_SMI_IO_ACCESS Accesses[SMM_IO_LOG_CAPACITY];
};

// Where message buffers may lie. On PI SMM firmware the SMM core hands a handler the
// caller's own buffer, which must lie outside SMRAM (Protected holds the SMRAM ranges, Inside
// none). On Standalone MM firmware the MM core first copies each message into a buffer of its
// own in MMRAM, so a buffer must lie inside MMRAM (Inside holds the MMRAM ranges) and outside
// the images whose code and data the front runs on (Protected: its own and SmmRtc's).
struct SMI_FRONT {
  const SMM_RTC_PROTOCOL *Record;  // NULL when no record may be called
  UINTN ImageBase;                 // the image that holds the record, 0 when unknown
  SMM_IO_LOG *IoLog;
  SMRAM_RANGES Protected;  // no message buffer may overlap these
  SMRAM_RANGES Inside;     // when it holds a range, every message buffer lies inside one
};

// Answers the message of CommBufferSize bytes at CommBuffer. Returns EFI_SUCCESS when the
// answer, a refusal included, is in the buffer's Status; with nothing written,
// EFI_BAD_BUFFER_SIZE when the buffer cannot hold a header and EFI_ACCESS_DENIED when it
// overlaps a protected range or lies outside every range of Inside (when Inside holds one). The SMI
// handler returns EFI_SUCCESS to the SMM core in every case: the message was dealt with, and no
// other source is pending.
EFI_STATUS SmiFrontAnswer(IN const SMI_FRONT *Front, IN OUT VOID *CommBuffer OPTIONAL,
                          IN UINTN CommBufferSize);

// Starts a new service request's log: counts reset, recording on.
void SmmIoLogStart(IN OUT SMM_IO_LOG *Log);

// Ends the request's recording; the counts and accesses stay for ReadIoTrace.
void SmmIoLogStop(IN OUT SMM_IO_LOG *Log);

// While recording, counts one SmmIo call and records its access if the platform performed
// it.
void SmmIoLogRecord(IN OUT SMM_IO_LOG *Log, IN UINT64 Port, IN UINT8 Value, IN BOOLEAN IsWrite,
                    IN EFI_STATUS Status);

// While recording, counts one SmmIo call that is no port access (a memory access).
void SmmIoLogCount(IN OUT SMM_IO_LOG *Log);
