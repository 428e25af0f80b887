# SPDX-License-Identifier: BSD-2-Clause-Patent
# Each driver image as a firmware file, its dependency expression on its own, and its
# description for firmware build systems that take prebuilt modules: the binary-module INF
# and the equivalent FILE statement for a firmware description. For Framework SMM firmware
# build/SmmRtc.{ffs,depex,inf,fdf}, for PI SMM firmware build/SmmRtcPiSmm.{ffs,depex,inf,fdf}.
# Beside them, the package declaration build/SmmRtc.dec for the modules that call the record.
#
# The file GUID names SmmRtc in every firmware volume it is put into. It was chosen once and
# never changes: integrators' volume layouts and dependency expressions refer to it.
set(SMMRTC_FILE_GUID FC50DDF5-BFA5-4E89-96C8-C6B5F0F26546)
set(SMMRTC_UI_NAME SmmRtc)
set(SMMRTC_VERSION ${PROJECT_VERSION})
smmrtc_build_number(SMMRTC_BUILD_NUMBER)
# The driver can start only once the Framework EFI_SMM_BASE_PROTOCOL is installed.
set(SMMRTC_DEPEX PUSH 1390954D-DA95-4227-9328-7282C217DAA8 END)

smmrtc_add_ffs(
  TARGET smmrtc_ffs
  OUTPUT ${CMAKE_BINARY_DIR}/SmmRtc.ffs
  GUID ${SMMRTC_FILE_GUID}
  TYPE DRIVER
  IMAGE ${CMAKE_BINARY_DIR}/SmmRtc.efi
  IMAGE_TARGET smmrtc_image
  DXE_DEPEX ${SMMRTC_DEPEX}
  DEPEX_OUTPUT ${CMAKE_BINARY_DIR}/SmmRtc.depex
  UI ${SMMRTC_UI_NAME}
  VERSION ${SMMRTC_VERSION}
  BUILD_NUMBER ${SMMRTC_BUILD_NUMBER})

configure_file(${CMAKE_CURRENT_LIST_DIR}/SmmRtc.inf.in ${CMAKE_BINARY_DIR}/SmmRtc.inf @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/SmmRtc.fdf.in ${CMAKE_BINARY_DIR}/SmmRtc.fdf @ONLY)

# The PI SMM image, dispatched by the firmware's SMM core. Its file GUID was chosen once
# and never changes either: it names SmmRtcPiSmm in every volume and dependency expression.
set(SMMRTC_PI_FILE_GUID F88893A4-380D-454E-AD8F-BA47FE5E83D9)
set(SMMRTC_PI_UI_NAME SmmRtcPiSmm)
# The services reach the clock through the PI SMM system table's SmmIo, which the producer
# of the SMM CPU I/O 2 protocol fills: the driver starts once that protocol is installed.
set(SMMRTC_PI_DEPEX PUSH 3242A9D8-CE70-4AA0-955D-5E7B140DE4D2 END)

smmrtc_add_ffs(
  TARGET smmrtc_pi_ffs
  OUTPUT ${CMAKE_BINARY_DIR}/SmmRtcPiSmm.ffs
  GUID ${SMMRTC_PI_FILE_GUID}
  TYPE SMM
  IMAGE ${CMAKE_BINARY_DIR}/SmmRtcPiSmm.efi
  IMAGE_TARGET smmrtc_pi_image
  SMM_DEPEX ${SMMRTC_PI_DEPEX}
  DEPEX_OUTPUT ${CMAKE_BINARY_DIR}/SmmRtcPiSmm.depex
  UI ${SMMRTC_PI_UI_NAME}
  VERSION ${SMMRTC_VERSION}
  BUILD_NUMBER ${SMMRTC_BUILD_NUMBER})

configure_file(${CMAKE_CURRENT_LIST_DIR}/SmmRtcPiSmm.inf.in ${CMAKE_BINARY_DIR}/SmmRtcPiSmm.inf
               @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/SmmRtcPiSmm.fdf.in ${CMAKE_BINARY_DIR}/SmmRtcPiSmm.fdf
               @ONLY)

# The modules the release ships, each as NAME.efi, .map, .debug.efi, .ffs, .depex, .inf and
# .fdf in the build folder: the install rules, the release archive and the tests take them
# from this list.
set(SMMRTC_MODULES SmmRtc SmmRtcPiSmm)

# The package declaration: its GUID was chosen once and never changes (firmware builds key
# packages by it); its version is the project's major and minor version, a decimal number.
set(SMMRTC_PACKAGE_GUID 12A0A9FC-E54F-4AC1-923C-46F1AB43CDE5)
set(SMMRTC_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/SmmRtc.dec.in ${CMAKE_BINARY_DIR}/SmmRtc.dec @ONLY)
