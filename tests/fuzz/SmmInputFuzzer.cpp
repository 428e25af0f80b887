// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzzes what the SMM half takes from outside SMM: the PE32 image of the loader message and
// the SMI front's messages. Input: a kind byte (even: an image file, odd: a front message),
// then the bytes, each held in a heap block of exactly their length so that AddressSanitizer
// stops any access past them. Rules: an image the check accepts is placed inside its
// SizeOfImage; a front message is answered within its length, and a refusal that writes
// nothing leaves every byte as sent.
#include <cstring>
#include <vector>

#include "src/uefi/UefiStatus.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/qemu-platform/smi-front/SmiFront.h"
#include "tests/qemu-platform/smm-base-smm/PeImage.h"

namespace {

using fuzz::Require;

EFI_STATUS EFIAPI FuzzGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *) {
  if (Time != nullptr) {
    *Time = {2071, 5, 10, 14, 30, 45, 0, 0, 0x07FF, 0, 0};
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FuzzSetTime(EFI_TIME *Time) {
  return Time == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FuzzGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI FuzzSetWakeupTime(BOOLEAN, EFI_TIME *) {
  return EFI_SUCCESS;
}

const SMM_RTC_PROTOCOL mRecord = {sizeof(SMM_RTC_PROTOCOL), FuzzGetTime, FuzzSetTime,
                                  FuzzGetWakeupTime, FuzzSetWakeupTime};
SMM_IO_LOG mLog;

void PlaceImage(const std::vector<UINT8> &File) {
  PE_IMAGE_INFO Info{};
  if (EFI_ERROR(PeImageCheck(File.data(), File.size(), &Info))) {
    return;
  }
  Require(Info.SizeOfImage <= PE_IMAGE_LARGEST_SIZE, "an accepted image fits the limit");
  Require(Info.AddressOfEntryPoint < Info.SizeOfImage, "the entry lies inside the image");
  std::vector<UINT8> Image(Info.SizeOfImage);  // exactly the image: a write past it is caught
  PeImagePlace(File.data(), File.size(), &Info, Image.data());
}

void AnswerMessage(const std::vector<UINT8> &Message) {
  const SMI_FRONT Front = {&mRecord, 0, &mLog, {}, {}};
  std::vector<UINT8> Block(Message);
  const EFI_STATUS Status =
      SmiFrontAnswer(&Front, Block.empty() ? nullptr : Block.data(), Block.size());
  Require(Status == EFI_SUCCESS || Status == EFI_BAD_BUFFER_SIZE,
          "the front answers or refuses a short buffer");
  if (Status != EFI_SUCCESS) {
    Require(Block == Message, "a refused short buffer is left as sent");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) {
    return 0;
  }
  const std::vector<UINT8> Bytes(Data + 1, Data + Size);
  if (Data[0] % 2 == 0) {
    PlaceImage(Bytes);
  } else {
    AnswerMessage(Bytes);
  }
  return 0;
}
