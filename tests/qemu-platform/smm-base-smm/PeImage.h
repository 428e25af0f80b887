// SPDX-License-Identifier: BSD-2-Clause-Patent
// Placing a PE32+ image file at an address of the SMM base's choosing: every header and
// section bound checked against the file and the image, sections copied, the rest zero and
// the base relocations checked and applied for the new address in one walk. Freestanding, for the
// SMM half and the host tests alike.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"
#include "tools/emulation/PeImageFormat.h"

// The largest image the SMM base places: SmmRtc needs 20 KiB.
inline constexpr UINT32 PE_IMAGE_LARGEST_SIZE = 1024 * 1024;
// The most sections the SMM base places (SmmRtc has four): every pair is checked for
// overlap, and the time that takes in SMM stays small.
inline constexpr UINT32 PE_IMAGE_MOST_SECTIONS = 96;

struct PE_IMAGE_INFO {
  UINT32 SizeOfImage;
  UINT32 AddressOfEntryPoint;
};

// Checks that File holds a PE32+ EFI runtime driver for x86-64 whose headers and sections
// lie inside the file and the image without overlapping one another in either, whose entry
// point lies in a section of code and whose relocation table lies in a section's data.
// EFI_UNSUPPORTED otherwise, with Info untouched. The relocations themselves are judged
// by PeImagePlace, once, in the placed image.
EFI_STATUS PeImageCheck(IN const UINT8 *File, IN UINTN FileSize, OUT PE_IMAGE_INFO *Info);

// Places a File that PeImageCheck accepted at Image (Info->SizeOfImage bytes): headers and
// sections copied, the rest zero, base relocations applied for Image's address. Each
// relocation block and entry is checked as it is applied; EFI_UNSUPPORTED at the first that
// fails, with Image half relocated: the caller discards it.
EFI_STATUS PeImagePlace(IN const UINT8 *File, IN UINTN FileSize, IN const PE_IMAGE_INFO *Info,
                        OUT UINT8 *Image);

// Whether the page at Rva holds code: some executable section of a checked File covers it.
bool PeImageIsCodePage(IN const UINT8 *File, IN UINTN FileSize, IN UINT32 Rva);
