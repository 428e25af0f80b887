# SPDX-License-Identifier: BSD-2-Clause-Patent
# The emulation library's sources: the emulated MC146818 clock behind an SmmIo front, the PE32+
# loader and the simulated firmware around the image (its shared part and a file per model).
# Built plain for the tools that run the image (tools/emulation/) and under the sanitizers for
# the tests (tests/support/).
set(SMMRTC_EMULATION_SOURCES
  ${CMAKE_SOURCE_DIR}/tools/emulation/FakePlatform.cpp
  ${CMAKE_SOURCE_DIR}/tools/emulation/FrameworkSmmPlatform.cpp
  ${CMAKE_SOURCE_DIR}/tools/emulation/PiSmmPlatform.cpp
  ${CMAKE_SOURCE_DIR}/tools/emulation/StandaloneMmPlatform.cpp
  ${CMAKE_SOURCE_DIR}/tools/emulation/HandleDatabase.cpp
  ${CMAKE_SOURCE_DIR}/tools/emulation/Mc146818Clock.cpp
  ${CMAKE_SOURCE_DIR}/tools/emulation/PeLoader.cpp
  ${CMAKE_SOURCE_DIR}/tools/emulation/SmmIoDevice.cpp)
