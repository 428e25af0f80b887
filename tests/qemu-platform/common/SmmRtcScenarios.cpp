// SPDX-License-Identifier: BSD-2-Clause-Patent
// The scenarios that judge SmmRtc on QEMU's clock, shared by the applications that boot it
// (from the disk, from the firmware volume): each result is one line on ConOut; the runner
// on the host pauses the guest at each MARK and CHECK line, reads QEMU's own clock and
// judges the lines against it. The port trace is the one the SMM base's system table keeps.
#include "tests/qemu-platform/common/SmmRtcScenarios.h"

#include "src/uefi/UefiStatus.h"
#include "src/uefi/UefiTime.h"
#include "tests/qemu-platform/common/PortIo.h"
#include "tests/support/CivilCalendar.h"
#include "tools/uefi-app/HostConsole.h"

namespace {

EFI_BOOT_SERVICES *mBootServices;
SMM_RTC_PROTOCOL *mRtc;
IO_TRACE *mTrace;

constexpr UINTN ADVANCE_STALL = 1500000;  // between a SetTime and the GetTime after it
constexpr UINTN ALARM_AHEAD_SECONDS = 3;  // the alarm that is waited for
constexpr UINTN ALARM_WAIT = 5000000;     // past that alarm
constexpr UINTN WINDOW_ATTEMPTS = 5;      // tries to arm between two clock ticks
constexpr UINTN SOAK_CALLS = 10000;
constexpr UINTN SOAK_PACE = 150;  // microseconds between calls: the soak spans clock updates
constexpr UINTN TOGGLE_READS = 17;
constexpr UINTN SET_TIME_WRITES_SHOWN = 16;  // a SetTime writes 9 registers
constexpr INT64 SECONDS_PER_DAY = 86400;
constexpr UINTN MIDNIGHT_STALL = 1500000;  // from BEFORE_MIDNIGHT past the next update

// Patterns that the services must leave alone: pad bytes of a time they fill, and outputs
// of a call they refuse.
constexpr UINT8 PAD1_PATTERN = 0xA5;
constexpr UINT8 PAD2_PATTERN = 0x5A;
constexpr UINT8 UNTOUCHED_BYTE = 0xEE;
constexpr UINT32 UNTOUCHED_WORD = 0xEEEEEEEE;

// ---- Calendar arithmetic of the application's own, to step times by seconds ----

constexpr EFI_TIME MakeTime(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute,
                            UINT8 Second) {
  return {Year, Month, Day, Hour, Minute, Second, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
}

constexpr EFI_TIME WithExtras(EFI_TIME Time, UINT32 Nanosecond, INT16 TimeZone, UINT8 Daylight) {
  Time.Nanosecond = Nanosecond;
  Time.TimeZone = TimeZone;
  Time.Daylight = Daylight;
  return Time;
}

constexpr INT64 TimeToSeconds(const EFI_TIME &Time) {
  return DaysFromCivil(Time.Year, Time.Month, Time.Day) * SECONDS_PER_DAY + Time.Hour * 3600 +
         Time.Minute * 60 + Time.Second;
}

// The time Seconds after 1970-01-01 00:00:00, for dates from 1970 on.
constexpr EFI_TIME SecondsToTime(INT64 Seconds) {
  const INT64 Days = Seconds / SECONDS_PER_DAY + 719468;
  const INT64 TimeOfDay = Seconds % SECONDS_PER_DAY;
  const INT64 Era = Days / 146097;
  const INT64 DayOfEra = Days - Era * 146097;
  const INT64 YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const INT64 DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  const INT64 MonthIndex = (5 * DayOfYear + 2) / 153;
  const INT64 Month = MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9;
  const INT64 Year = YearOfEra + Era * 400 + (Month <= 2 ? 1 : 0);
  return MakeTime(static_cast<UINT16>(Year), static_cast<UINT8>(Month),
                  static_cast<UINT8>(DayOfYear - (153 * MonthIndex + 2) / 5 + 1),
                  static_cast<UINT8>(TimeOfDay / 3600), static_cast<UINT8>(TimeOfDay / 60 % 60),
                  static_cast<UINT8>(TimeOfDay % 60));
}
static_assert(SecondsToTime(TimeToSeconds(MakeTime(2076, 2, 29, 23, 59, 59)) + 1).Month == 3);

// A record for a service to fill, with the pad bytes that it must not touch.
EFI_TIME PaddedTime() {
  EFI_TIME Time = MakeTime(0, 0, 0, 0, 0, 0);
  Time.Pad1 = PAD1_PATTERN;
  Time.Pad2 = PAD2_PATTERN;
  return Time;
}

// ---- The clock from the application's side ----

UINT8 EncodeField(UINT8 Value, bool Binary) {
  return Binary ? Value : static_cast<UINT8>((Value / 10) << 4 | Value % 10);
}

UINT8 EncodeHours(UINT8 Hour, UINT8 RegisterB) {
  const bool Binary = (RegisterB & DM) != 0;
  if ((RegisterB & RTC_24_HOUR_MODE) != 0) {
    return EncodeField(Hour, Binary);
  }
  const UINT8 ClockHour = Hour % 12 == 0 ? 12 : Hour % 12;
  return static_cast<UINT8>(EncodeField(ClockHour, Binary) | (Hour >= 12 ? RTC_HOURS_PM : 0));
}

// Sets the clock in the format that RegisterB names with every register, century
// included, in that format: the way QEMU keeps its own registers, so that QEMU's view of
// its clock stays right in binary mode too.
void SetClockDirectly(UINT8 RegisterB, const EFI_TIME &Time) {
  const bool Binary = (RegisterB & DM) != 0;
  CmosWrite(RTC_REG_B, RegisterB | SET);
  CmosWrite(RTC_REG_SECONDS, EncodeField(Time.Second, Binary));
  CmosWrite(RTC_REG_MINUTES, EncodeField(Time.Minute, Binary));
  CmosWrite(RTC_REG_HOURS, EncodeHours(Time.Hour, RegisterB));
  CmosWrite(RTC_REG_DAY_OF_MONTH, EncodeField(Time.Day, Binary));
  CmosWrite(RTC_REG_MONTH, EncodeField(Time.Month, Binary));
  CmosWrite(RTC_REG_YEAR, EncodeField(Time.Year % 100, Binary));
  CmosWrite(RTC_REG_CENTURY, EncodeField(static_cast<UINT8>(Time.Year / 100), Binary));
  CmosWrite(RTC_REG_B, RegisterB);
}

struct ALARM_STATE {
  UINT8 RegisterB;
  UINT8 Seconds;
  UINT8 Minutes;
  UINT8 Hours;
};

ALARM_STATE ReadAlarmState() {
  return {CmosRead(RTC_REG_B), CmosRead(RTC_REG_SECONDS_ALARM), CmosRead(RTC_REG_MINUTES_ALARM),
          CmosRead(RTC_REG_HOURS_ALARM)};
}

// ---- Line fields shared by several scenarios ----

// A time as a service returned it: status, the time and the fields it sets or keeps.
ResultLine &AddReading(ResultLine &Line, EFI_STATUS Status, const EFI_TIME &Time) {
  return Line.Hex("status", Status)
      .Time("time", Time)
      .Decimal("ns", Time.Nanosecond)
      .Hex("tz", static_cast<UINT16>(Time.TimeZone))
      .Decimal("dl", Time.Daylight)
      .List("pads")
      .Item(Time.Pad1, Time.Pad2);
}

// What GetWakeupTime returned.
struct WAKEUP_READING {
  EFI_STATUS Status;
  BOOLEAN Enabled;
  BOOLEAN Pending;
  EFI_TIME Time;
};

ResultLine &AddWakeup(ResultLine &Line, const WAKEUP_READING &Reading) {
  return AddReading(Line, Reading.Status, Reading.Time)
      .Decimal("enabled", Reading.Enabled)
      .Decimal("pending", Reading.Pending);
}

// Register B and the three alarm registers as QEMU holds them.
ResultLine &AddAlarmState(ResultLine &Line, const char *Key, const ALARM_STATE &State) {
  return Line.List(Key)
      .Item(State.RegisterB)
      .Item(State.Seconds)
      .Item(State.Minutes)
      .Item(State.Hours);
}

// ---- What this clock does, read straight from the ports before the driver runs ----

void NoteClockAtBoot() {
  Note("clock-at-boot")
      .Hex("port70", PortRead8(RTC_INDEX_PORT))
      .Hex("a", CmosRead(RTC_REG_A))
      .Hex("b", CmosRead(RTC_REG_B))
      .Hex("d", CmosRead(RTC_REG_D))
      .Hex("century", CmosRead(RTC_REG_CENTURY))
      .Emit();
  UINTN Changes = 0;
  UINT8 Level = PortRead8(SYSTEM_CONTROL_PORT_B) & REFRESH_TOGGLE;
  for (UINTN Read = 1; Read < TOGGLE_READS; ++Read) {
    const UINT8 Next = PortRead8(SYSTEM_CONTROL_PORT_B) & REFRESH_TOGGLE;
    Changes += Next != Level ? 1 : 0;
    Level = Next;
  }
  Note("refresh-toggle").Decimal("reads", TOGGLE_READS).Decimal("changes", Changes).Emit();
}

// ---- GetTime on the clock as QEMU started it ----

void CheckGetTime() {
  Mark("gettime-before").Emit();
  EFI_TIME Time = PaddedTime();
  EFI_TIME_CAPABILITIES Capabilities = {UNTOUCHED_WORD, UNTOUCHED_WORD, UNTOUCHED_BYTE};
  IoTraceReset(mTrace);
  const EFI_STATUS Status = mRtc->GetTime(&Time, &Capabilities);
  ResultLine Line = Check("gettime");
  AddReading(Line, Status, Time)
      .Decimal("res", Capabilities.Resolution)
      .Decimal("acc", Capabilities.Accuracy)
      .Decimal("stz", Capabilities.SetsToZero)
      .Emit();

  // The index-port bracket as this clock sees it: what was saved, selected and restored.
  UINT8 Saved = 0;
  UINT8 Selected = 0;
  UINT8 Restored = 0;
  const BOOLEAN Found = IoTraceFirstRead(mTrace, RTC_INDEX_PORT, &Saved) &&
                        IoTraceFirstWrite(mTrace, RTC_INDEX_PORT, &Selected) &&
                        IoTraceLastWrite(mTrace, RTC_INDEX_PORT, &Restored);
  ResultLine Bracket = Result("index-bracket");
  if (Found) {
    Bracket.Hex("saved", Saved).Hex("selected", Selected).Hex("restored", Restored);
  } else {
    Bracket.Text("saved", "none");
  }
  Bracket.Emit();
}

// ---- SetTime and GetTime in each of the four register formats ----

// The times set through the driver are 20xx in binary mode: kept the way QEMU keeps it,
// a binary century of 19 (0x13) is no BCD century, and the driver reads it as the 2000s.
struct CLOCK_FORMAT {
  const char *Name;
  UINT8 RegisterB;     // DM and 24/12 bits
  EFI_TIME ClockTime;  // set from the application before the first reading
  EFI_TIME SetTime;    // set through the driver
};

constexpr CLOCK_FORMAT mFormats[] = {
    {"bcd24", RTC_24_HOUR_MODE, MakeTime(2071, 5, 10, 14, 30, 45),
     WithExtras(MakeTime(1999, 12, 31, 13, 7, 5), 500, 60, EFI_TIME_ADJUST_DAYLIGHT)},
    {"bcd12", 0, MakeTime(2071, 5, 11, 15, 31, 46),
     WithExtras(MakeTime(2044, 11, 30, 21, 45, 10), 999999999, -1440, EFI_TIME_IN_DAYLIGHT)},
    {"bin24", DM | RTC_24_HOUR_MODE, MakeTime(2071, 5, 12, 16, 32, 47),
     WithExtras(MakeTime(2033, 7, 4, 9, 15, 20), 1, 1440, 3)},
    {"bin12", DM, MakeTime(2071, 5, 13, 17, 33, 48),
     WithExtras(MakeTime(2088, 3, 1, 0, 30, 15), 0, -60, 0)},
};

// Where the clock is left after the format scenarios, for those that follow.
constexpr EFI_TIME RESTORED_TIME = MakeTime(2071, 6, 15, 10, 20, 30);
constexpr EFI_TIME BEFORE_MIDNIGHT = MakeTime(2071, 6, 15, 23, 59, 59);

// The clock set from the application in this format, then read through the driver.
void CheckReadInFormat(const CLOCK_FORMAT &Format) {
  SetClockDirectly(Format.RegisterB, Format.ClockTime);
  Mark("format-before-read").Text("fmt", Format.Name).Emit();
  EFI_TIME Reading = PaddedTime();
  const EFI_STATUS Status = mRtc->GetTime(&Reading, nullptr);
  ResultLine Line = Check("format-read");
  AddReading(Line.Text("fmt", Format.Name), Status, Reading).Emit();
}

// SetTime through the driver, with the bytes it wrote. A binary-mode SetTime writes the
// century in BCD, which QEMU takes as binary and runs its clock out of range from; once
// QEMU's view has been sampled, the application sets the same time the way QEMU keeps it.
void CheckSetInFormat(const CLOCK_FORMAT &Format) {
  Mark("format-before-set").Text("fmt", Format.Name).Emit();
  const UINT8 RegisterB = CmosRead(RTC_REG_B);
  EFI_TIME Wanted = Format.SetTime;
  IoTraceReset(mTrace);
  const EFI_STATUS Status = mRtc->SetTime(&Wanted);
  REGISTER_WRITE Writes[SET_TIME_WRITES_SHOWN];
  const UINTN WriteCount = IoTraceRegisterWrites(mTrace, Writes, SET_TIME_WRITES_SHOWN);
  ResultLine Line = Check("format-set");
  Line.Text("fmt", Format.Name)
      .Hex("status", Status)
      .Hex("b", RegisterB)
      .Time("time", Format.SetTime)
      .List("writes");
  for (UINTN Index = 0; Index < WriteCount; ++Index) {
    Line.Item(Writes[Index].Register, Writes[Index].Value);
  }
  Line.Emit();
  if ((Format.RegisterB & DM) != 0) {
    SetClockDirectly(Format.RegisterB, Format.SetTime);
  }
}

// GetTime a while after the SetTime: the clock has run on from the time set.
void CheckAdvanceInFormat(const CLOCK_FORMAT &Format) {
  mBootServices->Stall(ADVANCE_STALL);
  Mark("format-before-advance").Text("fmt", Format.Name).Emit();
  EFI_TIME Reading = PaddedTime();
  const EFI_STATUS Status = mRtc->GetTime(&Reading, nullptr);
  ResultLine Line = Check("format-advanced");
  AddReading(Line.Text("fmt", Format.Name), Status, Reading).Time("set", Format.SetTime).Emit();
}

void CheckFormats() {
  for (const CLOCK_FORMAT &Format : mFormats) {
    CheckReadInFormat(Format);
    CheckSetInFormat(Format);
    CheckAdvanceInFormat(Format);
  }
  SetClockDirectly(RTC_24_HOUR_MODE, RESTORED_TIME);
}

// ---- The wake-up alarm ----

// GetWakeupTime into outputs that show which of them it left untouched.
WAKEUP_READING ReadWakeup() {
  WAKEUP_READING Reading = {EFI_SUCCESS, UNTOUCHED_BYTE, UNTOUCHED_BYTE, PaddedTime()};
  Reading.Status = mRtc->GetWakeupTime(&Reading.Enabled, &Reading.Pending, &Reading.Time);
  return Reading;
}

void CheckWakeupReading(const char *Name, const EFI_TIME &Wake) {
  Mark("alarm-before-reading").Emit();
  const WAKEUP_READING Reading = ReadWakeup();
  ResultLine Line = Check(Name);
  AddWakeup(Line, Reading).Time("wake", Wake).Emit();
}

// Arms the alarm Ahead seconds after a reading of the clock, between two clock ticks so
// that the driver's own reading of the current time is the application's.
void CheckWakeupWindow(INT64 Ahead) {
  for (UINTN Attempt = 1;; ++Attempt) {
    const ALARM_STATE Before = ReadAlarmState();
    EFI_TIME Start = PaddedTime();
    EFI_TIME End = PaddedTime();
    mRtc->GetTime(&Start, nullptr);
    EFI_TIME Wake = SecondsToTime(TimeToSeconds(Start) + Ahead);
    const EFI_STATUS Status = mRtc->SetWakeupTime(TRUE, &Wake);
    mRtc->GetTime(&End, nullptr);
    const bool Ticked = TimeToSeconds(Start) != TimeToSeconds(End);
    if (Ticked && Attempt < WINDOW_ATTEMPTS) {
      continue;
    }
    const ALARM_STATE After = ReadAlarmState();
    const WAKEUP_READING Reported = ReadWakeup();
    ResultLine Line = Result("alarm-window");
    Line.Decimal("ahead", static_cast<UINT64>(Ahead))
        .Hex("status", Status)
        .Time("now", Start)
        .Time("wake", Wake)
        .Decimal("ticked", Ticked ? 1 : 0);
    AddAlarmState(Line, "before", Before);
    AddAlarmState(Line, "after", After);
    Line.Hex("read", Reported.Status).Time("reported", Reported.Time).Emit();
    return;
  }
}

// Seconds ahead of the clock for arming: the two refused first, while the alarm is
// disarmed, then the two bounds that are accepted.
constexpr INT64 mWindowRequests[] = {1, 86401, 2, 86400};

// Lets QEMU's clock pass a midnight. Its alarm registers still hold the 0 it starts with,
// so the clock latches AF there although the alarm is not armed.
void PassMidnight() {
  SetClockDirectly(RTC_24_HOUR_MODE, BEFORE_MIDNIGHT);
  mBootServices->Stall(MIDNIGHT_STALL);
}

void CheckWakeup() {
  // Register C read straight after one midnight shows the latched AF; the next midnight
  // leaves it latched, unread, for the arming below, which must clear it.
  PassMidnight();
  Result("alarm-latched").Hex("register_c", CmosRead(RTC_REG_C)).Emit();
  PassMidnight();

  // Armed while AF is stale and read back at once, well before the alarm, between two clock
  // samples: Pending 0.
  Mark("alarm-before-arm").Emit();
  EFI_TIME Now = PaddedTime();
  const EFI_STATUS NowStatus = mRtc->GetTime(&Now, nullptr);
  EFI_TIME Wake = SecondsToTime(TimeToSeconds(Now) + ALARM_AHEAD_SECONDS);
  const EFI_STATUS Status = mRtc->SetWakeupTime(TRUE, &Wake);
  const ALARM_STATE State = ReadAlarmState();
  const WAKEUP_READING Armed = ReadWakeup();
  ResultLine ArmLine = Check("alarm-arm");
  ArmLine.Hex("status", Status).Hex("now_status", NowStatus).Time("now", Now).Time("wake", Wake);
  AddAlarmState(ArmLine, "state", State).Emit();
  ResultLine ArmedLine = Result("alarm-armed");
  AddWakeup(ArmedLine, Armed).Time("wake", Wake).Emit();

  mBootServices->Stall(ALARM_WAIT);
  CheckWakeupReading("alarm-reached", Wake);
  CheckWakeupReading("alarm-cleared", Wake);

  const ALARM_STATE BeforeDisarm = ReadAlarmState();
  const EFI_STATUS DisarmStatus = mRtc->SetWakeupTime(FALSE, nullptr);
  ResultLine DisarmLine = Result("alarm-disarm");
  DisarmLine.Hex("status", DisarmStatus);
  AddAlarmState(DisarmLine, "before", BeforeDisarm);
  AddAlarmState(DisarmLine, "after", ReadAlarmState()).Emit();
  CheckWakeupReading("alarm-disarmed", Wake);

  for (const INT64 Ahead : mWindowRequests) {
    CheckWakeupWindow(Ahead);
  }
  mRtc->SetWakeupTime(FALSE, nullptr);
}

// ---- Invalid times and NULL pointers ----

struct INVALID_TIME {
  const char *Name;
  EFI_TIME Time;
};

constexpr EFI_TIME VALID_TIME = MakeTime(2071, 5, 10, 14, 30, 45);

constexpr INVALID_TIME mInvalidTimes[] = {
    {"year-1979", MakeTime(1979, 12, 31, 23, 59, 59)},
    {"year-2100", MakeTime(2100, 1, 1, 0, 0, 0)},
    {"month-0", MakeTime(2071, 0, 10, 14, 30, 45)},
    {"month-13", MakeTime(2071, 13, 10, 14, 30, 45)},
    {"day-0", MakeTime(2071, 5, 0, 14, 30, 45)},
    {"feb-29-2071", MakeTime(2071, 2, 29, 14, 30, 45)},
    {"apr-31", MakeTime(2071, 4, 31, 14, 30, 45)},
    {"hour-24", MakeTime(2071, 5, 10, 24, 0, 0)},
    {"minute-60", MakeTime(2071, 5, 10, 14, 60, 45)},
    {"second-60", MakeTime(2071, 5, 10, 14, 30, 60)},
    {"nanosecond-1e9", WithExtras(VALID_TIME, 1000000000, EFI_UNSPECIFIED_TIMEZONE, 0)},
    {"timezone-1441", WithExtras(VALID_TIME, 0, 1441, 0)},
    {"timezone-minus-1441", WithExtras(VALID_TIME, 0, -1441, 0)},
    {"daylight-4", WithExtras(VALID_TIME, 0, EFI_UNSPECIFIED_TIMEZONE, 4)},
};

void CheckInvalidTimes() {
  for (const INVALID_TIME &Case : mInvalidTimes) {
    EFI_TIME Time = Case.Time;
    IoTraceReset(mTrace);
    const EFI_STATUS SetStatus = mRtc->SetTime(&Time);
    const UINTN SetCalls = mTrace->Calls;
    IoTraceReset(mTrace);
    const EFI_STATUS ArmStatus = mRtc->SetWakeupTime(TRUE, &Time);
    const UINTN ArmCalls = mTrace->Calls;
    Result("invalid-time")
        .Text("case", Case.Name)
        .Hex("settime", SetStatus)
        .Decimal("settime_io", SetCalls)
        .Hex("arm", ArmStatus)
        .Decimal("arm_io", ArmCalls)
        .Emit();
  }
}

void EmitInvalidPointer(const char *Name, EFI_STATUS Status, bool Untouched) {
  Result("invalid-pointer")
      .Text("case", Name)
      .Hex("status", Status)
      .Decimal("io", mTrace->Calls)
      .Decimal("untouched", Untouched ? 1 : 0)
      .Emit();
}

bool IsUntouched(const EFI_TIME &Time) {
  const EFI_TIME Blank = PaddedTime();
  return Time.Year == Blank.Year && Time.Month == Blank.Month && Time.Day == Blank.Day &&
         Time.Hour == Blank.Hour && Time.Minute == Blank.Minute && Time.Second == Blank.Second &&
         Time.Nanosecond == Blank.Nanosecond && Time.TimeZone == Blank.TimeZone &&
         Time.Daylight == Blank.Daylight && Time.Pad1 == Blank.Pad1 && Time.Pad2 == Blank.Pad2;
}

void CheckInvalidPointers() {
  EFI_TIME_CAPABILITIES Capabilities = {UNTOUCHED_WORD, UNTOUCHED_WORD, UNTOUCHED_BYTE};
  IoTraceReset(mTrace);
  EFI_STATUS Status = mRtc->GetTime(nullptr, &Capabilities);
  EmitInvalidPointer("gettime-time", Status,
                     Capabilities.Resolution == UNTOUCHED_WORD &&
                         Capabilities.Accuracy == UNTOUCHED_WORD &&
                         Capabilities.SetsToZero == UNTOUCHED_BYTE);

  IoTraceReset(mTrace);
  Status = mRtc->SetTime(nullptr);
  EmitInvalidPointer("settime-time", Status, true);

  BOOLEAN Enabled = UNTOUCHED_BYTE;
  BOOLEAN Pending = UNTOUCHED_BYTE;
  EFI_TIME Time = PaddedTime();
  IoTraceReset(mTrace);
  Status = mRtc->GetWakeupTime(nullptr, &Pending, &Time);
  EmitInvalidPointer("getwakeup-enabled", Status, Pending == UNTOUCHED_BYTE && IsUntouched(Time));
  IoTraceReset(mTrace);
  Status = mRtc->GetWakeupTime(&Enabled, nullptr, &Time);
  EmitInvalidPointer("getwakeup-pending", Status, Enabled == UNTOUCHED_BYTE && IsUntouched(Time));
  IoTraceReset(mTrace);
  Status = mRtc->GetWakeupTime(&Enabled, &Pending, nullptr);
  EmitInvalidPointer("getwakeup-time", Status,
                     Enabled == UNTOUCHED_BYTE && Pending == UNTOUCHED_BYTE);

  IoTraceReset(mTrace);
  Status = mRtc->SetWakeupTime(TRUE, nullptr);
  EmitInvalidPointer("arm-time", Status, true);
}

// ---- Many readings in a row, paced so that they span more than one clock update ----

// The failed calls of the soak by status, and the first of them.
struct SOAK_FAILURES {
  UINTN Count;
  UINTN Timeouts;
  UINTN SpentTimeouts;  // EFI_TIMEOUT after the whole budget of passes with UIP set
  UINTN DeviceErrors;
  UINTN Others;
  UINTN FirstCall;
  EFI_STATUS FirstStatus;
  UINTN FirstIo;
};

void CountFailure(SOAK_FAILURES &Failures, UINTN Call, EFI_STATUS Status) {
  if (Failures.Count++ == 0) {
    Failures.FirstCall = Call;
    Failures.FirstStatus = Status;
    Failures.FirstIo = mTrace->Calls;
  }
  if (Status == EFI_TIMEOUT) {
    ++Failures.Timeouts;
    Failures.SpentTimeouts += IoTraceSpentUpdateBudget(mTrace) ? 1 : 0;
  } else if (Status == EFI_DEVICE_ERROR) {
    ++Failures.DeviceErrors;
  } else {
    ++Failures.Others;
  }
}

void CheckSoak() {
  Mark("soak-before").Emit();
  SOAK_FAILURES Failures = {0, 0, 0, 0, 0, 0, EFI_SUCCESS, 0};
  UINTN Backwards = 0;
  UINTN FewestCalls = ~static_cast<UINTN>(0);
  UINTN MostCalls = 0;
  UINTN AllCalls = 0;
  bool HaveReading = false;
  EFI_TIME First = PaddedTime();
  EFI_TIME Last = PaddedTime();
  for (UINTN Call = 0; Call < SOAK_CALLS; ++Call) {
    mBootServices->Stall(SOAK_PACE);
    EFI_TIME Time = PaddedTime();
    IoTraceReset(mTrace);
    const EFI_STATUS Status = mRtc->GetTime(&Time, nullptr);
    const UINTN Calls = mTrace->Calls;
    AllCalls += Calls;
    FewestCalls = Calls < FewestCalls ? Calls : FewestCalls;
    MostCalls = Calls > MostCalls ? Calls : MostCalls;
    if (EFI_ERROR(Status)) {
      CountFailure(Failures, Call, Status);
      continue;
    }
    if (HaveReading && TimeToSeconds(Time) < TimeToSeconds(Last)) {
      ++Backwards;
    }
    First = HaveReading ? First : Time;
    Last = Time;
    HaveReading = true;
  }
  Check("soak")
      .Decimal("calls", SOAK_CALLS)
      .Decimal("failures", Failures.Count)
      .Decimal("backwards", Backwards)
      .Time("first", First)
      .Time("last", Last)
      .Decimal("timeouts", Failures.Timeouts)
      .Decimal("timeouts_spent", Failures.SpentTimeouts)
      .Decimal("device_errors", Failures.DeviceErrors)
      .Decimal("other", Failures.Others)
      .Decimal("failed_call", Failures.FirstCall)
      .Hex("failed_status", Failures.FirstStatus)
      .Decimal("failed_io", Failures.FirstIo)
      .Emit();
  Note("io-per-gettime")
      .Decimal("fewest", FewestCalls)
      .Decimal("most", MostCalls)
      .Decimal("mean_x100", AllCalls * 100 / SOAK_CALLS)
      .Emit();
}

}  // namespace

void EmitStartupRecord(const SMM_RTC_PROTOCOL *Rtc, const SMM_BASE_LOG &SmmBaseLog,
                       const EFI_LOADED_IMAGE_PROTOCOL *Run1) {
  Result("startup-slots")
      .Hex("copy", reinterpret_cast<UINTN>(SmmBaseLog.CopyBase))
      .Hex("copy_size", SmmBaseLog.CopySize)
      .Hex("run1", Run1 == nullptr ? 0 : reinterpret_cast<UINTN>(Run1->ImageBase))
      .Hex("run1_size", Run1 == nullptr ? 0 : Run1->ImageSize)
      .Hex("get", Rtc == nullptr ? 0 : reinterpret_cast<UINTN>(Rtc->GetTime))
      .Hex("set", Rtc == nullptr ? 0 : reinterpret_cast<UINTN>(Rtc->SetTime))
      .Hex("getw", Rtc == nullptr ? 0 : reinterpret_cast<UINTN>(Rtc->GetWakeupTime))
      .Hex("setw", Rtc == nullptr ? 0 : reinterpret_cast<UINTN>(Rtc->SetWakeupTime))
      .Emit();
  Note("smm-base")
      .Decimal("register_calls", SmmBaseLog.RegisterCalls)
      .Decimal("insmm_calls", SmmBaseLog.InSmmCalls)
      .Decimal("insmm_true", SmmBaseLog.InSmmTrueReports)
      .Decimal("smst_calls", SmmBaseLog.SmstLocationCalls)
      .Emit();
}

void RunSmmRtcScenarios(EFI_BOOT_SERVICES *BootServices, SMM_RTC_PROTOCOL *Rtc, IO_TRACE *Trace) {
  mBootServices = BootServices;
  mRtc = Rtc;
  mTrace = Trace;
  NoteClockAtBoot();
  CheckGetTime();
  CheckFormats();
  CheckWakeup();
  CheckInvalidTimes();
  CheckInvalidPointers();
  CheckSoak();
}
