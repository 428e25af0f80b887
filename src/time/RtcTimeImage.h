// SPDX-License-Identifier: BSD-2-Clause-Patent
// Conversion between the clock's seven time registers, as raw bytes in one of the four
// register formats, and EFI_TIME.
#pragma once

#include "src/cmos/CmosRtc.h"
#include "src/uefi/InternalCall.h"

extern "C" {

UINT8 SYSVAPI BcdToDecimal(IN UINT8 Value);
UINT8 SYSVAPI DecimalToBcd(IN UINT8 Value);
EFI_STATUS SYSVAPI RtcImageToEfiTime(IN BOOLEAN BcdMode, IN BOOLEAN TwelveHourMode,
                                     OUT EFI_TIME *Time, IN const RTC_TIME_IMAGE *Image);
EFI_STATUS SYSVAPI EfiTimeToRtcImage(IN BOOLEAN BcdMode, IN BOOLEAN TwelveHourMode,
                                     IN const EFI_TIME *Time, OUT RTC_TIME_IMAGE *Image);
}
