// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMRAM ranges that an SMI handler keeps message buffers out of and record pointers
// in: the platform's own, read from the SMRAM access protocol at the driver's start (before
// the firmware locks SMRAM), and any range a driver adds (an image it placed). Freestanding,
// for the SMM drivers of the test platform and the host tests alike.
#pragma once

#include "tests/qemu-platform/common/SmramAccess.h"

struct SMRAM_RANGE {
  UINTN Base;
  UINTN Size;
};

inline constexpr UINTN SMRAM_RANGES_CAPACITY = 8;
struct SMRAM_RANGES {
  UINTN Count;
  SMRAM_RANGE Ranges[SMRAM_RANGES_CAPACITY];
};

// Appends the platform's SMRAM ranges, as EFI_SMM_ACCESS2_PROTOCOL's GetCapabilities lists
// them. An error, with Ranges as it was, when the protocol is missing, lists no range, or
// lists more than Ranges has room for.
EFI_STATUS SmramRangesRead(IN EFI_BOOT_SERVICES *BootServices, IN OUT SMRAM_RANGES *Ranges);

// Appends Count descriptors of Map, a firmware's list of SMRAM ranges: EFI_BUFFER_TOO_SMALL
// when it lists none or more than Ranges has room for, EFI_INVALID_PARAMETER for a range
// that is empty or runs past the end of the address space, Ranges as it was on either.
EFI_STATUS SmramRangesAddDescriptors(IN OUT SMRAM_RANGES *Ranges,
                                     IN const EFI_SMRAM_DESCRIPTOR *Map, IN UINTN Count);

// What each SMM driver of the platform takes at its start: the PI SMM system table, from
// the SMM base 2 protocol, and the platform's SMRAM ranges, appended to Ranges as
// SmramRangesRead does. The first error met is returned.
EFI_STATUS SmmDriverStart(IN EFI_BOOT_SERVICES *BootServices, OUT EFI_SMM_SYSTEM_TABLE2 **Smst,
                          IN OUT SMRAM_RANGES *Ranges);

// Appends one range; EFI_OUT_OF_RESOURCES when Ranges is full, EFI_INVALID_PARAMETER for a
// range that is empty or runs past the end of the address space.
EFI_STATUS SmramRangesAdd(IN OUT SMRAM_RANGES *Ranges, IN UINTN Base, IN UINTN Size);

// Whether any byte of Base..Base+Size-1 lies in one of the ranges; TRUE as well for a
// buffer that runs past the end of the address space.
BOOLEAN SmramRangesOverlap(IN const SMRAM_RANGES *Ranges, IN UINTN Base, IN UINTN Size);

// Whether all of Base..Base+Size-1 lies inside a single one of the ranges.
BOOLEAN SmramRangesContain(IN const SMRAM_RANGES *Ranges, IN UINTN Base, IN UINTN Size);
