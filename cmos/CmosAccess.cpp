// CMOS clock access through the SMM system table's 8-bit I/O services. Each port access
// is one SmmIo call of count 1, tested right after the call; the index port is saved once
// per service call and its NMI-disable bit carried into every register selection.
#include "cmos/CmosAccess.h"

#include "driver/SmmRtcDriver.h"
#include "include/CmosRtc.h"
#include "include/UefiStatus.h"

namespace {

UINT8 mSavedCmosIndex;

EFI_STATUS SYSVAPI PortRead(UINT16 Port, UINT8 *Value) {
  return gSmst->SmmIo.Io.Read(&gSmst->SmmIo, SMM_IO_UINT8, Port, 1, Value);
}

EFI_STATUS SYSVAPI PortWrite(UINT16 Port, UINT8 Value) {
  return gSmst->SmmIo.Io.Write(&gSmst->SmmIo, SMM_IO_UINT8, Port, 1, &Value);
}

// Selects a register, keeping the NMI-disable bit as this service call found it.
EFI_STATUS SYSVAPI SelectCmosRegister(UINT8 Index) {
  return PortWrite(RTC_INDEX_PORT, Index | (mSavedCmosIndex & RTC_NMI_DISABLE));
}

// Reads port 0x61 until its refresh toggle leaves Level. Statuses are not tested: a read
// that fails leaves the buffer as it was, which counts as no change. Returns FALSE when
// the toggle did not change within RTC_TOGGLE_POLL_LIMIT reads.
BOOLEAN SYSVAPI WaitForToggleChange(UINT8 *Buffer, UINT8 Level) {
  for (UINT32 Reads = 0; Reads < RTC_TOGGLE_POLL_LIMIT; Reads++) {
    PortRead(SYSTEM_CONTROL_PORT_B, Buffer);
    *Buffer &= REFRESH_TOGGLE;
    if (*Buffer != Level) {
      return TRUE;
    }
  }
  return FALSE;
}

// One pass of the update wait: two changes of the refresh toggle, about 30 microseconds.
BOOLEAN SYSVAPI WaitOnePass() {
  UINT8 Buffer = 0;
  PortRead(SYSTEM_CONTROL_PORT_B, &Buffer);
  Buffer &= REFRESH_TOGGLE;
  const UINT8 StartingLevel = Buffer;
  if (!WaitForToggleChange(&Buffer, StartingLevel)) {
    return FALSE;
  }
  const UINT8 SecondLevel = Buffer;
  return WaitForToggleChange(&Buffer, SecondLevel);
}

// Reads register D and reports EFI_DEVICE_ERROR when the clock's contents are not valid.
EFI_STATUS SYSVAPI CheckValidRam() {
  UINT8 RegisterD = 0;
  RETURN_IF_ERROR(ReadCmosRegister(RTC_REG_D, &RegisterD));
  return (RegisterD & VRT) == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace

extern "C" {

EFI_STATUS SYSVAPI SaveCmosIndex() {
  RETURN_IF_ERROR(PortRead(RTC_INDEX_PORT, &mSavedCmosIndex));
  return EFI_SUCCESS;
}

EFI_STATUS SYSVAPI RestoreCmosIndex() {
  RETURN_IF_ERROR(PortWrite(RTC_INDEX_PORT, mSavedCmosIndex));
  return EFI_SUCCESS;
}

EFI_STATUS SYSVAPI ReadCmosRegister(IN UINT8 Index, OUT UINT8 *Value) {
  RETURN_IF_ERROR(SelectCmosRegister(Index));
  RETURN_IF_ERROR(PortRead(RTC_DATA_PORT, Value));
  return EFI_SUCCESS;
}

EFI_STATUS SYSVAPI WriteCmosRegister(IN UINT8 Index, IN UINT8 Value) {
  RETURN_IF_ERROR(SelectCmosRegister(Index));
  RETURN_IF_ERROR(PortWrite(RTC_DATA_PORT, Value));
  return EFI_SUCCESS;
}

// Waits, within RTC_UPDATE_TIMEOUT, while the clock updates its time registers, after
// checking that its contents are valid. Precedence at the end: an error of the second
// register D read, then EFI_DEVICE_ERROR, then EFI_TIMEOUT.
EFI_STATUS SYSVAPI WaitForRtcUpdate() {
  RETURN_IF_ERROR(CheckValidRam());
  UINT8 RegisterA = 0;
  RETURN_IF_ERROR(ReadCmosRegister(RTC_REG_A, &RegisterA));
  INT64 Budget = RTC_UPDATE_TIMEOUT;
  while ((RegisterA & UIP) != 0 && Budget > 0) {
    if (!WaitOnePass()) {
      Budget = 0;  // a stuck refresh toggle counts as a used-up budget
      break;
    }
    Budget -= RTC_UPDATE_PASS_COST;
    RETURN_IF_ERROR(ReadCmosRegister(RTC_REG_A, &RegisterA));
  }
  RETURN_IF_ERROR(CheckValidRam());
  return Budget <= 0 ? EFI_TIMEOUT : EFI_SUCCESS;
}
}
