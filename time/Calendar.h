// Gregorian calendar rules, validation of caller-supplied times and the seconds count by
// which two times are compared.
#pragma once

#include "include/UefiBaseTypes.h"

extern "C" {

extern const UINT8 mDaysInMonth[12];

BOOLEAN IsLeapYear(IN UINT16 Year);
UINT8 DaysInMonth(IN UINT8 Month, IN UINT16 Year);
BOOLEAN IsValidEfiTime(IN const EFI_TIME *Time);
UINT64 EfiTimeToSeconds(IN const EFI_TIME *Time);
}
