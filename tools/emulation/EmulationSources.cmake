# SPDX-License-Identifier: BSD-2-Clause-Patent
# The test bench's sources: built sanitized for the tests (bench/) and plain for the tools
# that run the image on it (tools/smmrtc-sim/).
set(SMMRTC_BENCH_SOURCES
  ${CMAKE_SOURCE_DIR}/bench/FakePlatform.cpp
  ${CMAKE_SOURCE_DIR}/bench/Mc146818Clock.cpp
  ${CMAKE_SOURCE_DIR}/bench/PeLoader.cpp
  ${CMAKE_SOURCE_DIR}/bench/ScriptedClock.cpp
  ${CMAKE_SOURCE_DIR}/bench/SmmIoDevice.cpp)
