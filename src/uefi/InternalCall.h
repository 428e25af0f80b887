// SPDX-License-Identifier: BSD-2-Clause-Patent
// The calling convention of the driver's own functions. Only the four services of the
// record and DriverEntryPoint are called from outside the image, and the platform's
// functions are the only calls out of it: those are EFIAPI. Every call that stays inside
// the image is SYSVAPI, the System V convention, which reserves no 32-byte home area for
// its callee, so each level of a service's calls takes less stack. The image is built
// without SSE registers, so an EFIAPI function that calls a SYSVAPI one has no xmm
// registers to save. On the host System V is the default.
#pragma once

#if defined(_WIN32) || defined(_MSC_VER)
#define SYSVAPI __attribute__((sysv_abi))
#else
#define SYSVAPI
#endif
