// SPDX-License-Identifier: BSD-2-Clause-Patent
// The record of a real image: build/SmmRtc.efi started twice on a fake Framework platform,
// build/SmmRtcPiSmm.efi once on a fake PI platform, or build/SmmRtcStandaloneMm.efi once by a
// fake MM core, as firmware would start them, and the SMM_RTC_PROTOCOL that the copy in SMRAM
// publishes.
#pragma once

#include <gtest/gtest.h>

#include "include/smmrtc/SmmRtcProtocol.h"
#include "tools/emulation/FakePlatform.h"

namespace services_test {

// Starts the image on Platform and returns the record that its SMRAM copy published, after
// checking that the record and its four slots lie in that copy.
inline const SMM_RTC_PROTOCOL *StartImage(emulation::FakePlatform &Platform) {
  EXPECT_EQ(Platform.Start(), EFI_SUCCESS);
  const SMM_RTC_PROTOCOL *Record = Platform.FindRecord();
  const emulation::PeImage *SmramCopy = Platform.SmramCopy();
  if (Record == nullptr || SmramCopy == nullptr) {
    ADD_FAILURE() << "no record published by the SMRAM copy";
    return nullptr;
  }
  EXPECT_TRUE(SmramCopy->Contains(Record));
  EXPECT_EQ(Record->Size, sizeof(SMM_RTC_PROTOCOL));
  for (const VOID *Slot : {reinterpret_cast<const VOID *>(Record->GetTime),
                           reinterpret_cast<const VOID *>(Record->SetTime),
                           reinterpret_cast<const VOID *>(Record->GetWakeupTime),
                           reinterpret_cast<const VOID *>(Record->SetWakeupTime)}) {
    EXPECT_TRUE(SmramCopy->Contains(Slot));
  }
  return Record;
}

}  // namespace services_test
