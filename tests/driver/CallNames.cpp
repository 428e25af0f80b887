// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tests/driver/CallNames.h"

#include <pthread.h>

#include <sstream>

namespace driver_test {

// Turns raw 64-bit call arguments into stable names and writes expected and logged platform calls
// in one text form, so that a test can compare them as strings. A lookup tries registered
// addresses first, then the loaded copies, then the stack range, and falls back to hex. The range
// is that of the thread that constructs the namer, so construct it on the thread whose locals
// appear in the calls. If the thread's attributes can't be read, the range stays empty and no
// value is named "stack".
CallNamer::CallNamer() {
  pthread_attr_t Attributes;
  if (pthread_getattr_np(pthread_self(), &Attributes) != 0) {
    return;
  }
  void *Low = nullptr;
  size_t Size = 0;
  pthread_attr_getstack(&Attributes, &Low, &Size);
  pthread_attr_destroy(&Attributes);
  StackLow = reinterpret_cast<UINT64>(Low);
  StackHigh = StackLow + Size;
}

void CallNamer::Name(const void *Address, std::string Name) {
  if (Address != nullptr) {
    Known.emplace_back(reinterpret_cast<UINT64>(Address), std::move(Name));
  }
}

void CallNamer::NameCopy(const emulation::PeImage *Copy, std::string Prefix,
                         const ImageSymbols &Symbols) {
  // The image and the symbols are held by pointer, so both must outlive the namer.
  if (Copy != nullptr) {
    Copies.push_back({Copy, std::move(Prefix), &Symbols});
  }
}

std::string CallNamer::operator()(UINT64 Value) const {
  if (Value == 0) {
    return "0";
  }
  // The first match wins: an address registered twice keeps its earlier name.
  for (const auto &[Address, Name] : Known) {
    if (Address == Value) {
      return Name;
    }
  }
  for (const NamedCopy &Copy : Copies) {
    if (Copy.Image->Contains(reinterpret_cast<const void *>(Value))) {
      const UINT64 Rva = Value - reinterpret_cast<UINT64>(Copy.Image->Base());
      if (const auto Symbol = Copy.Symbols->NameAt(Rva)) {
        return Copy.Prefix + "." + *Symbol;
      }
      std::ostringstream Text;
      Text << Copy.Prefix << "+0x" << std::hex << Rva;
      return Text.str();
    }
  }
  // StackHigh is one past the last stack byte, hence the strict comparison.
  if (Value >= StackLow && Value < StackHigh) {
    return "stack";
  }
  std::ostringstream Text;
  Text << "0x" << std::hex << Value;
  return Text.str();
}

std::string Line(const std::string &Service, const std::string &Protocol,
                 std::initializer_list<std::string> Arguments, EFI_STATUS Status) {
  std::string Text = Service;
  if (!Protocol.empty()) {
    Text += "[" + Protocol + "]";
  }
  Text += "(";
  bool First = true;
  for (const std::string &Argument : Arguments) {
    // Arguments "0" and "stack" become "(0, stack"; the separator goes before each argument but
    // the first.
    Text += (First ? "" : ", ") + Argument;
    First = false;
  }
  return Text + ") = " + emulation::StatusName(Status);
}

std::string Described(const std::vector<emulation::PlatformCall> &Calls, const CallNamer &Namer) {
  CallLines Lines;
  for (const emulation::PlatformCall &Call : Calls) {
    Lines.push_back(emulation::Describe(Call, Namer));
  }
  return Joined(Lines);
}

std::string Joined(const CallLines &Lines) {
  std::string Text;
  for (const std::string &Line : Lines) {
    Text += Line + "\n";
  }
  return Text;
}

CallLines Concat(std::initializer_list<CallLines> Parts) {
  CallLines All;
  for (const CallLines &Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

}  // namespace driver_test
