// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMM system table's CPU I/O services as the test platform provides them: real 8-bit
// port reads and writes, each one counted and recorded, so that the application judging a
// boot can tell exactly what the driver did to the clock.
#pragma once

#include "src/uefi/FrameworkSmm.h"

struct IO_ACCESS {
  UINT16 Port;
  UINT8 Value;
  BOOLEAN IsWrite;
};

// Port accesses made through the SMM system table since the last IoTraceReset. Calls are
// all counted; only the first IO_TRACE_CAPACITY accesses are recorded: room for a GetTime
// that spends its whole update budget on QEMU's clock (16,678 accesses).
inline constexpr UINTN IO_TRACE_CAPACITY = 32768;
struct IO_TRACE {
  UINTN Calls;
  UINTN RefusedCalls;  // wrong width or count, or a memory access
  UINTN Recorded;
  IO_ACCESS Accesses[IO_TRACE_CAPACITY];
};

extern IO_TRACE gIoTrace;

// Fills SmmIo with the traced port services; memory accesses are refused.
void SetTracedSmmIo(EFI_SMM_CPU_IO_INTERFACE *SmmIo);

// Queries over a trace (platform/common/IoTraceQueries.cpp), for the application that
// judges the driver: its own trace, or the one a firmware driver publishes.
void IoTraceReset(IO_TRACE *Trace);

// The selected register and the byte of each write to the data port, in trace order.
struct REGISTER_WRITE {
  UINT8 Register;
  UINT8 Value;
};
UINTN IoTraceRegisterWrites(const IO_TRACE *Trace, REGISTER_WRITE *Writes, UINTN Capacity);

// The byte of the first read, or of the first or last write, of Port in the trace; FALSE
// if there is none.
BOOLEAN IoTraceFirstRead(const IO_TRACE *Trace, UINT16 Port, UINT8 *Value);
BOOLEAN IoTraceLastWrite(const IO_TRACE *Trace, UINT16 Port, UINT8 *Value);
BOOLEAN IoTraceFirstWrite(const IO_TRACE *Trace, UINT16 Port, UINT8 *Value);

// The update waits of a service call as its trace shows them: the register A reads, and
// the passes that began after a register A read with UIP set and ended with the second
// change of the refresh toggle. Complete is FALSE when the trace missed or refused calls.
struct UPDATE_WAIT_TRACE {
  UINTN RegisterAReads;
  UINTN UipPasses;
  BOOLEAN Complete;
};
UPDATE_WAIT_TRACE IoTraceUpdateWait(const IO_TRACE *Trace);

// Whether the trace of a call shows its update wait spending the whole budget with UIP set:
// complete, every pass begun after a register A read with UIP set, and one more read after
// the last pass, which ends the wait whatever it shows. The soak accepts an EFI_TIMEOUT only
// then (QEMU holds UIP until its main loop runs the update timer).
BOOLEAN IoTraceSpentUpdateBudget(const IO_TRACE *Trace);
