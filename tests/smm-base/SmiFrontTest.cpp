// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI front against hostile and well-formed messages. Every message lives in a heap
// block of exactly its length, so that AddressSanitizer stops any access past it, and a
// refused message must come back with at most its Status changed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/qemu-platform/smi-front/SmiFront.h"

namespace {

// What the fake services saw: which slot ran and with which pointers.
struct SERVICE_CALLS {
  // 0 means that no service ran; 1 to 4 follow the order of the functions in mRecord.
  int Slot;
  const void *First;
  const void *Second;
  const void *Third;
  BOOLEAN Enable;
};
// Each fake overwrites the whole structure, so it describes the last call only. Tests that look
// for the absence of a call reset it first.
SERVICE_CALLS mCalls;
// Returned by all four fakes. It does not stop FakeGetTime or FakeGetWakeupTime from writing their
// outputs.
EFI_STATUS mServiceStatus;
// Shared by the front, which gets its address in SetUp, and by the tests and FakeGetTime, which
// record into it directly.
SMM_IO_LOG mLog;

constexpr EFI_TIME SERVICE_TIME = {2071, 5, 10, 14, 30, 45, 0, 0, 0x07FF, 0, 0};

EFI_STATUS EFIAPI FakeGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  mCalls = {1, Time, Capabilities, nullptr, 0};
  if (Time != nullptr) {
    *Time = SERVICE_TIME;
  }
  if (Capabilities != nullptr) {
    *Capabilities = {1, 50000000, 0};
  }
  // These two entries are what the reply's IoCalls of 2 counts. The other fakes record nothing, so
  // their replies show 0.
  SmmIoLogRecord(&mLog, 0x70, 0x80, TRUE, EFI_SUCCESS);
  SmmIoLogRecord(&mLog, 0x71, 0x45, FALSE, EFI_SUCCESS);
  return mServiceStatus;
}

EFI_STATUS EFIAPI FakeSetTime(EFI_TIME *Time) {
  mCalls = {2, Time, nullptr, nullptr, 0};
  return mServiceStatus;
}

EFI_STATUS EFIAPI FakeGetWakeupTime(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time) {
  mCalls = {3, Enabled, Pending, Time, 0};
  // Writes only when all three pointers are there. A request that leaves one out therefore gets no
  // output from the fake.
  if (Enabled != nullptr && Pending != nullptr && Time != nullptr) {
    *Enabled = TRUE;
    *Pending = TRUE;
    *Time = SERVICE_TIME;
  }
  return mServiceStatus;
}

EFI_STATUS EFIAPI FakeSetWakeupTime(BOOLEAN Enable, EFI_TIME *Time) {
  // Time is kept in First although it is the second parameter, because Enable is a value and has
  // its own member.
  mCalls = {4, Time, nullptr, nullptr, Enable};
  return mServiceStatus;
}

// The first member is the record's own size; the four functions follow in slot order.
const SMM_RTC_PROTOCOL mRecord = {sizeof(SMM_RTC_PROTOCOL), FakeGetTime, FakeSetTime,
                                  FakeGetWakeupTime, FakeSetWakeupTime};

// Starts from zeros, so reserved bytes and outputs are clean and Status is 0 when sent. The length
// in the header is right for a service message; tests that want a wrong one change it afterwards.
SMM_RTC_SMI_SERVICE_MESSAGE ServiceRequest(UINT32 Operation, UINT8 Arguments) {
  SMM_RTC_SMI_SERVICE_MESSAGE Message{};
  Message.Header = {Operation, SMM_RTC_SMI_SERVICE_MESSAGE_SIZE, 0};
  Message.Arguments = Arguments;
  return Message;
}

class SmiFrontTest : public testing::Test {
 protected:
  void SetUp() override {
    mCalls = {};
    mServiceStatus = EFI_SUCCESS;
    mLog = {};
    Front = {&mRecord, 0x7F000000, &mLog, {2, {{0x7F000000, 0x5000}, {0x7E000000, 0x14000}}}, {}};
  }

  // Answers Bytes in a heap block of exactly their length; the answer replaces Bytes.
  EFI_STATUS Answer(std::vector<UINT8> &Bytes) {
    std::vector<UINT8> Block(Bytes);
    // An empty message is passed explicitly as a null pointer with length 0, since data() of an
    // empty vector may or may not be null.
    const EFI_STATUS Status =
        SmiFrontAnswer(&Front, Block.empty() ? nullptr : Block.data(), Block.size());
    Bytes = Block;
    return Status;
  }

  // Sends a typed message as raw bytes and reads the answer back as the same type, so T must be
  // plain data. Returned receives the front's own return value, which is separate from the Status
  // inside the message.
  template <typename T>
  T AnswerMessage(const T &Request, EFI_STATUS *Returned = nullptr) {
    std::vector<UINT8> Bytes(sizeof(T));
    std::memcpy(Bytes.data(), &Request, sizeof(T));
    const EFI_STATUS Status = Answer(Bytes);
    if (Returned != nullptr) {
      *Returned = Status;
    }
    T Reply;
    std::memcpy(&Reply, Bytes.data(), sizeof(T));
    return Reply;
  }

  SMI_FRONT Front{};
};

// A malformed message: the bytes sent, what the front returns and the Status it writes
// (0 for "nothing written").
struct HOSTILE_CASE {
  const char *Name;
  std::vector<UINT8> Bytes;
  // There are two ways to refuse. A buffer too short for a header gets an error back and is not
  // written. A longer one gets EFI_SUCCESS back, with the error in its header's Status.
  EFI_STATUS Returned;
  EFI_STATUS Written;
};

// Size may be smaller or larger than the message: 15 cuts it inside the header, while 4096 puts
// 4032 bytes of 0xC3 behind its 64. The fill is nonzero so that a write into the tail shows up.
std::vector<UINT8> Bytes(const SMM_RTC_SMI_SERVICE_MESSAGE &Message, UINTN Size) {
  std::vector<UINT8> Result(Size, 0xC3);
  std::memcpy(Result.data(), &Message, Size < sizeof(Message) ? Size : sizeof(Message));
  return Result;
}

SMM_RTC_SMI_SERVICE_MESSAGE WithLength(SMM_RTC_SMI_SERVICE_MESSAGE Message, UINT32 Length) {
  Message.Header.Length = Length;
  return Message;
}

// One nonzero reserved byte must be enough for a refusal, even though the rest of the request is
// valid.
SMM_RTC_SMI_SERVICE_MESSAGE WithReserved(SMM_RTC_SMI_SERVICE_MESSAGE Message) {
  Message.Reserved[11] = 1;
  return Message;
}

std::vector<HOSTILE_CASE> HostileCases() {
  // A valid request from which most rows are derived, so that a refusal can be traced to the one
  // thing the row changed.
  const auto GetTime = ServiceRequest(SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_ARG_TIME);
  std::vector<UINT8> Trace(SMM_RTC_SMI_TRACE_MESSAGE_SIZE, 0);
  // The buffer has the full size of a trace message but the header claims 64 bytes, a service's
  // length. Each operation has to be held to its own size.
  const SMM_RTC_SMI_HEADER TraceHeader = {SMM_RTC_SMI_READ_IO_TRACE, 64, 0};
  std::memcpy(Trace.data(), &TraceHeader, sizeof(TraceHeader));
  return {
      {"empty", {}, EFI_BAD_BUFFER_SIZE, 0},
      {"shorter than a header", Bytes(GetTime, 15), EFI_BAD_BUFFER_SIZE, 0},
      {"header only", Bytes(GetTime, 16), EFI_SUCCESS, EFI_BAD_BUFFER_SIZE},
      {"one byte short", Bytes(GetTime, 63), EFI_SUCCESS, EFI_BAD_BUFFER_SIZE},
      {"one byte over", Bytes(GetTime, 65), EFI_SUCCESS, EFI_BAD_BUFFER_SIZE},
      {"oversized", Bytes(GetTime, 4096), EFI_SUCCESS, EFI_BAD_BUFFER_SIZE},
      {"length past the buffer", Bytes(WithLength(GetTime, 1024), 64), EFI_SUCCESS,
       EFI_BAD_BUFFER_SIZE},
      {"length past the buffer, huge", Bytes(WithLength(GetTime, 0xFFFFFFFF), 64), EFI_SUCCESS,
       EFI_BAD_BUFFER_SIZE},
      {"length short of the message", Bytes(WithLength(GetTime, 16), 64), EFI_SUCCESS,
       EFI_BAD_BUFFER_SIZE},
      {"trace with a service's length", Trace, EFI_SUCCESS, EFI_BAD_BUFFER_SIZE},
      {"operation 0", Bytes(ServiceRequest(0, 0), 64), EFI_SUCCESS, EFI_UNSUPPORTED},
      {"operation 7", Bytes(ServiceRequest(7, 0), 64), EFI_SUCCESS, EFI_UNSUPPORTED},
      {"operation ~0", Bytes(ServiceRequest(0xFFFFFFFF, 0), 64), EFI_SUCCESS, EFI_UNSUPPORTED},
      {"GetTime with Enabled",
       Bytes(ServiceRequest(SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_ARG_ENABLED), 64), EFI_SUCCESS,
       EFI_UNSUPPORTED},
      {"SetTime with Capabilities",
       Bytes(ServiceRequest(SMM_RTC_SMI_SET_TIME, SMM_RTC_SMI_ARG_CAPABILITIES), 64), EFI_SUCCESS,
       EFI_UNSUPPORTED},
      {"unknown argument bit", Bytes(ServiceRequest(SMM_RTC_SMI_GET_WAKEUP_TIME, 0x10), 64),
       EFI_SUCCESS, EFI_UNSUPPORTED},
      {"reserved byte set", Bytes(WithReserved(GetTime), 64), EFI_SUCCESS, EFI_UNSUPPORTED},
  };
}

TEST_F(SmiFrontTest, MalformedMessagesAreRefusedWithoutACallOrAStrayByte) {
  for (const HOSTILE_CASE &Case : HostileCases()) {
    SCOPED_TRACE(Case.Name);
    mCalls = {};
    std::vector<UINT8> Reply(Case.Bytes);
    EXPECT_EQ(Answer(Reply), Case.Returned);
    EXPECT_EQ(mCalls.Slot, 0) << "a service ran";
    // The expected answer is built from the sent bytes, so the comparison covers the whole buffer.
    // Status is at offset 8, behind the 4-byte operation and the 4-byte length. Rows with Written
    // 0 skip the copy, which matters for the empty vector.
    std::vector<UINT8> Expected(Case.Bytes);
    if (Case.Written != 0) {
      std::memcpy(Expected.data() + 8, &Case.Written, sizeof(Case.Written));
    }
    EXPECT_EQ(Reply, Expected);
  }
}

TEST_F(SmiFrontTest, BuffersOverlappingProtectedSmramAreNotTouched) {
  // The message claims to lie over one of the protected ranges: the front refuses by its
  // address alone and never dereferences it.
  for (const UINTN Base : {0x7F000000ull, 0x7F004FF0ull, 0x7EFFFFF8ull, 0x7E013FC8ull}) {
    SCOPED_TRACE(Base);
    EXPECT_EQ(SmiFrontAnswer(&Front, reinterpret_cast<VOID *>(Base), 64), EFI_ACCESS_DENIED);
  }
  // Start plus length wraps round here: 0xFFFFFFFFFFFFFFF7 + 64 gives 0x37. An end computed that
  // way lies below both ranges, so the wrap itself has to be refused.
  EXPECT_EQ(SmiFrontAnswer(&Front, reinterpret_cast<VOID *>(~0ull - 8), 64), EFI_ACCESS_DENIED);
  EXPECT_EQ(mCalls.Slot, 0);
}

// A real message buffer beside a range placed relative to it: where the range starts
// against the buffer's first byte, and whether the message must be answered.
struct EDGE_CASE {
  const char *Name;
  // Signed, because a range may start before the buffer.
  INTN RangeStart;  // bytes from the buffer's first byte
  UINTN RangeSize;
  bool Answered;
};

constexpr INTN SERVICE_SIZE = SMM_RTC_SMI_SERVICE_MESSAGE_SIZE;

class SmiFrontEdgeTest : public SmiFrontTest {
 protected:
  // Answers a GetTime request in a heap block of exactly its size, with the one range of
  // Case in Front's Ranges, and checks that it was answered, or refused untouched.
  void ExpectAnswerBeside(const EDGE_CASE &Case, SMRAM_RANGES SMI_FRONT::*Ranges) {
    SCOPED_TRACE(Case.Name);
    mCalls = {};
    const auto Request = ServiceRequest(SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_ARG_TIME);
    std::vector<UINT8> Block(SERVICE_SIZE);
    std::memcpy(Block.data(), &Request, SERVICE_SIZE);
    const UINTN Base = reinterpret_cast<UINTN>(Block.data());
    Front.Protected = {};
    Front.*Ranges = {1, {{Base + Case.RangeStart, Case.RangeSize}}};
    const EFI_STATUS Returned = SmiFrontAnswer(&Front, Block.data(), Block.size());
    SMM_RTC_SMI_SERVICE_MESSAGE Reply;
    std::memcpy(&Reply, Block.data(), SERVICE_SIZE);
    if (Case.Answered) {
      EXPECT_EQ(Returned, EFI_SUCCESS);
      EXPECT_EQ(mCalls.Slot, 1);
      EXPECT_EQ(Reply.Time.Year, 2071);
    } else {
      EXPECT_EQ(Returned, EFI_ACCESS_DENIED);
      EXPECT_EQ(mCalls.Slot, 0);
      EXPECT_EQ(std::memcmp(&Reply, &Request, SERVICE_SIZE), 0) << "a refused buffer was written";
    }
  }
};

TEST_F(SmiFrontEdgeTest, ABufferIsAnsweredUpToTheEdgesOfAProtectedRange) {
  const EDGE_CASE Cases[] = {
      {"starts where a range ends", -0x1000, 0x1000, true},
      {"first byte on a range's last", -0x1000 + 1, 0x1000, false},
      {"ends where a range starts", SERVICE_SIZE, 0x1000, true},
      {"last byte on a range's first", SERVICE_SIZE - 1, 0x1000, false},
      {"one byte range inside", 20, 1, false},
      {"range around it", -1, SERVICE_SIZE + 2, false},
  };
  for (const EDGE_CASE &Case : Cases) {
    ExpectAnswerBeside(Case, &SMI_FRONT::Protected);
  }
}

// On Standalone MM firmware the MM core copies each message into MMRAM first: with the
// MMRAM ranges as Inside, the front answers a buffer only when all of it lies in one.
TEST_F(SmiFrontEdgeTest, WithRangesToLieInABufferIsAnsweredOnlyInsideOne) {
  const EDGE_CASE Cases[] = {
      {"exactly the range", 0, SERVICE_SIZE, true},
      {"ending on the range's last byte", -0x100, 0x100 + SERVICE_SIZE, true},
      {"first byte before the range", 1, 0x1000, false},
      {"last byte past the range", -0x100, 0x100 + SERVICE_SIZE - 1, false},
      {"range elsewhere", 0x2000, 0x1000, false},
  };
  for (const EDGE_CASE &Case : Cases) {
    ExpectAnswerBeside(Case, &SMI_FRONT::Inside);
  }
}

TEST_F(SmiFrontTest, BeforeTheRecordIsPublishedEveryServiceIsNotReady) {
  // Without a record there is nothing to call or to locate. The request is otherwise well formed,
  // so the front itself returns success and the reason stands in Status.
  Front.Record = nullptr;
  for (const UINT32 Operation :
       {SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_SET_TIME, SMM_RTC_SMI_GET_WAKEUP_TIME,
        SMM_RTC_SMI_SET_WAKEUP_TIME, SMM_RTC_SMI_LOCATE}) {
    SCOPED_TRACE(Operation);
    EFI_STATUS Returned = 0;
    const auto Reply = AnswerMessage(ServiceRequest(Operation, 0), &Returned);
    EXPECT_EQ(Returned, EFI_SUCCESS);
    EXPECT_EQ(Reply.Header.Status, EFI_NOT_READY);
  }
}

// Each service with the pointers its argument bits name: the slot that runs, and which of
// its pointer parameters are NULL.
struct SERVICE_CASE {
  // Operation and Arguments are sent; the other members are expectations. First, Second and Third
  // go by the position in SERVICE_CALLS, not by argument bit: Time is First for GetTime but Third
  // for GetWakeupTime.
  UINT32 Operation;
  UINT8 Arguments;
  int Slot;
  bool FirstPassed;
  bool SecondPassed;
  bool ThirdPassed;
};

TEST_F(SmiFrontTest, EachServiceGetsPointersIntoTheSmramCopyOrNull) {
  // Leaving out an argument bit is valid even where the service needs the pointer. The front
  // passes null and leaves it to the service to judge, so SetTime with no arguments still reaches
  // slot 2.
  const SERVICE_CASE Cases[] = {
      {SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_ARG_TIME | SMM_RTC_SMI_ARG_CAPABILITIES, 1, true, true,
       false},
      {SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_ARG_TIME, 1, true, false, false},
      {SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_ARG_CAPABILITIES, 1, false, true, false},
      {SMM_RTC_SMI_SET_TIME, SMM_RTC_SMI_ARG_TIME, 2, true, false, false},
      {SMM_RTC_SMI_SET_TIME, 0, 2, false, false, false},
      {SMM_RTC_SMI_GET_WAKEUP_TIME,
       SMM_RTC_SMI_ARG_ENABLED | SMM_RTC_SMI_ARG_PENDING | SMM_RTC_SMI_ARG_TIME, 3, true, true,
       true},
      {SMM_RTC_SMI_GET_WAKEUP_TIME, SMM_RTC_SMI_ARG_PENDING | SMM_RTC_SMI_ARG_TIME, 3, false, true,
       true},
      {SMM_RTC_SMI_GET_WAKEUP_TIME, SMM_RTC_SMI_ARG_ENABLED | SMM_RTC_SMI_ARG_TIME, 3, true, false,
       true},
      {SMM_RTC_SMI_GET_WAKEUP_TIME, SMM_RTC_SMI_ARG_ENABLED | SMM_RTC_SMI_ARG_PENDING, 3, true,
       true, false},
      {SMM_RTC_SMI_SET_WAKEUP_TIME, SMM_RTC_SMI_ARG_TIME, 4, true, false, false},
      {SMM_RTC_SMI_SET_WAKEUP_TIME, 0, 4, false, false, false},
  };
  for (const SERVICE_CASE &Case : Cases) {
    SCOPED_TRACE(testing::Message()
                 << "operation " << Case.Operation << " arguments " << int{Case.Arguments});
    mCalls = {};
    AnswerMessage(ServiceRequest(Case.Operation, Case.Arguments));
    EXPECT_EQ(mCalls.Slot, Case.Slot);
    // Only null or not null is compared; the pointers are not followed once the call is over.
    EXPECT_EQ(mCalls.First != nullptr, Case.FirstPassed);
    EXPECT_EQ(mCalls.Second != nullptr, Case.SecondPassed);
    EXPECT_EQ(mCalls.Third != nullptr, Case.ThirdPassed);
  }
}

TEST_F(SmiFrontTest, AnswersCarryOutputsStatusAndIoCalls) {
  auto Request =
      ServiceRequest(SMM_RTC_SMI_GET_TIME, SMM_RTC_SMI_ARG_TIME | SMM_RTC_SMI_ARG_CAPABILITIES);
  Request.Time.Pad1 = 0xA5;  // what the caller's record held: echoed where not written
  const auto Reply = AnswerMessage(Request);
  EXPECT_EQ(Reply.Header.Status, EFI_SUCCESS);
  EXPECT_EQ(Reply.Time.Year, 2071);
  EXPECT_EQ(Reply.Time.Second, 45);
  EXPECT_EQ(Reply.Capabilities.Accuracy, 50000000u);
  EXPECT_EQ(Reply.IoCalls, 2u);

  auto Wakeup =
      ServiceRequest(SMM_RTC_SMI_GET_WAKEUP_TIME,
                     SMM_RTC_SMI_ARG_ENABLED | SMM_RTC_SMI_ARG_PENDING | SMM_RTC_SMI_ARG_TIME);
  // 0xEE is neither TRUE nor FALSE, so it shows both whether an output was written and, further
  // down, whether it was left alone.
  Wakeup.Enabled = 0xEE;
  const auto WakeupReply = AnswerMessage(Wakeup);
  EXPECT_EQ(WakeupReply.Enabled, TRUE);
  EXPECT_EQ(WakeupReply.Pending, TRUE);
  EXPECT_EQ(WakeupReply.IoCalls, 0u);  // a new request starts a new log

  // A refused call leaves the caller's outputs as they were sent.
  Wakeup.Arguments = SMM_RTC_SMI_ARG_PENDING | SMM_RTC_SMI_ARG_TIME;
  // Enabled is no longer requested, so the fake gets a null pointer for it and writes nothing. The
  // byte sent must come back unchanged beside the service's error.
  mServiceStatus = EFI_INVALID_PARAMETER;
  const auto Refused = AnswerMessage(Wakeup);
  EXPECT_EQ(Refused.Header.Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Refused.Enabled, 0xEE);

  auto Arm = ServiceRequest(SMM_RTC_SMI_SET_WAKEUP_TIME, SMM_RTC_SMI_ARG_TIME);
  // A value other than 0 and 1 shows that the front hands Enable on as it came, without turning it
  // into TRUE. The service's error must reach Status in the same call.
  Arm.Enable = 7;
  mServiceStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(AnswerMessage(Arm).Header.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(mCalls.Enable, 7);
}

TEST_F(SmiFrontTest, LocateNamesTheRecordAndItsSlots) {
  SMM_RTC_SMI_LOCATE_MESSAGE Request{};
  Request.Header = {SMM_RTC_SMI_LOCATE, SMM_RTC_SMI_SERVICE_MESSAGE_SIZE, 0};
  Request.Record = 0x1234;  // outputs sent in are overwritten
  const auto Reply = AnswerMessage(Request);
  EXPECT_EQ(Reply.Header.Status, EFI_SUCCESS);
  // The addresses are compared with those of the fakes, here for the record and its first and last
  // function. ImageBase comes from the front's own field and is not derived from the record.
  EXPECT_EQ(Reply.Record, reinterpret_cast<UINTN>(&mRecord));
  EXPECT_EQ(Reply.GetTime, reinterpret_cast<UINTN>(&FakeGetTime));
  EXPECT_EQ(Reply.SetWakeupTime, reinterpret_cast<UINTN>(&FakeSetWakeupTime));
  EXPECT_EQ(Reply.ImageBase, 0x7F000000u);
}

TEST_F(SmiFrontTest, TheIoTraceIsReadInChunks) {
  SmmIoLogStart(&mLog);
  // Ten more than one message can carry, so reading the whole log takes two requests.
  constexpr UINTN LOGGED = SMM_RTC_SMI_TRACE_CHUNK + 10;
  for (UINTN Index = 0; Index < LOGGED; ++Index) {
    // Value and port are derived from the index, which lets an answer show where in the log it was
    // taken from.
    SmmIoLogRecord(&mLog, 0x70 + Index % 2, static_cast<UINT8>(Index), Index % 2 == 0, EFI_SUCCESS);
  }
  // A failed access raises Calls and RefusedCalls but is not recorded, hence LOGGED + 1 calls
  // against LOGGED entries.
  SmmIoLogRecord(&mLog, 0x61, 0, FALSE, EFI_DEVICE_ERROR);

  struct CHUNK_CASE {
    UINT32 First;
    UINT32 Count;
  };
  // A full chunk, the remaining ten, a start exactly at the end, and a start so large that adding
  // a count in 32 bits would wrap back into the log. The last two must give no entries and still
  // succeed.
  for (const CHUNK_CASE Case :
       {CHUNK_CASE{0, SMM_RTC_SMI_TRACE_CHUNK}, CHUNK_CASE{SMM_RTC_SMI_TRACE_CHUNK, 10},
        CHUNK_CASE{LOGGED, 0}, CHUNK_CASE{0xFFFFFFFF, 0}}) {
    SCOPED_TRACE(Case.First);
    SMM_RTC_SMI_TRACE_MESSAGE Request{};
    Request.Header = {SMM_RTC_SMI_READ_IO_TRACE, SMM_RTC_SMI_TRACE_MESSAGE_SIZE, 0};
    Request.First = Case.First;
    Request.Accesses[0] = {0xFFFF, 0xFF, 1};  // stale bytes are cleared in the answer
    const auto Reply = AnswerMessage(Request);
    EXPECT_EQ(Reply.Header.Status, EFI_SUCCESS);
    EXPECT_EQ(Reply.Count, Case.Count);
    // The same totals are expected in all four rounds, so reading the trace must not start a new
    // log as a service request does.
    EXPECT_EQ(Reply.Calls, LOGGED + 1);
    EXPECT_EQ(Reply.RefusedCalls, 1u);
    EXPECT_EQ(Reply.Recorded, LOGGED);
    if (Case.Count != 0) {
      EXPECT_EQ(Reply.Accesses[0].Value, static_cast<UINT8>(Case.First));
      EXPECT_EQ(Reply.Accesses[0].Port, 0x70 + Case.First % 2);
    } else {
      // The request was sent with port 0xFFFF in this entry, so 0 shows that unused entries are
      // cleared.
      EXPECT_EQ(Reply.Accesses[0].Port, 0);
    }
  }
}

// Accesses made against the log's capacity: every call is counted, the accesses past the
// capacity are not recorded, and ReadIoTrace ends at the last one recorded.
struct CAPACITY_CASE {
  UINTN Accesses;
  UINTN Recorded;
};

TEST_F(SmiFrontTest, TheLogCountsEveryCallButRecordsOnlyItsCapacity) {
  // One below the capacity, exactly at it, one above and three times as many, so both the edge and
  // a long overrun are covered.
  for (const CAPACITY_CASE Case : {CAPACITY_CASE{SMM_IO_LOG_CAPACITY - 1, SMM_IO_LOG_CAPACITY - 1},
                                   CAPACITY_CASE{SMM_IO_LOG_CAPACITY, SMM_IO_LOG_CAPACITY},
                                   CAPACITY_CASE{SMM_IO_LOG_CAPACITY + 1, SMM_IO_LOG_CAPACITY},
                                   CAPACITY_CASE{3 * SMM_IO_LOG_CAPACITY, SMM_IO_LOG_CAPACITY}}) {
    SCOPED_TRACE(Case.Accesses);
    // Starts the log afresh, so the counts of one case do not run into the next.
    SmmIoLogStart(&mLog);
    for (UINTN Index = 0; Index < Case.Accesses; ++Index) {
      SmmIoLogRecord(&mLog, 0x71, static_cast<UINT8>(Index), FALSE, EFI_SUCCESS);
    }
    // Ends the recording. The access after it must appear neither in Calls nor in Recorded.
    SmmIoLogStop(&mLog);
    SmmIoLogRecord(&mLog, 0x70, 0, TRUE, EFI_SUCCESS);  // after the request: not logged
    SmmIoLogCount(&mLog);

    SMM_RTC_SMI_TRACE_MESSAGE Request{};
    Request.Header = {SMM_RTC_SMI_READ_IO_TRACE, SMM_RTC_SMI_TRACE_MESSAGE_SIZE, 0};
    // Asks for the last recorded entry, so exactly one can come back.
    Request.First = static_cast<UINT32>(Case.Recorded - 1);
    const auto Last = AnswerMessage(Request);
    EXPECT_EQ(Last.Calls, Case.Accesses);
    EXPECT_EQ(Last.Recorded, Case.Recorded);
    EXPECT_EQ(Last.Count, 1u);
    // A full log keeps its earliest entries and drops the later ones. With one access over the
    // capacity, the last entry still holds the low byte of the capacity minus 1; a log that
    // wrapped round could not meet this in every case.
    EXPECT_EQ(Last.Accesses[0].Value, static_cast<UINT8>(Case.Recorded - 1));
    // One further on there is nothing left, even when more accesses were made than recorded.
    Request.First = static_cast<UINT32>(Case.Recorded);
    EXPECT_EQ(AnswerMessage(Request).Count, 0u);
  }
}

}  // namespace
