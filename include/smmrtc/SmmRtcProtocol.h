/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/*
 * SMM_RTC_PROTOCOL: the record that the SMRAM copy of SmmRtc installs under
 * gSmmRtcProtocolGuid. SMM code finds it in the handle database and calls the four
 * clock services through its slots. The layout is fixed (40 bytes, no gaps) because
 * separately built modules read it; this header compiles as C99 and as C++20, with the
 * project's base types or, under SMM_RTC_USE_PLATFORM_TYPES, beside a platform's own
 * (UefiBaseTypes.h).
 */
#pragma once

#include "UefiBaseTypes.h"

/* 7DCCA335-10F2-46DA-A364-F3D285587FCE */
#define SMM_RTC_PROTOCOL_GUID                        \
  {                                                  \
    0x7DCCA335, 0x10F2, 0x46DA, {                    \
      0xA3, 0x64, 0xF3, 0xD2, 0x85, 0x58, 0x7F, 0xCE \
    }                                                \
  }

/* The slots have the parameter lists of the UEFI runtime services GetTime, SetTime,
 * GetWakeupTime and SetWakeupTime; their types carry the SMM_RTC_ prefix so that they never
 * collide with the runtime-services types of a platform's own headers. */
typedef EFI_STATUS(EFIAPI *SMM_RTC_GET_TIME)(OUT EFI_TIME *Time,
                                             OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL);
typedef EFI_STATUS(EFIAPI *SMM_RTC_SET_TIME)(IN EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *SMM_RTC_GET_WAKEUP_TIME)(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending,
                                                    OUT EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *SMM_RTC_SET_WAKEUP_TIME)(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL);

typedef struct {
  UINT64 Size; /* 40, the record's length in bytes */
  SMM_RTC_GET_TIME GetTime;
  SMM_RTC_SET_TIME SetTime;
  SMM_RTC_GET_WAKEUP_TIME GetWakeupTime;
  SMM_RTC_SET_WAKEUP_TIME SetWakeupTime;
} SMM_RTC_PROTOCOL;

SMM_RTC_STATIC_ASSERT(sizeof(SMM_RTC_PROTOCOL) == 40, RecordSize);
SMM_RTC_STATIC_ASSERT(SMM_RTC_ALIGN_OF(SMM_RTC_PROTOCOL) == 8, RecordAlignment);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(SMM_RTC_PROTOCOL, Size) == 0, RecordSizeField);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(SMM_RTC_PROTOCOL, GetTime) == 8, RecordGetTime);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(SMM_RTC_PROTOCOL, SetTime) == 16, RecordSetTime);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(SMM_RTC_PROTOCOL, GetWakeupTime) == 24, RecordGetWakeup);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(SMM_RTC_PROTOCOL, SetWakeupTime) == 32, RecordSetWakeup);

/* The GUID's one definition. A module built by EDK II from an INF that names the package
 * (include/SmmRtc.dec) and gSmmRtcProtocolGuid gets it from the build, which defines the
 * INF's protocol GUIDs from the package: such a module must not define it too (the link
 * fails with "multiple definition of gSmmRtcProtocolGuid"). A module built otherwise
 * defines it once itself: EFI_GUID gSmmRtcProtocolGuid = SMM_RTC_PROTOCOL_GUID; */
#ifdef __cplusplus
extern "C" {
#endif
extern EFI_GUID gSmmRtcProtocolGuid;
#ifdef __cplusplus
}
#endif
