// SPDX-License-Identifier: BSD-2-Clause-Patent
// Queries over a port trace that the scenarios judge the driver's accesses with.
#include "tests/qemu-platform/common/SmmIoTrace.h"

#include "src/cmos/CmosAccess.h"
#include "src/cmos/CmosRtc.h"
#include "src/uefi/UefiStatus.h"

namespace {

// The passes of an update wait that spends its whole budget: 3334.
constexpr UINTN BUDGET_PASSES =
    static_cast<UINTN>((RTC_UPDATE_TIMEOUT + RTC_UPDATE_PASS_COST - 1) / RTC_UPDATE_PASS_COST);

// The byte of the first (or last) access of Port in the given direction.
BOOLEAN FindAccess(const IO_TRACE *Trace, UINT16 Port, BOOLEAN IsWrite, bool Last, UINT8 *Value) {
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Trace->Recorded; ++Index) {
    const IO_ACCESS &Access = Trace->Accesses[Index];
    if (Access.Port == Port && Access.IsWrite == IsWrite) {
      *Value = Access.Value;
      Found = TRUE;
      // The first match is enough for a first-access query. A last-access query runs on, each
      // later match overwriting *Value. With no match, *Value keeps what the caller put there.
      if (!Last) {
        break;
      }
    }
  }
  return Found;
}

}  // namespace

void IoTraceReset(IO_TRACE *Trace) {
  Trace->Calls = 0;
  Trace->RefusedCalls = 0;
  // Accesses keeps its old entries. The queries stop at Recorded, so they do not see them.
  Trace->Recorded = 0;
}

UINTN IoTraceRegisterWrites(const IO_TRACE *Trace, REGISTER_WRITE *Writes, UINTN Capacity) {
  UINTN Count = 0;
  UINT8 Selected = 0;
  for (UINTN Index = 0; Index < Trace->Recorded; ++Index) {
    const IO_ACCESS &Access = Trace->Accesses[Index];
    if (!Access.IsWrite) {
      continue;
    }
    if (Access.Port == RTC_INDEX_PORT) {
      // The NMI-disable bit shares the index port with the register number, so it is masked off
      // before the number is kept.
      Selected = Access.Value & static_cast<UINT8>(~RTC_NMI_DISABLE);
    } else if (Access.Port == RTC_DATA_PORT && Count < Capacity) {
      // Once Writes is full, further data writes are dropped, so the result never exceeds
      // Capacity. A data write before any index write is listed under register 0.
      Writes[Count++] = {Selected, Access.Value};
    }
  }
  return Count;
}

BOOLEAN IoTraceFirstRead(const IO_TRACE *Trace, UINT16 Port, UINT8 *Value) {
  return FindAccess(Trace, Port, FALSE, false, Value);
}

BOOLEAN IoTraceFirstWrite(const IO_TRACE *Trace, UINT16 Port, UINT8 *Value) {
  return FindAccess(Trace, Port, TRUE, false, Value);
}

BOOLEAN IoTraceLastWrite(const IO_TRACE *Trace, UINT16 Port, UINT8 *Value) {
  return FindAccess(Trace, Port, TRUE, true, Value);
}

UPDATE_WAIT_TRACE IoTraceUpdateWait(const IO_TRACE *Trace) {
  UPDATE_WAIT_TRACE Wait = {0, 0, Trace->Recorded == Trace->Calls && Trace->RefusedCalls == 0};
  UINT8 Selected = 0;
  bool InPass = false;  // since a register A read with UIP set, before the second change
  bool HaveLevel = false;
  UINT8 Level = 0;
  UINTN Changes = 0;
  for (UINTN Index = 0; Index < Trace->Recorded; ++Index) {
    const IO_ACCESS &Access = Trace->Accesses[Index];
    if (Access.IsWrite) {
      if (Access.Port == RTC_INDEX_PORT) {
        Selected = Access.Value & static_cast<UINT8>(~RTC_NMI_DISABLE);
        // Any index-port write abandons an unfinished pass, even one that selects register A
        // again.
        InPass = false;
      }
    } else if (Access.Port == RTC_DATA_PORT && Selected == RTC_REG_A) {
      ++Wait.RegisterAReads;
      // Each register A read starts afresh: a pass still short of its second change is dropped
      // uncounted, and the next toggle reading becomes the new baseline.
      InPass = (Access.Value & UIP) != 0;
      HaveLevel = false;
      Changes = 0;
    } else if (Access.Port == SYSTEM_CONTROL_PORT_B && InPass) {
      const UINT8 Next = Access.Value & REFRESH_TOGGLE;
      // The first reading only sets the level. Readings low, high, high, low give changes at the
      // second and fourth, and the fourth completes the pass.
      if (HaveLevel && Next != Level && ++Changes == 2) {
        ++Wait.UipPasses;
        InPass = false;
      }
      Level = Next;
      HaveLevel = true;
    }
  }
  return Wait;
}

BOOLEAN IoTraceSpentUpdateBudget(const IO_TRACE *Trace) {
  const UPDATE_WAIT_TRACE Wait = IoTraceUpdateWait(Trace);
  // With a budget of 3334 passes, this needs exactly 3335 register A reads. A wait that ended
  // early has fewer passes.
  return Wait.Complete && Wait.UipPasses == BUDGET_PASSES &&
                 Wait.RegisterAReads == BUDGET_PASSES + 1
             ? TRUE
             : FALSE;
}
