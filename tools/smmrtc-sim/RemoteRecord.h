// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's services called across the two processes of a run: the parent calls them as
// SMM_RTC_PROTOCOL's own, and each call becomes a message to the child, which makes it on the
// image's record and answers with what the service returned. The child's port accesses go
// back to the parent as messages too (RemotePorts), so the clock stays the parent's.
#pragma once

#include "include/smmrtc/SmmRtcProtocol.h"
#include "tools/emulation/SmmIoDevice.h"
#include "tools/smmrtc-sim/ContainedRun.h"

namespace sim {

// The parent's side: each service sends its call and waits for its answer (ContainedRun's
// deadline and checks); the pointers it is given are the parent's own.
class RemoteRecord {
 public:
  explicit RemoteRecord(ContainedRun &Run) : Run(Run) {}

  EFI_STATUS GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
  EFI_STATUS SetTime(EFI_TIME *Time);
  EFI_STATUS GetWakeupTime(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
  EFI_STATUS SetWakeupTime(BOOLEAN Enable, EFI_TIME *Time);

 private:
  ContainedRun &Run;
};

// The child's side: carries out one CALL message on Record and returns the RETURNED
// message's payload; none when the message is not a call.
std::optional<std::vector<UINT8>> CarryOut(const SMM_RTC_PROTOCOL &Record,
                                           const std::vector<UINT8> &Call);

// The child's ports: each access a message to the parent, which answers with its status and
// the value read. An answer that does not come ends the child.
class RemotePorts : public emulation::SmmIoDevice {
 public:
  RemotePorts() = default;

 private:
  EFI_STATUS Access(emulation::Direction Dir, UINT16 Port, UINT8 *Buffer) override;
};

}  // namespace sim
