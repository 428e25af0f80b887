// SPDX-License-Identifier: BSD-2-Clause-Patent
// The frame of every public clock service: the index port is saved before the service's
// core runs and written back after it, so that the caller finds port 0x70 as it left it.
#pragma once

#include "src/cmos/CmosAccess.h"
#include "src/uefi/InternalCall.h"
#include "src/uefi/UefiStatus.h"

// Ends the bracket once the core has run: restores the index port whether the core
// succeeded or not. The core's error takes precedence over the restore's, and a warning
// from either counts as success. One copy serves the four services.
[[gnu::noinline]] inline EFI_STATUS SYSVAPI CloseIndexPortBracket(IN EFI_STATUS CoreStatus) {
  const EFI_STATUS RestoreStatus = RestoreCmosIndex();
  RETURN_IF_ERROR(CoreStatus);
  RETURN_IF_ERROR(RestoreStatus);
  return EFI_SUCCESS;
}

// Runs Core, a callable returning EFI_STATUS, between SaveCmosIndex and RestoreCmosIndex.
// A failed save ends the call before Core runs.
EFI_STATUS SYSVAPI RunInIndexPortBracket(auto Core) {
  RETURN_IF_ERROR(SaveCmosIndex());
  return CloseIndexPortBracket(Core());
}
