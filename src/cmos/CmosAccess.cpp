// SPDX-License-Identifier: BSD-2-Clause-Patent
// CMOS clock access through the SMM system table's 8-bit I/O services: the Framework
// table's in the Framework image, the PI table's in the PI SMM image (SMMRTC_PI_SMM), the MM
// table's in the Standalone MM image (SMMRTC_STANDALONE_MM), as the image's entry header
// supplies them (SmmCpuIo). Each port access is one SmmIo call of count 1, tested right after
// the call; the index port is saved once per service call and its NMI-disable bit carried
// into every register selection.
//
// Stack: only leaves call the platform, so the 32-byte home area and the fifth argument of
// an EFIAPI call are reserved once, at the bottom of a service's calls. PortRead and
// PortWrite are those leaves for most accesses. The two that end the deepest call paths,
// ReadCmosRegister and the refresh-toggle poll, make their SmmIo calls in place instead and
// keep their pointer in a register that the EFIAPI call preserves: one level and 16 bytes
// less than going through PortRead and PortWrite.
#include "src/cmos/CmosAccess.h"

#include "src/cmos/CmosRtc.h"
#if defined(SMMRTC_PI_SMM)
#include "src/entry/PiSmmDriver.h"
#elif defined(SMMRTC_STANDALONE_MM)
#include "src/entry/StandaloneMmDriver.h"
#else
#include "src/entry/SmmRtcDriver.h"
#endif
#include "src/uefi/UefiStatus.h"

namespace {

UINT8 mSavedCmosIndex;

// The SmmIo calls themselves, made in place by each leaf.
[[gnu::always_inline]] inline EFI_STATUS SYSVAPI SmmIoRead(UINT16 Port, UINT8 *Buffer) {
  auto *const Io = SmmCpuIo();
  return Io->Io.Read(Io, SMM_IO_UINT8, Port, 1, Buffer);
}

[[gnu::always_inline]] inline EFI_STATUS SYSVAPI SmmIoWrite(UINT16 Port, UINT8 *Buffer) {
  auto *const Io = SmmCpuIo();
  return Io->Io.Write(Io, SMM_IO_UINT8, Port, 1, Buffer);
}

// One port access: an error is returned unchanged, a warning counts as success.
[[gnu::noinline]] EFI_STATUS SYSVAPI PortRead(UINT16 Port, UINT8 *Value) {
  RETURN_IF_ERROR(SmmIoRead(Port, Value));
  return EFI_SUCCESS;
}

[[gnu::noinline]] EFI_STATUS SYSVAPI PortWrite(UINT16 Port, UINT8 Value) {
  RETURN_IF_ERROR(SmmIoWrite(Port, &Value));
  return EFI_SUCCESS;
}

// The byte that selects a register, with the NMI-disable bit as this service call found it.
UINT8 SYSVAPI CmosSelection(UINT8 Index) {
  return Index | (mSavedCmosIndex & RTC_NMI_DISABLE);
}

// Reads port 0x61 into Buffer until its refresh toggle leaves Level. Statuses are not
// tested: a read that fails leaves the buffer as it was, which counts as no change. Returns
// FALSE when the toggle did not change within RTC_TOGGLE_POLL_LIMIT reads.
[[gnu::noinline]] BOOLEAN SYSVAPI WaitForToggleChange(IN OUT UINT8 *Buffer, IN UINT8 Level) {
  for (UINT32 Reads = RTC_TOGGLE_POLL_LIMIT; Reads != 0; Reads--) {
    SmmIoRead(SYSTEM_CONTROL_PORT_B, Buffer);
    *Buffer &= REFRESH_TOGGLE;
    if (*Buffer != Level) {
      return TRUE;
    }
  }
  return FALSE;
}

// One pass of the update wait: two changes of the refresh toggle, about 30 microseconds.
// The status of the first read is not tested either.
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

// Reads register D into RegisterD, cleared first, and reports EFI_DEVICE_ERROR when the
// clock's contents are not valid. Made in place, so that the update wait calls
// ReadCmosRegister directly.
[[gnu::always_inline]] EFI_STATUS SYSVAPI CheckValidRam(OUT UINT8 *RegisterD) {
  *RegisterD = 0;
  RETURN_IF_ERROR(ReadCmosRegister(RTC_REG_D, RegisterD));
  return (*RegisterD & VRT) == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace

extern "C" {

EFI_STATUS SYSVAPI SaveCmosIndex() {
  return PortRead(RTC_INDEX_PORT, &mSavedCmosIndex);
}

EFI_STATUS SYSVAPI RestoreCmosIndex() {
  return PortWrite(RTC_INDEX_PORT, mSavedCmosIndex);
}

EFI_STATUS SYSVAPI ReadCmosRegister(IN UINT8 Index, OUT UINT8 *Value) {
  UINT8 Selection = CmosSelection(Index);
  RETURN_IF_ERROR(SmmIoWrite(RTC_INDEX_PORT, &Selection));
  RETURN_IF_ERROR(SmmIoRead(RTC_DATA_PORT, Value));
  return EFI_SUCCESS;
}

EFI_STATUS SYSVAPI WriteCmosRegister(IN UINT8 Index, IN UINT8 Value) {
  RETURN_IF_ERROR(PortWrite(RTC_INDEX_PORT, CmosSelection(Index)));
  return PortWrite(RTC_DATA_PORT, Value);
}

// Waits, within RTC_UPDATE_TIMEOUT, while the clock updates its time registers, after
// checking that its contents are valid. Precedence at the end: an error of the second
// register D read, then EFI_DEVICE_ERROR, then EFI_TIMEOUT.
//
// The reads of registers D and A land in the one byte Register, cleared before each read
// as a byte of its own would be. Chosen for size: one byte for these reads instead of
// three makes the wait's code 24 bytes shorter (scripts/report) with its frame unchanged.
EFI_STATUS SYSVAPI WaitForRtcUpdate() {
  UINT8 Register = 0;
  RETURN_IF_ERROR(CheckValidRam(&Register));
  INT64 Budget = RTC_UPDATE_TIMEOUT;
  for (;;) {
    Register = 0;
    RETURN_IF_ERROR(ReadCmosRegister(RTC_REG_A, &Register));
    if ((Register & UIP) == 0 || Budget <= 0) {
      break;
    }
    if (!WaitOnePass()) {
      Budget = 0;  // a stuck refresh toggle counts as a used-up budget
      break;
    }
    Budget -= RTC_UPDATE_PASS_COST;
  }
  RETURN_IF_ERROR(CheckValidRam(&Register));
  return Budget <= 0 ? EFI_TIMEOUT : EFI_SUCCESS;
}
}
