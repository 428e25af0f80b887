# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver's sources: built once for the image and once for the host tests.
set(SMMRTC_DRIVER_SOURCES
  ${CMAKE_SOURCE_DIR}/driver/DriverEntry.cpp
  ${CMAKE_SOURCE_DIR}/cmos/CmosAccess.cpp
  ${CMAKE_SOURCE_DIR}/time/RtcTimeImage.cpp
  ${CMAKE_SOURCE_DIR}/time/Calendar.cpp
  ${CMAKE_SOURCE_DIR}/services/TimeServices.cpp
  ${CMAKE_SOURCE_DIR}/services/WakeupServices.cpp)
