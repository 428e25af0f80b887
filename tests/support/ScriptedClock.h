// SPDX-License-Identifier: BSD-2-Clause-Patent
// A scripted CMOS clock behind an SMM system table, for exact port traces. 128 CMOS bytes
// sit behind ports 0x70/0x71; reads of any register can be scripted (register A's UIP,
// register D's VRT), port 0x61's bit 4 flips on every read or follows a script, every
// SmmIo call is traced, and any call can be made to fail or to return a warning.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

#include "src/uefi/FrameworkSmm.h"
#include "tools/emulation/SmmIoDevice.h"

namespace emulation {

// One SmmIo call. Expected traces name direction, port and value; width and count default
// to what every access of the driver uses, so a call of another form never compares equal.
struct PortAccess {
  Direction Dir;
  UINT16 Port;
  UINT8 Value;
  EFI_SMM_IO_WIDTH Width = SMM_IO_UINT8;
  UINTN Count = 1;
  friend bool operator==(const PortAccess &, const PortAccess &) = default;
};

std::ostream &operator<<(std::ostream &Stream, const PortAccess &Access);

using PortTrace = std::vector<PortAccess>;

// The two accesses of one register read or write, for writing expected traces as data.
PortTrace SelectAndRead(UINT8 Register, UINT8 Value, UINT8 NmiBit = 0);
PortTrace SelectAndWrite(UINT8 Register, UINT8 Value, UINT8 NmiBit = 0);
PortTrace Concat(std::initializer_list<PortTrace> Parts);

enum class ToggleMode { FlipEveryRead, Scripted, Stuck };

class ScriptedClock : public SmmIoDevice {
 public:
  // A valid, idle clock: VRT set, UIP clear, register B as given.
  void SetValidIdle(UINT8 RegisterB);

  // Successive reads of Register return these bytes first, then Cmos[Register] again.
  void ScriptReads(UINT8 Register, std::initializer_list<UINT8> Values);
  void ScriptReads(UINT8 Register, const std::vector<UINT8> &Values);

  // The SmmIo call with this 0-based position returns Status. An error leaves a read's
  // buffer untouched and a write without effect; a warning lets the access happen.
  void FailCall(std::size_t Position, EFI_STATUS Status) { Faults[Position] = Status; }

  std::array<UINT8, 128> Cmos{};
  UINT8 IndexPort = 0;  // the byte last written to port 0x70, read back as it stands
  // As on the MC146818, a read of register C gives its flags and clears them; otherwise
  // register C reads as it stands, like any other byte.
  bool ReadClearsRegisterC = false;
  ToggleMode Toggle = ToggleMode::FlipEveryRead;
  std::vector<UINT8>
      ToggleScript;  // port 0x61 bytes for ToggleMode::Scripted, then repeats the last
  PortTrace Trace;
  std::size_t Port61Reads = 0;
  // Called with its 0-based position before each byte access: another agent at work while
  // a service runs.
  std::function<void(std::size_t Position)> BeforeAccess;

 private:
  EFI_STATUS Access(Direction Dir, UINT16 Port, UINT8 *Buffer) override;
  void Refused(Direction Dir, UINT16 Port, EFI_SMM_IO_WIDTH Width, UINTN Count) override;
  UINT8 ReadPort(UINT16 Port);
  void WritePort(UINT16 Port, UINT8 Value);

  std::map<std::size_t, EFI_STATUS> Faults;
  std::map<UINT8, std::deque<UINT8>> Scripts;
  UINT8 ToggleLevel = 0;
};

}  // namespace emulation
