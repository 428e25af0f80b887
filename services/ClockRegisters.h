// The register steps that the service cores share: the tables of time and alarm
// registers with the image field each one fills, reading and writing an image through
// such a table, holding the clock's updates with SET, and the EFI_TIME fields that the
// clock does not keep.
#pragma once

#include "cmos/CmosAccess.h"
#include "include/CmosRtc.h"
#include "include/InternalCall.h"
#include "include/UefiStatus.h"
#include "include/UefiTime.h"

// One clock register and the RTC_TIME_IMAGE field that holds its byte.
typedef struct {
  UINT8 Register;
  UINT8 RTC_TIME_IMAGE::*Field;
} RTC_IMAGE_REGISTER;

// The seven time registers, in the order they are read and written.
inline constexpr RTC_IMAGE_REGISTER mRtcTimeRegisters[] = {
    {RTC_REG_SECONDS, &RTC_TIME_IMAGE::Seconds},
    {RTC_REG_MINUTES, &RTC_TIME_IMAGE::Minutes},
    {RTC_REG_HOURS, &RTC_TIME_IMAGE::Hours},
    {RTC_REG_DAY_OF_MONTH, &RTC_TIME_IMAGE::DayOfMonth},
    {RTC_REG_MONTH, &RTC_TIME_IMAGE::MonthOfYear},
    {RTC_REG_YEAR, &RTC_TIME_IMAGE::YearOfCentury},
    {RTC_REG_CENTURY, &RTC_TIME_IMAGE::Century},
};

// The alarm's time of day, carried in the image's first three fields.
inline constexpr RTC_IMAGE_REGISTER mRtcAlarmRegisters[] = {
    {RTC_REG_SECONDS_ALARM, &RTC_TIME_IMAGE::Seconds},
    {RTC_REG_MINUTES_ALARM, &RTC_TIME_IMAGE::Minutes},
    {RTC_REG_HOURS_ALARM, &RTC_TIME_IMAGE::Hours},
};

// Reads the table's registers in order into their image fields; the first error ends it.
template <UINTN Count>
EFI_STATUS SYSVAPI ReadImageRegisters(const RTC_IMAGE_REGISTER (&Registers)[Count],
                                      OUT RTC_TIME_IMAGE *Image) {
  for (const RTC_IMAGE_REGISTER &Entry : Registers) {
    RETURN_IF_ERROR(ReadCmosRegister(Entry.Register, &(Image->*Entry.Field)));
  }
  return EFI_SUCCESS;
}

// Writes the table's image fields in order to their registers; the first error ends it,
// leaving the registers after the failed one as they were.
template <UINTN Count>
EFI_STATUS SYSVAPI WriteImageRegisters(const RTC_IMAGE_REGISTER (&Registers)[Count],
                                       IN const RTC_TIME_IMAGE *Image) {
  for (const RTC_IMAGE_REGISTER &Entry : Registers) {
    RETURN_IF_ERROR(WriteCmosRegister(Entry.Register, Image->*Entry.Field));
  }
  return EFI_SUCCESS;
}

// Waits out an update, reads register B and writes it back with SET, which stops the
// clock's updates. RegisterB receives the byte as read, SET added.
inline EFI_STATUS SYSVAPI StopRtcUpdates(OUT UINT8 *RegisterB) {
  RETURN_IF_ERROR(WaitForRtcUpdate());
  RETURN_IF_ERROR(ReadCmosRegister(RTC_REG_B, RegisterB));
  *RegisterB |= SET;
  RETURN_IF_ERROR(WriteCmosRegister(RTC_REG_B, *RegisterB));
  return EFI_SUCCESS;
}

// Writes register B with SET cleared, letting the clock run on from what was written.
inline EFI_STATUS SYSVAPI ResumeRtcUpdates(IN UINT8 RegisterB) {
  RETURN_IF_ERROR(WriteCmosRegister(RTC_REG_B, static_cast<UINT8>(RegisterB & ~SET)));
  return EFI_SUCCESS;
}

// Sets the fields of a returned time that the clock does not keep.
inline void SYSVAPI SetUnkeptTimeFields(OUT EFI_TIME *Time) {
  Time->Nanosecond = 0;
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Time->Daylight = 0;
}
