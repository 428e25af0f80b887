// SPDX-License-Identifier: BSD-2-Clause-Patent
// GetWakeupTime and SetWakeupTime. The clock's alarm holds a time of day only: arming
// stores the requested time of day after checking that the time lies within the next
// 24 hours, and reading supplies the date of the next moment the clock reaches it.
#include "src/services/ClockRegisters.h"
#include "src/services/IndexPortBracket.h"
#include "src/services/RtcServices.h"
#include "src/time/Calendar.h"
#include "src/time/RtcTimeImage.h"
#include "src/uefi/UefiStatus.h"

namespace {

// How far ahead of the clock's current time a wake-up time may lie, in seconds.
constexpr UINT64 RTC_WAKEUP_MIN_LEAD = 2;
constexpr UINT64 RTC_WAKEUP_MAX_LEAD = 86400;

constexpr UINT8 RTC_MONTHS_PER_YEAR = 12;

// TRUE when the time of day of Alarm comes after that of Now: hour, then minute, then
// second decide.
bool SYSVAPI IsLaterTimeOfDay(const EFI_TIME *Alarm, const EFI_TIME *Now) {
  if (Alarm->Hour != Now->Hour) {
    return Alarm->Hour > Now->Hour;
  }
  if (Alarm->Minute != Now->Minute) {
    return Alarm->Minute > Now->Minute;
  }
  return Alarm->Second > Now->Second;
}

// Moves the alarm's date, which starts out as today's, on to the next day when the
// alarm's time of day is not later than the current one: the alarm fires next tomorrow.
// A month the clock should not hold has no days, so its date moves on to the first of the
// next month.
void SYSVAPI RollAlarmDateForward(IN OUT EFI_TIME *Alarm, IN const EFI_TIME *Now) {
  if (IsLaterTimeOfDay(Alarm, Now)) {
    return;
  }
  Alarm->Day++;
  if (Alarm->Day > DaysInMonth(Alarm->Month, Alarm->Year)) {
    Alarm->Day = 1;
    Alarm->Month++;
  }
  if (Alarm->Month > RTC_MONTHS_PER_YEAR) {
    Alarm->Month = 1;
    Alarm->Year++;
  }
}

// Reads the current time and then the alarm's time of day, both in the format that
// RegisterB names; the alarm takes the current date before it is rolled forward.
EFI_STATUS SYSVAPI ReadAlarmTime(IN UINT8 RegisterB, OUT EFI_TIME *Alarm) {
  RTC_TIME_IMAGE Image;
  RETURN_IF_ERROR(ReadImageRegisters(mRtcTimeRegisters, RTC_TIME_REGISTER_COUNT, &Image));
  EFI_TIME Now;
  RETURN_IF_ERROR(ConvertImageToTime(RegisterB, &Now, &Image));
  RETURN_IF_ERROR(ReadImageRegisters(mRtcAlarmRegisters, RTC_ALARM_REGISTER_COUNT, &Image));
  RETURN_IF_ERROR(ConvertImageToTime(RegisterB, Alarm, &Image));
  RollAlarmDateForward(Alarm, &Now);
  return EFI_SUCCESS;
}

// Accepts a wake-up time from RTC_WAKEUP_MIN_LEAD to RTC_WAKEUP_MAX_LEAD seconds after
// one reading of the clock's current time.
EFI_STATUS SYSVAPI CheckWakeupWindow(IN const EFI_TIME *Time) {
  EFI_TIME Now;
  RETURN_IF_ERROR(ReadRtcTime(&Now, nullptr));
  const UINT64 WakeupSeconds = EfiTimeToSeconds(Time);
  const UINT64 NowSeconds = EfiTimeToSeconds(&Now);
  if (WakeupSeconds < NowSeconds) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Lead = WakeupSeconds - NowSeconds;
  if (Lead < RTC_WAKEUP_MIN_LEAD || Lead > RTC_WAKEUP_MAX_LEAD) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Stores the time of day of Time in the alarm registers, in the format RegisterB names.
[[gnu::noinline]] EFI_STATUS SYSVAPI StoreAlarmTimeOfDay(IN UINT8 RegisterB,
                                                         IN const EFI_TIME *Time) {
  RTC_TIME_IMAGE Image;
  RETURN_IF_ERROR(ConvertTimeToImage(RegisterB, Time, &Image));
  return WriteImageRegisters(mRtcAlarmRegisters, RTC_ALARM_REGISTER_COUNT, &Image);
}

}  // namespace

extern "C" {

// Reports whether the alarm is armed and reached, then its next date and time. The two
// flags are written before any time register is read; Time only once all are read.
EFI_STATUS SYSVAPI ReadRtcWakeupTime(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending,
                                     OUT EFI_TIME *Time) {
  RETURN_IF_ERROR(WaitForRtcUpdate());
  RTC_CONTROL_REGISTERS Control = {0, 0};
  RETURN_IF_ERROR(ReadImageRegisters(mRtcControlRegisters, RTC_CONTROL_REGISTER_COUNT, &Control));
  *Enabled = (Control.RegisterB & AIE) != 0 ? TRUE : FALSE;
  *Pending = (Control.RegisterC & AF) != 0 ? TRUE : FALSE;
  RETURN_IF_ERROR(ReadAlarmTime(Control.RegisterB, Time));
  SetUnkeptTimeFields(Time);
  return EFI_SUCCESS;
}

// Arms the alarm for Time, validated already, or disarms it when Enable is FALSE; Time is
// then not read. The updates stand still while the alarm is written. Reading register C
// then clears an AF latched by an earlier match, so that a fresh alarm is neither reported
// pending nor raises the interrupt the moment AIE is set, and disarming acknowledges an
// alarm that went off. The one final write of register B both sets or clears AIE and lets
// the clock run on.
//
// Made in place in SetWakeupTime, whose frame then holds the caller's record, the current
// time and the registers the two share: one frame less on the deepest path.
[[gnu::always_inline]] EFI_STATUS SYSVAPI WriteRtcWakeupTime(IN BOOLEAN Enable,
                                                             IN const EFI_TIME *Time) {
  if (Enable != FALSE) {
    RETURN_IF_ERROR(CheckWakeupWindow(Time));
  }
  RTC_CONTROL_REGISTERS Control = {0, 0};
  RETURN_IF_ERROR(StopRtcUpdates(&Control.RegisterB));
  if (Enable != FALSE) {
    Control.RegisterB |= AIE;
    RETURN_IF_ERROR(StoreAlarmTimeOfDay(Control.RegisterB, Time));
  } else {
    Control.RegisterB &= static_cast<UINT8>(~AIE);
  }
  RETURN_IF_ERROR(ReadCmosRegister(RTC_REG_C, &Control.RegisterC));
  return ResumeRtcUpdates(Control.RegisterB);
}

EFI_STATUS EFIAPI CmosRtcGetWakeupTime(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending,
                                       OUT EFI_TIME *Time) {
  if (Enabled == nullptr || Pending == nullptr || Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return RunInIndexPortBracket([=] { return ReadRtcWakeupTime(Enabled, Pending, Time); });
}

// When arming, the caller's record is read once, into a copy that is then validated,
// measured against the window and stored; disarming does not read it.
EFI_STATUS EFIAPI CmosRtcSetWakeupTime(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL) {
  EFI_TIME Copy;
  if (Enable != FALSE) {
    if (Time == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Copy = ReadCallerTime(Time);
    if (!IsValidEfiTime(&Copy)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return RunInIndexPortBracket([&] { return WriteRtcWakeupTime(Enable, &Copy); });
}
}
