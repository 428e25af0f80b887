// GetTime and SetTime. Placeholders until the clock services are written.
#include "include/UefiStatus.h"
#include "services/RtcServices.h"

extern "C" {

EFI_STATUS EFIAPI CmosRtcGetTime(OUT EFI_TIME *, OUT EFI_TIME_CAPABILITIES *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CmosRtcSetTime(IN EFI_TIME *) {
  return EFI_UNSUPPORTED;
}
}
