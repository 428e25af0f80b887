// SPDX-License-Identifier: BSD-2-Clause-Patent
// The wall time of GetTime calls through a record, for comparing one way of calling the
// driver with another: rounds of Calls calls in a row, each ended by a RESULT line whose
// arrival the runner times on the host and which carries the guest's own time-stamp counter
// ticks for the round.
#pragma once

#include "include/smmrtc/SmmRtcProtocol.h"

void ReportGetTimeTiming(IN const char *Name, IN const SMM_RTC_PROTOCOL *Record, IN UINTN Calls);
