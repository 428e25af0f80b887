// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/emulation/Mc146818Clock.h"

#include <utility>

#include "src/uefi/UefiStatus.h"

namespace emulation {

namespace {

// Keeps the simulated time in the CMOS bytes themselves and ticks them as virtual time passes. A
// port access runs through Access to ReadPort or WritePort, and for the data port on to the
// register that IndexPort selects; it is traced first and then charged its cost. Advance and
// Restore end in RunUpdatesUntil, which steps the registers and compares the alarm at each second
// boundary in NextUpdateEnd. The encode and decode helpers follow register B's format bits as they
// stand at the call, so changing those bits reinterprets the stored bytes without converting them.
constexpr UINT8 RTC_REGISTER_A_POWER_ON = 0x26;  // 32.768 kHz time base, 1024 Hz rate
constexpr UINT8 IRQF = 0x80;                     // register C: an enabled flag is set
constexpr UINT8 ALARM_DONT_CARE = 0xC0;          // alarm bytes 0xC0 to 0xFF match anything
constexpr unsigned DAYS_IN_MONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeapYear(unsigned Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

}  // namespace

UINT8 EncodeClockField(unsigned Value, bool Bcd) {
  // BCD puts the tens in the high four bits: 59 becomes 0x59, against 0x3B in binary. Value must
  // stay below 100 for the two digits to hold it.
  return static_cast<UINT8>(Bcd ? ((Value / 10) << 4) | (Value % 10) : Value);
}

unsigned DecodeClockField(UINT8 Byte, bool Bcd) {
  return Bcd ? (Byte >> 4) * 10 + (Byte & 0x0F) : Byte;
}

UINT8 EncodeClockHours(unsigned Hour24, bool Bcd, bool TwelveHour) {
  if (!TwelveHour) {
    return EncodeClockField(Hour24, Bcd);
  }
  // Hours 0 and 12 both show as 12, while 13 shows as 1; the PM bit alone tells midnight from
  // noon.
  const unsigned Hour12 = Hour24 % 12 == 0 ? 12 : Hour24 % 12;
  const UINT8 Pm = Hour24 >= 12 ? RTC_HOURS_PM : 0;
  return EncodeClockField(Hour12, Bcd) | Pm;
}

unsigned DecodeClockHours(UINT8 Byte, bool Bcd, bool TwelveHour) {
  if (!TwelveHour) {
    return DecodeClockField(Byte, Bcd);
  }
  // The PM bit has to go before decoding, or BCD would count it as part of the tens digit.
  const unsigned Hour12 = DecodeClockField(Byte & ~RTC_HOURS_PM & 0xFF, Bcd);
  // The remainder turns 12 into 0, so 12 AM gives 0 and 12 PM gives 0 + 12 = 12.
  return Hour12 % 12 + ((Byte & RTC_HOURS_PM) != 0 ? 12 : 0);
}

Mc146818Clock::Mc146818Clock(UINT8 RegisterB, CenturyMode Century) : Century(Century) {
  Cmos[RTC_REG_A] = RTC_REGISTER_A_POWER_ON;
  // Must be stored before SetTime, which takes the format of the fields from it.
  Cmos[RTC_REG_B] = RegisterB;
  SetTime({2000, 1, 1, 0, 0, 0});
}

void Mc146818Clock::SetTime(const ClockTime &Time) {
  const bool Bcd = BcdMode();
  Cmos[RTC_REG_SECONDS] = EncodeClockField(Time.Second, Bcd);
  Cmos[RTC_REG_MINUTES] = EncodeClockField(Time.Minute, Bcd);
  Cmos[RTC_REG_HOURS] = EncodeClockHours(Time.Hour, Bcd, TwelveHourMode());
  Cmos[RTC_REG_DAY_OF_MONTH] = EncodeClockField(Time.Day, Bcd);
  Cmos[RTC_REG_MONTH] = EncodeClockField(Time.Month, Bcd);
  Cmos[RTC_REG_YEAR] = EncodeClockField(static_cast<unsigned>(Time.Year % 100), Bcd);
  // The century byte is BCD even when register B selects binary: 1999 is kept as 99 in the year
  // register and 0x19 here.
  Cmos[RTC_REG_CENTURY] = EncodeClockField(static_cast<unsigned>(Time.Year / 100), true);
}

ClockTime Mc146818Clock::Time() const {
  const bool Bcd = BcdMode();
  const auto Field = [&](UINT8 Register) { return DecodeClockField(Cmos[Register], Bcd); };
  const unsigned Century100 = DecodeClockField(Cmos[RTC_REG_CENTURY], true) * 100;
  return {static_cast<int>(Century100 + Field(RTC_REG_YEAR)),
          Field(RTC_REG_MONTH),
          Field(RTC_REG_DAY_OF_MONTH),
          DecodeClockHours(Cmos[RTC_REG_HOURS], Bcd, TwelveHourMode()),
          Field(RTC_REG_MINUTES),
          Field(RTC_REG_SECONDS)};
}

void Mc146818Clock::Advance(UINT64 Microseconds) {
  // From phase 0, advancing by 2,500,000 runs two updates, one after the other, and leaves the
  // clock half a second into the next second.
  CurrentTime += Microseconds;
  RunUpdatesUntil(CurrentTime);
}

void Mc146818Clock::SetUpdatePhase(UINT64 Microseconds) {
  // Phase 0 puts the next update a full second away, phase 999,999 one microsecond away; the
  // result is later than CurrentTime, so no update falls due here.
  NextUpdateEnd = CurrentTime + MICROSECONDS_PER_SECOND - Microseconds % MICROSECONDS_PER_SECOND;
}

bool Mc146818Clock::UpdateInProgress() const {
  // With the next update ending at 1,000,000, UIP shows from 999,754 on. A stuck UIP wins even
  // over SET.
  return Faults.UipStuck ||
         ((Cmos[RTC_REG_B] & SET) == 0 && CurrentTime + UIP_WINDOW >= NextUpdateEnd);
}

Mc146818State Mc146818Clock::State() const {
  return {Cmos, IndexPort, CurrentTime, NextUpdateEnd, Century, Valid};
}

void Mc146818Clock::Restore(const Mc146818State &State) {
  Cmos = State.Cmos;
  IndexPort = State.IndexPort;
  CurrentTime = State.Now;
  NextUpdateEnd = State.NextUpdate;
  Century = State.Century;
  Valid = State.Valid;
  // Catches up when the restored time has reached or passed the restored update boundary; the
  // seconds between are ticked one by one.
  RunUpdatesUntil(CurrentTime);
}

// One port access at the current virtual time, which then moves on by AccessCost.
EFI_STATUS Mc146818Clock::Access(Direction Dir, UINT16 Port, UINT8 *Buffer) {
  if (Dir == Direction::In) {
    *Buffer = ReadPort(Port);
  } else {
    WritePort(Port, *Buffer);
  }
  // Recorded before time moves on, so the entry bears the time of the access itself. A write to
  // the index port is already in effect here, so its entry names the newly selected register.
  Trace.push_back({CurrentTime, Dir, Port, *Buffer, static_cast<UINT8>(IndexPort & 0x7F)});
  Advance(AccessCost);
  return EFI_SUCCESS;
}

UINT8 Mc146818Clock::ReadPort(UINT16 Port) {
  switch (Port) {
    case RTC_INDEX_PORT:
      return IndexPort;
    case RTC_DATA_PORT:
      return ReadRegister(IndexPort & 0x7F);
    case SYSTEM_CONTROL_PORT_B:
      // Reads 0 for microseconds 0 to 14, the toggle bit for 15 to 29, and so on; the other bits
      // of the port read as 0.
      return Faults.RefreshStuck || (CurrentTime / TOGGLE_HALF_PERIOD) % 2 == 0 ? 0
                                                                                : REFRESH_TOGGLE;
    default:
      return 0xFF;
  }
}

void Mc146818Clock::WritePort(UINT16 Port, UINT8 Value) {
  if (Port == RTC_INDEX_PORT) {
    IndexPort = Value;
  } else if (Port == RTC_DATA_PORT) {
    WriteRegister(IndexPort & 0x7F, Value);
  }
}

UINT8 Mc146818Clock::ReadRegister(UINT8 Register) {
  switch (Register) {
    case RTC_REG_A:
      return (Cmos[RTC_REG_A] & ~UIP & 0xFF) | (UpdateInProgress() ? UIP : 0);
    case RTC_REG_C: {
      // AF is kept whether or not the alarm interrupt is enabled; IRQF is worked out at the read
      // from AF and the current AIE.
      UINT8 Flags = Cmos[RTC_REG_C] & AF;
      if (Flags != 0 && (Cmos[RTC_REG_B] & AIE) != 0) {
        Flags |= IRQF;
      }
      Cmos[RTC_REG_C] = 0;
      return Flags;
    }
    case RTC_REG_D:
      return Valid && !Faults.VrtClear ? VRT : 0;
    default:
      return Cmos[Register];
  }
}

void Mc146818Clock::WriteRegister(UINT8 Register, UINT8 Value) {
  switch (Register) {
    case RTC_REG_A:
      Cmos[RTC_REG_A] = Value & ~UIP & 0xFF;
      break;
    case RTC_REG_C:
    case RTC_REG_D:
      break;  // read-only
    default:
      Cmos[Register] = Value;
  }
}

// Runs the updates that end at or before Time; while SET is set they do not happen.
void Mc146818Clock::RunUpdatesUntil(UINT64 Time) {
  // The boundary moves on while SET is set too, so clearing SET does not replay the seconds that
  // were held off.
  for (; NextUpdateEnd <= Time; NextUpdateEnd += MICROSECONDS_PER_SECOND) {
    if ((Cmos[RTC_REG_B] & SET) == 0) {
      AdvanceOneSecond();
      CompareAlarm();
    }
  }
}

// Adds one second to the time registers, each field carrying into the next.
void Mc146818Clock::AdvanceOneSecond() {
  // Each call returns true on a carry, so the chain stops at the first field that did not wrap.
  // The length of the month is taken before the month register changes. Only a year going from 99
  // to 0 reaches the century.
  if (!IncrementField(RTC_REG_SECONDS, 0, 59) || !IncrementField(RTC_REG_MINUTES, 0, 59) ||
      !IncrementHours() || !IncrementField(RTC_REG_DAY_OF_MONTH, 1, DaysInCurrentMonth()) ||
      !IncrementField(RTC_REG_MONTH, 1, 12) || !IncrementField(RTC_REG_YEAR, 0, 99)) {
    return;
  }
  IncrementCentury();
}

// Adds one to a field; past Last it starts again at First and reports the carry.
bool Mc146818Clock::IncrementField(UINT8 Register, unsigned First, unsigned Last) {
  // A register holding a value beyond Last also restarts at First and carries: 75 seconds becomes
  // 0 and adds a minute.
  const unsigned Next = DecodeClockField(Cmos[Register], BcdMode()) + 1;
  const bool Carry = Next > Last;
  Cmos[Register] = EncodeClockField(Carry ? First : Next, BcdMode());
  return Carry;
}

// Adds an hour, 11 PM turning into 12 AM of the next day in 12-hour mode.
bool Mc146818Clock::IncrementHours() {
  const unsigned Next = DecodeClockHours(Cmos[RTC_REG_HOURS], BcdMode(), TwelveHourMode()) + 1;
  const bool Carry = Next > 23;
  Cmos[RTC_REG_HOURS] = EncodeClockHours(Carry ? 0 : Next, BcdMode(), TwelveHourMode());
  return Carry;
}

void Mc146818Clock::IncrementCentury() {
  if (Century == CenturyMode::AdvancesWithYear) {
    const unsigned Next = (DecodeClockField(Cmos[RTC_REG_CENTURY], true) + 1) % 100;
    Cmos[RTC_REG_CENTURY] = EncodeClockField(Next, true);
  }
}

// The part knows only the year of the century and takes every fourth year as a leap
// year; a clock whose century advances knows the whole year and the Gregorian rule.
unsigned Mc146818Clock::DaysInCurrentMonth() const {
  const unsigned Month = DecodeClockField(Cmos[RTC_REG_MONTH], BcdMode());
  // The month register holds whatever was written to it, so this check keeps the table index below
  // in range.
  if (Month < 1 || Month > 12) {
    return 31;
  }
  const unsigned YearOfCentury = DecodeClockField(Cmos[RTC_REG_YEAR], BcdMode());
  const bool Leap =
      Century == CenturyMode::AdvancesWithYear
          ? IsLeapYear(DecodeClockField(Cmos[RTC_REG_CENTURY], true) * 100 + YearOfCentury)
          : YearOfCentury % 4 == 0;
  return DAYS_IN_MONTH[Month - 1] + (Month == 2 && Leap ? 1 : 0);
}

// At the end of each update: AF when all three alarm bytes match or do not care.
void Mc146818Clock::CompareAlarm() {
  constexpr std::pair<UINT8, UINT8> PAIRS[] = {{RTC_REG_SECONDS_ALARM, RTC_REG_SECONDS},
                                               {RTC_REG_MINUTES_ALARM, RTC_REG_MINUTES},
                                               {RTC_REG_HOURS_ALARM, RTC_REG_HOURS}};
  for (const auto &[Alarm, Time] : PAIRS) {
    // Raw bytes are compared, so an alarm must be written in the clock's current format, PM bit
    // included.
    if (Cmos[Alarm] < ALARM_DONT_CARE && Cmos[Alarm] != Cmos[Time]) {
      return;
    }
  }
  // Stays set over later updates until register C is read.
  Cmos[RTC_REG_C] |= AF;
}

}  // namespace emulation
