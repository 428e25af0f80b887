// SPDX-License-Identifier: BSD-2-Clause-Patent
// The four clock services behind SMM_RTC_PROTOCOL and the cores that do their clock work.
#pragma once

#include "include/smmrtc/SmmRtcProtocol.h"
#include "src/uefi/InternalCall.h"

extern "C" {

EFI_STATUS EFIAPI CmosRtcGetTime(OUT EFI_TIME *Time,
                                 OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL);
EFI_STATUS EFIAPI CmosRtcSetTime(IN EFI_TIME *Time);
EFI_STATUS EFIAPI CmosRtcGetWakeupTime(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending,
                                       OUT EFI_TIME *Time);
EFI_STATUS EFIAPI CmosRtcSetWakeupTime(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL);

EFI_STATUS SYSVAPI ReadRtcTime(OUT EFI_TIME *Time,
                               OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL);
EFI_STATUS SYSVAPI WriteRtcTime(IN const EFI_TIME *Time);
EFI_STATUS SYSVAPI ReadRtcWakeupTime(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending,
                                     OUT EFI_TIME *Time);
EFI_STATUS SYSVAPI WriteRtcWakeupTime(IN BOOLEAN Enable, IN const EFI_TIME *Time);
}

// What each image publishes as mSmmRtcProtocol: the record's size and the four services.
inline constexpr SMM_RTC_PROTOCOL SMM_RTC_SERVICES = {
    sizeof(SMM_RTC_PROTOCOL), CmosRtcGetTime,       CmosRtcSetTime,
    CmosRtcGetWakeupTime,     CmosRtcSetWakeupTime,
};
