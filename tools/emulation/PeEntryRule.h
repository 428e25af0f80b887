// SPDX-License-Identifier: BSD-2-Clause-Patent
// Where an image's entry point may lie: in the first section, in table order, whose loaded
// bytes hold it, and that section must be executable. An entry in the headers, in a gap
// between sections or in data would start the image on bytes that are not its code. Every
// loader that starts a PE32+ image (smmrtc-sim and the SMM base of the test platform) judges
// the entry by this one rule. Freestanding (no standard library), for the firmware build too.
#pragma once

#include "include/smmrtc/UefiBaseTypes.h"
#include "tools/emulation/PeImageFormat.h"

enum PE_ENTRY_PLACE : UINT8 {
  PE_ENTRY_IN_CODE,        // the section that holds the entry is executable
  PE_ENTRY_IN_DATA,        // the section that holds the entry is not executable
  PE_ENTRY_IN_NO_SECTION,  // no section holds the entry
};

// A section as a loader places it: the bytes [Rva, Rva + Size) of the image.
struct PE_SECTION_SPAN {
  UINT32 Rva;
  UINT64 Size;
  UINT32 Characteristics;
};

// Where Entry lies among the Count sections that SpanAt(Index) gives, in table order; the
// index of the section that holds it in *Holder when some section does.
template <typename SECTION_SPAN_AT>
constexpr PE_ENTRY_PLACE PeEntryPlace(UINT32 Entry, UINT32 Count, SECTION_SPAN_AT SpanAt,
                                      UINT32 *Holder) {
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const PE_SECTION_SPAN Span = SpanAt(Index);
    if (Entry >= Span.Rva && Entry - Span.Rva < Span.Size) {
      *Holder = Index;
      return (Span.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0 ? PE_ENTRY_IN_CODE
                                                                 : PE_ENTRY_IN_DATA;
    }
  }
  return PE_ENTRY_IN_NO_SECTION;
}
