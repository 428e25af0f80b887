// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/driver/ImageSymbols.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace driver_test {

// lld-link writes one line per symbol: "section:offset  name  address  object", with the
// address counted from the preferred load address that the map names first.
ImageSymbols::ImageSymbols(const std::string &MapPath) {
  std::ifstream Map(MapPath);
  if (!Map) {
    ADD_FAILURE() << "cannot read the image's map " << MapPath;
    return;
  }
  const std::regex Preferred(R"(Preferred load address is ([0-9a-fA-F]+))");
  const std::regex Symbol(R"(^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\s)");
  UINT64 ImageBase = 0;
  std::string Line;
  std::smatch Match;
  while (std::getline(Map, Line)) {
    if (std::regex_search(Line, Match, Preferred)) {
      ImageBase = std::stoull(Match[1].str(), nullptr, 16);
    } else if (std::regex_search(Line, Match, Symbol)) {
      // The load address line has to come before the symbols, since ImageBase stays 0 until it is
      // read. With a base of 0x180000000, the address 0000000180002008 becomes RVA 0x2008.
      const UINT64 Address = std::stoull(Match[2].str(), nullptr, 16) - ImageBase;
      // A name listed twice keeps its last address, while emplace keeps the first name listed for
      // an RVA. A symbol that shares its address with an earlier one is therefore found by Rva()
      // but not returned by NameAt().
      ByName[Match[1].str()] = Address;
      ByRva.emplace(Address, Match[1].str());
    }
  }
}

UINT64 ImageSymbols::Rva(const std::string &Name) const {
  const auto Found = ByName.find(Name);
  if (Found == ByName.end()) {
    // ADD_FAILURE does not end the test, so the caller goes on with RVA 0.
    ADD_FAILURE() << "the image has no symbol " << Name;
    return 0;
  }
  return Found->second;
}

std::optional<std::string> ImageSymbols::NameAt(UINT64 Rva) const {
  const auto Found = ByRva.find(Rva);
  if (Found == ByRva.end()) {
    return std::nullopt;
  }
  return Found->second;
}

}  // namespace driver_test
