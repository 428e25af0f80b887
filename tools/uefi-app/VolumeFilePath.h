// SPDX-License-Identifier: BSD-2-Clause-Patent
// The device path of a file on the volume an application was loaded from: the volume's own
// path followed by a file path node, where a loader finds a driver or a kernel beside the
// application.
#pragma once

#include "tools/uefi-app/HostUefi.h"

// The path of FileName (ASCII, with its leading backslash) on the volume of the image
// ImageHandle, built in Buffer. EFI_OUT_OF_RESOURCES when it does not fit in Capacity bytes.
EFI_STATUS FilePathOnImageVolume(IN EFI_BOOT_SERVICES *BootServices, IN EFI_HANDLE ImageHandle,
                                 IN const char *FileName, OUT UINT8 *Buffer, IN UINTN Capacity,
                                 OUT EFI_DEVICE_PATH_PROTOCOL **Path);
