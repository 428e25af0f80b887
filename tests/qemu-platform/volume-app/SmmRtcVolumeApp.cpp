// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmmRtcVolumeApp: a UEFI application, started from the disk, for a firmware image that
// holds SmmRtc and the SMM base driver in its DXE volume. By the time it runs the DXE
// dispatcher has started (or not started) both; the application only looks. It lists the
// firmware's loaded images with their device paths and parents, so that the runner can
// tell who started SmmRtc from where, finds SMM_RTC_PROTOCOL with LocateProtocol and the
// platform log beside the SMM base, and runs the scenarios on the record it found, judged
// with the port trace of the SMM base's system table.
#include "include/smmrtc/SmmRtcProtocol.h"
#include "src/uefi/UefiStatus.h"
#include "tests/qemu-platform/common/FrameworkSmmBase.h"
#include "tests/qemu-platform/common/GetTimeTiming.h"
#include "tests/qemu-platform/common/SmmRtcScenarios.h"
#include "tools/uefi-app/HostConsole.h"
#include "tools/uefi-app/HostUefi.h"
#include "tools/uefi-app/LoadedImages.h"

extern "C" {
EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID;
}

namespace {

EFI_BOOT_SERVICES *mBootServices;

EFI_GUID mSmmBaseProtocolGuid = EFI_SMM_BASE_PROTOCOL_GUID;
EFI_GUID mPlatformLogProtocolGuid = SMMRTC_PLATFORM_LOG_PROTOCOL_GUID;

constexpr UINTN DIRECT_TIMING_CALLS = 4000;  // per round, beside the SMM boot's SMIs

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmRtcVolumeMain(IN EFI_HANDLE ImageHandle,
                                              IN EFI_SYSTEM_TABLE *SystemTable) {
  mBootServices = SystemTable->BootServices;
  ApplicationStart(SystemTable);

  VOID *SmmBase = nullptr;
  const EFI_STATUS SmmBaseStatus =
      mBootServices->LocateProtocol(&mSmmBaseProtocolGuid, nullptr, &SmmBase);
  SMMRTC_PLATFORM_LOG_PROTOCOL *Log = nullptr;
  const EFI_STATUS LogStatus = mBootServices->LocateProtocol(&mPlatformLogProtocolGuid, nullptr,
                                                             reinterpret_cast<VOID **>(&Log));
  SMM_RTC_PROTOCOL *Rtc = nullptr;
  const EFI_STATUS RtcStatus =
      mBootServices->LocateProtocol(&gSmmRtcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Rtc));
  const SMM_BASE_LOG *SmmBaseLog = EFI_ERROR(LogStatus) ? nullptr : Log->SmmBaseLog;
  EFI_LOADED_IMAGE_PROTOCOL *Run1 = nullptr;
  const UINTN Images = RecordLoadedImages(
      mBootServices, SmmBaseLog == nullptr ? nullptr : SmmBaseLog->CopyHandle, &Run1);
  ResultLine Dispatch = Result("volume-dispatch");
  Dispatch.Hex("app", reinterpret_cast<UINTN>(ImageHandle))
      .Decimal("images", Images)
      .Hex("smm_base", SmmBaseStatus)
      .Hex("log", LogStatus)
      .Hex("locate", RtcStatus)
      .Decimal("size", EFI_ERROR(RtcStatus) ? 0 : Rtc->Size);
  if (SmmBaseLog != nullptr) {
    Dispatch.Decimal("register_calls", SmmBaseLog->RegisterCalls)
        .Hex("source", SmmBaseLog->SourceStatus)
        .Decimal("source_size", SmmBaseLog->SourceSize)
        .Hex("copy_load", SmmBaseLog->CopyLoadStatus)
        .Hex("copy_start", SmmBaseLog->CopyStartStatus)
        .Hex("copy", reinterpret_cast<UINTN>(SmmBaseLog->CopyHandle));
  }
  Dispatch.Emit();
  if (!EFI_ERROR(RtcStatus)) {
    ReportGetTimeTiming("direct", Rtc, DIRECT_TIMING_CALLS);
  }
  if (!EFI_ERROR(RtcStatus) && SmmBaseLog != nullptr) {
    EmitStartupRecord(Rtc, *SmmBaseLog, Run1);
    RunSmmRtcScenarios(mBootServices, Rtc, Log->IoTrace);
  }
  ApplicationEnd(SystemTable);
  return EFI_SUCCESS;
}
