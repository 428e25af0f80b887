// SPDX-License-Identifier: BSD-2-Clause-Patent
// What each image publishes, the same in both: the record of the four services, which no
// code writes, and the handle that carries it once installed (NULL until then). The record's
// GUID, gSmmRtcProtocolGuid, is declared with the record's type in the public header.
#pragma once

#include "include/smmrtc/SmmRtcProtocol.h"

extern "C" {

extern EFI_HANDLE mSmmRtcHandle;
extern const SMM_RTC_PROTOCOL mSmmRtcProtocol;
}
