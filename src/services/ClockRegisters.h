// SPDX-License-Identifier: BSD-2-Clause-Patent
// The register steps that the service cores share: the tables of time and alarm
// registers with the image field each one fills, reading and writing an image through
// such a table, holding the clock's updates with SET, and the EFI_TIME fields that the
// clock does not keep.
#pragma once

#include "src/cmos/CmosAccess.h"
#include "src/cmos/CmosRtc.h"
#include "src/time/RtcTimeImage.h"
#include "src/uefi/InternalCall.h"
#include "src/uefi/UefiStatus.h"
#include "src/uefi/UefiTime.h"

// One clock register and the offset of the field that holds its byte, in RTC_TIME_IMAGE or,
// for registers B and C, in RTC_CONTROL_REGISTERS. Two bytes an entry keep the tables
// small in the image.
typedef struct {
  UINT8 Register;
  UINT8 FieldOffset;
} RTC_IMAGE_REGISTER;

// The seven time registers, in the order they are read and written.
inline constexpr UINTN RTC_TIME_REGISTER_COUNT = 7;
inline constexpr RTC_IMAGE_REGISTER mRtcTimeRegisters[RTC_TIME_REGISTER_COUNT] = {
    {RTC_REG_SECONDS, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Seconds)},
    {RTC_REG_MINUTES, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Minutes)},
    {RTC_REG_HOURS, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Hours)},
    {RTC_REG_DAY_OF_MONTH, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, DayOfMonth)},
    {RTC_REG_MONTH, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, MonthOfYear)},
    {RTC_REG_YEAR, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, YearOfCentury)},
    {RTC_REG_CENTURY, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Century)},
};

// The alarm's time of day, carried in the image's first three fields.
inline constexpr UINTN RTC_ALARM_REGISTER_COUNT = 3;
inline constexpr RTC_IMAGE_REGISTER mRtcAlarmRegisters[RTC_ALARM_REGISTER_COUNT] = {
    {RTC_REG_SECONDS_ALARM, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Seconds)},
    {RTC_REG_MINUTES_ALARM, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Minutes)},
    {RTC_REG_HOURS_ALARM, SMM_RTC_OFFSET_OF(RTC_TIME_IMAGE, Hours)},
};

// Copies of registers B and C as one core holds them while it works.
typedef struct {
  UINT8 RegisterB;
  UINT8 RegisterC;
} RTC_CONTROL_REGISTERS;

static_assert(sizeof(RTC_CONTROL_REGISTERS) == 2);

// Registers B and C, read in this order.
inline constexpr UINTN RTC_CONTROL_REGISTER_COUNT = 2;
inline constexpr RTC_IMAGE_REGISTER mRtcControlRegisters[RTC_CONTROL_REGISTER_COUNT] = {
    {RTC_REG_B, SMM_RTC_OFFSET_OF(RTC_CONTROL_REGISTERS, RegisterB)},
    {RTC_REG_C, SMM_RTC_OFFSET_OF(RTC_CONTROL_REGISTERS, RegisterC)},
};

// The byte of Record, an RTC_TIME_IMAGE or RTC_CONTROL_REGISTERS, that a table entry names.
inline UINT8 *ImageField(IN VOID *Record, IN const RTC_IMAGE_REGISTER &Entry) {
  return static_cast<UINT8 *>(Record) + Entry.FieldOffset;
}

inline const UINT8 *ImageField(IN const RTC_TIME_IMAGE *Image, IN const RTC_IMAGE_REGISTER &Entry) {
  return reinterpret_cast<const UINT8 *>(Image) + Entry.FieldOffset;
}

// Reads the first Count registers of the table, in order, into their fields of Record; the
// first error ends it.
inline EFI_STATUS SYSVAPI ReadImageRegisters(IN const RTC_IMAGE_REGISTER *Registers, IN UINTN Count,
                                             OUT VOID *Record) {
  for (const RTC_IMAGE_REGISTER *Entry = Registers; Entry != Registers + Count; Entry++) {
    RETURN_IF_ERROR(ReadCmosRegister(Entry->Register, ImageField(Record, *Entry)));
  }
  return EFI_SUCCESS;
}

// Writes the image fields of the first Count registers of the table, in order; the first
// error ends it, leaving the registers after the failed one as they were.
inline EFI_STATUS SYSVAPI WriteImageRegisters(IN const RTC_IMAGE_REGISTER *Registers,
                                              IN UINTN Count, IN const RTC_TIME_IMAGE *Image) {
  for (const RTC_IMAGE_REGISTER *Entry = Registers; Entry != Registers + Count; Entry++) {
    RETURN_IF_ERROR(WriteCmosRegister(Entry->Register, *ImageField(Image, *Entry)));
  }
  return EFI_SUCCESS;
}

// The image conversions in the format that RegisterB, as a core read it, names. One copy of
// each serves all the cores.
[[gnu::noinline]] inline EFI_STATUS SYSVAPI ConvertImageToTime(IN UINT8 RegisterB,
                                                               OUT EFI_TIME *Time,
                                                               IN const RTC_TIME_IMAGE *Image) {
  return RtcImageToEfiTime(RtcBcdMode(RegisterB), RtcTwelveHourMode(RegisterB), Time, Image);
}

[[gnu::noinline]] inline EFI_STATUS SYSVAPI ConvertTimeToImage(IN UINT8 RegisterB,
                                                               IN const EFI_TIME *Time,
                                                               OUT RTC_TIME_IMAGE *Image) {
  return EfiTimeToRtcImage(RtcBcdMode(RegisterB), RtcTwelveHourMode(RegisterB), Time, Image);
}

// Waits out an update, reads register B and writes it back with SET, which stops the
// clock's updates. RegisterB receives the byte as read, SET added.
inline EFI_STATUS SYSVAPI StopRtcUpdates(OUT UINT8 *RegisterB) {
  RETURN_IF_ERROR(WaitForRtcUpdate());
  RETURN_IF_ERROR(ReadCmosRegister(RTC_REG_B, RegisterB));
  *RegisterB |= SET;
  return WriteCmosRegister(RTC_REG_B, *RegisterB);
}

// Writes register B with SET cleared, letting the clock run on from what was written.
inline EFI_STATUS SYSVAPI ResumeRtcUpdates(IN UINT8 RegisterB) {
  return WriteCmosRegister(RTC_REG_B, static_cast<UINT8>(RegisterB & ~SET));
}

// Sets the fields of a returned time that the clock does not keep.
inline void SYSVAPI SetUnkeptTimeFields(OUT EFI_TIME *Time) {
  Time->Nanosecond = 0;
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Time->Daylight = 0;
}

// The caller's record, read once: SetTime and SetWakeupTime validate and use this copy only,
// so that a record that another agent changes during the call never reaches the clock
// unvalidated. After the barrier the compiler may not take the caller's memory to still
// hold the copy, so it cannot read it again in the copy's place.
[[gnu::always_inline]] inline EFI_TIME ReadCallerTime(IN const EFI_TIME *Time) {
  EFI_TIME Copy = *Time;
  asm volatile("" ::: "memory");
  return Copy;
}
