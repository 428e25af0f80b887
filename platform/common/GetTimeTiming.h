// SPDX-License-Identifier: BSD-2-Clause-Patent
// The wall time of GetTime calls through a record, for comparing one way of calling the
// driver with another: two RESULT lines around Calls calls in a row, whose arrival the
// runner times on the host, and the guest's own time-stamp counter ticks between them.
#pragma once

#include "include/smmrtc/SmmRtcProtocol.h"

void ReportGetTimeTiming(IN const char *Name, IN const SMM_RTC_PROTOCOL *Record, IN UINTN Calls);
