// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware's loaded images as the applications that judge a boot list them: one RECORD
// line "loaded-image" per image of the boot-services handle database, with its index,
// handle, parent, base and size and its device path's firmware-volume (fv=) and
// firmware-file (file=) nodes and node count (nodes=).
#pragma once

#include "src/uefi/UefiTables.h"

// Emits the lines in the order of the handle database and returns how many there are.
// With a Copy handle (an image an SMM base loaded from a file), *Run1 is set to the other
// image of the same file: run 1, which registered the copy.
UINTN RecordLoadedImages(IN EFI_BOOT_SERVICES *BootServices, IN EFI_HANDLE Copy OPTIONAL,
                         OUT EFI_LOADED_IMAGE_PROTOCOL **Run1);
