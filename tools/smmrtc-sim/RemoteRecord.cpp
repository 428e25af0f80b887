// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/smmrtc-sim/RemoteRecord.h"

#include <unistd.h>

#include <cstring>

#include "src/uefi/UefiStatus.h"

namespace sim {

namespace {

// Carries service calls and port accesses between two processes as byte messages of fixed size. A
// RemoteRecord method packs its arguments, with a bit for each NULL pointer, into a CallMessage;
// CarryOut rebuilds the pointers on the other side, calls the real record and packs an
// AnswerMessage, which is copied back through the caller's pointers. RemotePorts sends the other
// way and blocks until its answer comes. Payload sizes are checked before anything is copied out
// of them.
enum class Service : UINT8 { GetTime, SetTime, GetWakeupTime, SetWakeupTime };

// Which pointers of a call are NULL.
constexpr UINT8 NULL_TIME = 1;
// Each value is one bit, so they combine by OR: GetTime with both pointers NULL sends 1 | 2 = 3.
// An address means nothing in the other process, but the service must still see NULL exactly where
// the caller passed it.
constexpr UINT8 NULL_CAPABILITIES = 2;
constexpr UINT8 NULL_ENABLED = 4;
constexpr UINT8 NULL_PENDING = 8;

// A call as the parent sends it, and the answer as the child sends it back: plain bytes of
// one build of the tool on both sides.
struct CallMessage {
  Service Which;
  UINT8 Nulls;
  BOOLEAN Enable;
  EFI_TIME Time;
};

struct AnswerMessage {
  EFI_STATUS Status;
  EFI_TIME Time;
  EFI_TIME_CAPABILITIES Capabilities;
  BOOLEAN Enabled;
  BOOLEAN Pending;
};
// 8 bytes of status, 16 of EFI_TIME, 12 of capabilities with their padding and 2 flags make 38,
// which alignment to 8 rounds up to 40.
static_assert(sizeof(AnswerMessage) == 40);  // the crafted answer of the tool tests

// Copies the object as it lies in memory, padding included, so Plain must be trivially copyable
// and hold no pointers.
template <typename Plain>
std::vector<UINT8> BytesOf(const Plain &Value) {
  std::vector<UINT8> Bytes(sizeof Value);
  std::memcpy(Bytes.data(), &Value, sizeof Value);
  return Bytes;
}

template <typename Pointer>
UINT8 NullBit(const Pointer *Argument, UINT8 Bit) {
  return Argument == nullptr ? Bit : 0;
}

const char *StepOf(Service Which) {
  switch (Which) {
    case Service::GetTime:
      return "in GetTime";
    case Service::SetTime:
      return "in SetTime";
    case Service::GetWakeupTime:
      return "in GetWakeupTime";
    case Service::SetWakeupTime:
      return "in SetWakeupTime";
  }
  // Reached only by a value that names no enumerator.
  return "in a service";
}

// Sends Call and takes its answer; an answer of another size garbles the run.
AnswerMessage Exchange(ContainedRun &Run, const CallMessage &Call) {
  const char *Step = StepOf(Call.Which);
  const Message Answer = Run.Exchange(Step, {tag::CALL, BytesOf(Call)}, {tag::RETURNED});
  // The memcpy below needs exactly this size. A mismatch throws instead of returning a status, so
  // it cannot be mistaken for an error of the service.
  if (Answer.Payload.size() != sizeof(AnswerMessage)) {
    throw RunEnded({ChildEnd::Kind::Garbled, 0, Step, {}});
  }
  AnswerMessage Taken;
  std::memcpy(&Taken, Answer.Payload.data(), sizeof Taken);
  return Taken;
}

template <typename Plain>
void GiveBack(Plain *Argument, const Plain &Value) {
  if (Argument != nullptr) {
    *Argument = Value;
  }
}

}  // namespace

EFI_STATUS RemoteRecord::GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  // Time is an output here, yet its contents are sent too: a service that leaves it untouched then
  // gives the caller's own values back.
  const CallMessage Call{
      Service::GetTime,
      static_cast<UINT8>(NullBit(Time, NULL_TIME) | NullBit(Capabilities, NULL_CAPABILITIES)),
      FALSE, Time == nullptr ? EFI_TIME{} : *Time};
  const AnswerMessage Answer = Exchange(Run, Call);
  // Copied whatever the status is, so after an error the caller sees what the service left.
  // Capabilities are not sent along, so untouched ones come back as zeros.
  GiveBack(Time, Answer.Time);
  GiveBack(Capabilities, Answer.Capabilities);
  return Answer.Status;
}

EFI_STATUS RemoteRecord::SetTime(EFI_TIME *Time) {
  const CallMessage Call{Service::SetTime, NullBit(Time, NULL_TIME), FALSE,
                         Time == nullptr ? EFI_TIME{} : *Time};
  // Only the status is used; a change the service makes to its copy of Time does not reach the
  // caller.
  return Exchange(Run, Call).Status;
}

EFI_STATUS RemoteRecord::GetWakeupTime(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time) {
  const CallMessage Call{
      Service::GetWakeupTime,
      static_cast<UINT8>(NullBit(Time, NULL_TIME) | NullBit(Enabled, NULL_ENABLED) |
                         NullBit(Pending, NULL_PENDING)),
      FALSE, Time == nullptr ? EFI_TIME{} : *Time};
  const AnswerMessage Answer = Exchange(Run, Call);
  GiveBack(Enabled, Answer.Enabled);
  GiveBack(Pending, Answer.Pending);
  GiveBack(Time, Answer.Time);
  return Answer.Status;
}

EFI_STATUS RemoteRecord::SetWakeupTime(BOOLEAN Enable, EFI_TIME *Time) {
  const CallMessage Call{Service::SetWakeupTime, NullBit(Time, NULL_TIME), Enable,
                         Time == nullptr ? EFI_TIME{} : *Time};
  return Exchange(Run, Call).Status;
}

std::optional<std::vector<UINT8>> CarryOut(const SMM_RTC_PROTOCOL &Record,
                                           const std::vector<UINT8> &Bytes) {
  CallMessage Call;
  if (Bytes.size() != sizeof Call) {
    return std::nullopt;
  }
  std::memcpy(&Call, Bytes.data(), sizeof Call);
  // Starting from zeros gives a definite value to each output the service does not write. Time
  // then takes the caller's contents and serves as both input and output.
  AnswerMessage Answer{};
  Answer.Time = Call.Time;
  EFI_TIME *const Time = (Call.Nulls & NULL_TIME) != 0 ? nullptr : &Answer.Time;
  switch (Call.Which) {
    case Service::GetTime:
      Answer.Status = Record.GetTime(
          Time, (Call.Nulls & NULL_CAPABILITIES) != 0 ? nullptr : &Answer.Capabilities);
      break;
    case Service::SetTime:
      Answer.Status = Record.SetTime(Time);
      break;
    case Service::GetWakeupTime:
      Answer.Status =
          Record.GetWakeupTime((Call.Nulls & NULL_ENABLED) != 0 ? nullptr : &Answer.Enabled,
                               (Call.Nulls & NULL_PENDING) != 0 ? nullptr : &Answer.Pending, Time);
      break;
    case Service::SetWakeupTime:
      Answer.Status = Record.SetWakeupTime(Call.Enable, Time);
      break;
    // The service number was copied from raw bytes, so it may match no enumerator.
    default:
      return std::nullopt;
  }
  return BytesOf(Answer);
}

EFI_STATUS RemotePorts::Access(emulation::Direction Dir, UINT16 Port, UINT8 *Buffer) {
  // The port goes low byte first: reading port 0x61 sends 0, 0x61, 0x00 and the buffer's byte.
  // Buffer is read for both directions, so it must point to a byte even for an input.
  const UINT8 Access[] = {static_cast<UINT8>(Dir == emulation::Direction::In ? 0 : 1),
                          static_cast<UINT8>(Port), static_cast<UINT8>(Port >> 8), *Buffer};
  if (!SendToParent(tag::PORT, Access, sizeof Access)) {
    // Access has no way to carry on without the parent. _exit ends the process at once, without
    // exit handlers or flushing of streams.
    _exit(1);
  }
  const std::optional<Message> Answer = ReceiveFromParent();
  EFI_STATUS Status = 0;
  // The payload must be the status followed by one byte for the value, 9 bytes with a status of 8.
  if (!Answer || Answer->Tag != tag::PORT_ANSWER || Answer->Payload.size() != sizeof Status + 1) {
    _exit(1);
  }
  std::memcpy(&Status, Answer->Payload.data(), sizeof Status);
  *Buffer = Answer->Payload[sizeof Status];
  return Status;
}

}  // namespace sim
