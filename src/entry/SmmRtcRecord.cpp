// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "src/entry/SmmRtcRecord.h"

#include "src/services/RtcServices.h"

extern "C" {

EFI_HANDLE mSmmRtcHandle;

EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;

// No code writes the record, so it lies in read-only data.
const SMM_RTC_PROTOCOL mSmmRtcProtocol = SMM_RTC_SERVICES;
}
