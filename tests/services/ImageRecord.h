// SPDX-License-Identifier: BSD-2-Clause-Patent
// The record of the real image: build/SmmRtc.efi started twice on a fake platform, as
// firmware would start it, and the SMM_RTC_PROTOCOL that its SMRAM copy publishes.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "include/smmrtc/SmmRtcProtocol.h"
#include "tools/emulation/FakePlatform.h"

namespace services_test {

// Starts the image on Platform and returns the record that its SMRAM copy published, after
// checking that the record and its four slots lie in that copy.
inline const SMM_RTC_PROTOCOL *StartImage(emulation::FakePlatform &Platform) {
  EXPECT_EQ(Platform.Start(), EFI_SUCCESS);
  EXPECT_EQ(Platform.SecondRunStatus(), std::optional<EFI_STATUS>(EFI_SUCCESS));
  const auto *Record =
      static_cast<const SMM_RTC_PROTOCOL *>(Platform.FindInterface(SMM_RTC_PROTOCOL_GUID));
  const emulation::PeImage *SmramCopy = Platform.SecondCopy();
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
