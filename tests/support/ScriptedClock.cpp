// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/support/ScriptedClock.h"

#include <algorithm>
#include <cstddef>
#include <iomanip>

#include "src/cmos/CmosRtc.h"
#include "src/uefi/UefiStatus.h"

namespace emulation {

// Prints an access as a brace list such as {Out, 0x70, 0x0A}, and names width and count only when
// they differ from a single byte access.
std::ostream &operator<<(std::ostream &Stream, const PortAccess &Access) {
  // Hex and uppercase stay set on a stream once given, so the caller's flags are kept here and put
  // back at the end.
  const auto Flags = Stream.flags();
  Stream << '{' << (Access.Dir == Direction::In ? "In" : "Out") << ", 0x" << std::hex
         << std::uppercase << std::setw(2) << std::setfill('0') << Access.Port << ", 0x"
         << std::setw(2) << static_cast<unsigned>(Access.Value);
  if (Access.Width != SMM_IO_UINT8 || Access.Count != 1) {
    Stream << ", width " << std::dec << Access.Width << ", count " << Access.Count;
  }
  Stream << '}';
  Stream.flags(Flags);
  return Stream;
}

// NmiBit is ORed into the index byte only: register 0x0A with NmiBit 0x80 expects 0x8A on the
// index port.
PortTrace SelectAndRead(UINT8 Register, UINT8 Value, UINT8 NmiBit) {
  return {{Direction::Out, RTC_INDEX_PORT, static_cast<UINT8>(Register | NmiBit)},
          {Direction::In, RTC_DATA_PORT, Value}};
}

PortTrace SelectAndWrite(UINT8 Register, UINT8 Value, UINT8 NmiBit) {
  return {{Direction::Out, RTC_INDEX_PORT, static_cast<UINT8>(Register | NmiBit)},
          {Direction::Out, RTC_DATA_PORT, Value}};
}

PortTrace Concat(std::initializer_list<PortTrace> Parts) {
  PortTrace All;
  for (const PortTrace &Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

void ScriptedClock::SetValidIdle(UINT8 RegisterB) {
  Cmos[RTC_REG_A] = 0x26;
  Cmos[RTC_REG_B] = RegisterB;
  Cmos[RTC_REG_D] = VRT;
}

void ScriptedClock::ScriptReads(UINT8 Register, std::initializer_list<UINT8> Values) {
  Scripts[Register].insert(Scripts[Register].end(), Values.begin(), Values.end());
}

void ScriptedClock::ScriptReads(UINT8 Register, const std::vector<UINT8> &Values) {
  Scripts[Register].insert(Scripts[Register].end(), Values.begin(), Values.end());
}

void ScriptedClock::Refused(Direction Dir, UINT16 Port, EFI_SMM_IO_WIDTH Width, UINTN Count) {
  Trace.push_back({Dir, Port, 0, Width, Count});  // the buffer is not touched
}

// The order is the hook, the toggle count, the fault lookup, the port itself, then the trace
// entry. An error skips the port but is still traced.
EFI_STATUS ScriptedClock::Access(Direction Dir, UINT16 Port, UINT8 *Buffer) {
  const std::size_t Position = Calls - 1;  // the front has counted this call
  // Runs before the fault lookup and the port, so what the hook changes already applies to this
  // access.
  if (BeforeAccess) {
    BeforeAccess(Position);
  }
  if (Dir == Direction::In && Port == SYSTEM_CONTROL_PORT_B) {
    Port61Reads++;  // a failed read uses up its place in the toggle script too
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (const auto Fault = Faults.find(Position); Fault != Faults.end()) {
    Status = Fault->second;
  }
  // A warning is no error: it falls through, the access takes place and the warning is returned.
  if (EFI_ERROR(Status)) {
    Trace.push_back({Dir, Port, *Buffer});  // a failed read shows the untouched buffer
    return Status;
  }
  if (Dir == Direction::In) {
    *Buffer = ReadPort(Port);
  } else {
    WritePort(Port, *Buffer);
  }
  Trace.push_back({Dir, Port, *Buffer});
  return Status;
}

UINT8 ScriptedClock::ReadPort(UINT16 Port) {
  if (Port == RTC_INDEX_PORT) {
    return IndexPort;
  }
  if (Port == SYSTEM_CONTROL_PORT_B) {
    switch (Toggle) {
      case ToggleMode::FlipEveryRead:
        ToggleLevel ^= REFRESH_TOGGLE;
        return ToggleLevel;
      case ToggleMode::Stuck:
        return ToggleLevel;
      case ToggleMode::Scripted: {
        // Without this test, size() - 1 below would wrap around on an empty script.
        if (ToggleScript.empty()) {
          return 0;
        }
        // Access has already counted this read, hence the - 1: the third read takes index 2, or
        // index 1 if the script holds two bytes.
        const std::size_t Index = std::min(Port61Reads - 1, ToggleScript.size() - 1);
        return ToggleScript[Index];
      }
    }
  }
  if (Port == RTC_DATA_PORT) {
    // The top bit of the index byte selects no register: 0x8A reads register 0x0A, and the mask
    // keeps the index within the 128 bytes of Cmos.
    const UINT8 Register = IndexPort & 0x7F;
    auto &Script = Scripts[Register];
    // A scripted byte hides Cmos and returns early, so it does not clear register C.
    if (!Script.empty()) {
      const UINT8 Value = Script.front();
      Script.pop_front();
      return Value;
    }
    const UINT8 Value = Cmos[Register];
    if (Register == RTC_REG_C && ReadClearsRegisterC) {
      Cmos[RTC_REG_C] = 0;
    }
    return Value;
  }
  return 0xFF;
}

// A data write changes Cmos but leaves queued script bytes in place, so later reads return those
// first. Writes to other ports have no effect.
void ScriptedClock::WritePort(UINT16 Port, UINT8 Value) {
  if (Port == RTC_INDEX_PORT) {
    IndexPort = Value;
  } else if (Port == RTC_DATA_PORT) {
    Cmos[IndexPort & 0x7F] = Value;
  }
}

}  // namespace emulation
