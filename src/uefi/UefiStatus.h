// SPDX-License-Identifier: BSD-2-Clause-Patent
// UEFI status codes the driver produces or passes on, and the error test every step uses.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// An error has the top bit set; success and warnings do not.
constexpr bool EFI_ERROR(EFI_STATUS Status) {
  return (Status & EFI_ERROR_BIT) != 0;
}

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
