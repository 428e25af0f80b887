# SPDX-License-Identifier: BSD-2-Clause-Patent
# Firmware images with FFS files in their DXE volume, written by tools/smmrtc-fwimage from
# one of Debian's OVMF images.
set(SMMRTC_FWIMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/smmrtc-fwimage/smmrtc-fwimage)
set(SMMRTC_OVMF_CODE /usr/share/OVMF/OVMF_CODE_4M.fd)
# OVMF built with a Standalone MM core, its variable store OVMF_VARS.fd beside it: no Debian
# package has one (docs/testing.md says how it is built). .ci/run sets the environment
# variable when the machine holds that image; without one the Standalone MM boots are
# reported skipped.
set(SMMRTC_STANDALONE_MM_CODE "$ENV{SMMRTC_STANDALONE_MM_CODE}" CACHE FILEPATH
    "OVMF image with a Standalone MM core for the Standalone MM boots (empty: skipped)")

# smmrtc_add_firmware_image(TARGET name OUTPUT file.fd BASE base.fd FILES ffs-targets...)
# FILES are the targets of smmrtc_add_ffs whose firmware files go into the DXE volume, in
# this order. Does nothing when BASE is not installed (the boot tests then report themselves
# skipped).
function(smmrtc_add_firmware_image)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT;BASE" "FILES" ${ARGN})
  if(NOT EXISTS "${ARG_BASE}")
    return()
  endif()
  set(files "")
  foreach(file_target IN LISTS ARG_FILES)
    get_target_property(file ${file_target} SMMRTC_FFS_FILE)
    if(NOT file)
      message(FATAL_ERROR "smmrtc_add_firmware_image: ${file_target} is no firmware file target")
    endif()
    list(APPEND files ${file})
  endforeach()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${SMMRTC_PYTHON} -B ${SMMRTC_FWIMAGE_TOOL} insert ${ARG_BASE} ${files}
            --output ${ARG_OUTPUT}
    DEPENDS ${ARG_BASE} ${files} ${ARG_FILES} ${SMMRTC_FWIMAGE_TOOL}
            ${SMMRTC_FIRMWARE_FORMAT}
    COMMENT "Writing the firmware image ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
