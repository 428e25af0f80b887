// SPDX-License-Identifier: BSD-2-Clause-Patent
// The messages that code outside SMM exchanges with the test platform's SMM base through
// EFI_SMM_COMMUNICATION_PROTOCOL: the SMI front, through which a caller outside SMM has
// SmmRtc's four services run inside SMM, and the loader message with which the DXE half
// hands SmmRtc's PE32 image to the SMM half. docs/smi-front.md describes the same layouts
// for writers of other clients.
#pragma once

#include "include/smmrtc/SmmRtcProtocol.h"

// ---- The SMI front ----

// 0C561BCC-7DC5-41A5-BD2F-24B4E749A598: the HeaderGuid of every SMI front message.
inline constexpr EFI_GUID SMM_RTC_SMI_FRONT_GUID = {
    0x0C561BCC, 0x7DC5, 0x41A5, {0xBD, 0x2F, 0x24, 0xB4, 0xE7, 0x49, 0xA5, 0x98}};

inline constexpr UINT32 SMM_RTC_SMI_GET_TIME = 1;
inline constexpr UINT32 SMM_RTC_SMI_SET_TIME = 2;
inline constexpr UINT32 SMM_RTC_SMI_GET_WAKEUP_TIME = 3;
inline constexpr UINT32 SMM_RTC_SMI_SET_WAKEUP_TIME = 4;
inline constexpr UINT32 SMM_RTC_SMI_LOCATE = 5;         // where the record and its slots lie
inline constexpr UINT32 SMM_RTC_SMI_READ_IO_TRACE = 6;  // the last service request's port accesses

// Which pointer parameters a service request passes; a clear bit passes NULL.
inline constexpr UINT8 SMM_RTC_SMI_ARG_TIME = 0x01;
inline constexpr UINT8 SMM_RTC_SMI_ARG_CAPABILITIES = 0x02;
inline constexpr UINT8 SMM_RTC_SMI_ARG_ENABLED = 0x04;
inline constexpr UINT8 SMM_RTC_SMI_ARG_PENDING = 0x08;

// Every message starts with this header. Length is the message's size as its sender
// wrote it; it must be the operation's message size and equal the message's length.
typedef struct {
  UINT32 Operation;
  UINT32 Length;
  EFI_STATUS Status;  // out: the service's status, or the front's refusal
} SMM_RTC_SMI_HEADER;

// Operations 1 to 4.
typedef struct {
  SMM_RTC_SMI_HEADER Header;
  EFI_TIME Time;                       // in: SetTime, SetWakeupTime; out: the getters
  EFI_TIME_CAPABILITIES Capabilities;  // out: GetTime
  UINT8 Arguments;                     // in: SMM_RTC_SMI_ARG_* bits
  BOOLEAN Enable;                      // in: SetWakeupTime
  BOOLEAN Enabled;                     // out: GetWakeupTime
  BOOLEAN Pending;                     // out: GetWakeupTime
  UINT32 IoCalls;                      // out: SmmIo calls the service made
  UINT8 Reserved[12];                  // in: zero
} SMM_RTC_SMI_SERVICE_MESSAGE;

// Operation 5. In: the header only, the rest zero.
typedef struct {
  SMM_RTC_SMI_HEADER Header;
  UINT64 Record;  // the record's address in SMRAM
  UINT64 GetTime;
  UINT64 SetTime;
  UINT64 GetWakeupTime;
  UINT64 SetWakeupTime;
  UINT64 ImageBase;  // the first byte of the image that holds the record; 0 when unknown
} SMM_RTC_SMI_LOCATE_MESSAGE;

typedef struct {
  UINT16 Port;
  UINT8 Value;
  BOOLEAN IsWrite;
} SMM_RTC_SMI_IO_ACCESS;

inline constexpr UINTN SMM_RTC_SMI_TRACE_CHUNK = 246;

// Operation 6: the port accesses of the last service request, from index First on.
typedef struct {
  SMM_RTC_SMI_HEADER Header;
  UINT32 First;         // in
  UINT32 Count;         // out: accesses in Accesses
  UINT32 Calls;         // out: SmmIo calls of the last service request
  UINT32 RefusedCalls;  // out: of those, calls the platform refused
  UINT32 Recorded;      // out: accesses recorded of those calls
  UINT32 Reserved;      // in: zero
  SMM_RTC_SMI_IO_ACCESS Accesses[SMM_RTC_SMI_TRACE_CHUNK];
} SMM_RTC_SMI_TRACE_MESSAGE;

inline constexpr UINTN SMM_RTC_SMI_HEADER_SIZE = 16;
inline constexpr UINTN SMM_RTC_SMI_SERVICE_MESSAGE_SIZE = 64;
inline constexpr UINTN SMM_RTC_SMI_TRACE_MESSAGE_SIZE = 1024;
inline constexpr UINTN SMM_RTC_SMI_LARGEST_MESSAGE = SMM_RTC_SMI_TRACE_MESSAGE_SIZE;

static_assert(sizeof(SMM_RTC_SMI_HEADER) == SMM_RTC_SMI_HEADER_SIZE);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_HEADER, Length) == 4);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_HEADER, Status) == 8);
static_assert(sizeof(SMM_RTC_SMI_SERVICE_MESSAGE) == SMM_RTC_SMI_SERVICE_MESSAGE_SIZE);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_SERVICE_MESSAGE, Time) == 16);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_SERVICE_MESSAGE, Capabilities) == 32);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_SERVICE_MESSAGE, Arguments) == 44);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_SERVICE_MESSAGE, Enable) == 45);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_SERVICE_MESSAGE, Enabled) == 46);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_SERVICE_MESSAGE, Pending) == 47);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_SERVICE_MESSAGE, IoCalls) == 48);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_SERVICE_MESSAGE, Reserved) == 52);
static_assert(sizeof(SMM_RTC_SMI_LOCATE_MESSAGE) == SMM_RTC_SMI_SERVICE_MESSAGE_SIZE);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_LOCATE_MESSAGE, Record) == 16);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_LOCATE_MESSAGE, SetWakeupTime) == 48);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_LOCATE_MESSAGE, ImageBase) == 56);
static_assert(sizeof(SMM_RTC_SMI_IO_ACCESS) == 4);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_IO_ACCESS, Value) == 2);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_IO_ACCESS, IsWrite) == 3);
static_assert(sizeof(SMM_RTC_SMI_TRACE_MESSAGE) == SMM_RTC_SMI_TRACE_MESSAGE_SIZE);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_TRACE_MESSAGE, First) == 16);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_TRACE_MESSAGE, Count) == 20);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_TRACE_MESSAGE, Calls) == 24);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_TRACE_MESSAGE, RefusedCalls) == 28);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_TRACE_MESSAGE, Recorded) == 32);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_TRACE_MESSAGE, Reserved) == 36);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMI_TRACE_MESSAGE, Accesses) == 40);

// ---- The loader message, DXE half to SMM half ----

// B66AEAD6-1D4A-4362-B3FC-DE342E867248
inline constexpr EFI_GUID SMM_RTC_SMM_LOADER_GUID = {
    0xB66AEAD6, 0x1D4A, 0x4362, {0xB3, 0xFC, 0xDE, 0x34, 0x2E, 0x86, 0x72, 0x48}};

// The header; the PE32 image's ImageSize bytes follow it.
typedef struct {
  EFI_STATUS LoadStatus;   // out: copying, checking and relocating the image in SMRAM
  EFI_STATUS StartStatus;  // out: the copy's entry point
  UINT64 CopyBase;         // out
  UINT64 CopySize;         // out
  UINT64 ImageSize;        // in
} SMM_RTC_SMM_LOADER_MESSAGE;

inline constexpr UINTN SMM_RTC_SMM_LOADER_HEADER_SIZE = 40;
inline constexpr UINTN SMM_RTC_SMM_LOADER_LARGEST_IMAGE = 1024 * 1024;

static_assert(sizeof(SMM_RTC_SMM_LOADER_MESSAGE) == SMM_RTC_SMM_LOADER_HEADER_SIZE);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMM_LOADER_MESSAGE, StartStatus) == 8);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMM_LOADER_MESSAGE, CopyBase) == 16);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMM_LOADER_MESSAGE, CopySize) == 24);
static_assert(SMM_RTC_OFFSET_OF(SMM_RTC_SMM_LOADER_MESSAGE, ImageSize) == 32);

// 7570B579-F40E-4055-A003-C1FCA0C5D082: installed in the boot-services handle database
// by the SMM half once its handlers are registered; the DXE half's dependency names it.
inline constexpr EFI_GUID SMM_RTC_SMM_BASE_READY_PROTOCOL_GUID = {
    0x7570B579, 0xF40E, 0x4055, {0xA0, 0x03, 0xC1, 0xFC, 0xA0, 0xC5, 0xD0, 0x82}};
