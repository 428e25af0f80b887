/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/*
 * UEFI base types shared by the driver and by firmware modules that call it.
 *
 * This header compiles as C99 and as C++20 so that separately built C modules can
 * read the SMM_RTC_PROTOCOL record with exactly the layout the driver publishes.
 * Every layout is pinned by a compile-time assertion in both languages.
 *
 * A module whose own firmware headers already declare the UEFI base types defines
 * SMM_RTC_USE_PLATFORM_TYPES and includes those headers first: this header then declares
 * none of them (no integer types, BOOLEAN, EFI_STATUS, EFI_GUID, EFI_TIME,
 * EFI_TIME_CAPABILITIES or status values; EFIAPI, IN, OUT and OPTIONAL only where the
 * platform has not defined them) and checks that the platform's declarations have the layout
 * the record needs. Everything else it declares carries the SMM_RTC_ or SmmRtc prefix.
 */
#pragma once

#ifdef __cplusplus
#define SMM_RTC_STATIC_ASSERT(Cond, Name) static_assert(Cond, #Name)
#else
/* C99 has no _Static_assert: an array of negative size stops the build instead. */
#define SMM_RTC_STATIC_ASSERT(Cond, Name) typedef char SmmRtcAssert_##Name[(Cond) ? 1 : -1]
#endif

#define SMM_RTC_OFFSET_OF(Type, Member) __builtin_offsetof(Type, Member)
#ifdef __cplusplus
#define SMM_RTC_ALIGN_OF(Type) alignof(Type)
#else
#define SMM_RTC_ALIGN_OF(Type) __alignof__(Type)
#endif

/* Platform functions use the Microsoft x64 calling convention. These macros are defined
 * only where nobody has defined them before, so a platform's own definitions win. */
#ifndef EFIAPI
#if defined(_WIN32) || defined(_MSC_VER)
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif
#endif

#ifndef IN
#define IN
#endif
#ifndef OUT
#define OUT
#endif
#ifndef OPTIONAL
#define OPTIONAL
#endif

#ifndef SMM_RTC_USE_PLATFORM_TYPES

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed short INT16;
typedef signed int INT32;
typedef signed long long INT64;
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef UINT8 BOOLEAN;
typedef UINT16 CHAR16;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

/* The UEFI time record. */
typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;

typedef struct {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

/* The statuses the record's services return, with their values: EFI_SUCCESS or an error
 * (the top bit set), never a warning. EFI_NOT_FOUND is what a look-up of the record gives
 * before SmmRtc has published it. Any other error a service returns is the platform's SmmIo
 * error, passed on unchanged. */
#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER ((EFI_STATUS)0x8000000000000002ULL)
#define EFI_DEVICE_ERROR ((EFI_STATUS)0x8000000000000007ULL)
#define EFI_NOT_FOUND ((EFI_STATUS)0x800000000000000EULL)
#define EFI_TIMEOUT ((EFI_STATUS)0x8000000000000012ULL)

#endif /* SMM_RTC_USE_PLATFORM_TYPES */

SMM_RTC_STATIC_ASSERT(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4, IntWidths);
SMM_RTC_STATIC_ASSERT(sizeof(UINT64) == 8 && sizeof(UINTN) == 8 && sizeof(void *) == 8, WordWidths);
SMM_RTC_STATIC_ASSERT(sizeof(BOOLEAN) == 1 && sizeof(EFI_STATUS) == 8, BooleanStatus);

SMM_RTC_STATIC_ASSERT(sizeof(EFI_GUID) == 16 && SMM_RTC_ALIGN_OF(EFI_GUID) == 4, GuidSize);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_GUID, Data2) == 4, GuidData2);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_GUID, Data3) == 6, GuidData3);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_GUID, Data4) == 8, GuidData4);

SMM_RTC_STATIC_ASSERT(sizeof(EFI_TIME) == 16, TimeSize);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Year) == 0, TimeYear);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Month) == 2, TimeMonth);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Day) == 3, TimeDay);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Hour) == 4, TimeHour);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Minute) == 5, TimeMinute);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Second) == 6, TimeSecond);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Pad1) == 7, TimePad1);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Nanosecond) == 8, TimeNanosecond);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, TimeZone) == 12, TimeTimeZone);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Daylight) == 14, TimeDaylight);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME, Pad2) == 15, TimePad2);

SMM_RTC_STATIC_ASSERT(sizeof(EFI_TIME_CAPABILITIES) == 12, CapabilitiesSize);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME_CAPABILITIES, Accuracy) == 4, CapAccuracy);
SMM_RTC_STATIC_ASSERT(SMM_RTC_OFFSET_OF(EFI_TIME_CAPABILITIES, SetsToZero) == 8, CapSetsToZero);
