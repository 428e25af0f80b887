# SPDX-License-Identifier: BSD-2-Clause-Patent
# Each driver image as a firmware file, its dependency expression on its own, and its
# description for firmware build systems that take prebuilt modules: the binary-module INF
# and the equivalent FILE statement for a firmware description. For Framework SMM firmware
# build/SmmRtc.{ffs,depex,inf,fdf}, for PI SMM firmware build/SmmRtcPiSmm.{ffs,depex,inf,fdf},
# for Standalone MM firmware build/SmmRtcStandaloneMm.{ffs,depex,inf,fdf}.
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

# smmrtc_add_module_files(MODULE name TARGET target IMAGE_TARGET target GUID guid
#                         TYPE DRIVER|SMM|MM_STANDALONE DXE_DEPEX|SMM_DEPEX op...)
# A shipped module's files beside its image build/NAME.efi: NAME.ffs (named NAME, with the
# project's version and build number) and NAME.depex, and NAME.inf and NAME.fdf from
# cmake/NAME.inf.in and cmake/NAME.fdf.in.
function(smmrtc_add_module_files)
  cmake_parse_arguments(ARG "" "MODULE;TARGET;IMAGE_TARGET;GUID;TYPE" "DXE_DEPEX;SMM_DEPEX"
                        ${ARGN})
  set(module ${CMAKE_BINARY_DIR}/${ARG_MODULE})
  smmrtc_add_ffs(
    TARGET ${ARG_TARGET}
    OUTPUT ${module}.ffs
    GUID ${ARG_GUID}
    TYPE ${ARG_TYPE}
    IMAGE ${module}.efi
    IMAGE_TARGET ${ARG_IMAGE_TARGET}
    DXE_DEPEX ${ARG_DXE_DEPEX}
    SMM_DEPEX ${ARG_SMM_DEPEX}
    DEPEX_OUTPUT ${module}.depex
    UI ${ARG_MODULE}
    VERSION ${SMMRTC_VERSION}
    BUILD_NUMBER ${SMMRTC_BUILD_NUMBER})
  foreach(description IN ITEMS inf fdf)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/${ARG_MODULE}.${description}.in
                   ${module}.${description} @ONLY)
  endforeach()
endfunction()

smmrtc_add_module_files(
  MODULE ${SMMRTC_UI_NAME}
  TARGET smmrtc_ffs
  IMAGE_TARGET smmrtc_image
  GUID ${SMMRTC_FILE_GUID}
  TYPE DRIVER
  DXE_DEPEX ${SMMRTC_DEPEX})

# The PI SMM image, dispatched by the firmware's SMM core. Its file GUID was chosen once
# and never changes either: it names SmmRtcPiSmm in every volume and dependency expression.
set(SMMRTC_PI_FILE_GUID F88893A4-380D-454E-AD8F-BA47FE5E83D9)
set(SMMRTC_PI_UI_NAME SmmRtcPiSmm)
# The services reach the clock through the PI SMM system table's SmmIo, which the producer
# of the SMM CPU I/O 2 protocol fills: the driver starts once that protocol is installed.
set(SMMRTC_PI_DEPEX PUSH 3242A9D8-CE70-4AA0-955D-5E7B140DE4D2 END)

smmrtc_add_module_files(
  MODULE ${SMMRTC_PI_UI_NAME}
  TARGET smmrtc_pi_ffs
  IMAGE_TARGET smmrtc_pi_image
  GUID ${SMMRTC_PI_FILE_GUID}
  TYPE SMM
  SMM_DEPEX ${SMMRTC_PI_DEPEX})

# The Standalone MM image, dispatched by an MM core that runs before DXE. Its file GUID was
# chosen once and never changes either.
set(SMMRTC_MM_FILE_GUID CF52F9E1-8915-46F3-9156-B4F9BAE316D9)
set(SMMRTC_MM_UI_NAME SmmRtcStandaloneMm)
# The services reach the clock through the MM system table's MmIo, which the producer of the
# MM CPU I/O protocol (the SMM CPU I/O 2 protocol's GUID) fills; the MM core evaluates the
# expression, with the PI SMM one's byte code, on the MM handle database.
set(SMMRTC_MM_DEPEX PUSH 3242A9D8-CE70-4AA0-955D-5E7B140DE4D2 END)

smmrtc_add_module_files(
  MODULE ${SMMRTC_MM_UI_NAME}
  TARGET smmrtc_standalone_mm_ffs
  IMAGE_TARGET smmrtc_standalone_mm_image
  GUID ${SMMRTC_MM_FILE_GUID}
  TYPE MM_STANDALONE
  SMM_DEPEX ${SMMRTC_MM_DEPEX})

# The modules the release ships, each as NAME.efi, .map, .debug.efi, .ffs, .depex, .inf and
# .fdf in the build folder: the install rules, the release archive and the tests take them
# from this list.
set(SMMRTC_MODULES SmmRtc SmmRtcPiSmm SmmRtcStandaloneMm)

# The package declaration: its GUID was chosen once and never changes (firmware builds key
# packages by it); its version is the project's major and minor version, a decimal number.
set(SMMRTC_PACKAGE_GUID 12A0A9FC-E54F-4AC1-923C-46F1AB43CDE5)
set(SMMRTC_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/SmmRtc.dec.in ${CMAKE_BINARY_DIR}/SmmRtc.dec @ONLY)
