// SPDX-License-Identifier: BSD-2-Clause-Patent
// UEFI status codes the driver produces or passes on, and the error test every step uses.
// The services' own statuses (EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
// EFI_TIMEOUT) and EFI_NOT_FOUND come from the public header, which gives callers the same
// values; the others are the driver's and its tests'.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;

inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;

// An error has the top bit set; success and warnings do not.
constexpr bool EFI_ERROR(EFI_STATUS Status) {
  return (Status & EFI_ERROR_BIT) != 0;
}

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// Returns the status from the enclosing function when it is an error. The one helper
// that carries control flow: it keeps "test right after the call, first error returns"
// to a single line per step.
#define RETURN_IF_ERROR(Expression)          \
  do {                                       \
    const EFI_STATUS Status_ = (Expression); \
    if (EFI_ERROR(Status_)) {                \
      return Status_;                        \
    }                                        \
  } while (0)
