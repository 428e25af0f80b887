/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Compiled as C99: a firmware module written in C can include the record's header, define
 * the GUID it looks the record up by, call every slot, and tell the statuses apart by the
 * header's names. */
#include "include/smmrtc/SmmRtcProtocol.h"

EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;

EFI_STATUS SmmRtcHeaderCallsEverySlot(SMM_RTC_PROTOCOL *Rtc);
int SmmRtcHeaderNamesTheStatus(EFI_STATUS Status);

EFI_STATUS SmmRtcHeaderCallsEverySlot(SMM_RTC_PROTOCOL *Rtc) {
  EFI_TIME Time;
  EFI_TIME_CAPABILITIES Capabilities;
  BOOLEAN Enabled;
  BOOLEAN Pending;
  EFI_STATUS Status = Rtc->GetTime(&Time, &Capabilities);
  Status |= Rtc->SetTime(&Time);
  Status |= Rtc->GetWakeupTime(&Enabled, &Pending, &Time);
  Status |= Rtc->SetWakeupTime(0, 0);
  return Status;
}

int SmmRtcHeaderNamesTheStatus(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS:
      return 0;
    case EFI_INVALID_PARAMETER:
      return 2;
    case EFI_DEVICE_ERROR:
      return 7;
    case EFI_NOT_FOUND:
      return 14;
    case EFI_TIMEOUT:
      return 18;
    default:
      return -1;
  }
}
