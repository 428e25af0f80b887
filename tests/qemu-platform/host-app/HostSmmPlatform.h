// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Framework SMM platform that the host application plays around the driver: the
// platform's SMM base protocol, whose Register loads and starts the image file it is given
// with the firmware's own loader, and its SMM system table with traced port services.
#pragma once

#include "tests/qemu-platform/common/FrameworkSmmBase.h"

// Installs the SMM base protocol on a new handle. Register loads images as children of
// HostImageHandle.
EFI_STATUS InstallHostSmmBase(EFI_HANDLE HostImageHandle, EFI_BOOT_SERVICES *BootServices);
