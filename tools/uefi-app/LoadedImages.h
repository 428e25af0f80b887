// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware's loaded images as the applications that judge a boot list them: one RECORD
// line "loaded-image" per image of the boot-services handle database, with its index,
// handle, parent, base, size, memory type (code=) and first two bytes as read from here
// (head=, 0xFF each for an image in locked SMRAM), and the firmware-volume (fv=) and
// firmware-file (file=) nodes and node count (nodes=) of its path. An image without a
// loaded-image device path (the firmware's SMM core lists its drivers that way) is named by
// its device's path and then its FilePath, and says path=device+file.
#pragma once

#include "tools/uefi-app/HostConsole.h"

// Emits the lines in the order of the handle database and returns how many there are.
// With a Copy handle (an image an SMM base loaded from a file), *Run1 is set to the other
// image of the same file: run 1, which registered the copy.
UINTN RecordLoadedImages(IN EFI_BOOT_SERVICES *BootServices, IN EFI_HANDLE Copy OPTIONAL,
                         OUT EFI_LOADED_IMAGE_PROTOCOL **Run1);

// The first bytes at Address as code outside SMM reads them, as a Key= list (empty for 0).
ResultLine &AddHeadBytes(ResultLine &Line, const char *Key, UINT64 Address);
