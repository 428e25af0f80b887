# SPDX-License-Identifier: BSD-2-Clause-Patent
# The driver's sources: built once for each image and once for the host tests. The record the
# images publish, and the clock access, time and service code, are the same for all three;
# each adds its own entry. The PI SMM image is compiled with SMMRTC_PI_SMM, so that its clock
# code reaches the ports through the PI SMM system table, and the Standalone MM image with
# SMMRTC_STANDALONE_MM, through the MM system table. The record comes first in each image, so
# that its GUID opens the image's data.
set(SMMRTC_RECORD_SOURCE ${CMAKE_SOURCE_DIR}/src/entry/SmmRtcRecord.cpp)
set(SMMRTC_SERVICE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/cmos/CmosAccess.cpp
  ${CMAKE_SOURCE_DIR}/src/time/RtcTimeImage.cpp
  ${CMAKE_SOURCE_DIR}/src/time/Calendar.cpp
  ${CMAKE_SOURCE_DIR}/src/services/TimeServices.cpp
  ${CMAKE_SOURCE_DIR}/src/services/WakeupServices.cpp)
set(SMMRTC_DRIVER_SOURCES
  ${SMMRTC_RECORD_SOURCE} ${CMAKE_SOURCE_DIR}/src/entry/DriverEntry.cpp ${SMMRTC_SERVICE_SOURCES})
set(SMMRTC_PI_DRIVER_SOURCES
  ${SMMRTC_RECORD_SOURCE} ${CMAKE_SOURCE_DIR}/src/entry/PiSmmEntry.cpp ${SMMRTC_SERVICE_SOURCES})
set(SMMRTC_PI_DEFINITIONS SMMRTC_PI_SMM)
set(SMMRTC_STANDALONE_MM_DRIVER_SOURCES
  ${SMMRTC_RECORD_SOURCE} ${CMAKE_SOURCE_DIR}/src/entry/StandaloneMmEntry.cpp
  ${SMMRTC_SERVICE_SOURCES})
set(SMMRTC_STANDALONE_MM_DEFINITIONS SMMRTC_STANDALONE_MM)
