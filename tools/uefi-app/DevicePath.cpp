// SPDX-License-Identifier: BSD-2-Clause-Patent
// Device path nodes are read one by one up to the end node, at most MAX_PATH_NODES of them,
// and a node shorter than its own header ends the walk: a damaged path is never overrun.
#include "tools/uefi-app/DevicePath.h"

namespace {

// Walks a device path by adding each node's length to its address. FileOfPath stops at the first
// firmware-file node and hands out its GUID, while AddPathNodes goes on, turning volume and file
// nodes into fields and counting nodes. Both call NodeGuid only once the node's length equals the
// structure that carries the GUID. The path must not be null.
constexpr UINTN MAX_PATH_NODES = 16;

// Copied bytewise because nodes are packed end to end and the GUID may be unaligned.
EFI_GUID NodeGuid(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  EFI_GUID Guid;
  const UINT8 *Source = reinterpret_cast<const UINT8 *>(Node) +
                        SMM_RTC_OFFSET_OF(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, Name);
  UINT8 *Target = reinterpret_cast<UINT8 *>(&Guid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    Target[Index] = Source[Index];
  }
  return Guid;
}

}  // namespace

bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  const UINT8 *A = reinterpret_cast<const UINT8 *>(&Left);
  const UINT8 *B = reinterpret_cast<const UINT8 *>(&Right);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (A[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

// File is written only when the result is true.
bool FileOfPath(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_GUID *File) {
  for (UINTN Count = 0; Count < MAX_PATH_NODES && Path->Type != END_DEVICE_PATH_TYPE; ++Count) {
    const UINTN Length = DevicePathNodeLength(Path);
    if (Path->Type == MEDIA_DEVICE_PATH && Path->SubType == MEDIA_PIWG_FW_FILE_DP &&
        Length == sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      *File = NodeGuid(Path);
      return true;
    }
    // A length of 0 would otherwise keep the walk on the same node.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Path) + Length);
  }
  return false;
}

void AddDevicePath(ResultLine &Line, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The argument is evaluated first, so fv= and file= come before nodes= on the line.
  Line.Decimal("nodes", AddPathNodes(Line, Path));
}

// Neither the end node nor one too short for its header is counted: volume, file, end gives 2.
UINTN AddPathNodes(ResultLine &Line, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Count = 0;
  for (; Count < MAX_PATH_NODES && Path->Type != END_DEVICE_PATH_TYPE; ++Count) {
    const UINTN Length = DevicePathNodeLength(Path);
    const bool FvNode =
        Path->Type == MEDIA_DEVICE_PATH && Length == sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH);
    if (FvNode && Path->SubType == MEDIA_PIWG_FW_VOL_DP) {
      Line.Guid("fv", NodeGuid(Path));
    } else if (FvNode && Path->SubType == MEDIA_PIWG_FW_FILE_DP) {
      Line.Guid("file", NodeGuid(Path));
    }
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Path) + Length);
  }
  return Count;
}
