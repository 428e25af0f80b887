// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/Refusals.h"

#include <chrono>
#include <optional>

#include "src/uefi/UefiTime.h"
#include "tools/smmrtc-sim/SimText.h"

namespace sim {

namespace {

// Turns an error status from the driver into words for the user. RefusalReason chooses by status,
// but EFI_INVALID_PARAMETER does not say which parameter was wrong, so the cause is worked out
// again from the command: null pointers first, then the fields of the time, then for an alarm its
// distance from the clock's time. That order matters, because the distance makes sense only for a
// valid time. The texts have no closing full stop, so a caller can build them into a longer
// message.
constexpr int FIRST_YEAR = 1980;
constexpr int LAST_YEAR = 2099;
constexpr long long MIN_WAKEUP_AHEAD = 2;
constexpr long long MAX_WAKEUP_AHEAD = 86400;
constexpr UINT32 LATEST_NANOSECOND = 999999999;
constexpr INT16 TIME_ZONE_LIMIT = 1440;
constexpr unsigned DAYLIGHT_BITS = EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT;

constexpr const char *MONTH_NAMES[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

// The first field of Time that the driver's validation refuses, as a sentence.
std::optional<std::string> InvalidField(const EFI_TIME &Time) {
  using namespace std::chrono;
  // The sentences spell out the limits as text, so a change to a constant needs the same change in
  // its message.
  if (Time.Year < FIRST_YEAR || Time.Year > LAST_YEAR) {
    return "the driver accepts years 1980 to 2099";
  }
  if (Time.Month < 1 || Time.Month > 12) {
    return "months run from 01 to 12";
  }
  // The calendar gives the month's last day, 29 for February 2024 and 28 for 2023. The month must
  // be checked before this, as it also indexes MONTH_NAMES.
  const unsigned Days = static_cast<unsigned>((year{Time.Year} / month{Time.Month} / last).day());
  if (Time.Day < 1 || Time.Day > Days) {
    return std::string(MONTH_NAMES[Time.Month - 1]) + " " + std::to_string(Time.Year) +
           " has days 01 to " + std::to_string(Days);
  }
  if (Time.Hour > 23) {
    return "hours run from 00 to 23";
  }
  if (Time.Minute > 59 || Time.Second > 59) {
    return "minutes and seconds run from 00 to 59";
  }
  if (Time.Nanosecond > LATEST_NANOSECOND) {
    return "Nanosecond runs from 0 to 999999999";
  }
  // The unspecified value 2047 lies outside the range, so it needs its own exception.
  if (Time.TimeZone != EFI_UNSPECIFIED_TIMEZONE &&
      (Time.TimeZone < -TIME_ZONE_LIMIT || Time.TimeZone > TIME_ZONE_LIMIT)) {
    return "TimeZone is -1440 to 1440 minutes from UTC, or 2047 (unspecified)";
  }
  if ((Time.Daylight & ~DAYLIGHT_BITS) != 0) {
    return "Daylight holds bits 0 and 1 only (EFI_TIME_ADJUST_DAYLIGHT, EFI_TIME_IN_DAYLIGHT)";
  }
  return std::nullopt;
}

// Without the check of the date, 30 February would be carried over into March instead of being
// reported as no moment.
std::optional<std::chrono::sys_seconds> Moment(const emulation::ClockTime &Time) {
  using namespace std::chrono;
  const year_month_day Date{year{Time.Year}, month{Time.Month}, day{Time.Day}};
  if (!Date.ok() || Time.Hour > 23 || Time.Minute > 59 || Time.Second > 59) {
    return std::nullopt;
  }
  return sys_days{Date} + hours{Time.Hour} + minutes{Time.Minute} + seconds{Time.Second};
}

std::string Iso(std::chrono::sys_seconds Moment) {
  using namespace std::chrono;
  // floor finds the start of the day even before 1970, where a cast would round towards zero, to
  // the next midnight.
  const sys_days Day = floor<days>(Moment);
  const year_month_day Date{Day};
  const hh_mm_ss Time{Moment - Day};
  return IsoText(emulation::ClockTime{
      static_cast<int>(Date.year()), static_cast<unsigned>(Date.month()),
      static_cast<unsigned>(Date.day()), static_cast<unsigned>(Time.hours().count()),
      static_cast<unsigned>(Time.minutes().count()),
      static_cast<unsigned>(Time.seconds().count())});
}

// The times the driver would arm now: the window, cut off at the end of 2099, the last year
// it accepts; from 2099-12-31T23:59:58 on there are none.
std::string AcceptedWindow(std::chrono::sys_seconds Now) {
  using namespace std::chrono;
  const sys_seconds LastAccepted =
      sys_days{year{2099} / December / 31} + hours{23} + minutes{59} + seconds{59};
  const sys_seconds First = Now + seconds{MIN_WAKEUP_AHEAD};
  // At noon on 2099-12-31 the window opens at 12:00:02 and is cut to end at 23:59:59 the same day.
  const sys_seconds Last = std::min(Now + seconds{MAX_WAKEUP_AHEAD}, LastAccepted);
  if (First > Last) {
    return "; no time can be armed now, since the window lies past 2099, the last year the "
           "driver accepts";
  }
  return ", " + Iso(First) + " to " + Iso(Last);
}

// The wake-up window measured from the clock's time, and where the request falls.
std::string WindowReason(const EFI_TIME &Wanted, const emulation::ClockTime &ClockTime) {
  const std::string Rule = "the driver arms the alarm 2 to 86,400 s (24 h) after the clock's time";
  const std::optional<std::chrono::sys_seconds> Now = Moment(ClockTime);
  // The fields are compared as written; TimeZone and Nanosecond play no part in the distance.
  const std::optional<std::chrono::sys_seconds> Then = Moment(emulation::ClockTime{
      Wanted.Year, Wanted.Month, Wanted.Day, Wanted.Hour, Wanted.Minute, Wanted.Second});
  // The caller has already passed Wanted through InvalidField, so a missing moment here comes from
  // the clock's reading, which the message therefore shows.
  if (!Now || !Then) {
    return Rule + ", and the clock reads " + IsoText(ClockTime);
  }
  const long long Ahead = (*Then - *Now).count();
  // Both ends belong to the window. A request inside it was refused for some other cause, so the
  // text gives only the facts.
  if (Ahead >= MIN_WAKEUP_AHEAD && Ahead <= MAX_WAKEUP_AHEAD) {
    return "it is " + std::to_string(Ahead) + " s after the clock's time " + IsoText(ClockTime) +
           ", inside the window of 2 to 86,400 s in which the driver arms the alarm, and yet " +
           "the driver refused it";
  }
  // A request one minute early gives -60 and reads "60 s before"; a distance of zero reads "0 s
  // after".
  const std::string Where =
      Ahead >= 0 ? std::to_string(Ahead) + " s after" : std::to_string(-Ahead) + " s before";
  return "it is " + Where + " the clock's time " + IsoText(ClockTime) + "; " + Rule +
         AcceptedWindow(*Now);
}

std::string InvalidParameterReason(const Command &Command, const emulation::ClockTime &ClockTime) {
  // For Disarm a null pointer is not named as the cause, and the general sentence below is used.
  if (!Command.Null.empty() && Command.Kind != CommandKind::Disarm) {
    return "the service takes no NULL pointer there (" + Command.Text + ")";
  }
  if (Command.Kind != CommandKind::SetTime && Command.Kind != CommandKind::Arm) {
    return "the driver refused the call's parameters";
  }
  if (const std::optional<std::string> Field = InvalidField(Command.Time)) {
    return *Field;
  }
  if (Command.Kind == CommandKind::Arm) {
    return WindowReason(Command.Time, ClockTime);
  }
  return "the driver refused the time";
}

}  // namespace

std::string RefusalReason(const Command &Command, EFI_STATUS Status,
                          const emulation::ClockTime &ClockTime,
                          const emulation::ClockFaults &Faults) {
  switch (Status) {
    case EFI_INVALID_PARAMETER:
      return InvalidParameterReason(Command, ClockTime);
    case EFI_DEVICE_ERROR:
      return "the clock reports its time as not valid (register D's VRT bit is clear)";
    case EFI_TIMEOUT:
      // Both causes end in the same status, so only the simulated fault tells them apart.
      if (Faults.RefreshStuck) {
        return "the clock was updating (UIP set) and the refresh toggle of port 0x61, which "
               "times the driver's wait, stood still";
      }
      return "the clock's update cycle did not end within the driver's wait of about 100 ms";
    // Every other status ends here, success included, so callers should pass only a status that
    // reports an error.
    default:
      return "the platform's I/O-port service failed";
  }
}

}  // namespace sim
