// SPDX-License-Identifier: BSD-2-Clause-Patent
// GetTime and SetTime: the public services check their parameters and run their core
// inside the index-port bracket; the cores read or set the clock's seven time registers in
// the format that register B names.
#include "src/services/ClockRegisters.h"
#include "src/services/IndexPortBracket.h"
#include "src/services/RtcServices.h"
#include "src/time/Calendar.h"
#include "src/time/RtcTimeImage.h"
#include "src/uefi/UefiStatus.h"

namespace {

// What GetTime reports of the clock: one count per second, 50 parts per million, and a
// SetTime that leaves the time below the resolution alone.
constexpr UINT32 RTC_TIME_RESOLUTION = 1;
constexpr UINT32 RTC_TIME_ACCURACY = 50000000;
constexpr BOOLEAN RTC_TIME_SETS_TO_ZERO = FALSE;

void SYSVAPI FillTimeCapabilities(OUT EFI_TIME_CAPABILITIES *Capabilities) {
  Capabilities->Resolution = RTC_TIME_RESOLUTION;
  Capabilities->Accuracy = RTC_TIME_ACCURACY;
  Capabilities->SetsToZero = RTC_TIME_SETS_TO_ZERO;
}

}  // namespace

extern "C" {

// Reads the clock's date and time into Time. Capabilities, when given, is filled before
// the clock is touched; Time is written only once every register has been read.
EFI_STATUS SYSVAPI ReadRtcTime(OUT EFI_TIME *Time,
                               OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL) {
  if (Capabilities != nullptr) {
    FillTimeCapabilities(Capabilities);
  }
  RETURN_IF_ERROR(WaitForRtcUpdate());
  UINT8 RegisterB = 0;
  RETURN_IF_ERROR(ReadCmosRegister(RTC_REG_B, &RegisterB));
  RTC_TIME_IMAGE Image;
  RETURN_IF_ERROR(ReadImageRegisters(mRtcTimeRegisters, RTC_TIME_REGISTER_COUNT, &Image));
  RETURN_IF_ERROR(ConvertImageToTime(RegisterB, Time, &Image));
  SetUnkeptTimeFields(Time);
  return EFI_SUCCESS;
}

// Sets the clock to Time, a time already validated, in the clock's own format. The
// clock's updates stand still from the first write of register B to the last, which keeps
// every other bit of register B as read.
EFI_STATUS SYSVAPI WriteRtcTime(IN const EFI_TIME *Time) {
  UINT8 RegisterB = 0;
  RETURN_IF_ERROR(StopRtcUpdates(&RegisterB));
  RTC_TIME_IMAGE Image;
  RETURN_IF_ERROR(ConvertTimeToImage(RegisterB, Time, &Image));
  RETURN_IF_ERROR(WriteImageRegisters(mRtcTimeRegisters, RTC_TIME_REGISTER_COUNT, &Image));
  return ResumeRtcUpdates(RegisterB);
}

EFI_STATUS EFIAPI CmosRtcGetTime(OUT EFI_TIME *Time,
                                 OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL) {
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return RunInIndexPortBracket([=] { return ReadRtcTime(Time, Capabilities); });
}

// The caller's record is read once, into a copy that is then validated and written: a
// record that changes while the service runs cannot reach the clock unvalidated.
EFI_STATUS EFIAPI CmosRtcSetTime(IN EFI_TIME *Time) {
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_TIME Copy = ReadCallerTime(Time);
  if (!IsValidEfiTime(&Copy)) {
    return EFI_INVALID_PARAMETER;
  }
  return RunInIndexPortBracket([&] { return WriteRtcTime(&Copy); });
}
}
