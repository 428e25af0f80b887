/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/*
 * A stand-in for a platform's own UEFI headers, written for the install test: the base
 * types, the calling-convention and parameter macros, and the runtime-services time types
 * under their usual names, declared as a platform declares them and not as UefiBaseTypes.h
 * does (the GUID, for one, is a tagged struct). With STAND_IN_WIDE_BOOLEAN, BOOLEAN is an
 * int, a layout that SmmRtc's header must refuse.
 */
#ifndef STAND_IN_PLATFORM_UEFI_H
#define STAND_IN_PLATFORM_UEFI_H

#if defined(_WIN32)
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif
#define IN
#define OUT
#define OPTIONAL

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
typedef UINT64 UINTN;
typedef INT64 INTN;
#ifdef STAND_IN_WIDE_BOOLEAN
typedef int BOOLEAN;
#else
typedef unsigned char BOOLEAN;
#endif
typedef unsigned short CHAR16;
#define VOID void
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;

typedef struct PlatformGuid {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef struct PlatformTime {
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

typedef struct PlatformTimeCapabilities {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)
#define EFI_DEVICE_ERROR ((EFI_STATUS)0x8000000000000007ULL)
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF

/* The runtime services' time functions, whose type names the record's slots must not take. */
typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(OUT EFI_TIME *Time,
                                         OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(IN EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending,
                                                OUT EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL);

typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN EFI_GUID *Protocol,
                                                IN VOID *Registration OPTIONAL,
                                                OUT VOID **Interface);

#endif
