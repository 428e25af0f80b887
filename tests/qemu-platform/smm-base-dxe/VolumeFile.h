// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading a driver's PE32 image out of the firmware volume that a device path names.
#pragma once

#include "src/uefi/UefiTables.h"

// The largest PE32 image accepted from a volume: the size of the DXE volume that holds it.
inline constexpr UINTN MAX_VOLUME_IMAGE_SIZE = 0xC00000;

// FilePath must be a firmware volume's device path followed by one firmware-file node and
// the end node. Reads that file's PE32 section through the volume's firmware volume
// protocol into a pool buffer that the caller frees, after checking that it holds a PE
// image for x86-64. EFI_INVALID_PARAMETER for a path of another form, the volume's status
// when it has no such file, EFI_LOAD_ERROR for a section that is no such image.
EFI_STATUS ReadPe32FromVolume(IN EFI_BOOT_SERVICES *BootServices,
                              IN EFI_DEVICE_PATH_PROTOCOL *FilePath, OUT VOID **Image,
                              OUT UINTN *ImageSize);
