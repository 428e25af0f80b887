// SPDX-License-Identifier: BSD-2-Clause-Patent
// Placing a PE32+ image file at an address of the SMM base's choosing: every header and
// section bound checked against the file and the image, sections copied, the rest zero and
// the base relocations applied for the new address. Freestanding, for the SMM half and the
// host tests alike.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"
#include "tools/emulation/PeImageFormat.h"

// The largest image the SMM base places: SmmRtc needs 20 KiB.
inline constexpr UINT32 PE_IMAGE_LARGEST_SIZE = 1024 * 1024;

struct PE_IMAGE_INFO {
  UINT32 SizeOfImage;
  UINT32 AddressOfEntryPoint;
};

// Checks that File holds a PE32+ EFI runtime driver for x86-64 whose headers, sections
// and relocations all lie inside the file and the image. EFI_UNSUPPORTED otherwise, with
// Info untouched.
EFI_STATUS PeImageCheck(IN const UINT8 *File, IN UINTN FileSize, OUT PE_IMAGE_INFO *Info);

// Places a File that PeImageCheck accepted at Image (Info->SizeOfImage bytes): headers and
// sections copied, the rest zero, base relocations applied for Image's address. Every
// relocation is checked again as it is applied; EFI_UNSUPPORTED if one fails.
EFI_STATUS PeImagePlace(IN const UINT8 *File, IN UINTN FileSize, IN const PE_IMAGE_INFO *Info,
                        OUT UINT8 *Image);

// Whether the page at Rva holds code: some executable section of a checked File covers it.
bool PeImageIsCodePage(IN const UINT8 *File, IN UINTN FileSize, IN UINT32 Rva);
