// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every access of the driver to the clock and to port 0x61: the index-port bracket's save
// and restore, one-register reads and writes, and the wait for the clock's update cycle.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"
#include "src/uefi/InternalCall.h"

// The update wait's budget in microseconds; each pass of the wait counts as 30.
inline constexpr INT64 RTC_UPDATE_TIMEOUT = 100000;
inline constexpr INT64 RTC_UPDATE_PASS_COST = 30;

// Reads of port 0x61 that one half of a pass may make without seeing the refresh toggle
// change. A read takes about a microsecond, so a toggle that is stuck ends the wait, as a
// used-up budget, within about the same 100 ms; a running toggle never comes near it.
inline constexpr UINT32 RTC_TOGGLE_POLL_LIMIT = 100000;

extern "C" {

EFI_STATUS SYSVAPI SaveCmosIndex();
EFI_STATUS SYSVAPI RestoreCmosIndex();
EFI_STATUS SYSVAPI ReadCmosRegister(IN UINT8 Index, OUT UINT8 *Value);
EFI_STATUS SYSVAPI WriteCmosRegister(IN UINT8 Index, IN UINT8 Value);
EFI_STATUS SYSVAPI WaitForRtcUpdate();
}
