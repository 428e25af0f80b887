# SPDX-License-Identifier: BSD-2-Clause-Patent
# Firmware images with FFS files in their DXE volume, written by tools/smmrtc-fwimage from
# one of Debian's OVMF images.
set(SMMRTC_FWIMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/smmrtc-fwimage/smmrtc-fwimage)
set(SMMRTC_OVMF_CODE /usr/share/OVMF/OVMF_CODE_4M.fd)

# smmrtc_add_firmware_image(TARGET name OUTPUT file.fd BASE base.fd FILES a.ffs ...
#                           DEPENDS targets...)
# Does nothing when BASE is not installed (the boot tests then report themselves skipped).
function(smmrtc_add_firmware_image)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT;BASE" "FILES;DEPENDS" ${ARGN})
  if(NOT EXISTS ${ARG_BASE})
    return()
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${SMMRTC_PYTHON} -B ${SMMRTC_FWIMAGE_TOOL} insert ${ARG_BASE} ${ARG_FILES}
            --output ${ARG_OUTPUT}
    DEPENDS ${ARG_BASE} ${ARG_FILES} ${ARG_DEPENDS} ${SMMRTC_FWIMAGE_TOOL}
            ${SMMRTC_FIRMWARE_FORMAT}
    COMMENT "Writing the firmware image ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
