// SPDX-License-Identifier: BSD-2-Clause-Patent
// A fake firmware around a driver image, in one of three models of SMM, with every platform
// call logged with its arguments; calls the driver has no business making land in stubs that
// log which slot was called.
// - Framework SMM: the system table and its boot services over a small handle database, the
//   loaded-image protocols on each image handle, and the Framework SMM base, whose Register
//   loads and starts a second copy of the image "in SMRAM" (FrameworkSmmPlatform.cpp).
// - PI SMM: the same boot services with the SMM base 2, whose GetSmstLocation hands out a PI
//   SMM table with an SMM handle database of its own; its one copy of the image stands for
//   the one the SMM core loads into SMRAM and starts (PiSmmPlatform.cpp).
// - Standalone MM: an MM core, which starts its one copy of the image with the MM system
//   table as the entry's second argument; there is no system table and there are no boot
//   services, and every slot of the MM table but MmIo, MmInstallProtocolInterface and
//   MmLocateProtocol is a stub (StandaloneMmPlatform.cpp).
// What the models share (the log, the copies, the boot services) is in FakePlatform.cpp.
//
// Boot services take no "This" argument, so one FakePlatform serves at a time: the
// constructor refuses to make a second while another exists.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "include/smmrtc/SmmRtcProtocol.h"
#include "src/uefi/FrameworkSmm.h"
#include "src/uefi/PiSmm.h"
#include "src/uefi/StandaloneMm.h"
#include "src/uefi/UefiStatus.h"
#include "tools/emulation/HandleDatabase.h"
#include "tools/emulation/PeLoader.h"

namespace emulation {

// The model of SMM a platform plays, and that a driver image is built for.
enum class FirmwareModel { FrameworkSmm, PiSmm, StandaloneMm };

// The protocols the platform knows by GUID and by name.
enum class Protocol {
  SmmBase,                // EFI_SMM_BASE_PROTOCOL, on the platform's handle
  SmmStatusCode,          // EFI_SMM_STATUS_CODE_PROTOCOL, on the platform's handle
  DebugMask,              // EFI_DEBUG_MASK_PROTOCOL, on the platform's handle
  LoadedImage,            // EFI_LOADED_IMAGE_PROTOCOL, on each image handle
  LoadedImageDevicePath,  // EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL, on each image handle
  SmmRtc,                 // SMM_RTC_PROTOCOL, installed by the driver
  SmmBase2,               // EFI_SMM_BASE2_PROTOCOL, on a PI platform's handle
};

const EFI_GUID &GuidOf(Protocol Which);      // the protocol's GUID
std::string GuidName(const EFI_GUID &Guid);  // "EFI_SMM_BASE_PROTOCOL", or the GUID's text
std::string StatusName(EFI_STATUS Status);   // "EFI_NOT_FOUND", or hex when unnamed

// What InSmm answers. An error returns without writing the flag; a warning writes it.
struct InSmmAnswer {
  UINT8 Flag;  // the byte written to the caller's flag
  EFI_STATUS Status = EFI_SUCCESS;
};

// How the platform behaves; fixed when the platform is made. For each "Status" below an
// error is returned without doing the call's work (out-parameters keep their contents) and
// a warning is returned after doing it.
struct FakePlatformOptions {
  std::set<Protocol> LeftOut;                           // protocols the platform does not have
  std::map<Protocol, EFI_STATUS> LocateProtocolStatus;  // per GUID
  std::map<Protocol, EFI_STATUS> HandleProtocolStatus;  // per GUID
  bool AnswerNullHandle = false;  // HandleProtocol answers a NULL handle as the first image's
  UINTN DebugMask = 0x80000046;   // what GetDebugMask writes
  EFI_STATUS GetDebugMaskStatus = EFI_SUCCESS;
  InSmmAnswer InSmmOutside{FALSE};  // InSmm's answer outside Register's nested start
  InSmmAnswer InSmmNested{TRUE};    // InSmm's answer during Register's nested start
  // Register loads and starts one copy only (a second Register gets EFI_UNSUPPORTED) and
  // returns the nested start's error, if any, instead of this status.
  EFI_STATUS RegisterStatus = EFI_SUCCESS;
  // Both SMM bases' GetSmstLocation.
  EFI_STATUS GetSmstLocationStatus = EFI_SUCCESS;
  bool GetSmstLocationWritesNull = false;  // GetSmstLocation writes NULL, not the SMM table
  EFI_STATUS InstallProtocolInterfaceStatus = EFI_SUCCESS;     // the boot services'
  EFI_STATUS SmmInstallProtocolInterfaceStatus = EFI_SUCCESS;  // the PI SMM table's
  EFI_STATUS MmInstallProtocolInterfaceStatus = EFI_SUCCESS;   // the MM table's
  bool StartWithNullImageHandle = false;  // Start() passes NULL instead of the image handle
  bool StartWithNullTable = false;        // Start() passes NULL instead of the entry's table
  // The platform call at this 0-based position of the log, nested calls included, returns
  // this status instead of the one configured above.
  std::map<std::size_t, EFI_STATUS> CallStatus;
  // The image file's bytes, when the caller has read them: the file at the image's path is
  // then not opened at all, and the path only names the image.
  std::optional<std::vector<UINT8>> ImageFile;
};

// One call into the platform, logged when it is made (nested calls follow it in the log).
struct PlatformCall {
  std::string Service;   // "<table>.<member>", e.g. "BootServices.LocateProtocol"
  std::string Protocol;  // the GUID argument by name; empty when the call takes none
  // The other arguments in order, as raw 64-bit values. InstallProtocolInterface logs
  // (Handle, *Handle as passed in, InterfaceType, Interface). Unexpected calls log none.
  std::vector<UINT64> Arguments;
  EFI_STATUS Status = EFI_SUCCESS;  // what the platform returned
};

// "Service[Protocol](argument, ...) = STATUS", each argument written by NameOf.
std::string Describe(const PlatformCall &Call, const std::function<std::string(UINT64)> &NameOf);
std::ostream &operator<<(std::ostream &Stream, const PlatformCall &Call);  // arguments in hex

class FakePlatformState;  // the tables, handle database and log behind a FakePlatform

class FakePlatform {
 public:
  // Reads the image file at ImagePath, loads its first copy (throws PeLoadError) and gives
  // it an image handle; Smst is what GetSmstLocation hands out. Register starts a second
  // copy of the same bytes, placed with the first, and answers any other file with
  // EFI_NOT_FOUND, so that no file is read and no memory becomes executable once the image's
  // code runs.
  FakePlatform(const std::string &ImagePath, EFI_SMM_SYSTEM_TABLE *Smst,
               FakePlatformOptions Options = {});
  // A PI platform: Smst2 is what the SMM base 2's GetSmstLocation hands out. Its SmmIo is
  // the caller's (a device's); the platform fills its other slots: the SMM handle database's
  // SmmInstallProtocolInterface and SmmLocateProtocol, and stubs.
  FakePlatform(const std::string &ImagePath, EFI_SMM_SYSTEM_TABLE2 *Smst2,
               FakePlatformOptions Options = {});
  // A Standalone MM core: Mmst is the table its entry call passes. Its MmIo is the caller's;
  // the platform fills its other slots: the MM handle database's MmInstallProtocolInterface
  // and MmLocateProtocol, and stubs. The image's handle is one of that database's.
  FakePlatform(const std::string &ImagePath, EFI_MM_SYSTEM_TABLE *Mmst,
               FakePlatformOptions Options = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform &) = delete;
  FakePlatform &operator=(const FakePlatform &) = delete;

  // Run 1: calls the first copy's entry with its image handle (or NULL, as the options say)
  // and the system table (the MM table on a Standalone MM core), on a stack filled with
  // non-zero bytes so that a local read before it is written shows. Call it once.
  EFI_STATUS Start();

  FirmwareModel Model() const;
  EFI_SYSTEM_TABLE *SystemTable();       // the table handed to each entry; none in MM
  const PeImage &FirstCopy() const;      // the image Start() runs
  const PeImage *SecondCopy() const;     // the copy Register loaded, or nullptr
  const PeImage *SmramCopy() const;      // the copy "in SMRAM": Register's, or the PI or MM one
  EFI_HANDLE FirstImageHandle() const;   // the first copy's image handle
  EFI_HANDLE SecondImageHandle() const;  // the second copy's, or nullptr
  std::optional<EFI_STATUS> SecondRunStatus() const;  // run 2's entry status, once it ran

  // The first interface installed for Protocol: on Handle, or on any handle when NULL.
  VOID *FindInterface(const EFI_GUID &Protocol, EFI_HANDLE Handle = nullptr) const;
  // The first interface installed for Protocol in the SMM handle database of a PI platform
  // or the MM handle database of a Standalone MM core.
  VOID *FindSmmInterface(const EFI_GUID &Protocol) const;
  // The SMM_RTC_PROTOCOL installed in the boot services' handle database (Framework), the
  // SMM handle database (PI) or the MM handle database (Standalone MM), or nullptr; the
  // handle that carries it, or nullptr.
  const SMM_RTC_PROTOCOL *FindRecord() const;
  EFI_HANDLE RecordHandle() const;

  const std::vector<PlatformCall> &Calls() const;                // every call, in order
  std::vector<PlatformCall> BootServiceCallsAfterStart() const;  // made after Start returned

 private:
  static std::unique_ptr<FakePlatformState> NewState(const std::string &ImagePath,
                                                     FirmwareModel Model,
                                                     FakePlatformOptions Options);
  void Activate(std::unique_ptr<FakePlatformState> Made);
  std::unique_ptr<FakePlatformState> State;
};

// A fake platform of Model around Device (an SmmIoDevice), whose SMM or MM table reaches it.
template <typename DEVICE>
std::unique_ptr<FakePlatform> MakePlatform(const std::string &ImagePath, FirmwareModel Model,
                                           DEVICE &Device, FakePlatformOptions Options = {}) {
  switch (Model) {
    case FirmwareModel::PiSmm:
      return std::make_unique<FakePlatform>(ImagePath, Device.Smst2(), std::move(Options));
    case FirmwareModel::StandaloneMm:
      return std::make_unique<FakePlatform>(ImagePath, Device.Mmst(), std::move(Options));
    case FirmwareModel::FrameworkSmm:
      break;
  }
  return std::make_unique<FakePlatform>(ImagePath, Device.Smst(), std::move(Options));
}

}  // namespace emulation
