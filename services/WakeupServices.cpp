// GetWakeupTime and SetWakeupTime. Placeholders until the clock services are written.
#include "include/UefiStatus.h"
#include "services/RtcServices.h"

extern "C" {

EFI_STATUS EFIAPI CmosRtcGetWakeupTime(OUT BOOLEAN *, OUT BOOLEAN *, OUT EFI_TIME *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CmosRtcSetWakeupTime(IN BOOLEAN, IN EFI_TIME *) {
  return EFI_UNSUPPORTED;
}
}
