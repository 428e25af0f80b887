// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/emulation/FakePlatform.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

// Calls Entry(ImageHandle, SystemTable) in the Microsoft x64 convention after filling the
// 16 KiB below the current stack pointer, where the entry's frames will lie, with 0xA5.
// A local that the image reads before writing it then holds garbage instead of a lucky 0.
extern "C" EFI_STATUS SmmRtcBenchCallOnDirtyStack(emulation::EFI_IMAGE_ENTRY_POINT Entry,
                                                  EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);
// The arguments arrive in the System V registers rdi, rsi and rdx and move to r8, r9 and r10
// first, because rep stosb uses rdi, rcx and al. The fill runs upwards from rsp - 16384 and stops
// just below rsp, so the saved rbp and the return address survive. Then the stack is aligned to 16
// bytes, the 32 bytes of shadow space that the Microsoft convention demands are reserved, and the
// entry gets its arguments in rcx and rdx. The callee preserves rbp, from which rsp is restored.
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

// The log stores every argument as a UINT64, so that pointers, handles and plain numbers share one
// list.
template <typename T>
UINT64 Raw(T *Pointer) {
  return reinterpret_cast<UINT64>(Pointer);
}

// The names of every function slot of each table the platform hands out, in table order.
// A slot that the fake does not implement logs "<table>.<slot>" and returns EFI_UNSUPPORTED.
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
constexpr std::string_view mSmmBaseSlots[] = {
    "Register", "UnRegister",      "Communicate", "RegisterCallback",
    "InSmm",    "SmmAllocatePool", "SmmFreePool", "GetSmstLocation",
};
constexpr std::string_view mDebugMaskSlots[] = {"GetDebugMask", "SetDebugMask"};
constexpr std::string_view mSmmBase2Slots[] = {"InSmm", "GetSmstLocation"};
// The PI SMM table's function slots, in three runs between its data members; SmmIo is the
// device's own.
constexpr std::string_view mSmst2ConfigurationSlots[] = {"SmmInstallConfigurationTable"};
constexpr std::string_view mSmst2MemorySlots[] = {
    "SmmAllocatePool", "SmmFreePool", "SmmAllocatePages", "SmmFreePages", "SmmStartupThisAp",
};
constexpr std::string_view mSmst2ProtocolSlots[] = {
    "SmmInstallProtocolInterface",
    "SmmUninstallProtocolInterface",
    "SmmHandleProtocol",
    "SmmRegisterProtocolNotify",
    "SmmLocateHandle",
    "SmmLocateProtocol",
    "SmiManage",
    "SmiHandlerRegister",
    "SmiHandlerUnRegister",
};
constexpr std::string_view mStatusCodeSlots[] = {"ReportStatusCode"};

// Describes one run of function slots. Count sets at compile time how many stubs are made, and
// Slots gives Unexpected the name to log at run time.
struct SlotTable {
  std::string_view Table;
  const std::string_view *Slots;
  std::size_t Count;
};

// The values index mSlotTables and are also the template arguments of the stubs, so the
// enumerators must stay in the order of that array's rows.
enum TableId : std::size_t {
  BootTable,
  RuntimeTable,
  SmmBaseTable,
  DebugMaskTable,
  StatusCodeTable,
  SmmBase2Table,
  Smst2ConfigurationTable,
  Smst2MemoryTable,
  Smst2ProtocolTable
};

// The last three rows share the name "Smst2" because they are runs of one table, so a stub in any
// of them logs as "Smst2.<slot>".
constexpr SlotTable mSlotTables[] = {
    {"BootServices", mBootServiceSlots, std::size(mBootServiceSlots)},
    {"RuntimeServices", mRuntimeServiceSlots, std::size(mRuntimeServiceSlots)},
    {"SmmBase", mSmmBaseSlots, std::size(mSmmBaseSlots)},
    {"DebugMask", mDebugMaskSlots, std::size(mDebugMaskSlots)},
    {"SmmStatusCode", mStatusCodeSlots, std::size(mStatusCodeSlots)},
    {"SmmBase2", mSmmBase2Slots, std::size(mSmmBase2Slots)},
    {"Smst2", mSmst2ConfigurationSlots, std::size(mSmst2ConfigurationSlots)},
    {"Smst2", mSmst2MemorySlots, std::size(mSmst2MemorySlots)},
    {"Smst2", mSmst2ProtocolSlots, std::size(mSmst2ProtocolSlots)},
};

// FillWithUnexpected copies one pointer per listed name over consecutive slots. These checks tie
// list lengths to the structures: a name too many would write past the end, and one too few would
// leave a slot without a stub.
static_assert(sizeof(EFI_BOOT_SERVICES) ==
              sizeof(EFI_TABLE_HEADER) + sizeof(VOID *) * std::size(mBootServiceSlots));
static_assert(sizeof(EFI_RUNTIME_SERVICES) ==
              sizeof(EFI_TABLE_HEADER) + sizeof(VOID *) * std::size(mRuntimeServiceSlots));
static_assert(sizeof(EFI_SMM_BASE_PROTOCOL) == sizeof(VOID *) * std::size(mSmmBaseSlots));
// The INT64 stands for the data member that precedes the two function slots.
static_assert(sizeof(EFI_DEBUG_MASK_PROTOCOL) ==
              sizeof(INT64) + sizeof(VOID *) * std::size(mDebugMaskSlots));
static_assert(sizeof(EFI_SMM_STATUS_CODE_PROTOCOL) == sizeof(VOID *) * std::size(mStatusCodeSlots));
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == sizeof(VOID *) * std::size(mSmmBase2Slots));
// This run ends in the middle of the table, so it is measured from its first slot to its last:
// five names put SmmStartupThisAp four pointers after SmmAllocatePool.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) ==
              offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) +
                  sizeof(VOID *) * (std::size(mSmst2MemorySlots) - 1));
// The protocol run must reach exactly to the end of the table.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) ==
              offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) +
                  sizeof(VOID *) * std::size(mSmst2ProtocolSlots));

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;      // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42;     // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552;  // "RUNTSERV"
constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53;                      // "SMST"
// The major version is in the high half and the minor in the low half: 2 * 65536 + 70 = 0x20046.
constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2 << 16) | 70;
constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;
constexpr UINT32 EfiRuntimeServicesCode = 5;
constexpr UINT32 EfiRuntimeServicesData = 6;

CHAR16 mFirmwareVendor[] = {'S', 'm', 'm', 'R', 't', 'c', ' ', 'b', 'e', 'n', 'c', 'h', 0};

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

// The path of the first file path node of a device path, if it has one.
std::optional<std::string> FilePathOf(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  while (Node != nullptr && Node->Type != END_DEVICE_PATH_TYPE) {
    const std::size_t Length = Node->Length[0] | (Node->Length[1] << 8);
    // A node shorter than its own header is malformed, and a length of 0 would keep the walk on
    // the same node for ever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return std::nullopt;
    }
    const auto *Bytes = reinterpret_cast<const UINT8 *>(Node);
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      std::string Path;
      // Offset + 1 < Length keeps both bytes of a unit inside the node, so a path without a
      // terminator ends at the node's end.
      for (std::size_t Offset = sizeof(EFI_DEVICE_PATH_PROTOCOL); Offset + 1 < Length;
           Offset += 2) {
        const UINT16 Unit = Bytes[Offset] | (Bytes[Offset + 1] << 8);
        if (Unit == 0) {
          break;
        }
        // Keeps the low byte of the unit, the reverse of FileDevicePath, which writes each path
        // byte as one unit.
        Path.push_back(static_cast<char>(Unit));
      }
      return Path;
    }
    // The next node starts right after this one, Length bytes on from its header.
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Length);
  }
  return std::nullopt;
}

}  // namespace

// Holds all that a FakePlatform owns: the tables given to the image, the two handle databases, the
// loaded copies and the call log. A call from the image goes through a table slot to a free entry
// function, which forwards it through mActive to a method here. Such a method logs the call with
// Begin, picks a status from Options, does its work and closes the log entry with End. Register
// can load a second copy and run it while the first is still running.
class FakePlatformState {
 public:
  FakePlatformState(const std::string &ImagePath, EFI_SMM_SYSTEM_TABLE *Smst,
                    EFI_SMM_SYSTEM_TABLE2 *Smst2, FakePlatformOptions Options);

  // Owns what the installed interfaces point to: the loaded image protocol and the bytes of the
  // device path. It must stay alive and in place for as long as Handles refers to them.
  struct LoadedCopy {
    std::unique_ptr<PeImage> Image;
    std::vector<UINT8> DevicePath;
    EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
    EFI_HANDLE Handle = nullptr;
  };

  EFI_STATUS LocateProtocol(EFI_GUID *Guid, VOID *Registration, VOID **Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Guid, VOID **Interface);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                      EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                         EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS SmmLocateProtocol(EFI_GUID *Guid, VOID *Registration, VOID **Interface);
  EFI_STATUS GetSmstLocation2(EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Table);
  EFI_STATUS GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *Mask);
  EFI_STATUS InSmm(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *Flag);
  EFI_STATUS GetSmstLocation(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Table);
  EFI_STATUS Register(EFI_SMM_BASE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                      VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                      BOOLEAN LegacyIA32Binary);
  EFI_STATUS Unexpected(std::size_t Table, std::size_t Slot);

  EFI_STATUS RunEntry(const LoadedCopy &Copy, EFI_HANDLE ImageHandle);
  // A non-null Smst2 is the only thing that marks a PI platform.
  bool IsPi() const { return Smst2 != nullptr; }
  // The database into which the record is installed: the SMM one on a PI platform.
  const HandleDatabase &RecordDatabase() const { return IsPi() ? SmmHandles : Handles; }

  const FakePlatformOptions Options;
  // Both tables belong to the caller. The two-table FakePlatform constructor is reached with one
  // of them null, depending on which overload was used.
  EFI_SMM_SYSTEM_TABLE *const Smst;
  EFI_SMM_SYSTEM_TABLE2 *const Smst2;
  // The one file the platform holds: every copy is loaded from these bytes, read once.
  const std::string ImagePath;
  const std::vector<UINT8> ImageFile;
  EFI_SYSTEM_TABLE System{};
  EFI_BOOT_SERVICES Boot{};
  EFI_RUNTIME_SERVICES Runtime{};
  EFI_SMM_BASE_PROTOCOL SmmBase{};
  EFI_SMM_STATUS_CODE_PROTOCOL StatusCode{};
  EFI_DEBUG_MASK_PROTOCOL DebugMask{};
  EFI_SMM_BASE2_PROTOCOL SmmBase2{};
  HandleDatabase Handles;     // the boot services' handle database
  HandleDatabase SmmHandles;  // the SMM handle database of a PI platform
  // The copies live behind unique_ptr so that growing the vector does not move them, because
  // installed interfaces and returned references point into them.
  std::vector<std::unique_ptr<LoadedCopy>> Copies;
  std::vector<PlatformCall> Log;
  // True only while Register runs the second copy's entry. InSmm chooses its answer by it.
  bool Nested = false;
  // Empty until Register has run a second copy; a copy that fails to load leaves it empty.
  std::optional<EFI_STATUS> SecondRunStatus;
  // The log's length when Start returned, so entries from this index on were made later. Empty
  // until then.
  std::optional<std::size_t> LogSizeAtStartReturn;

 private:
  void FillTables();
  void FillPiTables();
  EFI_STATUS InstallInto(HandleDatabase &Database, std::string Service, EFI_STATUS Configured,
                         EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE InterfaceType,
                         VOID *Interface);
  void Install(EFI_HANDLE Handle, Protocol Which, VOID *Interface);
  LoadedCopy &LoadCopy(EFI_HANDLE ParentHandle);
  EFI_STATUS Configured(const std::map<Protocol, EFI_STATUS> &Statuses, const EFI_GUID &Guid) const;
  EFI_STATUS Planned(std::size_t Call, EFI_STATUS Configured) const;
  std::size_t Begin(std::string Service, const EFI_GUID *Guid, std::vector<UINT64> Arguments);
  EFI_STATUS End(std::size_t Call, EFI_STATUS Status);
};

namespace {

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

EFI_STATUS EFIAPI GetDebugMaskEntry(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *Mask) {
  return mActive->GetDebugMask(This, Mask);
}

EFI_STATUS EFIAPI InSmmEntry(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *Flag) {
  return mActive->InSmm(This, Flag);
}

EFI_STATUS EFIAPI GetSmstLocationEntry(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Table) {
  return mActive->GetSmstLocation(This, Table);
}

EFI_STATUS EFIAPI SmmInstallProtocolInterfaceEntry(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                                   EFI_INTERFACE_TYPE InterfaceType,
                                                   VOID *Interface) {
  return mActive->SmmInstallProtocolInterface(Handle, Guid, InterfaceType, Interface);
}

EFI_STATUS EFIAPI SmmLocateProtocolEntry(EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
  return mActive->SmmLocateProtocol(Guid, Registration, Interface);
}

EFI_STATUS EFIAPI GetSmstLocation2Entry(EFI_SMM_BASE2_PROTOCOL *This,
                                        EFI_SMM_SYSTEM_TABLE2 **Table) {
  return mActive->GetSmstLocation2(This, Table);
}

EFI_STATUS EFIAPI RegisterEntry(EFI_SMM_BASE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                BOOLEAN LegacyIA32Binary) {
  return mActive->Register(This, FilePath, SourceBuffer, SourceSize, ImageHandle, LegacyIA32Binary);
}

// One stub per slot, so that the log names the slot. Its caller's arguments are ignored,
// which the Microsoft x64 convention allows: the caller owns and cleans up its arguments.
template <std::size_t Table, std::size_t Slot>
EFI_STATUS EFIAPI UnexpectedEntry() {
  return mActive->Unexpected(Table, Slot);
}

// Expands the index sequence into one UnexpectedEntry instance per slot, so that each slot has its
// own address and, through its template arguments, its own name.
template <std::size_t Table, std::size_t... Slots>
void FillWithUnexpected(VOID *FirstSlot, std::index_sequence<Slots...>) {
  VOID *const Stubs[] = {reinterpret_cast<VOID *>(&UnexpectedEntry<Table, Slots>)...};
  // Writes beyond the member that FirstSlot points to, across the whole run of slots, and so
  // relies on the name list matching the structure's layout.
  std::memcpy(FirstSlot, Stubs, sizeof Stubs);
}

template <std::size_t Table>
void FillWithUnexpected(VOID *FirstSlot) {
  FillWithUnexpected<Table>(FirstSlot, std::make_index_sequence<mSlotTables[Table].Count>{});
}

}  // namespace

// A Framework platform (Smst given) has the SMM base with the status code and debug mask
// protocols; a PI platform (Smst2 given) has the SMM base 2 alone.
FakePlatformState::FakePlatformState(const std::string &ImagePath, EFI_SMM_SYSTEM_TABLE *Smst,
                                     EFI_SMM_SYSTEM_TABLE2 *Smst2, FakePlatformOptions Options)
    : Options(std::move(Options)),
      Smst(Smst),
      Smst2(Smst2),
      ImagePath(ImagePath),
      ImageFile(ReadPeFile(ImagePath)) {
  // In this body the name Options means the parameter, which has already been moved from. Install
  // and LoadCopy read the member.
  FillTables();
  // All platform protocols share this one handle; each image copy gets a handle of its own later.
  const EFI_HANDLE Platform = Handles.NewHandle();
  if (IsPi()) {
    FillPiTables();
    Install(Platform, Protocol::SmmBase2, &SmmBase2);
  } else {
    Install(Platform, Protocol::SmmBase, &SmmBase);
    Install(Platform, Protocol::SmmStatusCode, &StatusCode);
    Install(Platform, Protocol::DebugMask, &DebugMask);
  }
  // The first copy has no parent image. It is only loaded here, and Start runs it.
  LoadCopy(nullptr);
}

// Each table is first filled with logging stubs, and then the slots the platform implements are
// overwritten. The reverse order would replace the real entries with stubs.
void FakePlatformState::FillTables() {
  System.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
                sizeof(EFI_SYSTEM_TABLE), 0, 0};
  System.FirmwareVendor = mFirmwareVendor;
  System.RuntimeServices = &Runtime;
  System.BootServices = &Boot;

  Boot.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
              sizeof(EFI_BOOT_SERVICES), 0, 0};
  FillWithUnexpected<BootTable>(&Boot.RaiseTPL);
  Boot.LocateProtocol = LocateProtocolEntry;
  Boot.HandleProtocol = HandleProtocolEntry;
  Boot.InstallProtocolInterface = InstallProtocolInterfaceEntry;

  Runtime.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
                 sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  // No runtime service is implemented, so each one logs its call and returns EFI_UNSUPPORTED.
  FillWithUnexpected<RuntimeTable>(&Runtime.GetTime);

  // The Framework tables are filled on a PI platform too, but the constructor does not install
  // them there, so the image cannot look them up.
  FillWithUnexpected<SmmBaseTable>(&SmmBase.Register);
  SmmBase.Register = RegisterEntry;
  SmmBase.InSmm = InSmmEntry;
  SmmBase.GetSmstLocation = GetSmstLocationEntry;

  FillWithUnexpected<DebugMaskTable>(&DebugMask.GetDebugMask);
  DebugMask.GetDebugMask = GetDebugMaskEntry;

  FillWithUnexpected<StatusCodeTable>(&StatusCode.ReportStatusCode);
}

// The SMM base 2 and every slot of the PI SMM table but its SmmIo, which is the device's.
void FakePlatformState::FillPiTables() {
  // InSmm keeps its stub here: on a PI platform only the table lookup of the SMM base 2 is
  // answered.
  FillWithUnexpected<SmmBase2Table>(&SmmBase2.InSmm);
  SmmBase2.GetSmstLocation = GetSmstLocation2Entry;

  Smst2->Hdr = {SMM_SMST_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SMM_SYSTEM_TABLE2),
                0, 0};
  Smst2->SmmFirmwareVendor = mFirmwareVendor;
  FillWithUnexpected<Smst2ConfigurationTable>(&Smst2->SmmInstallConfigurationTable);
  FillWithUnexpected<Smst2MemoryTable>(&Smst2->SmmAllocatePool);
  FillWithUnexpected<Smst2ProtocolTable>(&Smst2->SmmInstallProtocolInterface);
  // These two must follow the fill above, which covers their slots as well.
  Smst2->SmmInstallProtocolInterface = SmmInstallProtocolInterfaceEntry;
  Smst2->SmmLocateProtocol = SmmLocateProtocolEntry;
  Smst2->NumberOfCpus = 1;
}

void FakePlatformState::Install(EFI_HANDLE Handle, Protocol Which, VOID *Interface) {
  // A protocol listed in LeftOut is skipped, while its handle still exists. Handle is a local copy
  // that the callers have already made with NewHandle, so nothing has to be written back to them.
  if (!Options.LeftOut.contains(Which)) {
    Handles.Install(&Handle, GuidOf(Which), Interface);
  }
}

// Loads one more copy of the image from the bytes read when the platform was made, and
// gives it an image handle with its loaded image protocol and the device path of the file.
FakePlatformState::LoadedCopy &FakePlatformState::LoadCopy(EFI_HANDLE ParentHandle) {
  auto Copy = std::make_unique<LoadedCopy>();
  // Loading the image and building its device path come before any handle is made, so if either
  // throws, Handles and Copies are unchanged.
  Copy->Image = std::make_unique<PeImage>(ImagePath, ImageFile);
  Copy->DevicePath = FileDevicePath(ImagePath);
  // This points into the vector's heap buffer, which stays put when the unique_ptr is moved into
  // Copies. The vector must not be resized afterwards.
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

// Both copies start through here and so on a dirtied stack. The handle is separate from the copy
// because Start may have to pass NULL in its place.
EFI_STATUS FakePlatformState::RunEntry(const LoadedCopy &Copy, EFI_HANDLE ImageHandle) {
  return SmmRtcBenchCallOnDirtyStack(Copy.Image->EntryPoint(), ImageHandle, &System);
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

EFI_STATUS FakePlatformState::SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Guid,
                                                          EFI_INTERFACE_TYPE InterfaceType,
                                                          VOID *Interface) {
  return InstallInto(SmmHandles, "Smst2.SmmInstallProtocolInterface",
                     Options.SmmInstallProtocolInterfaceStatus, Handle, Guid, InterfaceType,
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

EFI_STATUS FakePlatformState::SmmLocateProtocol(EFI_GUID *Guid, VOID *Registration,
                                                VOID **Interface) {
  const std::size_t Call =
      Begin("Smst2.SmmLocateProtocol", Guid, {Raw(Registration), Raw(Interface)});
  if (Guid == nullptr || Interface == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  // Unlike the boot service, the lookup comes first, so a lookup that fails is reported even if
  // another status is planned for this call. No per-protocol status is consulted.
  const EFI_STATUS Found = SmmHandles.LocateProtocol(*Guid, Interface);
  if (EFI_ERROR(Found)) {
    return End(Call, Found);
  }
  return End(Call, Planned(Call, EFI_SUCCESS));
}

EFI_STATUS FakePlatformState::GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *Mask) {
  const std::size_t Call = Begin("DebugMask.GetDebugMask", nullptr, {Raw(This), Raw(Mask)});
  if (Mask == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  const EFI_STATUS Status = Planned(Call, Options.GetDebugMaskStatus);
  // On an error the caller's variable keeps its old value, as with a real service that fails
  // before writing its output.
  if (!EFI_ERROR(Status)) {
    *Mask = Options.DebugMask;
  }
  return End(Call, Status);
}

EFI_STATUS FakePlatformState::InSmm(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *Flag) {
  const std::size_t Call = Begin("SmmBase.InSmm", nullptr, {Raw(This), Raw(Flag)});
  // The same service answers differently for the two copies: InSmmNested while Register runs the
  // second one, InSmmOutside at other times.
  const InSmmAnswer &Answer = Nested ? Options.InSmmNested : Options.InSmmOutside;
  if (Flag == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  const EFI_STATUS Status = Planned(Call, Answer.Status);
  if (!EFI_ERROR(Status)) {
    *Flag = Answer.Flag;
  }
  return End(Call, Status);
}

EFI_STATUS FakePlatformState::GetSmstLocation(EFI_SMM_BASE_PROTOCOL *This,
                                              EFI_SMM_SYSTEM_TABLE **Table) {
  const std::size_t Call = Begin("SmmBase.GetSmstLocation", nullptr, {Raw(This), Raw(Table)});
  if (Table == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  const EFI_STATUS Status = Planned(Call, Options.GetSmstLocationStatus);
  // GetSmstLocationWritesNull lets the call succeed and still deliver a null table, which
  // exercises a caller that checks only the status.
  if (!EFI_ERROR(Status)) {
    *Table = Options.GetSmstLocationWritesNull ? nullptr : Smst;
  }
  return End(Call, Status);
}

EFI_STATUS FakePlatformState::GetSmstLocation2(EFI_SMM_BASE2_PROTOCOL *This,
                                               EFI_SMM_SYSTEM_TABLE2 **Table) {
  const std::size_t Call = Begin("SmmBase2.GetSmstLocation", nullptr, {Raw(This), Raw(Table)});
  if (Table == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  // The PI variant obeys the same two options as the Framework one, so a test configures either
  // platform alike.
  const EFI_STATUS Status = Planned(Call, Options.GetSmstLocationStatus);
  if (!EFI_ERROR(Status)) {
    *Table = Options.GetSmstLocationWritesNull ? nullptr : Smst2;
  }
  return End(Call, Status);
}

// Loads the file that FilePath names as the second copy, gives it an image handle and runs
// its entry with InSmm answering as inside SMM. The platform has room for one such copy.
EFI_STATUS FakePlatformState::Register(EFI_SMM_BASE_PROTOCOL *This,
                                       EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                                       UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                       BOOLEAN LegacyIA32Binary) {
  const std::size_t Call = Begin("SmmBase.Register", nullptr,
                                 {Raw(This), Raw(FilePath), Raw(SourceBuffer), SourceSize,
                                  Raw(ImageHandle), LegacyIA32Binary});
  // Here the planned or configured status is settled before the arguments are checked, so an error
  // set up by a test is returned even for a bad call.
  const EFI_STATUS Status = Planned(Call, Options.RegisterStatus);
  if (EFI_ERROR(Status)) {
    return End(Call, Status);
  }
  if (ImageHandle == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  // Only loading by path is offered, not from a buffer or as a 32-bit image, and only while the
  // first copy is the sole one.
  if (SourceBuffer != nullptr || LegacyIA32Binary != FALSE || Copies.size() > 1) {
    return End(Call, EFI_UNSUPPORTED);
  }
  const std::optional<std::string> Path = FilePathOf(FilePath);
  if (!Path) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  // The path must match the constructor's string exactly. It is not opened; the copy is made from
  // the bytes already in ImageFile.
  if (*Path != ImagePath) {
    return End(Call, EFI_NOT_FOUND);
  }
  LoadedCopy *Copy = nullptr;
  // The caller is the image, which expects a status and not a C++ exception, so a failed load is
  // printed and turned into EFI_LOAD_ERROR.
  try {
    Copy = &LoadCopy(Copies.front()->Handle);
  } catch (const std::exception &Error) {
    std::cerr << "SmmBase.Register: " << Error.what() << '\n';
    return End(Call, EFI_LOAD_ERROR);
  }
  *ImageHandle = Copy->Handle;
  // Set only around the run, so that InSmm gives the nested answer to the second copy and the
  // outside answer again once control is back in the first.
  Nested = true;
  const EFI_STATUS RunStatus = RunEntry(*Copy, Copy->Handle);
  Nested = false;
  SecondRunStatus = RunStatus;
  // An error from the second entry becomes the result of Register; otherwise the status chosen at
  // the start is returned. The copy stays loaded either way, so a further Register gets
  // EFI_UNSUPPORTED.
  return End(Call, EFI_ERROR(RunStatus) ? RunStatus : Status);
}

// Table and Slot come from the stub's template arguments: RuntimeTable with slot 0 logs
// "RuntimeServices.GetTime". The argument list is empty because the stub does not read what it was
// passed.
EFI_STATUS FakePlatformState::Unexpected(std::size_t Table, std::size_t Slot) {
  const SlotTable &Names = mSlotTables[Table];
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
                           FakePlatformOptions Options)
    : FakePlatform(ImagePath, Smst, nullptr, std::move(Options)) {}

FakePlatform::FakePlatform(const std::string &ImagePath, EFI_SMM_SYSTEM_TABLE2 *Smst2,
                           FakePlatformOptions Options)
    : FakePlatform(ImagePath, nullptr, Smst2, std::move(Options)) {}

FakePlatform::FakePlatform(const std::string &ImagePath, EFI_SMM_SYSTEM_TABLE *Smst,
                           EFI_SMM_SYSTEM_TABLE2 *Smst2, FakePlatformOptions Options) {
  // Tested before anything is built. When this throws, the rejected object's destructor does not
  // run, so the pointer to the existing platform is left alone.
  if (mActive != nullptr) {
    throw std::logic_error("only one FakePlatform may exist at a time");
  }
  State = std::make_unique<FakePlatformState>(ImagePath, Smst, Smst2, std::move(Options));
  // Set last: if building the state throws, mActive stays null and another platform can still be
  // made.
  mActive = State.get();
}

FakePlatform::~FakePlatform() {
  // The destructor body runs before the members are destroyed, so the pointer is cleared while
  // State still exists.
  mActive = nullptr;
}

EFI_STATUS FakePlatform::Start() {
  const FakePlatformState::LoadedCopy &First = *State->Copies.front();
  const EFI_HANDLE Handle = State->Options.StartWithNullImageHandle ? nullptr : First.Handle;
  const EFI_STATUS Status = State->RunEntry(First, Handle);
  // Everything logged up to here, including the calls of a nested second copy, counts as made
  // during the start.
  State->LogSizeAtStartReturn = State->Log.size();
  return Status;
}

EFI_SYSTEM_TABLE *FakePlatform::SystemTable() {
  return &State->System;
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

// On a PI platform the first copy is itself the one in question; on a Framework platform it is the
// copy that Register loads, so the result is null before that.
const PeImage *FakePlatform::SmramCopy() const {
  return State->IsPi() ? &FirstCopy() : SecondCopy();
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
