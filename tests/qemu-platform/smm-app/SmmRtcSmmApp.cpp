// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmmRtcSmmApp: a UEFI application, started from the disk after the firmware has locked
// SMRAM, for an SMM-enabled firmware image that holds SmmRtc and both halves of the SMM base
// in its DXE volume. It reports what the DXE half saw, asks the SMI front where the record
// and its slots lie, reads those bytes from outside SMM, sends hostile requests, runs the
// shared scenarios through the SMI front (the port trace of each call read back from SMRAM)
// and times GetTime through an SMI.
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/FrameworkSmmBase.h"
#include "tests/qemu-platform/common/GetTimeTiming.h"
#include "tests/qemu-platform/common/SmmRtcScenarios.h"
#include "tests/qemu-platform/common/SmmRtcSmiClient.h"
#include "tests/qemu-platform/common/SmramAccess.h"
#include "tools/uefi-app/HostConsole.h"
#include "tools/uefi-app/HostUefi.h"
#include "tools/uefi-app/LoadedImages.h"

extern "C" {
EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;
}

namespace {

EFI_BOOT_SERVICES *mBootServices;
EFI_GUID mPlatformLogProtocolGuid = SMMRTC_PLATFORM_LOG_PROTOCOL_GUID;
constexpr EFI_GUID mFrontGuid = SMM_RTC_SMI_FRONT_GUID;
constexpr EFI_GUID mLoaderGuid = SMM_RTC_SMM_LOADER_GUID;

constexpr UINTN TIMING_CALLS = 400;  // per round
constexpr UINTN COPY_HEADER_BYTES = 16;
constexpr UINTN SMRAM_MAP_SHOWN = 4;
constexpr const char *mRangeStartKeys[SMRAM_MAP_SHOWN] = {"start0", "start1", "start2", "start3"};
constexpr const char *mRangeSizeKeys[SMRAM_MAP_SHOWN] = {"size0", "size1", "size2", "size3"};
EFI_GUID mSmmAccess2ProtocolGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;

// The firmware's loaded images (the SMM drivers' among them: the firmware's SMM core lists
// each in the boot-services handle database), what the DXE half recorded while SmmRtc
// started (in a boot with the Framework SMM base), and whether the record is (wrongly) in
// the boot-services handle database too.
void ReportDispatch() {
  EFI_LOADED_IMAGE_PROTOCOL *Run1 = nullptr;
  const UINTN Images = RecordLoadedImages(mBootServices, nullptr, &Run1);
  SMMRTC_PLATFORM_LOG_PROTOCOL *Log = nullptr;
  const EFI_STATUS LogStatus = mBootServices->LocateProtocol(&mPlatformLogProtocolGuid, nullptr,
                                                             reinterpret_cast<VOID **>(&Log));
  VOID *Record = nullptr;
  const EFI_STATUS RecordStatus =
      mBootServices->LocateProtocol(&gSmmRtcProtocolGuid, nullptr, &Record);
  ResultLine Line = Result("smm-dispatch");
  Line.Decimal("images", Images).Hex("log", LogStatus).Hex("dxe_locate", RecordStatus);
  if (!EFI_ERROR(LogStatus)) {
    const SMM_BASE_LOG &Seen = *Log->SmmBaseLog;
    Line.Decimal("register_calls", Seen.RegisterCalls)
        .Hex("source", Seen.SourceStatus)
        .Decimal("source_size", Seen.SourceSize)
        .Hex("copy_load", Seen.CopyLoadStatus)
        .Hex("copy_start", Seen.CopyStartStatus)
        .Hex("copy", reinterpret_cast<UINTN>(Seen.CopyBase))
        .Hex("copy_size", Seen.CopySize);
  }
  Line.Emit();
}

// The SMRAM ranges that the firmware's SMRAM access protocol lists, as the front and the
// loader take them at their start: asked here from outside SMM, after the lock.
void ReportSmramMap() {
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  EFI_STATUS Status = mBootServices->LocateProtocol(&mSmmAccess2ProtocolGuid, nullptr,
                                                    reinterpret_cast<VOID **>(&Access));
  EFI_SMRAM_DESCRIPTOR Map[SMRAM_MAP_SHOWN] = {};
  UINTN MapSize = sizeof(Map);
  if (!EFI_ERROR(Status)) {
    Status = Access->GetCapabilities(Access, &MapSize, Map);
  }
  ResultLine Line = Result("smram-map");
  Line.Hex("status", Status).Decimal("count", EFI_ERROR(Status) ? 0 : MapSize / sizeof(Map[0]));
  if (!EFI_ERROR(Status)) {
    Line.Decimal("locked", Access->LockState);
    for (UINTN Index = 0; Index < MapSize / sizeof(Map[0]); ++Index) {
      Line.Hex(mRangeStartKeys[Index], Map[Index].CpuStart)
          .Hex(mRangeSizeKeys[Index], Map[Index].PhysicalSize);
    }
  }
  Line.Emit();
}

// The bytes at Address as code outside SMM reads them.
ResultLine &AddBytes(ResultLine &Line, const char *Key, UINT64 Address, UINTN Count) {
  Line.List(Key);
  const auto *Bytes = reinterpret_cast<const volatile UINT8 *>(Address);
  for (UINTN Index = 0; Index < Count; ++Index) {
    Line.Item(Bytes[Index]);
  }
  return Line;
}

// Where the SMI front says the record, its slots and the copy lie, and what those bytes
// read from here.
EFI_STATUS ReportRecord() {
  SMM_RTC_SMI_LOCATE_MESSAGE Locate = {};
  Locate.Header = {SMM_RTC_SMI_LOCATE, SMM_RTC_SMI_SERVICE_MESSAGE_SIZE, 0};
  const EFI_STATUS Communicated = SmiClientSend(&Locate, sizeof(Locate));
  const EFI_STATUS Status = SmiClientStatus(Communicated, Locate.Header.Status);
  Result("smm-record")
      .Hex("comm", Communicated)
      .Hex("status", Status)
      .Hex("record", Locate.Record)
      .Hex("get", Locate.GetTime)
      .Hex("set", Locate.SetTime)
      .Hex("getw", Locate.GetWakeupTime)
      .Hex("setw", Locate.SetWakeupTime)
      .Hex("image", Locate.ImageBase)
      .Emit();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ResultLine Record = Result("smm-outside-read");
  AddBytes(Record, "record", Locate.Record, sizeof(SMM_RTC_PROTOCOL)).Emit();
  ResultLine Code = Result("smm-outside-read-code");
  AddBytes(Code, "image_header", Locate.ImageBase, COPY_HEADER_BYTES);
  AddBytes(Code, "get", Locate.GetTime, COPY_HEADER_BYTES).Emit();
  return EFI_SUCCESS;
}

// ---- Hostile requests ----

struct HOSTILE_REQUEST {
  const char *Name;
  UINT32 Operation;
  UINT32 Length;        // the message's own Length field
  UINTN Size;           // bytes sent
  UINTN MessageLength;  // the communicate header's MessageLength
  UINT8 Arguments;
  UINTN CommSize = 0;  // Communicate's buffer size; 0 for the header and Size
};

constexpr UINTN SERVICE_SIZE = SMM_RTC_SMI_SERVICE_MESSAGE_SIZE;
constexpr UINT32 SERVICE_LENGTH = SMM_RTC_SMI_SERVICE_MESSAGE_SIZE;

constexpr HOSTILE_REQUEST mHostileRequests[] = {
    {"comm-size-short", SMM_RTC_SMI_GET_TIME, SERVICE_LENGTH, SERVICE_SIZE, SERVICE_SIZE,
     SMM_RTC_SMI_ARG_TIME, SMM_COMMUNICATE_HEADER_SIZE - 1},
    {"no-message", SMM_RTC_SMI_GET_TIME, SERVICE_LENGTH, 0, 0, SMM_RTC_SMI_ARG_TIME},
    {"short", SMM_RTC_SMI_GET_TIME, SERVICE_LENGTH, 8, 8, SMM_RTC_SMI_ARG_TIME},
    {"header-only", SMM_RTC_SMI_GET_TIME, SERVICE_LENGTH, 16, 16, SMM_RTC_SMI_ARG_TIME},
    {"one-byte-short", SMM_RTC_SMI_GET_TIME, SERVICE_LENGTH, 63, 63, SMM_RTC_SMI_ARG_TIME},
    {"oversized", SMM_RTC_SMI_GET_TIME, SERVICE_LENGTH, 2048, 2048, SMM_RTC_SMI_ARG_TIME},
    {"unknown-operation", 99, SERVICE_LENGTH, SERVICE_SIZE, SERVICE_SIZE, 0},
    {"length-past-buffer", SMM_RTC_SMI_SET_TIME, 1024, SERVICE_SIZE, SERVICE_SIZE,
     SMM_RTC_SMI_ARG_TIME},
    {"header-length-past-buffer", SMM_RTC_SMI_GET_TIME, SERVICE_LENGTH, SERVICE_SIZE,
     SMI_CLIENT_LARGEST_MESSAGE * 16, SMM_RTC_SMI_ARG_TIME},
    {"unknown-argument", SMM_RTC_SMI_GET_TIME, SERVICE_LENGTH, SERVICE_SIZE, SERVICE_SIZE, 0x80},
};

UINT8 mHostileBytes[SMI_CLIENT_LARGEST_MESSAGE];

void SendHostileRequest(const HOSTILE_REQUEST &Request) {
  for (UINT8 &Byte : mHostileBytes) {
    Byte = 0;
  }
  SMM_RTC_SMI_SERVICE_MESSAGE Message = {};
  Message.Header = {Request.Operation, Request.Length, 0};
  Message.Arguments = Request.Arguments;
  Message.Time = {2071, 5, 10, 14, 30, 45, 0, 0, 0x07FF, 0, 0};
  const auto *Source = reinterpret_cast<const UINT8 *>(&Message);
  for (UINTN Index = 0; Index < sizeof(Message) && Index < Request.Size; ++Index) {
    mHostileBytes[Index] = Source[Index];
  }
  const UINTN CommSize =
      Request.CommSize != 0 ? Request.CommSize : SMM_COMMUNICATE_HEADER_SIZE + Request.Size;
  const EFI_STATUS Status =
      SmiClientSendRaw(mFrontGuid, mHostileBytes, Request.Size, Request.MessageLength, CommSize);
  UINT64 Written = 0;
  for (UINTN Index = 0; Index < sizeof(Written) && 8 + Index < Request.Size; ++Index) {
    Written |= static_cast<UINT64>(mHostileBytes[8 + Index]) << (8 * Index);
  }
  Result("smi-hostile")
      .Text("case", Request.Name)
      .Hex("comm", Status)
      .Hex("status", Written)
      .Emit();
}

// An image offered to the loader after the lock, whether or not a copy came before it:
// SMRAM takes no more code.
void SendImageAfterLock() {
  SMM_RTC_SMM_LOADER_MESSAGE Message = {0, 0, 0, 0, sizeof(mHostileBytes) - 40};
  for (UINT8 &Byte : mHostileBytes) {
    Byte = 0xC3;
  }
  const auto *Source = reinterpret_cast<const UINT8 *>(&Message);
  for (UINTN Index = 0; Index < sizeof(Message); ++Index) {
    mHostileBytes[Index] = Source[Index];
  }
  const EFI_STATUS Status =
      SmiClientSendRaw(mLoaderGuid, mHostileBytes, sizeof(mHostileBytes), sizeof(mHostileBytes),
                       SMM_COMMUNICATE_HEADER_SIZE + sizeof(mHostileBytes));
  const auto *Answer = reinterpret_cast<const SMM_RTC_SMM_LOADER_MESSAGE *>(mHostileBytes);
  Result("smi-hostile")
      .Text("case", "image-after-lock")
      .Hex("comm", Status)
      .Hex("status", Answer->LoadStatus)
      .Emit();
}

void SendHostileRequests() {
  for (const HOSTILE_REQUEST &Request : mHostileRequests) {
    SendHostileRequest(Request);
  }
  EFI_TIME Time = {};
  const EFI_STATUS Status = gSmiClientRecord.GetTime(&Time, nullptr);
  Result("smi-after-hostile").Hex("status", Status).Time("time", Time).Emit();
}

// GetTime through the client when the front could not locate the record: the answer a
// caller of the record's slots gets.
void ReportUnavailable() {
  EFI_TIME Time = {};
  Result("smi-unavailable").Hex("gettime", gSmiClientRecord.GetTime(&Time, nullptr)).Emit();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmRtcSmmMain(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *SystemTable) {
  mBootServices = SystemTable->BootServices;
  ApplicationStart(SystemTable);

  ReportSmramMap();
  ReportDispatch();
  const EFI_STATUS ClientStatus = SmiClientInitialize(mBootServices);
  Result("smi-client").Hex("status", ClientStatus).Emit();
  if (!EFI_ERROR(ClientStatus)) {
    SendImageAfterLock();
  }
  const EFI_STATUS Located = EFI_ERROR(ClientStatus) ? ClientStatus : ReportRecord();
  if (!EFI_ERROR(ClientStatus) && EFI_ERROR(Located)) {
    ReportUnavailable();
  }
  if (!EFI_ERROR(Located)) {
    SendHostileRequests();
    RunSmmRtcScenarios(mBootServices, &gSmiClientRecord, &gIoTrace);
    gSmiClientReadsTrace = FALSE;
    ReportGetTimeTiming("smi", &gSmiClientRecord, TIMING_CALLS);
    gSmiClientReadsTrace = TRUE;
  }
  ApplicationEnd(SystemTable);
  return EFI_SUCCESS;
}
