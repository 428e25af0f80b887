// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI front's client: the record's four slots as requests, and the trace reader.
#include "tests/qemu-platform/common/SmmRtcSmiClient.h"

#include "src/uefi/UefiStatus.h"

// Turns calls on the record's slots into messages for a handler inside SMM and copies the answers
// back to the caller. A slot packs its arguments into one service message, CallService sends it
// through SmiClientSend and SmiClientSendRaw, and the slot unpacks what returned. All traffic
// shares the single buffer mBuffer, so requests must not overlap, and SmiClientInitialize has to
// succeed before a slot can reach SMM. After a delivered request, gIoTrace is restarted and, while
// this flag is TRUE, refilled by further requests.
BOOLEAN gSmiClientReadsTrace = TRUE;

namespace {

EFI_GUID mSmmCommunicationProtocolGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
constexpr EFI_GUID mFrontGuid = SMM_RTC_SMI_FRONT_GUID;

EFI_SMM_COMMUNICATION_PROTOCOL *mCommunication;
EFI_SMM_COMMUNICATE_HEADER *mBuffer;

// The volatile accesses keep the compiler from turning the loop into a call to memcpy, which a
// freestanding image may not have.
void CopyBytes(VOID *Destination, const VOID *Source, UINTN Size) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  const auto *From = static_cast<const volatile UINT8 *>(Source);
  for (UINTN Index = 0; Index < Size; ++Index) {
    To[Index] = From[Index];
  }
}

// Reads the last service request's port accesses, chunk by chunk, into gIoTrace.
void ReadTrace() {
  SMM_RTC_SMI_TRACE_MESSAGE Message;
  gIoTrace.Recorded = 0;
  do {
    Message.Reserved = 0;  // the rest of the request is outputs, which the front ignores
    Message.Header = {SMM_RTC_SMI_READ_IO_TRACE, SMM_RTC_SMI_TRACE_MESSAGE_SIZE, 0};
    // The next chunk starts where the last one ended: if chunks held 40 accesses and 100 were
    // recorded, First would be 0, 40 and then 80.
    Message.First = static_cast<UINT32>(gIoTrace.Recorded);
    if (EFI_ERROR(SmiClientSend(&Message, sizeof(Message))) || EFI_ERROR(Message.Header.Status)) {
      return;
    }
    gIoTrace.Calls = Message.Calls;
    gIoTrace.RefusedCalls = Message.RefusedCalls;
    for (UINTN Index = 0; Index < Message.Count && gIoTrace.Recorded < IO_TRACE_CAPACITY; ++Index) {
      const SMM_RTC_SMI_IO_ACCESS &Access = Message.Accesses[Index];
      gIoTrace.Accesses[gIoTrace.Recorded++] = {Access.Port, Access.Value, Access.IsWrite};
    }
  } while (Message.Count != 0 && gIoTrace.Recorded < Message.Recorded &&
           gIoTrace.Recorded < IO_TRACE_CAPACITY);
}

// Sends one service request; the caller's records go in as they are and come back as the
// service left them.
EFI_STATUS CallService(SMM_RTC_SMI_SERVICE_MESSAGE &Message) {
  Message.Header.Length = SMM_RTC_SMI_SERVICE_MESSAGE_SIZE;
  Message.Header.Status = 0;
  const EFI_STATUS Communicated = SmiClientSend(&Message, sizeof(Message));
  // EFI_SUCCESS stands in for the answer here, so only a delivery error returns early, and
  // gIoTrace then still describes an earlier call. An EFI_NOT_FOUND from the service itself is
  // returned unchanged below.
  RETURN_IF_ERROR(SmiClientStatus(Communicated, EFI_SUCCESS));
  gIoTrace.Calls = Message.IoCalls;
  // Cleared even when the trace is not read, so accesses of an earlier call are not taken for this
  // one's. RefusedCalls is refreshed only by ReadTrace.
  gIoTrace.Recorded = 0;
  if (gSmiClientReadsTrace) {
    ReadTrace();
  }
  return Message.Header.Status;
}

// Carries a null pointer across the SMI as a clear bit in Arguments, since the message holds
// values and not the caller's addresses. With Time given and Capabilities null, SmiGetTime sends
// just SMM_RTC_SMI_ARG_TIME.
template <typename T>
UINT8 Pass(T *Pointer, UINT8 Argument, T *Field) {
  if (Pointer == nullptr) {
    return 0;
  }
  *Field = *Pointer;
  return Argument;
}

template <typename T>
void Return(T *Pointer, const T &Field) {
  if (Pointer != nullptr) {
    *Pointer = Field;
  }
}

EFI_STATUS EFIAPI SmiGetTime(OUT EFI_TIME *Time, OUT EFI_TIME_CAPABILITIES *Capabilities) {
  SMM_RTC_SMI_SERVICE_MESSAGE Message = {};
  Message.Header.Operation = SMM_RTC_SMI_GET_TIME;
  Message.Arguments = Pass(Time, SMM_RTC_SMI_ARG_TIME, &Message.Time) |
                      Pass(Capabilities, SMM_RTC_SMI_ARG_CAPABILITIES, &Message.Capabilities);
  const EFI_STATUS Status = CallService(Message);
  // Copied back whatever the status, so the caller also sees what a failing service did to its
  // records. This works because Pass loaded the caller's values first: a request that was never
  // sent hands them back unchanged.
  Return(Time, Message.Time);
  Return(Capabilities, Message.Capabilities);
  return Status;
}

EFI_STATUS EFIAPI SmiSetTime(IN EFI_TIME *Time) {
  SMM_RTC_SMI_SERVICE_MESSAGE Message = {};
  Message.Header.Operation = SMM_RTC_SMI_SET_TIME;
  Message.Arguments = Pass(Time, SMM_RTC_SMI_ARG_TIME, &Message.Time);
  return CallService(Message);
}

EFI_STATUS EFIAPI SmiGetWakeupTime(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending, OUT EFI_TIME *Time) {
  SMM_RTC_SMI_SERVICE_MESSAGE Message = {};
  Message.Header.Operation = SMM_RTC_SMI_GET_WAKEUP_TIME;
  Message.Arguments = Pass(Enabled, SMM_RTC_SMI_ARG_ENABLED, &Message.Enabled) |
                      Pass(Pending, SMM_RTC_SMI_ARG_PENDING, &Message.Pending) |
                      Pass(Time, SMM_RTC_SMI_ARG_TIME, &Message.Time);
  const EFI_STATUS Status = CallService(Message);
  Return(Enabled, Message.Enabled);
  Return(Pending, Message.Pending);
  Return(Time, Message.Time);
  return Status;
}

EFI_STATUS EFIAPI SmiSetWakeupTime(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL) {
  SMM_RTC_SMI_SERVICE_MESSAGE Message = {};
  Message.Header.Operation = SMM_RTC_SMI_SET_WAKEUP_TIME;
  Message.Enable = Enable;
  Message.Arguments = Pass(Time, SMM_RTC_SMI_ARG_TIME, &Message.Time);
  return CallService(Message);
}

}  // namespace

SMM_RTC_PROTOCOL gSmiClientRecord = {sizeof(SMM_RTC_PROTOCOL), SmiGetTime, SmiSetTime,
                                     SmiGetWakeupTime, SmiSetWakeupTime};

EFI_STATUS SmiClientInitialize(IN EFI_BOOT_SERVICES *BootServices) {
  // The protocol is located before the buffer is allocated, so a non-null mBuffer implies that
  // mCommunication is set; SmiClientSendRaw tests only the buffer.
  RETURN_IF_ERROR(BootServices->LocateProtocol(&mSmmCommunicationProtocolGuid, nullptr,
                                               reinterpret_cast<VOID **>(&mCommunication)));
  return reinterpret_cast<EFI_ALLOCATE_POOL>(BootServices->AllocatePool)(
      EFI_RUNTIME_SERVICES_DATA, SMM_COMMUNICATE_HEADER_SIZE + SMI_CLIENT_LARGEST_MESSAGE,
      reinterpret_cast<VOID **>(&mBuffer));
}

EFI_STATUS SmiClientSendRaw(IN const EFI_GUID &HeaderGuid, IN OUT VOID *Message, IN UINTN Size,
                            IN UINTN MessageLength, IN UINTN CommSize) {
  // Size alone bounds both copies. MessageLength and CommSize go out unchecked, so that a caller
  // can send lengths that disagree with the data.
  if (mBuffer == nullptr || Size > SMI_CLIENT_LARGEST_MESSAGE) {
    return EFI_NOT_READY;
  }
  mBuffer->HeaderGuid = HeaderGuid;
  mBuffer->MessageLength = MessageLength;
  CopyBytes(mBuffer->Data, Message, Size);
  const EFI_STATUS Status = mCommunication->Communicate(mCommunication, mBuffer, &CommSize);
  // The answer is copied out even when Communicate fails, so Message then holds whatever the
  // buffer contains.
  CopyBytes(Message, mBuffer->Data, Size);
  return Status;
}

EFI_STATUS SmiClientSend(IN OUT VOID *Message, IN UINTN Size) {
  return SmiClientSendRaw(mFrontGuid, Message, Size, Size, SMM_COMMUNICATE_HEADER_SIZE + Size);
}

EFI_STATUS SmiClientStatus(IN EFI_STATUS Communicated, IN EFI_STATUS Answer) {
  if (Communicated == EFI_NOT_FOUND) {
    return EFI_NOT_READY;
  }
  return EFI_ERROR(Communicated) ? Communicated : Answer;
}
