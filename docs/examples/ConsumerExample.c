/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/*
 * An SMM module in C that uses SmmRtc: it finds the record by its GUID, sets and reads the
 * clock, arms the wake-up alarm an hour ahead, and reads the alarm back and disarms it.
 * It needs the installed headers only; its caller hands in the boot services' LocateProtocol.
 *
 * It builds two ways: on its own, with SmmRtc's base types, or in a module whose platform
 * UEFI headers come first, with SMM_RTC_USE_PLATFORM_TYPES defined, so that the types, the
 * status macros and LocateProtocol's type come from the platform.
 */
#include <stddef.h>

#include <smmrtc/SmmRtcProtocol.h>

#ifndef SMM_RTC_USE_PLATFORM_TYPES
/* What a module's own firmware headers usually provide: the boot services' LocateProtocol
 * (EFI_BOOT_SERVICES at offset 320), the error test and the time zone's "unspecified". The
 * statuses themselves (EFI_SUCCESS, EFI_DEVICE_ERROR, ...) come with SmmRtc's header. */
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol,
                                                IN VOID *Registration OPTIONAL,
                                                OUT VOID **Interface);
#define EFI_ERROR(Status) (((Status)&0x8000000000000000ULL) != 0)
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF
#endif

/* Each module that looks the record up defines the GUID itself. */
EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;

/* The record, or NULL when SmmRtc has not published it (or published a shorter one). */
SMM_RTC_PROTOCOL *FindSmmRtc(EFI_LOCATE_PROTOCOL LocateProtocol) {
  VOID *Interface = NULL;
  SMM_RTC_PROTOCOL *Rtc;
  if (EFI_ERROR(LocateProtocol(&gSmmRtcProtocolGuid, NULL, &Interface))) {
    return NULL;
  }
  Rtc = (SMM_RTC_PROTOCOL *)Interface;
  return Rtc->Size >= sizeof(SMM_RTC_PROTOCOL) ? Rtc : NULL;
}

/* Sets the clock. The clock keeps no time zone, daylight flag or nanoseconds: they must be
 * valid values, and are then dropped. */
EFI_STATUS SetClock(SMM_RTC_PROTOCOL *Rtc, UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour,
                    UINT8 Minute, UINT8 Second) {
  EFI_TIME Time = {0};
  Time.Year = Year; /* 1980 to 2099 */
  Time.Month = Month;
  Time.Day = Day;
  Time.Hour = Hour; /* 0 to 23, whatever mode the clock runs in */
  Time.Minute = Minute;
  Time.Second = Second;
  Time.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return Rtc->SetTime(&Time);
}

static UINT8 DaysInMonth(UINT8 Month, UINT16 Year) {
  static const UINT8 Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  return (UINT8)(Days[Month - 1] + (Month == 2 && Leap));
}

/* Moves Time on by one hour, into the next day, month or year where the hour crosses one. */
static void AddOneHour(EFI_TIME *Time) {
  if (++Time->Hour < 24) {
    return;
  }
  Time->Hour = 0;
  if (++Time->Day <= DaysInMonth(Time->Month, Time->Year)) {
    return;
  }
  Time->Day = 1;
  if (++Time->Month <= 12) {
    return;
  }
  Time->Month = 1;
  Time->Year++;
}

/* Arms the alarm for one hour from now. The wake-up time must lie 2 to 86,400 seconds ahead of
 * the clock when SmmRtc reads it, so it is worked out from a fresh GetTime. From
 * 2099-12-31T23:00:00 on, one hour ahead lies in 2100, a year SmmRtc does not take: the call
 * then returns EFI_INVALID_PARAMETER and the alarm stays as it was. */
EFI_STATUS ArmWakeupInOneHour(SMM_RTC_PROTOCOL *Rtc) {
  EFI_TIME_CAPABILITIES Capabilities;
  EFI_TIME Wakeup;
  EFI_STATUS Status = Rtc->GetTime(&Wakeup, &Capabilities);
  if (EFI_ERROR(Status)) {
    return Status; /* EFI_DEVICE_ERROR: the clock lost its contents; set it first */
  }
  if (Wakeup.Month < 1 || Wakeup.Month > 12) {
    return EFI_DEVICE_ERROR; /* the clock holds no valid date: set it first */
  }
  AddOneHour(&Wakeup);
  return Rtc->SetWakeupTime(1, &Wakeup);
}

/* Reports whether the armed alarm has gone off and, if it has, disarms it. Pending is the
 * clock's alarm flag: the clock sets it each time it reaches the alarm's time of day, armed
 * or not, and reading it clears it (arming and disarming clear it too). Enabled and Pending
 * together mean that the armed alarm went off since the last read; Pending alone is a match
 * of a disarmed alarm, which wakes nothing. */
EFI_STATUS TakeWakeup(SMM_RTC_PROTOCOL *Rtc, BOOLEAN *WentOff, EFI_TIME *When) {
  BOOLEAN Enabled;
  BOOLEAN Pending;
  EFI_STATUS Status = Rtc->GetWakeupTime(&Enabled, &Pending, When);
  *WentOff = 0;
  if (EFI_ERROR(Status)) {
    return Status;
  }
  /* When is the next moment the clock reaches the alarm's time of day: today, or tomorrow
   * when that time of day is not later than the clock's. */
  if (!Enabled || !Pending) {
    return EFI_SUCCESS;
  }
  *WentOff = 1;
  return Rtc->SetWakeupTime(0, NULL); /* disarming reads no time: NULL is allowed */
}
