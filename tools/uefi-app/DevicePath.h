// SPDX-License-Identifier: BSD-2-Clause-Patent
// Reading device paths of loaded images: the firmware-file node that names the file an image
// was loaded from, and the volume and file nodes as fields of a result line.
#pragma once

#include "tools/uefi-app/FirmwareVolume.h"
#include "tools/uefi-app/HostConsole.h"

bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right);

// The GUID of the path's firmware-file node, if it has one among its first nodes.
bool FileOfPath(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_GUID *File);

// The path's firmware-volume and firmware-file nodes as fv= and file= fields, and nodes=
// the count of all its nodes.
void AddDevicePath(ResultLine &Line, const EFI_DEVICE_PATH_PROTOCOL *Path);

// The same fv= and file= fields without nodes=; the count of the path's nodes.
UINTN AddPathNodes(ResultLine &Line, const EFI_DEVICE_PATH_PROTOCOL *Path);
