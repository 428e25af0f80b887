# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver's sources: built once for the image and once for the host tests.
set(SMMRTC_DRIVER_SOURCES
  ${CMAKE_SOURCE_DIR}/src/entry/DriverEntry.cpp
  ${CMAKE_SOURCE_DIR}/src/cmos/CmosAccess.cpp
  ${CMAKE_SOURCE_DIR}/src/time/RtcTimeImage.cpp
  ${CMAKE_SOURCE_DIR}/src/time/Calendar.cpp
  ${CMAKE_SOURCE_DIR}/src/services/TimeServices.cpp
  ${CMAKE_SOURCE_DIR}/src/services/WakeupServices.cpp)
