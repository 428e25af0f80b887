// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMM hygiene of each image: no section both writable and executable, code not writable,
// the published record in read-only data that cannot be run, the record's slots in the
// SMRAM copy's code, and, once started, no call out of the SMRAM copy into the platform.
// These are properties of whatever layout the link produces, not of today's sections.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/driver/ImageSymbols.h"
#include "tests/robustness/RobustnessBench.h"
#include "tests/robustness/ServiceSteps.h"
#include "tests/services/ImageRecord.h"
#include "tests/support/DriverImages.h"
#include "tools/emulation/FakePlatform.h"
#include "tools/emulation/PeImageFormat.h"
#include "tools/emulation/PeLoader.h"

namespace robustness_test {
namespace {

bool Has(const emulation::PeSection &Section, UINT32 Flag) {
  return (Section.Characteristics & Flag) != 0;
}

std::string FlagsOf(const emulation::PeSection &Section) {
  return Section.Name + (Has(Section, IMAGE_SCN_MEM_READ) ? " R" : " -") +
         (Has(Section, IMAGE_SCN_MEM_WRITE) ? "W" : "-") +
         (Has(Section, IMAGE_SCN_MEM_EXECUTE) ? "X" : "-");
}

// The section that holds the Size bytes from Rva, if one does.
std::optional<emulation::PeSection> SectionHolding(const emulation::PeImage &Image, UINT64 Rva,
                                                   UINT64 Size) {
  for (const emulation::PeSection &Section : Image.SectionTable()) {
    if (Rva >= Section.Rva && Rva + Size <= UINT64{Section.Rva} + Section.Size) {
      return Section;
    }
  }
  return std::nullopt;
}

using driver_images::DRIVER_IMAGE;

class ImageHygiene : public ::testing::TestWithParam<DRIVER_IMAGE> {};

TEST_P(ImageHygiene, NoSectionIsWritableAndExecutableAndCodeIsNotWritable) {
  const emulation::PeImage Image(GetParam().Path);
  ASSERT_FALSE(Image.SectionTable().empty());
  for (const emulation::PeSection &Section : Image.SectionTable()) {
    const bool Code = Has(Section, IMAGE_SCN_MEM_EXECUTE) || Has(Section, IMAGE_SCN_CNT_CODE);
    EXPECT_FALSE(Code && Has(Section, IMAGE_SCN_MEM_WRITE)) << FlagsOf(Section);
  }
  const UINT64 Entry = reinterpret_cast<const UINT8 *>(Image.EntryPoint()) - Image.Base();
  const std::optional<emulation::PeSection> EntrySection = SectionHolding(Image, Entry, 1);
  ASSERT_TRUE(EntrySection.has_value());
  EXPECT_TRUE(Has(*EntrySection, IMAGE_SCN_MEM_EXECUTE)) << FlagsOf(*EntrySection);
}

TEST_P(ImageHygiene, RecordLiesInReadOnlyDataThatCannotRun) {
  const emulation::PeImage Image(GetParam().Path);
  const driver_test::ImageSymbols Symbols(GetParam().Map);
  const std::optional<emulation::PeSection> Section =
      SectionHolding(Image, Symbols.Rva("mSmmRtcProtocol"), sizeof(SMM_RTC_PROTOCOL));
  ASSERT_TRUE(Section.has_value()) << "no section holds the whole record";
  EXPECT_TRUE(Has(*Section, IMAGE_SCN_MEM_READ)) << FlagsOf(*Section);
  EXPECT_FALSE(Has(*Section, IMAGE_SCN_MEM_WRITE)) << FlagsOf(*Section);
  EXPECT_FALSE(Has(*Section, IMAGE_SCN_MEM_EXECUTE)) << FlagsOf(*Section);
}

TEST_P(ImageHygiene, RecordSlotsLieInTheSmramCopysCode) {
  emulation::ScriptedClock Clock;
  const auto Platform = driver_images::PlatformFor(GetParam(), Clock);
  const SMM_RTC_PROTOCOL *Record = services_test::StartImage(*Platform);
  ASSERT_NE(Record, nullptr);
  const emulation::PeImage &Smram = *Platform->SmramCopy();
  for (const VOID *Slot : {reinterpret_cast<const VOID *>(Record->GetTime),
                           reinterpret_cast<const VOID *>(Record->SetTime),
                           reinterpret_cast<const VOID *>(Record->GetWakeupTime),
                           reinterpret_cast<const VOID *>(Record->SetWakeupTime)}) {
    const UINT64 Rva = static_cast<const UINT8 *>(Slot) - Smram.Base();
    const std::optional<emulation::PeSection> Section = SectionHolding(Smram, Rva, 1);
    ASSERT_TRUE(Section.has_value()) << "slot at RVA " << Rva;
    EXPECT_TRUE(Has(*Section, IMAGE_SCN_MEM_EXECUTE)) << FlagsOf(*Section);
  }
}

// Every operation in every format, on an idle clock and on clocks that make it fail, with
// the alarm armed and not: no call reaches a boot service or any other platform table.
TEST_P(ImageHygiene, ServicesCallNoPlatformServiceOnceStarted) {
  ServicesUnderTest Image(GetParam());
  ASSERT_NE(Image.Record(), nullptr);
  for (const OPERATION &Operation : Operations()) {
    for (const FORMAT &Format : FORMATS) {
      for (const UINT8 RegisterD : {VRT, UINT8{0x00}}) {
        emulation::ScriptedClock Clock;
        LoadClock(Clock, {static_cast<UINT8>(Format.RegisterB | AIE), AF, 0x0C});
        Clock.Cmos[RTC_REG_D] = RegisterD;
        Image.Plug(Clock);
        Operation.Call(*Image.Record());
      }
    }
  }
  ExpectNoPlatformCallSinceStart(Image);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageHygiene, ::testing::ValuesIn(driver_images::mDriverImages),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace robustness_test
