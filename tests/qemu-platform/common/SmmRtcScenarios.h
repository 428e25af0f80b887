// SPDX-License-Identifier: BSD-2-Clause-Patent
// The scenarios that judge SmmRtc under QEMU, shared by every application that boots it:
// the record's slots against the images that were loaded, then GetTime, SetTime in the four
// register formats, the alarm, invalid arguments and a soak of GetTime calls, each result
// one line on ConOut for the runner on the host to judge against QEMU's clock.
#pragma once

#include "include/smmrtc/SmmRtcProtocol.h"
#include "tests/qemu-platform/common/FrameworkSmmBase.h"

// The startup-slots and smm-base lines: where the record's slots lie, against the copy that
// the SMM base loaded and run 1's image (NULL when unknown), and what the SMM base saw.
void EmitStartupRecord(const SMM_RTC_PROTOCOL *Rtc, const SMM_BASE_LOG &SmmBaseLog,
                       const EFI_LOADED_IMAGE_PROTOCOL *Run1);

// Runs every scenario on Rtc; Trace is the port trace of the SMM system table that Rtc's
// services reach the clock through.
void RunSmmRtcScenarios(EFI_BOOT_SERVICES *BootServices, SMM_RTC_PROTOCOL *Rtc, IO_TRACE *Trace);
