// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver image's symbols, read from the linker's map file beside it, so that tests can
// name the addresses the image hands the platform ("copy2.gSmst") and read its globals.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "tools/emulation/PeLoader.h"

namespace driver_test {

class ImageSymbols {
 public:
  // Reads the map; a test that cannot read it fails.
  explicit ImageSymbols(const std::string &MapPath);

  UINT64 Rva(const std::string &Name) const;            // fails the test when missing
  std::optional<std::string> NameAt(UINT64 Rva) const;  // a symbol that starts at Rva

  // The value of a global of the image in one loaded copy.
  template <typename T>
  T Read(const emulation::PeImage &Copy, const std::string &Name) const {
    T Value;
    std::memcpy(&Value, Copy.AtRva(Rva(Name)), sizeof Value);
    return Value;
  }

 private:
  std::map<std::string, UINT64> ByName;
  std::map<UINT64, std::string> ByRva;
};

}  // namespace driver_test
