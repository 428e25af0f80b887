// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/TraceTable.h"

#include <cstdio>

#include "src/cmos/CmosRtc.h"
#include "tools/smmrtc-sim/SimText.h"

namespace sim {

namespace {

using emulation::Direction;
using emulation::TimedAccess;

// Turns recorded port accesses into table rows, wording each data-port byte by the register it
// belongs to. PrintTrace walks the accesses in order, asks Meaning for the text and hands the
// columns to PrintLine. The one state carried between rows is its copy of register B: a data-port
// access to that register replaces it, so later time fields are decoded in the new format. The
// accesses must therefore come in the order they were made.
constexpr UINT8 IRQF = 0x80;
// Alarm bytes from this value up, 0xC0 to 0xFF, are printed as "any".
constexpr UINT8 ALARM_DONT_CARE = 0xC0;

// Chooses the decoding in FieldValue: Hours may carry a PM bit, Alarm may hold a don't-care byte,
// HoursAlarm may do either, and Century ignores register B.
enum class FieldKind { Plain, Hours, Alarm, HoursAlarm, Century };

struct RegisterName {
  UINT8 Register;
  const char *Name;
  FieldKind Kind;
};

constexpr RegisterName TIME_REGISTERS[] = {
    {RTC_REG_SECONDS, "seconds", FieldKind::Plain},
    {RTC_REG_SECONDS_ALARM, "seconds alarm", FieldKind::Alarm},
    {RTC_REG_MINUTES, "minutes", FieldKind::Plain},
    {RTC_REG_MINUTES_ALARM, "minutes alarm", FieldKind::Alarm},
    {RTC_REG_HOURS, "hours", FieldKind::Hours},
    {RTC_REG_HOURS_ALARM, "hours alarm", FieldKind::HoursAlarm},
    {0x06, "day of week", FieldKind::Plain},
    {RTC_REG_DAY_OF_MONTH, "day of month", FieldKind::Plain},
    {RTC_REG_MONTH, "month", FieldKind::Plain},
    {RTC_REG_YEAR, "year", FieldKind::Plain},
    {RTC_REG_CENTURY, "century", FieldKind::Century},
};

std::string Hex(UINT8 Value) {
  char Buffer[8];
  std::snprintf(Buffer, sizeof Buffer, "0x%02X", Value);
  return Buffer;
}

std::string Flag(const char *Name, bool Set) {
  return std::string(Name) + (Set ? " set" : " clear");
}

const RegisterName *FindTimeRegister(UINT8 Register) {
  for (const RegisterName &Entry : TIME_REGISTERS) {
    if (Entry.Register == Register) {
      return &Entry;
    }
  }
  return nullptr;
}

std::string RegisterText(UINT8 Register) {
  // The letter is computed, which relies on A to D having consecutive numbers: one above RTC_REG_A
  // gives 'B'.
  if (Register >= RTC_REG_A && Register <= RTC_REG_D) {
    return std::string("register ") + static_cast<char>('A' + Register - RTC_REG_A);
  }
  const RegisterName *Entry = FindTimeRegister(Register);
  return Entry != nullptr ? Entry->Name : "CMOS byte " + Hex(Register);
}

std::string FieldValue(FieldKind Kind, UINT8 Value, UINT8 RegisterB) {
  const bool Bcd = RtcBcdMode(RegisterB) != 0;
  const bool TwelveHour = RtcTwelveHourMode(RegisterB) != 0;
  // Tested before any decoding, since in 12-hour mode the top bit of such a byte would otherwise
  // read as PM.
  if ((Kind == FieldKind::Alarm || Kind == FieldKind::HoursAlarm) && Value >= ALARM_DONT_CARE) {
    return "any";
  }
  // Decoded as BCD even when register B selects binary: 0x20 prints as 20.
  if (Kind == FieldKind::Century) {
    return std::to_string(emulation::DecodeClockField(Value, true));
  }
  if (Kind != FieldKind::Hours && Kind != FieldKind::HoursAlarm) {
    return std::to_string(emulation::DecodeClockField(Value, Bcd));
  }
  if (!TwelveHour) {
    return std::to_string(emulation::DecodeClockField(Value, Bcd));
  }
  // The PM bit is no part of the number and is removed first: in BCD, 0x92 leaves 0x12 and prints
  // "12 PM".
  const unsigned Hour12 = emulation::DecodeClockField(Value & ~RTC_HOURS_PM & 0xFF, Bcd);
  return std::to_string(Hour12) + ((Value & RTC_HOURS_PM) != 0 ? " PM" : " AM");
}

std::string RegisterContent(UINT8 Register, UINT8 Value, UINT8 RegisterB) {
  switch (Register) {
    case RTC_REG_A:
      return Flag("UIP", (Value & UIP) != 0);
    case RTC_REG_B:
      return Flag("SET", (Value & SET) != 0) + ", " + Flag("AIE", (Value & AIE) != 0) + ", " +
             FormatName(Value);
    case RTC_REG_C:
      return Flag("AF", (Value & AF) != 0) + ((Value & IRQF) != 0 ? ", IRQF set" : "");
    case RTC_REG_D:
      return (Value & VRT) != 0 ? "VRT set" : "VRT clear, contents not valid";
    default:
      break;
  }
  const RegisterName *Entry = FindTimeRegister(Register);
  return Entry != nullptr ? FieldValue(Entry->Kind, Value, RegisterB) : Hex(Value);
}

std::string IndexPortMeaning(const TimedAccess &Access, bool Last) {
  if (Access.Dir == Direction::In) {
    return "read index port";
  }
  // No data access follows the last index write, so it is worded as a restore and not as a
  // selection.
  if (Last) {
    return "restore index port";
  }
  const bool Nmi = (Access.Value & RTC_NMI_DISABLE) != 0;
  return "select " + RegisterText(Access.Register) + (Nmi ? " (NMI disabled)" : "");
}

void PrintLine(std::ostream &Out, const std::string &Time, const std::string &Dir,
               const std::string &Port, const std::string &Value, const std::string &Meaning) {
  // The padded columns take 49 characters; the meaning is streamed separately, so its length is
  // not bound by this buffer.
  char Buffer[80];
  std::snprintf(Buffer, sizeof Buffer, "  %14s  %-7s  %-9s  %-9s  ", Time.c_str(), Dir.c_str(),
                Port.c_str(), Value.c_str());
  Out << Buffer << Meaning << '\n';
}

std::string DirText(const TimedAccess &Access) {
  return Access.Dir == Direction::In ? "in" : "out";
}

bool IsSelection(const TimedAccess &Access, const TimedAccess *Next) {
  return Access.Dir == Direction::Out && Access.Port == RTC_INDEX_PORT && Next != nullptr &&
         Next->Port == RTC_DATA_PORT;
}

bool IsToggleRead(const TimedAccess &Access) {
  return Access.Dir == Direction::In && Access.Port == SYSTEM_CONTROL_PORT_B;
}

}  // namespace

std::string Meaning(const TimedAccess &Access, UINT8 RegisterB, bool Last) {
  switch (Access.Port) {
    case RTC_INDEX_PORT:
      return IndexPortMeaning(Access, Last);
    case RTC_DATA_PORT:
      return std::string(Access.Dir == Direction::In ? "read " : "write ") +
             RegisterText(Access.Register) + ": " +
             RegisterContent(Access.Register, Access.Value, RegisterB);
    case SYSTEM_CONTROL_PORT_B:
      return std::string("port 0x61 toggle ") + ((Access.Value & REFRESH_TOGGLE) != 0 ? "1" : "0");
    default:
      return "port " + Hex(static_cast<UINT8>(Access.Port));
  }
}

void PrintTrace(std::ostream &Out, std::span<const TimedAccess> Accesses, UINT8 RegisterB,
                bool Brief) {
  PrintLine(Out, "virtual s", "dir", "port", "value", "meaning");
  for (std::size_t Index = 0; Index < Accesses.size(); Index++) {
    const TimedAccess &Access = Accesses[Index];
    const TimedAccess *Next = Index + 1 < Accesses.size() ? &Accesses[Index + 1] : nullptr;
    // One row stands for both accesses, with the selection's time and the data access's meaning.
    // The selection's NMI note is dropped, but its byte stays in the value column.
    if (Brief && IsSelection(Access, Next)) {
      PrintLine(Out, SecondsText(Access.Time), "out/" + DirText(*Next), "0x70/0x71",
                Hex(Access.Value) + "/" + Hex(Next->Value), Meaning(*Next, RegisterB, false));
      Index++;
    } else {
      std::size_t Run = 1;
      // Whole bytes are compared, not just the toggle bit, so a change in another bit also ends
      // the run. Without Brief, Run stays 1.
      while (Brief && IsToggleRead(Access) && Index + Run < Accesses.size() &&
             IsToggleRead(Accesses[Index + Run]) && Accesses[Index + Run].Value == Access.Value) {
        Run++;
      }
      std::string Text = Meaning(Access, RegisterB, Next == nullptr);
      // Three equal reads add ", 3 reads" and move Index by two, onto the last of them; the loop's
      // own step then passes it.
      if (Run > 1) {
        Text += ", " + std::to_string(Run) + " reads";
        Index += Run - 1;
      }
      PrintLine(Out, SecondsText(Access.Time), DirText(Access),
                Hex(static_cast<UINT8>(Access.Port)), Hex(Access.Value), Text);
    }
    // Index now stands on the last access printed, which for a folded pair is the data access.
    // Reads update the copy as well as writes.
    if (Accesses[Index].Port == RTC_DATA_PORT && Accesses[Index].Register == RTC_REG_B) {
      RegisterB = Accesses[Index].Value;
    }
  }
}

}  // namespace sim
