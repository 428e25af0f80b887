// SPDX-License-Identifier: BSD-2-Clause-Patent
// A client of the SMI front for UEFI code outside SMM. gSmiClientRecord has the layout and
// slot types of SMM_RTC_PROTOCOL, so that code written for the record calls the services
// through SMIs unchanged; each slot sends one request and, when asked to, reads the port
// accesses the service made inside SMM into gIoTrace, where the scenarios look for them.
#pragma once

#include "tests/qemu-platform/common/PiSmm.h"
#include "tests/qemu-platform/common/SmmIoTrace.h"
#include "tools/uefi-app/SmmRtcSmi.h"

extern SMM_RTC_PROTOCOL gSmiClientRecord;

// Whether each slot of gSmiClientRecord reads the service's port accesses into gIoTrace
// after its request (one more SMI per chunk of accesses).
extern BOOLEAN gSmiClientReadsTrace;

// Finds the communication protocol and allocates the message buffer in runtime data,
// where SMM may read and write it once SMRAM is locked.
EFI_STATUS SmiClientInitialize(IN EFI_BOOT_SERVICES *BootServices);

// Sends Size bytes of Message under HeaderGuid, with MessageLength as the communicate
// header's length (normally Size) and CommSize as Communicate's buffer size (normally the
// header and Size). Returns Communicate's status; the answer replaces Message.
EFI_STATUS SmiClientSendRaw(IN const EFI_GUID &HeaderGuid, IN OUT VOID *Message, IN UINTN Size,
                            IN UINTN MessageLength, IN UINTN CommSize);

// One well-formed request of Size bytes to the SMI front; Communicate's status.
EFI_STATUS SmiClientSend(IN OUT VOID *Message, IN UINTN Size);

// What a request to the front came to, from Communicate's status and the answer's Status:
// the answer when Communicate delivered the message; EFI_NOT_READY when the firmware found
// no handler under the front's GUID (EFI_NOT_FOUND: the front was never dispatched, because
// no SmmRtc record was ever published in SMM); Communicate's own error otherwise. The front
// itself never fails an SMI, so an EFI_NOT_FOUND of a well-formed request means no front.
EFI_STATUS SmiClientStatus(IN EFI_STATUS Communicated, IN EFI_STATUS Answer);

// The largest message the client sends, beyond the front's own largest: room for
// oversized requests.
inline constexpr UINTN SMI_CLIENT_LARGEST_MESSAGE = 4096;
