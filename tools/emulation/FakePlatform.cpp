// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the three models of the fake firmware share: the log, the copies of the image and
// their start, the boot services of the Framework and PI platforms, and the public face.
#include "tools/emulation/FakePlatform.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tools/emulation/FakePlatformState.h"

// Calls Entry(ImageHandle, Table) in the Microsoft x64 convention after filling the
// 16 KiB below the current stack pointer, where the entry's frames will lie, with 0xA5.
// A local that the image reads before writing it then holds garbage instead of a lucky 0.
extern "C" EFI_STATUS SmmRtcBenchCallOnDirtyStack(emulation::EFI_IMAGE_ENTRY_POINT Entry,
                                                  EFI_HANDLE ImageHandle, VOID *Table);
asm(R"(
    .pushsection .text
    .p2align 4
    .type SmmRtcBenchCallOnDirtyStack, @function
SmmRtcBenchCallOnDirtyStack:
    push %rbp
    mov %rsp, %rbp
    mov %rdi, %r8
    mov %rsi, %r9
    mov %rdx, %r10
    lea -16384(%rsp), %rdi
    mov $16384, %ecx
    mov $0xA5, %eax
    cld
    rep stosb
    and $-16, %rsp
    sub $32, %rsp
    mov %r9, %rcx
    mov %r10, %rdx
    call *%r8
    mov %rbp, %rsp
    pop %rbp
    ret
    .size SmmRtcBenchCallOnDirtyStack, . - SmmRtcBenchCallOnDirtyStack
    .popsection
)");

namespace emulation {

namespace {

// Ties a Protocol value to its GUID and printed name. ProtocolOf, GuidOf and GuidName all scan the
// table of these rows, so a new Protocol value needs a row there, or GuidOf throws for it.
struct ProtocolName {
  Protocol Which;
  EFI_GUID Guid;
  const char *Name;
};

const ProtocolName mProtocolNames[] = {
    {Protocol::SmmBase, EFI_SMM_BASE_PROTOCOL_GUID, "EFI_SMM_BASE_PROTOCOL"},
    {Protocol::SmmStatusCode, EFI_SMM_STATUS_CODE_PROTOCOL_GUID, "EFI_SMM_STATUS_CODE_PROTOCOL"},
    {Protocol::DebugMask, EFI_DEBUG_MASK_PROTOCOL_GUID, "EFI_DEBUG_MASK_PROTOCOL"},
    {Protocol::LoadedImage, EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL"},
    {Protocol::LoadedImageDevicePath, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
     "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL"},
    {Protocol::SmmRtc, SMM_RTC_PROTOCOL_GUID, "SMM_RTC_PROTOCOL"},
    {Protocol::SmmBase2, EFI_SMM_BASE2_PROTOCOL_GUID, "EFI_SMM_BASE2_PROTOCOL"},
};

// Statuses without a row here are printed in hexadecimal by StatusName.
const std::pair<EFI_STATUS, const char *> mStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},           {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},     {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},   {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"}, {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},       {EFI_TIMEOUT, "EFI_TIMEOUT"},
};

// An unknown GUID gives nullopt, which Configured takes to mean that no failure was set up for it.
std::optional<Protocol> ProtocolOf(const EFI_GUID &Guid) {
  for (const ProtocolName &Entry : mProtocolNames) {
    if (SameGuid(Entry.Guid, Guid)) {
      return Entry.Which;
    }
  }
  return std::nullopt;
}

std::string Hex(UINT64 Value) {
  std::ostringstream Text;
  Text << "0x" << std::hex << std::uppercase << Value;
  return Text.str();
}

// The boot and runtime services' function slots, in table order.
constexpr std::string_view mBootServiceSlots[] = {
    "RaiseTPL",
    "RestoreTPL",
    "AllocatePages",
    "FreePages",
    "GetMemoryMap",
    "AllocatePool",
    "FreePool",
    "CreateEvent",
    "SetTimer",
    "WaitForEvent",
    "SignalEvent",
    "CloseEvent",
    "CheckEvent",
    "InstallProtocolInterface",
    "ReinstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "Reserved",
    "RegisterProtocolNotify",
    "LocateHandle",
    "LocateDevicePath",
    "InstallConfigurationTable",
    "LoadImage",
    "StartImage",
    "Exit",
    "UnloadImage",
    "ExitBootServices",
    "GetNextMonotonicCount",
    "Stall",
    "SetWatchdogTimer",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "LocateHandleBuffer",
    "LocateProtocol",
    "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32",
    "CopyMem",
    "SetMem",
    "CreateEventEx",
};
constexpr std::string_view mRuntimeServiceSlots[] = {
    "GetTime",
    "SetTime",
    "GetWakeupTime",
    "SetWakeupTime",
    "SetVirtualAddressMap",
    "ConvertPointer",
    "GetVariable",
    "GetNextVariableName",
    "SetVariable",
    "GetNextHighMonotonicCount",
    "ResetSystem",
};
constexpr SlotTable mBootServices{"BootServices", mBootServiceSlots, std::size(mBootServiceSlots)};
constexpr SlotTable mRuntimeServices{"RuntimeServices", mRuntimeServiceSlots,
                                     std::size(mRuntimeServiceSlots)};

static_assert(sizeof(EFI_BOOT_SERVICES) ==
              sizeof(EFI_TABLE_HEADER) + sizeof(VOID *) * std::size(mBootServiceSlots));
static_assert(sizeof(EFI_RUNTIME_SERVICES) ==
              sizeof(EFI_TABLE_HEADER) + sizeof(VOID *) * std::size(mRuntimeServiceSlots));

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;      // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42;     // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552;  // "RUNTSERV"
constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;
constexpr UINT32 EfiRuntimeServicesCode = 5;
constexpr UINT32 EfiRuntimeServicesData = 6;

// A device path of one file path node (the path, one UCS-2 unit per byte) and the end node.
std::vector<UINT8> FileDevicePath(const std::string &Path) {
  // The header, two bytes per character and a two-byte terminator: a five-character path needs 4 +
  // 2 * 6 = 16 bytes.
  const std::size_t NodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + 2 * (Path.size() + 1);
  // The node stores its length in 16 bits, so a longer path would have its length cut off. The
  // longest that fits has 32764 characters.
  if (NodeLength > 0xFFFF) {
    throw std::length_error("image path too long for a device path node: " + Path);
  }
  // The length is stored low byte first, as FilePathOf reads it.
  std::vector<UINT8> Bytes = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                              static_cast<UINT8>(NodeLength & 0xFF),
                              static_cast<UINT8>(NodeLength >> 8)};
  for (const char Character : Path) {
    Bytes.push_back(static_cast<UINT8>(Character));
    Bytes.push_back(0);
  }
  // The first two zeros end the path string. The other four bytes are the end node, whose own
  // length is 4.
  Bytes.insert(Bytes.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Bytes;
}

// A table slot is a bare function pointer with no room for context, so the entry functions find
// their platform here. That is why only one platform may exist at a time, and why its tables must
// not be called once it is gone.
FakePlatformState *mActive = nullptr;

// This and the entry functions below carry EFIAPI so that the image can call them in its own
// convention, and they pass their arguments on unchanged. Logging and checks belong in the
// methods.
EFI_STATUS EFIAPI LocateProtocolEntry(EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
  return mActive->LocateProtocol(Guid, Registration, Interface);
}

EFI_STATUS EFIAPI HandleProtocolEntry(EFI_HANDLE Handle, EFI_GUID *Guid, VOID **Interface) {
  return mActive->HandleProtocol(Handle, Guid, Interface);
}

EFI_STATUS EFIAPI InstallProtocolInterfaceEntry(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                                EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  return mActive->InstallProtocolInterface(Handle, Guid, InterfaceType, Interface);
}

}  // namespace

CHAR16 mFirmwareVendor[] = {'S', 'm', 'm', 'R', 't', 'c', ' ', 'b', 'e', 'n', 'c', 'h', 0};

FakePlatformState *ActivePlatform() {
  return mActive;
}

FakePlatformState::FakePlatformState(const std::string &ImagePath, FirmwareModel Model,
                                     FakePlatformOptions Options)
    : Options(std::move(Options)),
      Model(Model),
      ImagePath(ImagePath),
      ImageFile(this->Options.ImageFile ? *this->Options.ImageFile : ReadPeFile(ImagePath)) {}

// The model's tables and platform protocols, then the first copy of the image.
void FakePlatformState::SetUp() {
  switch (Model) {
    case FirmwareModel::FrameworkSmm:
      FillBootTables();
      SetUpFrameworkSmm(Handles.NewHandle());
      break;
    case FirmwareModel::PiSmm:
      FillBootTables();
      SetUpPiSmm(Handles.NewHandle());
      break;
    case FirmwareModel::StandaloneMm:
      SetUpStandaloneMm();
      break;
  }
  LoadCopy(nullptr);
  if (Model == FirmwareModel::FrameworkSmm) {
    Spare = std::make_unique<PeImage>(ImagePath, ImageFile);
  }
}

void FakePlatformState::FillBootTables() {
  System.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
                sizeof(EFI_SYSTEM_TABLE), 0, 0};
  System.FirmwareVendor = mFirmwareVendor;
  System.RuntimeServices = &Runtime;
  System.BootServices = &Boot;

  Boot.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
              sizeof(EFI_BOOT_SERVICES), 0, 0};
  FillWithUnexpected<mBootServices>(&Boot.RaiseTPL);
  Boot.LocateProtocol = LocateProtocolEntry;
  Boot.HandleProtocol = HandleProtocolEntry;
  Boot.InstallProtocolInterface = InstallProtocolInterfaceEntry;

  Runtime.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
                 sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  FillWithUnexpected<mRuntimeServices>(&Runtime.GetTime);
}

void FakePlatformState::Install(EFI_HANDLE Handle, Protocol Which, VOID *Interface) {
  // A protocol listed in LeftOut is skipped, while its handle still exists. Handle is a local copy
  // that the callers have already made with NewHandle, so nothing has to be written back to them.
  if (!Options.LeftOut.contains(Which)) {
    Handles.Install(&Handle, GuidOf(Which), Interface);
  }
}

// Loads one more copy of the image from the bytes read when the platform was made. On the
// Framework and PI platforms it gets an image handle with its loaded image protocol and the
// device path of the file; an MM core's image handle is one of the MM database's.
FakePlatformState::LoadedCopy &FakePlatformState::LoadCopy(EFI_HANDLE ParentHandle) {
  auto Copy = std::make_unique<LoadedCopy>();
  Copy->Image = Spare ? std::move(Spare) : std::make_unique<PeImage>(ImagePath, ImageFile);
  if (Model == FirmwareModel::StandaloneMm) {
    Copy->Handle = SmmHandles.NewHandle();
    Copies.push_back(std::move(Copy));
    return *Copies.back();
  }
  Copy->DevicePath = FileDevicePath(ImagePath);
  auto *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy->DevicePath.data());
  EFI_LOADED_IMAGE_PROTOCOL &Loaded = Copy->LoadedImage;
  Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded.ParentHandle = ParentHandle;
  Loaded.SystemTable = &System;
  Loaded.FilePath = DevicePath;
  Loaded.ImageBase = Copy->Image->Base();
  Loaded.ImageSize = Copy->Image->Size();
  Loaded.ImageCodeType = EfiRuntimeServicesCode;
  Loaded.ImageDataType = EfiRuntimeServicesData;
  Copy->Handle = Handles.NewHandle();
  Install(Copy->Handle, Protocol::LoadedImage, &Loaded);
  Install(Copy->Handle, Protocol::LoadedImageDevicePath, DevicePath);
  Copies.push_back(std::move(Copy));
  return *Copies.back();
}

EFI_STATUS FakePlatformState::RunEntry(const LoadedCopy &Copy, EFI_HANDLE ImageHandle,
                                       VOID *Table) {
  return SmmRtcBenchCallOnDirtyStack(Copy.Image->EntryPoint(), ImageHandle, Table);
}

VOID *FakePlatformState::EntryTable() {
  if (Model == FirmwareModel::StandaloneMm) {
    return Mmst;
  }
  return &System;
}

// Looks up the status set for a protocol. A GUID outside mProtocolNames, or a protocol without an
// entry, gives EFI_SUCCESS.
EFI_STATUS FakePlatformState::Configured(const std::map<Protocol, EFI_STATUS> &Statuses,
                                         const EFI_GUID &Guid) const {
  const std::optional<Protocol> Which = ProtocolOf(Guid);
  if (!Which) {
    return EFI_SUCCESS;
  }
  const auto Found = Statuses.find(*Which);
  return Found == Statuses.end() ? EFI_SUCCESS : Found->second;
}

// The status that call number Call returns: the one planned for its position, if any.
EFI_STATUS FakePlatformState::Planned(std::size_t Call, EFI_STATUS Configured) const {
  // Call is the zero-based index in the log, which also counts stub calls and those of a nested
  // copy. A plan for index 0 thus hits the very first call, and it replaces the configured status
  // even when that is an error.
  const auto Found = Options.CallStatus.find(Call);
  return Found == Options.CallStatus.end() ? Configured : Found->second;
}

// Adds the entry before the call does its work, so a call made from inside another follows it in
// the log. It returns an index and not a reference, because nested calls can make Log reallocate.
std::size_t FakePlatformState::Begin(std::string Service, const EFI_GUID *Guid,
                                     std::vector<UINT64> Arguments) {
  PlatformCall Call{std::move(Service), "", std::move(Arguments), EFI_SUCCESS};
  if (Guid != nullptr) {
    Call.Protocol = GuidName(*Guid);
  }
  Log.push_back(std::move(Call));
  return Log.size() - 1;
}

// Replaces the provisional EFI_SUCCESS from Begin and hands the status back, so every exit of a
// service can be written as return End(...).
EFI_STATUS FakePlatformState::End(std::size_t Call, EFI_STATUS Status) {
  Log[Call].Status = Status;
  return Status;
}

EFI_STATUS FakePlatformState::LocateProtocol(EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
  const std::size_t Call =
      Begin("BootServices.LocateProtocol", Guid, {Raw(Registration), Raw(Interface)});
  if (Guid == nullptr || Interface == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  const EFI_STATUS Status = Planned(Call, Configured(Options.LocateProtocolStatus, *Guid));
  // A configured error returns before the lookup, so *Interface is not written. A warning is not
  // an error: the lookup goes ahead, and the warning is returned if it succeeds.
  if (EFI_ERROR(Status)) {
    return End(Call, Status);
  }
  const EFI_STATUS Found = Handles.LocateProtocol(*Guid, Interface);
  return End(Call, EFI_ERROR(Found) ? Found : Status);
}

EFI_STATUS FakePlatformState::HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Guid, VOID **Interface) {
  const std::size_t Call =
      Begin("BootServices.HandleProtocol", Guid, {Raw(Handle), Raw(Interface)});
  if (Guid == nullptr || Interface == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  const EFI_STATUS Status = Planned(Call, Configured(Options.HandleProtocolStatus, *Guid));
  if (EFI_ERROR(Status)) {
    return End(Call, Status);
  }
  // With AnswerNullHandle set, a NULL handle is served as if it were the first copy's. The log
  // still shows the NULL that the caller passed.
  const EFI_HANDLE Asked =
      Handle == nullptr && Options.AnswerNullHandle ? Copies.front()->Handle : Handle;
  const EFI_STATUS Found = Handles.HandleProtocol(Asked, *Guid, Interface);
  return End(Call, EFI_ERROR(Found) ? Found : Status);
}

// This and the SMM variant below differ only in the database they fill, the name they log and the
// option that supplies their status.
EFI_STATUS FakePlatformState::InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                                       EFI_INTERFACE_TYPE InterfaceType,
                                                       VOID *Interface) {
  return InstallInto(Handles, "BootServices.InstallProtocolInterface",
                     Options.InstallProtocolInterfaceStatus, Handle, Guid, InterfaceType,
                     Interface);
}

// A NULL *Handle makes a new handle in Database and writes it back; otherwise the protocol
// joins the existing handle, which must not carry it yet.
EFI_STATUS FakePlatformState::InstallInto(HandleDatabase &Database, std::string Service,
                                          EFI_STATUS Configured, EFI_HANDLE *Handle, EFI_GUID *Guid,
                                          EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  // Logs both the address of the handle variable and its value before the install, so a request
  // for a new handle shows as 0 in second place. The value is read only if the address is not
  // null.
  const std::size_t Call = Begin(std::move(Service), Guid,
                                 {Raw(Handle), Handle != nullptr ? Raw(*Handle) : 0,
                                  static_cast<UINT64>(InterfaceType), Raw(Interface)});
  if (Handle == nullptr || Guid == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  // Configured is the parameter here, hiding the method of the same name.
  const EFI_STATUS Status = Planned(Call, Configured);
  if (EFI_ERROR(Status)) {
    return End(Call, Status);
  }
  const EFI_STATUS Installed = Database.Install(Handle, *Guid, Interface);
  return End(Call, EFI_ERROR(Installed) ? Installed : Status);
}

// LocateProtocol over Database, as the SMM and MM tables serve it: a protocol that is
// there is found before the planned status applies.
EFI_STATUS FakePlatformState::LocateIn(const HandleDatabase &Database, std::string Service,
                                       EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
  const std::size_t Call = Begin(std::move(Service), Guid, {Raw(Registration), Raw(Interface)});
  if (Guid == nullptr || Interface == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  const EFI_STATUS Found = Database.LocateProtocol(*Guid, Interface);
  if (EFI_ERROR(Found)) {
    return End(Call, Found);
  }
  return End(Call, Planned(Call, EFI_SUCCESS));
}

EFI_STATUS FakePlatformState::Unexpected(const SlotTable &Names, std::size_t Slot) {
  const std::size_t Call =
      Begin(std::string(Names.Table) + "." + std::string(Names.Slots[Slot]), nullptr, {});
  return End(Call, EFI_UNSUPPORTED);
}

// The reference points into the static name table and stays valid for the whole run. A value
// without a row throws.
const EFI_GUID &GuidOf(Protocol Which) {
  for (const ProtocolName &Entry : mProtocolNames) {
    if (Entry.Which == Which) {
      return Entry.Guid;
    }
  }
  throw std::invalid_argument("unknown protocol");
}

std::string GuidName(const EFI_GUID &Guid) {
  for (const ProtocolName &Entry : mProtocolNames) {
    if (SameGuid(Entry.Guid, Guid)) {
      return Entry.Name;
    }
  }
  // 32 hexadecimal digits, four hyphens and the terminating zero make 37 characters.
  char Text[37];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string StatusName(EFI_STATUS Status) {
  for (const auto &[Value, Name] : mStatusNames) {
    if (Value == Status) {
      return Name;
    }
  }
  return Hex(Status);
}

// Gives text such as "BootServices.LocateProtocol[EFI_SMM_BASE_PROTOCOL](0x0, 0x10) =
// EFI_SUCCESS". NameOf turns each argument into text, so a caller can show names in place of
// addresses that change between runs.
std::string Describe(const PlatformCall &Call, const std::function<std::string(UINT64)> &NameOf) {
  std::string Text = Call.Service;
  if (!Call.Protocol.empty()) {
    Text += "[" + Call.Protocol + "]";
  }
  Text += "(";
  for (std::size_t Index = 0; Index < Call.Arguments.size(); Index++) {
    Text += (Index == 0 ? "" : ", ") + NameOf(Call.Arguments[Index]);
  }
  return Text + ") = " + StatusName(Call.Status);
}

std::ostream &operator<<(std::ostream &Stream, const PlatformCall &Call) {
  return Stream << Describe(Call, Hex);
}

FakePlatform::FakePlatform(const std::string &ImagePath, EFI_SMM_SYSTEM_TABLE *Smst,
                           FakePlatformOptions Options) {
  auto Made = NewState(ImagePath, FirmwareModel::FrameworkSmm, std::move(Options));
  Made->Smst = Smst;
  Activate(std::move(Made));
}

FakePlatform::FakePlatform(const std::string &ImagePath, EFI_SMM_SYSTEM_TABLE2 *Smst2,
                           FakePlatformOptions Options) {
  auto Made = NewState(ImagePath, FirmwareModel::PiSmm, std::move(Options));
  Made->Smst2 = Smst2;
  Activate(std::move(Made));
}

FakePlatform::FakePlatform(const std::string &ImagePath, EFI_MM_SYSTEM_TABLE *Mmst,
                           FakePlatformOptions Options) {
  auto Made = NewState(ImagePath, FirmwareModel::StandaloneMm, std::move(Options));
  Made->Mmst = Mmst;
  Activate(std::move(Made));
}

std::unique_ptr<FakePlatformState> FakePlatform::NewState(const std::string &ImagePath,
                                                          FirmwareModel Model,
                                                          FakePlatformOptions Options) {
  if (mActive != nullptr) {
    throw std::logic_error("only one FakePlatform may exist at a time");
  }
  return std::make_unique<FakePlatformState>(ImagePath, Model, std::move(Options));
}

void FakePlatform::Activate(std::unique_ptr<FakePlatformState> Made) {
  Made->SetUp();
  State = std::move(Made);
  mActive = State.get();
}

FakePlatform::~FakePlatform() {
  if (State != nullptr) {
    mActive = nullptr;
  }
}

EFI_STATUS FakePlatform::Start() {
  const FakePlatformState::LoadedCopy &First = *State->Copies.front();
  const EFI_HANDLE Handle = State->Options.StartWithNullImageHandle ? nullptr : First.Handle;
  VOID *const Table = State->Options.StartWithNullTable ? nullptr : State->EntryTable();
  const EFI_STATUS Status = State->RunEntry(First, Handle, Table);
  State->LogSizeAtStartReturn = State->Log.size();
  return Status;
}

FirmwareModel FakePlatform::Model() const {
  return State->Model;
}

EFI_SYSTEM_TABLE *FakePlatform::SystemTable() {
  return State->Model == FirmwareModel::StandaloneMm ? nullptr : &State->System;
}

const PeImage &FakePlatform::FirstCopy() const {
  return *State->Copies.front()->Image;
}

// Null until Register has loaded the second copy. It is there even if that copy's entry then
// failed.
const PeImage *FakePlatform::SecondCopy() const {
  return State->Copies.size() > 1 ? State->Copies[1]->Image.get() : nullptr;
}

EFI_HANDLE FakePlatform::FirstImageHandle() const {
  return State->Copies.front()->Handle;
}

EFI_HANDLE FakePlatform::SecondImageHandle() const {
  return State->Copies.size() > 1 ? State->Copies[1]->Handle : nullptr;
}

const PeImage *FakePlatform::SmramCopy() const {
  return State->Model == FirmwareModel::FrameworkSmm ? SecondCopy() : &FirstCopy();
}

std::optional<EFI_STATUS> FakePlatform::SecondRunStatus() const {
  return State->SecondRunStatus;
}

// Searches the boot services' database only; what a PI image installs through its SMM table is
// found by FindSmmInterface.
VOID *FakePlatform::FindInterface(const EFI_GUID &Protocol, EFI_HANDLE Handle) const {
  return State->Handles.Find(Protocol, Handle);
}

VOID *FakePlatform::FindSmmInterface(const EFI_GUID &Protocol) const {
  return State->SmmHandles.Find(Protocol);
}

// Searches the SMM database on a PI platform and the boot database otherwise. The cast is
// unchecked and trusts that what was installed under this GUID is such a record.
const SMM_RTC_PROTOCOL *FakePlatform::FindRecord() const {
  return static_cast<const SMM_RTC_PROTOCOL *>(
      State->RecordDatabase().Find(GuidOf(Protocol::SmmRtc)));
}

EFI_HANDLE FakePlatform::RecordHandle() const {
  return State->RecordDatabase().HandleWith(GuidOf(Protocol::SmmRtc));
}

// This is the live log, not a copy: later calls append to it and can invalidate references to its
// entries.
const std::vector<PlatformCall> &FakePlatform::Calls() const {
  return State->Log;
}

std::vector<PlatformCall> FakePlatform::BootServiceCallsAfterStart() const {
  std::vector<PlatformCall> Calls;
  // Before Start has returned there is no boundary to count from, so the result is empty.
  if (!State->LogSizeAtStartReturn) {
    return Calls;
  }
  for (std::size_t Index = *State->LogSizeAtStartReturn; Index < State->Log.size(); Index++) {
    // The prefix includes the dot and matches implemented services and stubs alike, while calls
    // such as "Smst2.SmmLocateProtocol" are passed over.
    if (State->Log[Index].Service.starts_with("BootServices.")) {
      Calls.push_back(State->Log[Index]);
    }
  }
  return Calls;
}

}  // namespace emulation
