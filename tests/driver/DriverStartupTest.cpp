// SPDX-License-Identifier: BSD-2-Clause-Patent
// Start-up of the real images on fake platforms. The Framework image: run 1 outside SMM,
// run 2 in the copy that run 1 has the SMM base load, the platform calls each run makes,
// what each returns, which copy publishes the record and what the record holds. The PI SMM
// image: its one run, started in SMRAM on a PI platform, with each platform call failing and
// warning in turn. The Standalone MM image: its one run, started by a simulated MM core with
// the MM table, with no table, and with its one platform call failing and warning.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>

#include "tests/driver/CallNames.h"
#include "tests/driver/ImageSymbols.h"
#include "tests/support/DriverImages.h"
#include "tests/support/ScriptedClock.h"
#include "tools/emulation/FakePlatform.h"

namespace driver_test {
namespace {

using emulation::FakePlatform;
using emulation::FakePlatformOptions;
using emulation::Protocol;

// Starts the real driver images on a fake platform and compares the log of platform calls, as
// text, with rows built by the small helpers below. A table row pairs the options that make the
// platform misbehave with the calls, statuses and published record expected from them. The
// parameterised tests start the image first and build the namer afterwards, because handles and
// copies come into being during the start. Globals are then read straight out of the loaded images
// through their symbol maps. The Framework image comes first, with up to two copies, then the PI
// image with its single copy.
constexpr EFI_STATUS WARNING = EFI_WARN_UNKNOWN_GLYPH;
// Taken from default options, so the expected mask follows the fake platform's default instead of
// repeating its value.
const UINTN MASK = FakePlatformOptions{}.DebugMask;

// The map is loaded on first use and then lives until the program ends, which namers rely on
// because they keep a pointer to it. One map serves both copies, since a symbol has the same
// offset from the base in each.
const ImageSymbols &Symbols() {
  static const ImageSymbols Map(SMMRTC_IMAGE_MAP);
  return Map;
}

// Names handles, the platform's interfaces, the SMM table and both copies' symbols.
CallNamer NamerFor(const FakePlatform &Platform, EFI_SMM_SYSTEM_TABLE *Smst) {
  // Call this after the start. A handle, interface or copy that the start never produced is null
  // here, and the namer ignores it, so one function serves the cases that end early too.
  CallNamer Namer;
  Namer.Name(Platform.FirstImageHandle(), "Handle1");
  Namer.Name(Platform.SecondImageHandle(), "Handle2");
  Namer.Name(Platform.RecordHandle(), "RecordHandle");
  Namer.Name(Platform.FindInterface(EFI_SMM_BASE_PROTOCOL_GUID), "SmmBase");
  Namer.Name(Platform.FindInterface(EFI_SMM_STATUS_CODE_PROTOCOL_GUID), "SmmStatusCode");
  Namer.Name(Platform.FindInterface(EFI_DEBUG_MASK_PROTOCOL_GUID), "DebugMask");
  for (const auto &[Handle, Name] : {std::pair{Platform.FirstImageHandle(), "DevicePath1"},
                                     std::pair{Platform.SecondImageHandle(), "DevicePath2"}}) {
    // Without a second copy there is no handle to look its device path up by.
    if (Handle != nullptr) {
      Namer.Name(Platform.FindInterface(EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, Handle), Name);
    }
  }
  Namer.Name(Smst, "Smst");
  // Both copies share the symbol names, so the prefix alone tells which copy's global a call was
  // given.
  Namer.NameCopy(&Platform.FirstCopy(), "copy1", Symbols());
  Namer.NameCopy(Platform.SecondCopy(), "copy2", Symbols());
  return Namer;
}

// The rows of the start-up's platform call table, as made by copy N of the image.
std::string Global(int Copy, const char *Name) {
  // Must match the prefixes set in NamerFor: Global(2, "gSmst") gives "copy2.gSmst", the text the
  // namer makes for the address of that global in the second copy.
  return "copy" + std::to_string(Copy) + "." + Name;
}

std::string ImageHandle(int Copy) {
  return "Handle" + std::to_string(Copy);
}

// The "0" is the null registration key. The second argument is where the interface pointer goes,
// here straight into the copy's global.
std::string LocateSmmBase(int Copy, EFI_STATUS Status = EFI_SUCCESS) {
  return Line("BootServices.LocateProtocol", "EFI_SMM_BASE_PROTOCOL",
              {"0", Global(Copy, "gSmmBase")}, Status);
}

std::string LocateStatusCode(int Copy, EFI_STATUS Status = EFI_SUCCESS) {
  return Line("BootServices.LocateProtocol", "EFI_SMM_STATUS_CODE_PROTOCOL",
              {"0", Global(Copy, "gSmmStatusCode")}, Status);
}

// Takes no copy number because the interface pointer goes into a local, and "stack" reads the same
// for both copies.
std::string LocateDebugMask(EFI_STATUS Status = EFI_SUCCESS) {
  return Line("BootServices.LocateProtocol", "EFI_DEBUG_MASK_PROTOCOL", {"0", "stack"}, Status);
}

std::string GetDebugMask(int Copy, EFI_STATUS Status = EFI_SUCCESS) {
  return Line("DebugMask.GetDebugMask", "", {"DebugMask", Global(Copy, "gDebugMask")}, Status);
}

// Handle replaces the copy's own handle in the expected text. The null handle cases pass "0",
// which is how the namer writes a null.
std::string FindLoadedImage(int Copy, EFI_STATUS Status = EFI_SUCCESS,
                            const std::string &Handle = "") {
  return Line("BootServices.HandleProtocol", "EFI_LOADED_IMAGE_PROTOCOL",
              {Handle.empty() ? ImageHandle(Copy) : Handle, Global(Copy, "gLoadedImage")}, Status);
}

// The flag is a local of the caller, so this row too is the same for both copies.
std::string AskInSmm(EFI_STATUS Status = EFI_SUCCESS) {
  return Line("SmmBase.InSmm", "", {"SmmBase", "stack"}, Status);
}

std::string FindDevicePath(int Copy, EFI_STATUS Status = EFI_SUCCESS) {
  return Line("BootServices.HandleProtocol", "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL",
              {ImageHandle(Copy), "stack"}, Status);
}

// The null source buffer and zero size mean that the image is to be loaded from its device path.
// The stack argument is the local that receives the new image's handle.
std::string RegisterCopy(int Copy, EFI_STATUS Status = EFI_SUCCESS) {
  return Line("SmmBase.Register", "",
              {"SmmBase", "DevicePath" + std::to_string(Copy), "0", "0", "stack", "0"}, Status);
}

// Names the global as the destination, so a start that fetched the table into the other copy would
// not match.
std::string GetSmst(int Copy, EFI_STATUS Status = EFI_SUCCESS) {
  return Line("SmmBase.GetSmstLocation", "", {"SmmBase", Global(Copy, "gSmst")}, Status);
}

// The last argument is the record inside the copy itself, not an allocated one, which is why the
// publisher can later be told by address.
std::string InstallRecord(int Copy, EFI_STATUS Status = EFI_SUCCESS) {
  return Line("BootServices.InstallProtocolInterface", "SMM_RTC_PROTOCOL",
              {Global(Copy, "mSmmRtcHandle"), "0", "0", Global(Copy, "mSmmRtcProtocol")}, Status);
}

// The lookups each start makes before it asks InSmm, every protocol present and every
// call answering Status.
CallLines Lookups(int Copy, EFI_STATUS Status = EFI_SUCCESS) {
  // The order is part of the expectation, since the log is compared as one string. Cases in which
  // a lookup fails or is skipped list their rows one by one instead.
  return {LocateSmmBase(Copy, Status), LocateStatusCode(Copy, Status), LocateDebugMask(Status),
          GetDebugMask(Copy, Status), FindLoadedImage(Copy, Status)};
}

// The case table copies these lists while globals are being initialised, which runs from top to
// bottom within a source file. They must stay above the table, or its rows would be built from
// empty lists.
const CallLines Run1 = Concat({Lookups(1), {AskInSmm(), FindDevicePath(1), RegisterCopy(1)}});
const CallLines Run2 = Concat({Lookups(2), {AskInSmm(), GetSmst(2), InstallRecord(2)}});

// Register starts the second copy before it returns, so its row stands ahead of that copy's calls
// and yet carries a status that may come from them. If run 2 ends with EFI_NOT_FOUND, the Register
// row shows EFI_NOT_FOUND as well.
CallLines Run1Registering(EFI_STATUS RegisterStatus) {
  return Concat({Lookups(1), {AskInSmm(), FindDevicePath(1), RegisterCopy(1, RegisterStatus)}});
}

enum class Publisher { None, FirstCopy, SecondCopy };

// Name also becomes part of the test's name, so it must be unique in the table and hold just
// letters, digits and underscores.
struct StartupCase {
  const char *Name;
  FakePlatformOptions Options;
  // Calls of both runs in one list, in the order in which they were begun.
  CallLines Calls;
  // What Start returns, which is the status of the first copy's run.
  EFI_STATUS Run1Status;
  std::optional<EFI_STATUS> Run2Status;  // nullopt: no second copy was started
  // None also covers starts that succeed without installing a record, as in
  // NullImageHandleAnswered.
  Publisher PublishedBy;
  // Value of the first copy's gDebugMask after the start; 0 where the mask was never fetched or
  // fetching it failed.
  UINTN FirstCopyDebugMask;
};

// Options that a row leaves out keep their defaults, so a row departs from Normal just in what it
// names. An error ends the run at the failing call, except in the status code and debug mask steps
// and in InSmm, after which the start goes on. A warning counts as success, and the start still
// returns EFI_SUCCESS. In GetSmstLocationWritesNull the call succeeds but yields no table: run 2
// turns that into EFI_NOT_FOUND, Register passes it on, and run 1 returns it too.
const StartupCase mStartupCases[] = {
    {"Normal", {}, Concat({Run1, Run2}), EFI_SUCCESS, EFI_SUCCESS, Publisher::SecondCopy, MASK},
    {"NoSmmBase",
     {.LeftOut = {Protocol::SmmBase}},
     {LocateSmmBase(1, EFI_NOT_FOUND)},
     EFI_NOT_FOUND,
     std::nullopt,
     Publisher::None,
     0},
    {"SmmBaseLookupError",
     {.LocateProtocolStatus = {{Protocol::SmmBase, EFI_DEVICE_ERROR}}},
     {LocateSmmBase(1, EFI_DEVICE_ERROR)},
     EFI_DEVICE_ERROR,
     std::nullopt,
     Publisher::None,
     0},
    {"NoStatusCodeSkipsDebugMask",
     {.LeftOut = {Protocol::SmmStatusCode}},
     {LocateSmmBase(1), LocateStatusCode(1, EFI_NOT_FOUND), FindLoadedImage(1), AskInSmm(),
      FindDevicePath(1), RegisterCopy(1), LocateSmmBase(2), LocateStatusCode(2, EFI_NOT_FOUND),
      FindLoadedImage(2), AskInSmm(), GetSmst(2), InstallRecord(2)},
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     0},
    {"NoDebugMask",
     {.LeftOut = {Protocol::DebugMask}},
     {LocateSmmBase(1), LocateStatusCode(1), LocateDebugMask(EFI_NOT_FOUND), FindLoadedImage(1),
      AskInSmm(), FindDevicePath(1), RegisterCopy(1), LocateSmmBase(2), LocateStatusCode(2),
      LocateDebugMask(EFI_NOT_FOUND), FindLoadedImage(2), AskInSmm(), GetSmst(2), InstallRecord(2)},
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     0},
    {"GetDebugMaskFails",
     {.GetDebugMaskStatus = EFI_DEVICE_ERROR},
     {LocateSmmBase(1), LocateStatusCode(1), LocateDebugMask(), GetDebugMask(1, EFI_DEVICE_ERROR),
      FindLoadedImage(1), AskInSmm(), FindDevicePath(1), RegisterCopy(1), LocateSmmBase(2),
      LocateStatusCode(2), LocateDebugMask(), GetDebugMask(2, EFI_DEVICE_ERROR), FindLoadedImage(2),
      AskInSmm(), GetSmst(2), InstallRecord(2)},
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     0},
    {"NoLoadedImage",
     {.LeftOut = {Protocol::LoadedImage}},
     {LocateSmmBase(1), LocateStatusCode(1), LocateDebugMask(), GetDebugMask(1),
      FindLoadedImage(1, EFI_UNSUPPORTED)},
     EFI_UNSUPPORTED,
     std::nullopt,
     Publisher::None,
     MASK},
    {"LoadedImageLookupError",
     {.HandleProtocolStatus = {{Protocol::LoadedImage, EFI_OUT_OF_RESOURCES}}},
     {LocateSmmBase(1), LocateStatusCode(1), LocateDebugMask(), GetDebugMask(1),
      FindLoadedImage(1, EFI_OUT_OF_RESOURCES)},
     EFI_OUT_OF_RESOURCES,
     std::nullopt,
     Publisher::None,
     MASK},
    {"NoDevicePath",
     {.LeftOut = {Protocol::LoadedImageDevicePath}},
     Concat({Lookups(1), {AskInSmm(), FindDevicePath(1, EFI_UNSUPPORTED)}}),
     EFI_UNSUPPORTED,
     std::nullopt,
     Publisher::None,
     MASK},
    {"RegisterFails",
     {.RegisterStatus = EFI_OUT_OF_RESOURCES},
     Run1Registering(EFI_OUT_OF_RESOURCES),
     EFI_OUT_OF_RESOURCES,
     std::nullopt,
     Publisher::None,
     MASK},
    {"RegisterWarns",
     {.RegisterStatus = WARNING},
     Concat({Run1Registering(WARNING), Run2}),
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     MASK},
    // The flag is FALSE unless InSmm writes it: run 1 registers as usual.
    {"InSmmFailsInRun1",
     {.InSmmOutside = {TRUE, EFI_DEVICE_ERROR}},
     Concat({Lookups(1), {AskInSmm(EFI_DEVICE_ERROR), FindDevicePath(1), RegisterCopy(1)}, Run2}),
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     MASK},
    // The copy in SMRAM takes itself for run 1 and asks for a copy of its own, which the
    // platform refuses; nothing is published.
    {"InSmmFailsInRun2",
     {.InSmmNested = {TRUE, EFI_DEVICE_ERROR}},
     Concat({Run1Registering(EFI_UNSUPPORTED),
             Lookups(2),
             {AskInSmm(EFI_DEVICE_ERROR), FindDevicePath(2), RegisterCopy(2, EFI_UNSUPPORTED)}}),
     EFI_UNSUPPORTED,
     EFI_UNSUPPORTED,
     Publisher::None,
     MASK},
    {"InSmmWarnsInRun2",
     {.InSmmNested = {TRUE, WARNING}},
     Concat({Run1, Lookups(2), {AskInSmm(WARNING), GetSmst(2), InstallRecord(2)}}),
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     MASK},
    {"InSmmReportsTwoInRun2",
     {.InSmmNested = {2}},
     Concat({Run1, Run2}),
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     MASK},
    // Any non-zero flag means "in SMM", even in the run the dispatcher started.
    {"InSmmReportsTwoInRun1",
     {.InSmmOutside = {2}},
     Concat({Lookups(1), {AskInSmm(), GetSmst(1), InstallRecord(1)}}),
     EFI_SUCCESS,
     std::nullopt,
     Publisher::FirstCopy,
     MASK},
    {"GetSmstLocationFails",
     {.GetSmstLocationStatus = EFI_DEVICE_ERROR},
     Concat(
         {Run1Registering(EFI_NOT_FOUND), Lookups(2), {AskInSmm(), GetSmst(2, EFI_DEVICE_ERROR)}}),
     EFI_NOT_FOUND,
     EFI_NOT_FOUND,
     Publisher::None,
     MASK},
    {"GetSmstLocationWritesNull",
     {.GetSmstLocationWritesNull = true},
     Concat({Run1Registering(EFI_NOT_FOUND), Lookups(2), {AskInSmm(), GetSmst(2)}}),
     EFI_NOT_FOUND,
     EFI_NOT_FOUND,
     Publisher::None,
     MASK},
    {"GetSmstLocationWarns",
     {.GetSmstLocationStatus = WARNING},
     Concat({Run1, Lookups(2), {AskInSmm(), GetSmst(2, WARNING), InstallRecord(2)}}),
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     MASK},
    {"InstallFails",
     {.InstallProtocolInterfaceStatus = EFI_DEVICE_ERROR},
     Concat({Run1Registering(EFI_DEVICE_ERROR),
             Lookups(2),
             {AskInSmm(), GetSmst(2), InstallRecord(2, EFI_DEVICE_ERROR)}}),
     EFI_DEVICE_ERROR,
     EFI_DEVICE_ERROR,
     Publisher::None,
     MASK},
    {"InstallWarns",
     {.InstallProtocolInterfaceStatus = WARNING},
     Concat({Run1, Lookups(2), {AskInSmm(), GetSmst(2), InstallRecord(2, WARNING)}}),
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     MASK},
    {"NullImageHandle",
     {.StartWithNullImageHandle = true},
     {LocateSmmBase(1), LocateStatusCode(1), LocateDebugMask(), GetDebugMask(1),
      FindLoadedImage(1, EFI_INVALID_PARAMETER, "0")},
     EFI_INVALID_PARAMETER,
     std::nullopt,
     Publisher::None,
     MASK},
    // Answered, a NULL handle skips Register and fetches the SMM table even outside SMM.
    {"NullImageHandleAnswered",
     {.AnswerNullHandle = true, .StartWithNullImageHandle = true},
     {LocateSmmBase(1), LocateStatusCode(1), LocateDebugMask(), GetDebugMask(1),
      FindLoadedImage(1, EFI_SUCCESS, "0"), AskInSmm(), GetSmst(1)},
     EFI_SUCCESS,
     std::nullopt,
     Publisher::None,
     MASK},
    {"NullImageHandleInSmm",
     {.AnswerNullHandle = true, .InSmmOutside = {TRUE}, .StartWithNullImageHandle = true},
     {LocateSmmBase(1), LocateStatusCode(1), LocateDebugMask(), GetDebugMask(1),
      FindLoadedImage(1, EFI_SUCCESS, "0"), AskInSmm(), GetSmst(1), InstallRecord(1)},
     EFI_SUCCESS,
     std::nullopt,
     Publisher::FirstCopy,
     MASK},
    {"WarningsEverywhere",
     {.LocateProtocolStatus = {{Protocol::SmmBase, WARNING},
                               {Protocol::SmmStatusCode, WARNING},
                               {Protocol::DebugMask, WARNING}},
      .HandleProtocolStatus = {{Protocol::LoadedImage, WARNING},
                               {Protocol::LoadedImageDevicePath, WARNING}},
      .GetDebugMaskStatus = WARNING,
      .InSmmOutside = {FALSE, WARNING},
      .InSmmNested = {TRUE, WARNING},
      .RegisterStatus = WARNING,
      .GetSmstLocationStatus = WARNING,
      .InstallProtocolInterfaceStatus = WARNING},
     Concat({Lookups(1, WARNING),
             {AskInSmm(WARNING), FindDevicePath(1, WARNING), RegisterCopy(1, WARNING)},
             Lookups(2, WARNING),
             {AskInSmm(WARNING), GetSmst(2, WARNING), InstallRecord(2, WARNING)}}),
     EFI_SUCCESS,
     EFI_SUCCESS,
     Publisher::SecondCopy,
     MASK},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StartupCase. Without it a failure would print the case as raw bytes.
void PrintTo(const StartupCase &Case, std::ostream *Stream) {
  *Stream << Case.Name;
}

// Holds no state: the platform depends on the case's options, so the test body builds it.
class DriverStartup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(DriverStartup, MakesTheseCallsAndPublishesFromThisCopy) {
  const StartupCase &Case = GetParam();
  // Declared before the platform, which is handed the clock's SMM table, so that the table is
  // destroyed after the platform that uses it.
  emulation::ScriptedClock Clock;
  FakePlatform Platform(SMMRTC_IMAGE_PATH, Clock.Smst(), Case.Options);

  // Compared by name so that a failure reads as status names and not as large numbers. This is an
  // EXPECT, so the call log is still checked when the status is wrong.
  EXPECT_EQ(emulation::StatusName(Platform.Start()), emulation::StatusName(Case.Run1Status));

  // The namer is built here, after Start, when the second copy and the record's handle exist if
  // they ever will.
  EXPECT_EQ(Described(Platform.Calls(), NamerFor(Platform, Clock.Smst())), Joined(Case.Calls));
  // An empty optional equals just another empty one, so a second run that was not expected fails
  // here whatever its status.
  EXPECT_EQ(Platform.SecondRunStatus(), Case.Run2Status);
  EXPECT_EQ(Platform.SecondCopy() != nullptr, Case.Run2Status.has_value());
  // The local variable hides the enum's name for objects, but Publisher::FirstCopy still works
  // because lookup before "::" considers only types and namespaces.
  const emulation::PeImage *Publisher =
      Case.PublishedBy == Publisher::FirstCopy    ? &Platform.FirstCopy()
      : Case.PublishedBy == Publisher::SecondCopy ? Platform.SecondCopy()
                                                  : nullptr;
  // The record is a global of the image, so its expected address is the publishing copy's base
  // plus the symbol's offset. With no publisher the expected address is null.
  const VOID *Record =
      Publisher != nullptr ? Publisher->AtRva(Symbols().Rva("mSmmRtcProtocol")) : nullptr;
  // Comparing addresses, not contents, is what proves which copy published: both copies hold a
  // record at the same offset.
  EXPECT_EQ(Platform.FindRecord(), Record);
  // Read from the first copy even when the second publishes, because the first copy is there in
  // each case, also when the start ends at its first call.
  EXPECT_EQ(Symbols().Read<UINTN>(Platform.FirstCopy(), "gDebugMask"), Case.FirstCopyDebugMask);
}

// Uses the case names in place of GoogleTest's running numbers, so that a single case can be
// picked by name with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, DriverStartup, ::testing::ValuesIn(mStartupCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Each copy keeps its own driver-wide values: run 1 never holds the SMM table, run 2 holds
// it and the handle that InstallProtocolInterface made for the record.
TEST(DriverStartupState, EachCopyHoldsItsOwnValues) {
  emulation::ScriptedClock Clock;
  FakePlatform Platform(SMMRTC_IMAGE_PATH, Clock.Smst());
  // The checks below read what a full start leaves behind, so there is no point in going on after
  // a failed one.
  ASSERT_EQ(Platform.Start(), EFI_SUCCESS);
  // The loop below dereferences the second copy, so a missing one has to end the test here.
  ASSERT_NE(Platform.SecondCopy(), nullptr);
  ASSERT_NE(Platform.RecordHandle(), nullptr);
  // Installing on a null handle creates a new handle, so the record must not end up on either
  // image's own.
  EXPECT_NE(Platform.RecordHandle(), Platform.FirstImageHandle());
  EXPECT_NE(Platform.RecordHandle(), Platform.SecondImageHandle());

  const VOID *SmmBase = Platform.FindInterface(EFI_SMM_BASE_PROTOCOL_GUID);
  const VOID *StatusCode = Platform.FindInterface(EFI_SMM_STATUS_CODE_PROTOCOL_GUID);
  // Both images carry this protocol, so the lookup needs the handle to tell one image's interface
  // from the other's.
  auto LoadedImageOf = [&](EFI_HANDLE Handle) {
    return Platform.FindInterface(EFI_LOADED_IMAGE_PROTOCOL_GUID, Handle);
  };
  // The tables and shared interfaces are equal in both columns. gLoadedImage differs by handle,
  // and the last two rows are null in the first copy because run 1 ends with Register and neither
  // fetches the SMM table nor installs the record.
  const struct {
    const char *Global;
    const VOID *InFirstCopy;
    const VOID *InSecondCopy;
  } Values[] = {
      {"gSystemTable", Platform.SystemTable(), Platform.SystemTable()},
      {"gBootServices", Platform.SystemTable()->BootServices, Platform.SystemTable()->BootServices},
      {"gRuntimeServices", Platform.SystemTable()->RuntimeServices,
       Platform.SystemTable()->RuntimeServices},
      {"gSmmBase", SmmBase, SmmBase},
      {"gSmmStatusCode", StatusCode, StatusCode},
      {"gLoadedImage", LoadedImageOf(Platform.FirstImageHandle()),
       LoadedImageOf(Platform.SecondImageHandle())},
      {"gSmst", nullptr, Clock.Smst()},
      {"mSmmRtcHandle", nullptr, Platform.RecordHandle()},
  };
  for (const auto &Value : Values) {
    // The same symbol is read at the same offset from two different bases. The streamed name tells
    // which row failed.
    EXPECT_EQ(Symbols().Read<const VOID *>(Platform.FirstCopy(), Value.Global), Value.InFirstCopy)
        << Value.Global;
    EXPECT_EQ(Symbols().Read<const VOID *>(*Platform.SecondCopy(), Value.Global),
              Value.InSecondCopy)
        << Value.Global;
  }
}

// A start that ends at the SMM base lookup has stored the three tables and nothing else.
TEST(DriverStartupState, MissingSmmBaseLeavesOnlyTheTables) {
  emulation::ScriptedClock Clock;
  FakePlatform Platform(SMMRTC_IMAGE_PATH, Clock.Smst(), {.LeftOut = {Protocol::SmmBase}});
  // The remaining checks hold for this early end alone, so any other status stops the test.
  ASSERT_EQ(Platform.Start(), EFI_NOT_FOUND);
  // gDebugMask is a UINTN, not a pointer, but UINTN has a pointer's width, so one table of
  // pointers can cover it, with null standing for 0.
  const struct {
    const char *Global;
    const VOID *Expected;
  } Values[] = {
      {"gSystemTable", Platform.SystemTable()},
      {"gBootServices", Platform.SystemTable()->BootServices},
      {"gRuntimeServices", Platform.SystemTable()->RuntimeServices},
      {"gSmmBase", nullptr},
      {"gSmmStatusCode", nullptr},
      {"gDebugMask", nullptr},
      {"gLoadedImage", nullptr},
      {"gSmst", nullptr},
      {"mSmmRtcHandle", nullptr},
  };
  // Just the first copy is read, because a start that ends here never asks for a second one.
  for (const auto &Value : Values) {
    EXPECT_EQ(Symbols().Read<const VOID *>(Platform.FirstCopy(), Value.Global), Value.Expected)
        << Value.Global;
  }
}

// Reads eight bytes, lowest first, so the caller must have that many from Bytes on. Working byte
// by byte, it needs no alignment. The bytes 28 00 00 00 00 00 00 00 in hex give 0x28, which is 40.
UINT64 LittleEndianWord(const UINT8 *Bytes) {
  UINT64 Word = 0;
  // Runs from the highest byte down, so that each shift moves the more significant bytes up. Index
  // has to be signed, or the test against 0 would never end the loop.
  for (int Index = 7; Index >= 0; Index--) {
    Word = (Word << 8) | Bytes[Index];
  }
  return Word;
}

// The installed record, as a separately built module reads it: its size, then the four
// services of the copy in SMRAM.
TEST(DriverStartupRecord, HoldsSizeAndTheSecondCopysServices) {
  emulation::ScriptedClock Clock;
  FakePlatform Platform(SMMRTC_IMAGE_PATH, Clock.Smst());
  ASSERT_EQ(Platform.Start(), EFI_SUCCESS);
  // The record is copied from this address below, so null has to stop the test first.
  ASSERT_NE(Platform.FindRecord(), nullptr);
  const emulation::PeImage &First = Platform.FirstCopy();
  const emulation::PeImage &Second = *Platform.SecondCopy();

  // 40 bytes are one 8-byte size and four 8-byte addresses.
  std::array<UINT8, 40> Bytes;
  // Copied out as raw bytes instead of read through SMM_RTC_PROTOCOL, so that a changed
  // declaration cannot hide a changed layout.
  std::memcpy(Bytes.data(), Platform.FindRecord(), Bytes.size());
  EXPECT_EQ(LittleEndianWord(&Bytes[0]), 40U);
  // The order is the order of the slots in the record, so swapping two names here would fail two
  // slots.
  const char *Services[] = {"CmosRtcGetTime", "CmosRtcSetTime", "CmosRtcGetWakeupTime",
                            "CmosRtcSetWakeupTime"};
  for (int Slot = 0; Slot < 4; Slot++) {
    // The addresses follow the size: slot 0 is at byte 8 and slot 3 at byte 32, which ends at byte
    // 40.
    const auto *Address = reinterpret_cast<const VOID *>(LittleEndianWord(&Bytes[8 + 8 * Slot]));
    EXPECT_EQ(Address, Second.AtRva(Symbols().Rva(Services[Slot]))) << Services[Slot];
    // These two range checks show, apart from the symbol map, that the address lies in the second
    // copy and not in the first, where the same service exists too.
    EXPECT_TRUE(Second.Contains(Address)) << Services[Slot];
    EXPECT_FALSE(First.Contains(Address)) << Services[Slot];
  }
}

// Services run in SMM, where boot services are gone: none of them may call one.
TEST(DriverStartupRecord, ServicesMakeNoBootServiceCall) {
  emulation::ScriptedClock Clock;
  // Done before the services are called, since they read the clock that this sets up.
  Clock.SetValidIdle(0x02);
  FakePlatform Platform(SMMRTC_IMAGE_PATH, Clock.Smst());
  ASSERT_EQ(Platform.Start(), EFI_SUCCESS);
  const SMM_RTC_PROTOCOL *Record = Platform.FindRecord();
  ASSERT_NE(Record, nullptr);

  EFI_TIME Time{};
  EFI_TIME_CAPABILITIES Capabilities{};
  BOOLEAN Enabled = FALSE;
  BOOLEAN Pending = FALSE;
  // The returned statuses are ignored on purpose: the test is about which calls are made, not
  // about whether the services succeed.
  Record->GetTime(&Time, &Capabilities);
  // Passes on whatever GetTime left in Time, which is zeroed above so that it is defined even if
  // GetTime wrote nothing.
  Record->SetTime(&Time);
  Record->GetWakeupTime(&Enabled, &Pending, &Time);
  // Turning the alarm off needs no time, so null is passed for it.
  Record->SetWakeupTime(FALSE, nullptr);

  // Collecting the calls as text makes a failure list the calls that were made, where a bare count
  // would not.
  std::ostringstream Calls;
  for (const emulation::PlatformCall &Call : Platform.BootServiceCallsAfterStart()) {
    Calls << Call << '\n';
  }
  EXPECT_EQ(Calls.str(), "");
}

// The PI SMM image. Its one run: the SMM base 2 from the boot services, the PI SMM table from
// it, and only then the record, installed in the SMM handle database.
const ImageSymbols &PiSymbols() {
  static const ImageSymbols Map(SMMRTC_PI_IMAGE_MAP);
  return Map;
}

// Names no handles, since the expected rows below hold none, and uses the plain prefix "copy"
// because this image has no second copy. As with NamerFor, call it after the start.
CallNamer PiNamerFor(const FakePlatform &Platform, EFI_SMM_SYSTEM_TABLE2 *Smst2) {
  CallNamer Namer;
  Namer.Name(Platform.FindInterface(EFI_SMM_BASE2_PROTOCOL_GUID), "SmmBase2");
  Namer.Name(Smst2, "Smst2");
  Namer.NameCopy(&Platform.FirstCopy(), "copy", PiSymbols());
  return Namer;
}

// Unlike the Framework image's lookup, this one stores the interface pointer in a local, hence
// "stack".
std::string LocateSmmBase2(EFI_STATUS Status = EFI_SUCCESS) {
  return Line("BootServices.LocateProtocol", "EFI_SMM_BASE2_PROTOCOL", {"0", "stack"}, Status);
}

// Writes the table pointer straight into the global gSmst2, which is why the cases also state what
// that global holds afterwards.
std::string GetSmst2(EFI_STATUS Status = EFI_SUCCESS) {
  return Line("SmmBase2.GetSmstLocation", "", {"SmmBase2", "copy.gSmst2"}, Status);
}

// The service is reached through the SMM table, not the boot services, so this row can occur just
// after a GetSmst2 that yielded a table.
std::string SmmInstallRecord(EFI_STATUS Status = EFI_SUCCESS) {
  return Line("Smst2.SmmInstallProtocolInterface", "SMM_RTC_PROTOCOL",
              {"copy.mSmmRtcHandle", "0", "0", "copy.mSmmRtcProtocol"}, Status);
}

// A start-up of an image that runs once (PI SMM, Standalone MM): the calls it makes, what
// it returns, and what it leaves.
struct OneRunStartupCase {
  const char *Name;
  FakePlatformOptions Options;
  CallLines Calls;
  EFI_STATUS Status;
  bool Published;   // the record is in the SMM (or MM) handle database
  bool HoldsTable;  // the image's global of the table (gSmst2, gMmst) holds it afterwards
};

void PrintTo(const OneRunStartupCase &Case, std::ostream *Stream) {
  *Stream << Case.Name;
}

// The record of the one copy in the SMM (or MM) handle database, or none, as Case says; the
// table in the image's global TableGlobal, and the record's handle in mSmmRtcHandle.
void ExpectOneRunLeft(const OneRunStartupCase &Case, const FakePlatform &Platform,
                      const ImageSymbols &Symbols, const char *TableGlobal, const VOID *Table) {
  const VOID *Record =
      Case.Published ? Platform.FirstCopy().AtRva(Symbols.Rva("mSmmRtcProtocol")) : nullptr;
  EXPECT_EQ(Platform.FindSmmInterface(SMM_RTC_PROTOCOL_GUID), Record);
  EXPECT_EQ(Symbols.Read<const VOID *>(Platform.FirstCopy(), TableGlobal),
            Case.HoldsTable ? Table : nullptr);
  EXPECT_EQ(Symbols.Read<EFI_HANDLE>(Platform.FirstCopy(), "mSmmRtcHandle"),
            Case.Published ? Platform.RecordHandle() : nullptr);
}

const OneRunStartupCase mPiStartupCases[] = {
    {"Normal", {}, {LocateSmmBase2(), GetSmst2(), SmmInstallRecord()}, EFI_SUCCESS, true, true},
    {"NoSmmBase2",
     {.LeftOut = {Protocol::SmmBase2}},
     {LocateSmmBase2(EFI_NOT_FOUND)},
     EFI_NOT_FOUND,
     false,
     false},
    {"SmmBase2LookupFails",
     {.LocateProtocolStatus = {{Protocol::SmmBase2, EFI_DEVICE_ERROR}}},
     {LocateSmmBase2(EFI_DEVICE_ERROR)},
     EFI_DEVICE_ERROR,
     false,
     false},
    {"SmmBase2LookupWarns",
     {.LocateProtocolStatus = {{Protocol::SmmBase2, WARNING}}},
     {LocateSmmBase2(WARNING), GetSmst2(), SmmInstallRecord()},
     EFI_SUCCESS,
     true,
     true},
    {"GetSmstLocationFails",
     {.GetSmstLocationStatus = EFI_UNSUPPORTED},
     {LocateSmmBase2(), GetSmst2(EFI_UNSUPPORTED)},
     EFI_UNSUPPORTED,
     false,
     false},
    {"GetSmstLocationWritesNull",
     {.GetSmstLocationWritesNull = true},
     {LocateSmmBase2(), GetSmst2()},
     EFI_NOT_FOUND,
     false,
     false},
    {"GetSmstLocationWarns",
     {.GetSmstLocationStatus = WARNING},
     {LocateSmmBase2(), GetSmst2(WARNING), SmmInstallRecord()},
     EFI_SUCCESS,
     true,
     true},
    {"InstallFails",
     {.SmmInstallProtocolInterfaceStatus = EFI_OUT_OF_RESOURCES},
     {LocateSmmBase2(), GetSmst2(), SmmInstallRecord(EFI_OUT_OF_RESOURCES)},
     EFI_OUT_OF_RESOURCES,
     false,
     true},
    {"InstallWarns",
     {.SmmInstallProtocolInterfaceStatus = WARNING},
     {LocateSmmBase2(), GetSmst2(), SmmInstallRecord(WARNING)},
     EFI_SUCCESS,
     true,
     true},
};

class PiDriverStartup : public ::testing::TestWithParam<OneRunStartupCase> {};

TEST_P(PiDriverStartup, MakesTheseCallsAndPublishesInTheSmmHandleDatabase) {
  const OneRunStartupCase &Case = GetParam();
  emulation::ScriptedClock Clock;
  FakePlatform Platform(SMMRTC_PI_IMAGE_PATH, Clock.Smst2(), Case.Options);

  EXPECT_EQ(emulation::StatusName(Platform.Start()), emulation::StatusName(Case.Status));

  EXPECT_EQ(Described(Platform.Calls(), PiNamerFor(Platform, Clock.Smst2())), Joined(Case.Calls));
  ExpectOneRunLeft(Case, Platform, PiSymbols(), "gSmst2", Clock.Smst2());
  EXPECT_EQ(Platform.FindInterface(SMM_RTC_PROTOCOL_GUID), nullptr)
      << "the record is never in the boot services' handle database";
}

INSTANTIATE_TEST_SUITE_P(Cases, PiDriverStartup, ::testing::ValuesIn(mPiStartupCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The record found holds the services of the one copy, which reach the clock through the
// table's CPU I/O services and call no platform service.
void ExpectRecordOfTheCopyReadsTheClock(const VOID *Found, const FakePlatform &Platform,
                                        const ImageSymbols &Symbols,
                                        emulation::ScriptedClock &Clock) {
  const auto *Record = static_cast<const SMM_RTC_PROTOCOL *>(Found);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->Size, sizeof(SMM_RTC_PROTOCOL));
  EXPECT_EQ(reinterpret_cast<const VOID *>(Record->GetTime),
            Platform.FirstCopy().AtRva(Symbols.Rva("CmosRtcGetTime")));

  const std::size_t CallsAtStart = Platform.Calls().size();
  EFI_TIME Time{};
  EXPECT_EQ(Record->GetTime(&Time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Clock.Calls, 24u);
  EXPECT_EQ(Platform.Calls().size(), CallsAtStart);
}

// On the PI platform SMM code finds the record with the PI SMM table's SmmLocateProtocol,
// never through the boot services; it holds the services of the one copy, which reach the
// clock through the PI table's SmmIo and call no platform service.
TEST(PiDriverStartupRecord, FoundBySmmLocateProtocolAndReadsTheClock) {
  emulation::ScriptedClock Clock;
  Clock.SetValidIdle(0x02);
  FakePlatform Platform(SMMRTC_PI_IMAGE_PATH, Clock.Smst2());
  ASSERT_EQ(Platform.Start(), EFI_SUCCESS);

  EFI_GUID Guid = SMM_RTC_PROTOCOL_GUID;
  VOID *Found = nullptr;
  EXPECT_EQ(Clock.Smst2()->SmmLocateProtocol(&Guid, nullptr, &Found), EFI_SUCCESS);
  VOID *FromBootServices = nullptr;
  EXPECT_EQ(Platform.SystemTable()->BootServices->LocateProtocol(&Guid, nullptr, &FromBootServices),
            EFI_NOT_FOUND);
  ExpectRecordOfTheCopyReadsTheClock(Found, Platform, PiSymbols(), Clock);
}

// The Standalone MM image. Its one run, started by an MM core with the MM table as its second
// argument: the record installed in the MM handle database, and no other call, since there
// are no boot services; every other slot of the MM table is a stub that the log would show.
const ImageSymbols &MmSymbols() {
  static const ImageSymbols Map(SMMRTC_STANDALONE_MM_IMAGE_MAP);
  return Map;
}

std::string MmInstallRecord(EFI_STATUS Status = EFI_SUCCESS) {
  return Line("Mmst.MmInstallProtocolInterface", "SMM_RTC_PROTOCOL",
              {"copy.mSmmRtcHandle", "0", "0", "copy.mSmmRtcProtocol"}, Status);
}

const OneRunStartupCase mMmStartupCases[] = {
    {"Normal", {}, {MmInstallRecord()}, EFI_SUCCESS, true, true},
    {"NullTable", {.StartWithNullTable = true}, {}, EFI_INVALID_PARAMETER, false, false},
    {"InstallFails",
     {.MmInstallProtocolInterfaceStatus = EFI_OUT_OF_RESOURCES},
     {MmInstallRecord(EFI_OUT_OF_RESOURCES)},
     EFI_OUT_OF_RESOURCES,
     false,
     true},
    {"InstallWarns",
     {.MmInstallProtocolInterfaceStatus = WARNING},
     {MmInstallRecord(WARNING)},
     EFI_SUCCESS,
     true,
     true},
};

class StandaloneMmDriverStartup : public ::testing::TestWithParam<OneRunStartupCase> {};

TEST_P(StandaloneMmDriverStartup, MakesTheseCallsAndPublishesInTheMmHandleDatabase) {
  const OneRunStartupCase &Case = GetParam();
  emulation::ScriptedClock Clock;
  FakePlatform Platform(SMMRTC_STANDALONE_MM_IMAGE_PATH, Clock.Mmst(), Case.Options);

  EXPECT_EQ(emulation::StatusName(Platform.Start()), emulation::StatusName(Case.Status));

  CallNamer Namer;
  Namer.NameCopy(&Platform.FirstCopy(), "copy", MmSymbols());
  EXPECT_EQ(Described(Platform.Calls(), Namer), Joined(Case.Calls));
  ExpectOneRunLeft(Case, Platform, MmSymbols(), "gMmst", Clock.Mmst());
}

INSTANTIATE_TEST_SUITE_P(Cases, StandaloneMmDriverStartup, ::testing::ValuesIn(mMmStartupCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// MM code finds the record with the MM table's MmLocateProtocol; it holds the services of the
// one copy, which reach the clock through the MM table's MmIo and call no platform service.
TEST(StandaloneMmDriverStartupRecord, FoundByMmLocateProtocolAndReadsTheClock) {
  emulation::ScriptedClock Clock;
  Clock.SetValidIdle(0x02);
  FakePlatform Platform(SMMRTC_STANDALONE_MM_IMAGE_PATH, Clock.Mmst());
  ASSERT_EQ(Platform.Start(), EFI_SUCCESS);

  EFI_GUID Guid = SMM_RTC_PROTOCOL_GUID;
  VOID *Found = nullptr;
  EXPECT_EQ(Clock.Mmst()->MmLocateProtocol(&Guid, nullptr, &Found), EFI_SUCCESS);
  ExpectRecordOfTheCopyReadsTheClock(Found, Platform, MmSymbols(), Clock);
}

}  // namespace
}  // namespace driver_test
