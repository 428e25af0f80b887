// SPDX-License-Identifier: BSD-2-Clause-Patent
// Gregorian calendar rules, validation of caller-supplied times and the seconds count by
// which two times are compared.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"
#include "src/uefi/InternalCall.h"

extern "C" {

extern const UINT8 mDaysInMonth[12];

BOOLEAN SYSVAPI IsLeapYear(IN UINT16 Year);
UINT8 SYSVAPI DaysInMonth(IN UINT8 Month, IN UINT16 Year);
BOOLEAN SYSVAPI IsValidEfiTime(IN const EFI_TIME *Time);
UINT64 SYSVAPI EfiTimeToSeconds(IN const EFI_TIME *Time);
}
