// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver image on the fake firmware of its model around the emulated clock: loaded, then
// started as that firmware starts it (twice on Framework SMM, once on PI SMM and Standalone
// MM) and the installed SMM_RTC_PROTOCOL found.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/emulation/FakePlatform.h"
#include "tools/emulation/SmmIoDevice.h"

namespace sim {

class DriverSession {
 public:
  // Loads the image from ImageFile, the bytes of the file at ImagePath (which only names
  // it), onto the firmware of Model; none of its code runs yet, and its port accesses go to
  // Ports. Throws std::runtime_error, with a message for the user, when the image does not
  // load.
  DriverSession(const std::string &ImagePath, const std::vector<UINT8> &ImageFile,
                emulation::FirmwareModel Model, emulation::SmmIoDevice &Ports);

  // Runs the starts. Throws std::runtime_error, with a message for the user, when a start
  // fails or no record is installed.
  void Start();

  const SMM_RTC_PROTOCOL &Record() const { return *Protocol; }
  // How the starts ended and where the record is: "run 1 EFI_SUCCESS, run 2 in SMRAM ...".
  std::string StartSummary() const;

  // Prints the platform calls of each run, as the platform logged them.
  void PrintStartCalls(std::ostream &Out) const;

 private:
  std::string NameOf(UINT64 Value) const;
  EFI_STATUS SecondRunStatus() const;

  emulation::SmmIoDevice &Ports;
  std::unique_ptr<emulation::FakePlatform> Platform;
  const SMM_RTC_PROTOCOL *Protocol = nullptr;
  EFI_STATUS FirstStatus = 0;
};

}  // namespace sim
