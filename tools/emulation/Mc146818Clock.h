// SPDX-License-Identifier: BSD-2-Clause-Patent
// An MC146818-compatible CMOS clock behind an SMM system table, running on virtual time.
//
// The clock keeps its time in its registers, in the format register B names (BCD or binary,
// 12- or 24-hour), and advances them once a second by the part's carry rules. Virtual time
// is counted in microseconds; every port access advances it by AccessCost, and Advance()
// lets time pass between accesses.
//
// The update cycle: UIP rises UIP_LEAD (244 us) before an update begins; the update lasts
// UPDATE_DURATION (2 us, about what chipset clocks take); the time registers take their new
// values at its end, the instant UIP falls, and the alarm is compared then. The update
// phase says how far into its second the clock stands. SET stops the updates (and clears
// UIP) without moving the phase: when it is cleared, the clock runs on from the registers
// as written, on the same second boundaries.
//
// Register A keeps what is written to it apart from UIP. Register C holds IRQF and AF and
// is cleared by a read; the periodic and update-ended flags are not modelled. Register D
// reads VRT (Valid) and nothing else. Port 0x61 reads its bit 4 changing every
// TOGGLE_HALF_PERIOD (15 us) of virtual time; port 0x70 reads back as last written.
// ClockFaults make a failing part: VRT clear, UIP that never clears, a toggle that stops.
#pragma once

#include <array>
#include <compare>
#include <vector>

#include "src/cmos/CmosRtc.h"
#include "src/uefi/FrameworkSmm.h"
#include "tools/emulation/SmmIoDevice.h"

namespace emulation {

// How register 0x32 behaves: plain CMOS RAM, or a BCD century that advances with the year.
// With plain RAM the clock knows only the year of the century and takes every fourth year
// as a leap year, as the part does; with an advancing century it applies the Gregorian rule.
enum class CenturyMode : UINT8 { PlainRam = 0, AdvancesWithYear = 1 };

// The clock's date and time as a person reads them, decoded from its registers.
struct ClockTime {
  int Year;
  unsigned Month;
  unsigned Day;
  unsigned Hour;
  unsigned Minute;
  unsigned Second;
  friend auto operator<=>(const ClockTime &, const ClockTime &) = default;
};

// One port access as the clock saw it.
struct TimedAccess {
  UINT64 Time;  // virtual microseconds at the access
  Direction Dir;
  UINT16 Port;
  UINT8 Value;
  UINT8 Register;  // the register selected by port 0x70 at the time (bits 0 to 6)
};

// Everything the clock keeps between runs of a program: CMOS bytes, index port, time, phase.
struct Mc146818State {
  std::array<UINT8, 128> Cmos;
  UINT8 IndexPort;
  UINT64 Now;
  UINT64 NextUpdate;
  CenturyMode Century;
  bool Valid;
};

// Faults of a failing part, set for a run and not kept in Mc146818State.
struct ClockFaults {
  bool VrtClear = false;      // register D reads VRT clear: the clock's contents are not valid
  bool UipStuck = false;      // register A reads UIP set whatever the update phase
  bool RefreshStuck = false;  // port 0x61's refresh toggle stands still
};

class Mc146818Clock : public SmmIoDevice {
 public:
  static constexpr UINT64 MICROSECONDS_PER_SECOND = 1000000;
  static constexpr UINT64 UIP_LEAD = 244;
  static constexpr UINT64 UPDATE_DURATION = 2;
  static constexpr UINT64 UIP_WINDOW = UIP_LEAD + UPDATE_DURATION;
  static constexpr UINT64 TOGGLE_HALF_PERIOD = 15;

  // A powered, valid clock in the format of RegisterB at 2000-01-01 00:00:00, with an
  // update just over (phase 0) and register A 0x26 (32.768 kHz time base).
  explicit Mc146818Clock(UINT8 RegisterB = RTC_24_HOUR_MODE,
                         CenturyMode Century = CenturyMode::PlainRam);

  // Writes the seven time registers (century included) in the current format, as a
  // battery-backed clock would have been set; no port access, no time passes.
  void SetTime(const ClockTime &Time);
  // The registers decoded in the current format; the century is read as BCD.
  ClockTime Time() const;

  UINT64 Now() const { return CurrentTime; }
  // Lets Microseconds of virtual time pass, running every update that falls in them.
  void Advance(UINT64 Microseconds);
  // From now on the clock stands Microseconds (below a second) into its current second.
  void SetUpdatePhase(UINT64 Microseconds);
  // The virtual time at which the next update ends and the time registers change.
  UINT64 NextUpdate() const { return NextUpdateEnd; }
  // Whether a read of register A now would show UIP.
  bool UpdateInProgress() const;

  Mc146818State State() const;
  void Restore(const Mc146818State &State);

  std::array<UINT8, 128> Cmos{};  // the bytes as kept; register A's UIP and D are derived
  UINT8 IndexPort = 0;            // read back as last written
  bool Valid = true;              // register D's VRT
  CenturyMode Century;
  ClockFaults Faults;
  UINT64 AccessCost = 1;  // virtual microseconds per port access; 0 stops time for them
  std::vector<TimedAccess> Trace;

 private:
  EFI_STATUS Access(Direction Dir, UINT16 Port, UINT8 *Buffer) override;
  UINT8 ReadPort(UINT16 Port);
  void WritePort(UINT16 Port, UINT8 Value);
  UINT8 ReadRegister(UINT8 Register);
  void WriteRegister(UINT8 Register, UINT8 Value);

  void RunUpdatesUntil(UINT64 Time);
  void AdvanceOneSecond();
  bool IncrementField(UINT8 Register, unsigned First, unsigned Last);
  bool IncrementHours();
  void IncrementCentury();
  unsigned DaysInCurrentMonth() const;
  void CompareAlarm();
  bool BcdMode() const { return (Cmos[RTC_REG_B] & DM) == 0; }
  bool TwelveHourMode() const { return (Cmos[RTC_REG_B] & RTC_24_HOUR_MODE) == 0; }

  UINT64 CurrentTime = 0;
  UINT64 NextUpdateEnd = MICROSECONDS_PER_SECOND;
};

// Register B's format bits for the four formats, and the bytes of one time field in them.
inline constexpr UINT8 RTC_FORMAT_BCD_24 = RTC_24_HOUR_MODE;
inline constexpr UINT8 RTC_FORMAT_BCD_12 = 0;
inline constexpr UINT8 RTC_FORMAT_BINARY_24 = DM | RTC_24_HOUR_MODE;
inline constexpr UINT8 RTC_FORMAT_BINARY_12 = DM;

UINT8 EncodeClockField(unsigned Value, bool Bcd);
unsigned DecodeClockField(UINT8 Byte, bool Bcd);
UINT8 EncodeClockHours(unsigned Hour24, bool Bcd, bool TwelveHour);
unsigned DecodeClockHours(UINT8 Byte, bool Bcd, bool TwelveHour);

}  // namespace emulation
