// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI front's request handling: the buffer's place and size, then field checks on an
// SMRAM copy of the message, the call of one record slot with pointers into that copy, and
// the answer.
#include "tests/qemu-platform/smi-front/SmiFront.h"

namespace {

// The one SMRAM copy of the message being answered. SMIs are handled one at a time.
union {
  // All members overlay the same bytes, so the header is read through Header, or through a
  // message's own Header, without a second copy. Whatever an earlier message left here stays until
  // it is overwritten.
  SMM_RTC_SMI_HEADER Header;
  SMM_RTC_SMI_SERVICE_MESSAGE Service;
  SMM_RTC_SMI_LOCATE_MESSAGE Locate;
  SMM_RTC_SMI_TRACE_MESSAGE Trace;
  UINT8 Bytes[SMM_RTC_SMI_LARGEST_MESSAGE];
} mRequest;

// The volatile accesses make each source byte be read exactly once, so a caller that changes its
// buffer meanwhile cannot make one byte yield two values. They also keep the loop from becoming a
// library memcpy call, which freestanding code may lack.
void CopyBytes(VOID *Destination, const VOID *Source, UINTN Size) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  const auto *From = static_cast<const volatile UINT8 *>(Source);
  for (UINTN Index = 0; Index < Size; ++Index) {
    To[Index] = From[Index];
  }
}

bool AllZero(const UINT8 *Bytes, UINTN Size) {
  for (UINTN Index = 0; Index < Size; ++Index) {
    if (Bytes[Index] != 0) {
      return false;
    }
  }
  return true;
}

// The message size of an operation; 0 for an unknown one.
UINTN MessageSize(UINT32 Operation) {
  switch (Operation) {
    case SMM_RTC_SMI_GET_TIME:
    case SMM_RTC_SMI_SET_TIME:
    case SMM_RTC_SMI_GET_WAKEUP_TIME:
    case SMM_RTC_SMI_SET_WAKEUP_TIME:
    case SMM_RTC_SMI_LOCATE:
      return SMM_RTC_SMI_SERVICE_MESSAGE_SIZE;
    case SMM_RTC_SMI_READ_IO_TRACE:
      return SMM_RTC_SMI_TRACE_MESSAGE_SIZE;
    default:
      return 0;
  }
}

// The argument bits each service accepts.
UINT8 AcceptedArguments(UINT32 Operation) {
  switch (Operation) {
    case SMM_RTC_SMI_GET_TIME:
      return SMM_RTC_SMI_ARG_TIME | SMM_RTC_SMI_ARG_CAPABILITIES;
    case SMM_RTC_SMI_GET_WAKEUP_TIME:
      return SMM_RTC_SMI_ARG_TIME | SMM_RTC_SMI_ARG_ENABLED | SMM_RTC_SMI_ARG_PENDING;
    // Both setters land here. The Enable flag of a wakeup request is a plain field with no
    // argument bit.
    default:
      return SMM_RTC_SMI_ARG_TIME;
  }
}

// Turns an argument bit into an optional pointer: the field's address inside the SMRAM copy when
// the bit is set, null otherwise. The record thus never gets an address from the caller.
template <typename T>
T *Passed(SMM_RTC_SMI_SERVICE_MESSAGE &Message, UINT8 Argument, T *Field) {
  return (Message.Arguments & Argument) != 0 ? Field : nullptr;
}

// Calls the record's slot for the request in mRequest.Service.
EFI_STATUS CallService(const SMI_FRONT &Front) {
  SMM_RTC_SMI_SERVICE_MESSAGE &Message = mRequest.Service;
  // A bit the operation does not take, such as ENABLED on a GetTime, is refused before the log
  // restarts, so the previous request's trace survives.
  if ((Message.Arguments & ~AcceptedArguments(Message.Header.Operation)) != 0 ||
      !AllZero(Message.Reserved, sizeof(Message.Reserved))) {
    return EFI_UNSUPPORTED;
  }
  if (Front.Record == nullptr) {
    return EFI_NOT_READY;
  }
  const SMM_RTC_PROTOCOL &Record = *Front.Record;
  EFI_TIME *const Time = Passed(Message, SMM_RTC_SMI_ARG_TIME, &Message.Time);
  SmmIoLogStart(Front.IoLog);
  EFI_STATUS Status = EFI_UNSUPPORTED;
  switch (Message.Header.Operation) {
    case SMM_RTC_SMI_GET_TIME:
      Status = Record.GetTime(Time,
                              Passed(Message, SMM_RTC_SMI_ARG_CAPABILITIES, &Message.Capabilities));
      break;
    case SMM_RTC_SMI_SET_TIME:
      Status = Record.SetTime(Time);
      break;
    case SMM_RTC_SMI_GET_WAKEUP_TIME:
      Status =
          Record.GetWakeupTime(Passed(Message, SMM_RTC_SMI_ARG_ENABLED, &Message.Enabled),
                               Passed(Message, SMM_RTC_SMI_ARG_PENDING, &Message.Pending), Time);
      break;
    // Only SetWakeupTime is left: SmiFrontAnswer has already turned away unknown operations and
    // handled the locate and trace ones itself.
    default:
      Status = Record.SetWakeupTime(Message.Enable, Time);
      break;
  }
  SmmIoLogStop(Front.IoLog);
  // Read after the stop, which leaves the counts in place.
  Message.IoCalls = static_cast<UINT32>(Front.IoLog->Calls);
  return Status;
}

EFI_STATUS Locate(const SMI_FRONT &Front) {
  SMM_RTC_SMI_LOCATE_MESSAGE &Message = mRequest.Locate;
  if (Front.Record == nullptr) {
    return EFI_NOT_READY;
  }
  Message.Record = reinterpret_cast<UINTN>(Front.Record);
  Message.GetTime = reinterpret_cast<UINTN>(Front.Record->GetTime);
  Message.SetTime = reinterpret_cast<UINTN>(Front.Record->SetTime);
  Message.GetWakeupTime = reinterpret_cast<UINTN>(Front.Record->GetWakeupTime);
  Message.SetWakeupTime = reinterpret_cast<UINTN>(Front.Record->SetWakeupTime);
  Message.ImageBase = Front.ImageBase;
  return EFI_SUCCESS;
}

// Copies one chunk of the last service request's log, starting at First. It does not restart the
// log, so a caller can fetch a long trace over several messages.
EFI_STATUS ReadIoTrace(const SMI_FRONT &Front) {
  SMM_RTC_SMI_TRACE_MESSAGE &Message = mRequest.Trace;
  if (Message.Reserved != 0) {
    return EFI_UNSUPPORTED;
  }
  const SMM_IO_LOG &Log = *Front.IoLog;
  // The comparison comes first because the subtraction is unsigned: with 10 recorded, First 4
  // leaves 6 and First 12 leaves 0 instead of wrapping to a huge count.
  const UINTN Left = Message.First < Log.Recorded ? Log.Recorded - Message.First : 0;
  const UINTN Count = Left < SMM_RTC_SMI_TRACE_CHUNK ? Left : SMM_RTC_SMI_TRACE_CHUNK;
  Message.Count = static_cast<UINT32>(Count);
  Message.Calls = static_cast<UINT32>(Log.Calls);
  Message.RefusedCalls = static_cast<UINT32>(Log.RefusedCalls);
  Message.Recorded = static_cast<UINT32>(Log.Recorded);
  for (UINTN Index = 0; Index < SMM_RTC_SMI_TRACE_CHUNK; ++Index) {
    // Entries past Count are zeroed, and the log is not indexed for them.
    Message.Accesses[Index] =
        Index < Count ? Log.Accesses[Message.First + Index] : SMM_RTC_SMI_IO_ACCESS{0, 0, 0};
  }
  return EFI_SUCCESS;
}

// Writes a refusal into the Status of the caller's buffer, which holds at least a header.
EFI_STATUS Refuse(VOID *CommBuffer, EFI_STATUS Status) {
  CopyBytes(static_cast<UINT8 *>(CommBuffer) + SMM_RTC_OFFSET_OF(SMM_RTC_SMI_HEADER, Status),
            &Status, sizeof(Status));
  return EFI_SUCCESS;
}

}  // namespace

// The order of checks matters: the buffer's place is settled before any byte of it is read or
// written, and the size limit before the copy into mRequest.
EFI_STATUS SmiFrontAnswer(IN const SMI_FRONT *Front, IN OUT VOID *CommBuffer OPTIONAL,
                          IN UINTN CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize < SMM_RTC_SMI_HEADER_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  const UINTN Base = reinterpret_cast<UINTN>(CommBuffer);
  if (SmramRangesOverlap(&Front->Protected, Base, CommBufferSize) ||
      (Front->Inside.Count != 0 && !SmramRangesContain(&Front->Inside, Base, CommBufferSize))) {
    return EFI_ACCESS_DENIED;
  }
  // The range check has passed, so a refusal may now be written to the buffer.
  if (CommBufferSize > SMM_RTC_SMI_LARGEST_MESSAGE) {
    return Refuse(CommBuffer, EFI_BAD_BUFFER_SIZE);
  }
  CopyBytes(mRequest.Bytes, CommBuffer, CommBufferSize);
  const UINTN Size = MessageSize(mRequest.Header.Operation);
  if (Size == 0) {
    return Refuse(CommBuffer, EFI_UNSUPPORTED);
  }
  // Both sizes must match exactly. A shorter buffer would leave an earlier message's bytes in the
  // tail of mRequest, and the answer below would run past the buffer's end.
  if (mRequest.Header.Length != Size || CommBufferSize != Size) {
    return Refuse(CommBuffer, EFI_BAD_BUFFER_SIZE);
  }
  switch (mRequest.Header.Operation) {
    case SMM_RTC_SMI_LOCATE:
      mRequest.Header.Status = Locate(*Front);
      break;
    case SMM_RTC_SMI_READ_IO_TRACE:
      mRequest.Header.Status = ReadIoTrace(*Front);
      break;
    default:
      mRequest.Header.Status = CallService(*Front);
      break;
  }
  CopyBytes(CommBuffer, mRequest.Bytes, Size);
  return EFI_SUCCESS;
}

// Accesses is not cleared; Recorded alone tells how many entries are valid.
void SmmIoLogStart(IN OUT SMM_IO_LOG *Log) {
  Log->Recording = TRUE;
  Log->Calls = 0;
  Log->RefusedCalls = 0;
  Log->Recorded = 0;
}

void SmmIoLogStop(IN OUT SMM_IO_LOG *Log) {
  Log->Recording = FALSE;
}

void SmmIoLogCount(IN OUT SMM_IO_LOG *Log) {
  Log->Calls += Log->Recording ? 1 : 0;
}

void SmmIoLogRecord(IN OUT SMM_IO_LOG *Log, IN UINT64 Port, IN UINT8 Value, IN BOOLEAN IsWrite,
                    IN EFI_STATUS Status) {
  if (!Log->Recording) {
    return;
  }
  ++Log->Calls;
  if (EFI_ERROR(Status)) {
    ++Log->RefusedCalls;
    return;
  }
  // A full log drops further accesses but still counts them: 32770 successful port calls give
  // Calls 32770 and Recorded 32768.
  if (Log->Recorded < SMM_IO_LOG_CAPACITY) {
    Log->Accesses[Log->Recorded++] = {static_cast<UINT16>(Port), Value, IsWrite};
  }
}
