// SPDX-License-Identifier: BSD-2-Clause-Patent
// Platform calls written as text a person can check against the start-up's call table:
// "BootServices.LocateProtocol[EFI_SMM_BASE_PROTOCOL](0, copy1.gSmmBase) = EFI_SUCCESS".
// Each argument is named by what it points at: a known address, a global of a loaded copy,
// the stack (a local of the caller), or else its value in hex.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/driver/ImageSymbols.h"
#include "tools/emulation/FakePlatform.h"

namespace driver_test {

using CallLines = std::vector<std::string>;

class CallNamer {
 public:
  CallNamer();

  void Name(const void *Address, std::string Name);  // a known address; NULL is ignored
  // Addresses inside Copy become "<Prefix>.<symbol>", or "<Prefix>+<rva>" between symbols.
  void NameCopy(const emulation::PeImage *Copy, std::string Prefix, const ImageSymbols &Symbols);

  std::string operator()(UINT64 Value) const;

 private:
  struct NamedCopy {
    const emulation::PeImage *Image;
    std::string Prefix;
    const ImageSymbols *Symbols;
  };
  std::vector<std::pair<UINT64, std::string>> Known;
  std::vector<NamedCopy> Copies;
  UINT64 StackLow = 0;
  UINT64 StackHigh = 0;
};

// One expected call, in the form CallNamer gives logged calls.
std::string Line(const std::string &Service, const std::string &Protocol,
                 std::initializer_list<std::string> Arguments, EFI_STATUS Status);

// The logged calls, one line each, joined with newlines so that a mismatch shows as a diff.
std::string Described(const std::vector<emulation::PlatformCall> &Calls, const CallNamer &Namer);
std::string Joined(const CallLines &Lines);
CallLines Concat(std::initializer_list<CallLines> Parts);

}  // namespace driver_test
