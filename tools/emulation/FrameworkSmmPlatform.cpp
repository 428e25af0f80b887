// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Framework model of the fake firmware: the Framework SMM base, whose Register loads a
// second copy of the image and starts it "in SMRAM", with the SMM status code and debug mask
// protocols beside it on the platform's handle. The SMM table is the caller's.
#include <iostream>
#include <optional>
#include <stdexcept>

#include "tools/emulation/FakePlatformState.h"

namespace emulation {

namespace {

constexpr std::string_view mSmmBaseSlots[] = {
    "Register", "UnRegister",      "Communicate", "RegisterCallback",
    "InSmm",    "SmmAllocatePool", "SmmFreePool", "GetSmstLocation",
};
constexpr std::string_view mDebugMaskSlots[] = {"GetDebugMask", "SetDebugMask"};
constexpr std::string_view mStatusCodeSlots[] = {"ReportStatusCode"};
constexpr SlotTable mSmmBaseTable{"SmmBase", mSmmBaseSlots, std::size(mSmmBaseSlots)};
constexpr SlotTable mDebugMaskTable{"DebugMask", mDebugMaskSlots, std::size(mDebugMaskSlots)};
constexpr SlotTable mStatusCodeTable{"SmmStatusCode", mStatusCodeSlots,
                                     std::size(mStatusCodeSlots)};

static_assert(sizeof(EFI_SMM_BASE_PROTOCOL) == sizeof(VOID *) * std::size(mSmmBaseSlots));
static_assert(sizeof(EFI_DEBUG_MASK_PROTOCOL) ==
              sizeof(INT64) + sizeof(VOID *) * std::size(mDebugMaskSlots));
static_assert(sizeof(EFI_SMM_STATUS_CODE_PROTOCOL) == sizeof(VOID *) * std::size(mStatusCodeSlots));

// The path of the first file path node of a device path, if it has one.
std::optional<std::string> FilePathOf(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  while (Node != nullptr && Node->Type != END_DEVICE_PATH_TYPE) {
    const std::size_t Length = Node->Length[0] | (Node->Length[1] << 8);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return std::nullopt;
    }
    const auto *Bytes = reinterpret_cast<const UINT8 *>(Node);
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      std::string Path;
      for (std::size_t Offset = sizeof(EFI_DEVICE_PATH_PROTOCOL); Offset + 1 < Length;
           Offset += 2) {
        const UINT16 Unit = Bytes[Offset] | (Bytes[Offset + 1] << 8);
        if (Unit == 0) {
          break;
        }
        Path.push_back(static_cast<char>(Unit));
      }
      return Path;
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Length);
  }
  return std::nullopt;
}

EFI_STATUS EFIAPI GetDebugMaskEntry(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *Mask) {
  return ActivePlatform()->GetDebugMask(This, Mask);
}

EFI_STATUS EFIAPI InSmmEntry(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *Flag) {
  return ActivePlatform()->InSmm(This, Flag);
}

EFI_STATUS EFIAPI GetSmstLocationEntry(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Table) {
  return ActivePlatform()->GetSmstLocation(This, Table);
}

EFI_STATUS EFIAPI RegisterEntry(EFI_SMM_BASE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                BOOLEAN LegacyIA32Binary) {
  return ActivePlatform()->Register(This, FilePath, SourceBuffer, SourceSize, ImageHandle,
                                    LegacyIA32Binary);
}

}  // namespace

// The SMM base with the status code and debug mask protocols, on the platform's handle.
void FakePlatformState::SetUpFrameworkSmm(EFI_HANDLE Platform) {
  FillWithUnexpected<mSmmBaseTable>(&SmmBase.Register);
  SmmBase.Register = RegisterEntry;
  SmmBase.InSmm = InSmmEntry;
  SmmBase.GetSmstLocation = GetSmstLocationEntry;

  FillWithUnexpected<mDebugMaskTable>(&DebugMask.GetDebugMask);
  DebugMask.GetDebugMask = GetDebugMaskEntry;

  FillWithUnexpected<mStatusCodeTable>(&StatusCode.ReportStatusCode);

  Install(Platform, Protocol::SmmBase, &SmmBase);
  Install(Platform, Protocol::SmmStatusCode, &StatusCode);
  Install(Platform, Protocol::DebugMask, &DebugMask);
}

EFI_STATUS FakePlatformState::GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *Mask) {
  const std::size_t Call = Begin("DebugMask.GetDebugMask", nullptr, {Raw(This), Raw(Mask)});
  if (Mask == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  const EFI_STATUS Status = Planned(Call, Options.GetDebugMaskStatus);
  if (!EFI_ERROR(Status)) {
    *Mask = Options.DebugMask;
  }
  return End(Call, Status);
}

EFI_STATUS FakePlatformState::InSmm(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *Flag) {
  const std::size_t Call = Begin("SmmBase.InSmm", nullptr, {Raw(This), Raw(Flag)});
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
  return HandOutTable("SmmBase.GetSmstLocation", This, Table, Smst);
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
  const EFI_STATUS Status = Planned(Call, Options.RegisterStatus);
  if (EFI_ERROR(Status)) {
    return End(Call, Status);
  }
  if (ImageHandle == nullptr) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  if (SourceBuffer != nullptr || LegacyIA32Binary != FALSE || Copies.size() > 1) {
    return End(Call, EFI_UNSUPPORTED);
  }
  const std::optional<std::string> Path = FilePathOf(FilePath);
  if (!Path) {
    return End(Call, EFI_INVALID_PARAMETER);
  }
  if (*Path != ImagePath) {
    return End(Call, EFI_NOT_FOUND);
  }
  LoadedCopy *Copy = nullptr;
  try {
    Copy = &LoadCopy(Copies.front()->Handle);
  } catch (const std::exception &Error) {
    std::cerr << "SmmBase.Register: " << Error.what() << '\n';
    return End(Call, EFI_LOAD_ERROR);
  }
  *ImageHandle = Copy->Handle;
  Nested = true;
  const EFI_STATUS RunStatus = RunEntry(*Copy, Copy->Handle, &System);
  Nested = false;
  SecondRunStatus = RunStatus;
  return End(Call, EFI_ERROR(RunStatus) ? RunStatus : Status);
}

}  // namespace emulation
