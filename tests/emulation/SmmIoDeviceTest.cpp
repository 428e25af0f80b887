// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SmmIo front both bench clocks share: a call of another width or count, one beyond
// port 0xFFFF and any call of the Mem pair is refused, counted as odd and leaves its buffer
// and the clock as they were; the scripted clock traces the refused Io calls.
#include "tools/emulation/SmmIoDevice.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "src/uefi/UefiStatus.h"
#include "tests/support/ScriptedClock.h"
#include "tools/emulation/Mc146818Clock.h"

namespace emulation {
namespace {

enum Member { IoRead, IoWrite, MemRead, MemWrite };

struct OddCall {
  const char *Name;
  Member Called;
  EFI_SMM_IO_WIDTH Width;
  UINT64 Address;
  UINTN Count;
  EFI_STATUS Status;
  PortTrace Traced;  // what the scripted clock traces
};

constexpr Direction In = Direction::In;
constexpr Direction Out = Direction::Out;
constexpr EFI_STATUS REFUSED = EFI_INVALID_PARAMETER;

const OddCall ODD_CALLS[] = {
    {"16-bit read", IoRead, SMM_IO_UINT16, 0x71, 1, REFUSED, {{In, 0x71, 0, SMM_IO_UINT16, 1}}},
    {"2-byte write", IoWrite, SMM_IO_UINT8, 0x70, 2, REFUSED, {{Out, 0x70, 0, SMM_IO_UINT8, 2}}},
    {"past 0xFFFF", IoRead, SMM_IO_UINT8, 0x10071, 1, REFUSED, {{In, 0x71, 0, SMM_IO_UINT8, 1}}},
    {"Mem read", MemRead, SMM_IO_UINT8, 0x70, 1, EFI_UNSUPPORTED, {}},
    {"Mem write", MemWrite, SMM_IO_UINT8, 0x70, 1, EFI_UNSUPPORTED, {}},
};

using Bytes = std::array<UINT8, 8>;
constexpr Bytes UNTOUCHED = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};

EFI_STATUS Call(SmmIoDevice &Device, const OddCall &C, Bytes &Buffer) {
  EFI_SMM_CPU_IO_INTERFACE *Io = &Device.Smst()->SmmIo;
  switch (C.Called) {
    case IoRead:
      return Io->Io.Read(Io, C.Width, C.Address, C.Count, Buffer.data());
    case IoWrite:
      return Io->Io.Write(Io, C.Width, C.Address, C.Count, Buffer.data());
    case MemRead:
      return Io->Mem.Read(Io, C.Width, C.Address, C.Count, Buffer.data());
    case MemWrite:
      return Io->Mem.Write(Io, C.Width, C.Address, C.Count, Buffer.data());
  }
  return EFI_SUCCESS;
}

TEST(SmmIoDevice, OddCallsAreRefused) {
  for (const OddCall &C : ODD_CALLS) {
    ScriptedClock Scripted;
    Mc146818Clock Emulated;
    Scripted.IndexPort = 0x0C;
    Emulated.IndexPort = 0x0C;
    const std::pair<const char *, SmmIoDevice *> Clocks[] = {{"scripted", &Scripted},
                                                             {"emulated", &Emulated}};
    for (const auto &[Clock, Device] : Clocks) {
      Bytes Buffer = UNTOUCHED;
      EXPECT_EQ(Call(*Device, C, Buffer), C.Status) << Clock << ", " << C.Name;
      EXPECT_EQ(Buffer, UNTOUCHED) << Clock << ", " << C.Name;
      EXPECT_EQ(Device->Calls, 1u) << Clock << ", " << C.Name;
      EXPECT_EQ(Device->OddCalls, 1u) << Clock << ", " << C.Name;
    }
    EXPECT_EQ(Scripted.IndexPort, 0x0C) << C.Name;
    EXPECT_EQ(Scripted.Trace, C.Traced) << C.Name;
    EXPECT_EQ(Emulated.IndexPort, 0x0C) << C.Name;
    EXPECT_TRUE(Emulated.Trace.empty()) << C.Name;
    EXPECT_EQ(Emulated.Now(), 0u) << C.Name << ": a refused call takes no time";
  }
}

// A byte access is the clock's own: counted, not odd, and the scripted clock's fault
// positions count every call before it.
TEST(SmmIoDevice, ByteAccessesReachTheClock) {
  ScriptedClock Clock;
  Clock.Cmos[0x0B] = 0x02;
  Clock.FailCall(1, EFI_NOT_READY);
  EFI_SMM_CPU_IO_INTERFACE *Io = &Clock.Smst()->SmmIo;
  Bytes Buffer = UNTOUCHED;
  EXPECT_EQ(Io->Mem.Read(Io, SMM_IO_UINT8, 0x70, 1, Buffer.data()), EFI_UNSUPPORTED);
  UINT8 Value = 0x0B;
  EXPECT_EQ(Io->Io.Write(Io, SMM_IO_UINT8, 0x70, 1, &Value), EFI_NOT_READY);
  EXPECT_EQ(Io->Io.Write(Io, SMM_IO_UINT8, 0x70, 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Io->Io.Read(Io, SMM_IO_UINT8, 0x71, 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x02);
  EXPECT_EQ(Clock.Calls, 4u);
  EXPECT_EQ(Clock.OddCalls, 1u);
  const PortTrace Expected = {{Out, 0x70, 0x0B}, {Out, 0x70, 0x0B}, {In, 0x71, 0x02}};
  EXPECT_EQ(Clock.Trace, Expected);
}

}  // namespace
}  // namespace emulation
