// SPDX-License-Identifier: BSD-2-Clause-Patent
// UEFI constants for the fields of EFI_TIME that the clock does not keep.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"

inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;
inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;
