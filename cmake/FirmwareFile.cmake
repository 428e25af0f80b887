# SPDX-License-Identifier: BSD-2-Clause-Patent
# Firmware files (FFS) and the Python tools that write and check them. The tools use only
# Python's standard library and run with SMMRTC_PYTHON, Debian's own python3.
set(SMMRTC_FFS_TOOL ${CMAKE_SOURCE_DIR}/tools/smmrtc-ffs/smmrtc-ffs)
file(GLOB SMMRTC_FIRMWARE_FORMAT ${CMAKE_SOURCE_DIR}/tools/firmware/*.py)

# smmrtc_add_ffs(TARGET name OUTPUT file.ffs GUID guid TYPE DRIVER|SMM|MM_STANDALONE
#                IMAGE file.efi [IMAGE_TARGET target] [DXE_DEPEX op...] [SMM_DEPEX op...] [DEPEX_OUTPUT file]
#                [UI name] [VERSION text [BUILD_NUMBER n]])
# Wraps a built image in an FFS file with tools/smmrtc-ffs; the sections follow in the order
# DXE_DEPEX, SMM_DEPEX, PE32, UI, VERSION, each only when given. A dependency expression is
# its opcodes in evaluation order, without ";" (CMake's list separator): for example
# DXE_DEPEX PUSH <guid> END, SMM_DEPEX TRUE END, or DXE_DEPEX PUSH <a> PUSH <b> AND END.
# IMAGE_TARGET is the target that builds IMAGE, when it is one of this build. The target
# keeps the file's path as its property SMMRTC_FFS_FILE, for the firmware image rules.
function(smmrtc_add_ffs)
  set(values TARGET OUTPUT GUID TYPE IMAGE IMAGE_TARGET DEPEX_OUTPUT UI VERSION BUILD_NUMBER)
  cmake_parse_arguments(ARG "" "${values}" "DXE_DEPEX;SMM_DEPEX" ${ARGN})
  foreach(required IN ITEMS TARGET OUTPUT GUID TYPE IMAGE)
    if(NOT ARG_${required})
      message(FATAL_ERROR "smmrtc_add_ffs: ${required} is required")
    endif()
  endforeach()
  set(options --output ${ARG_OUTPUT} --guid ${ARG_GUID} --type ${ARG_TYPE} --pe32 ${ARG_IMAGE})
  set(outputs ${ARG_OUTPUT})
  foreach(option IN ITEMS DXE_DEPEX SMM_DEPEX DEPEX_OUTPUT UI VERSION BUILD_NUMBER)
    if(DEFINED ARG_${option})
      string(TOLOWER ${option} name)
      string(REPLACE "_" "-" name ${name})
      list(JOIN ARG_${option} " " value)
      list(APPEND options --${name} ${value})
    endif()
  endforeach()
  if(ARG_DEPEX_OUTPUT)
    list(APPEND outputs ${ARG_DEPEX_OUTPUT})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${SMMRTC_PYTHON} -B ${SMMRTC_FFS_TOOL} ${options}
    DEPENDS ${ARG_IMAGE} ${ARG_IMAGE_TARGET} ${SMMRTC_FFS_TOOL} ${SMMRTC_FIRMWARE_FORMAT}
    COMMENT "Writing the firmware file ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${outputs})
  set_target_properties(${ARG_TARGET} PROPERTIES SMMRTC_FFS_FILE ${ARG_OUTPUT})
endfunction()

# The version section's build number: the project version as one number that grows with
# each release, MAJOR * 10000 + MINOR * 100 + PATCH (1.0.0 is 10000), within 16 bits.
function(smmrtc_build_number out)
  if(PROJECT_VERSION_MINOR GREATER 99 OR PROJECT_VERSION_PATCH GREATER 99)
    message(FATAL_ERROR "version ${PROJECT_VERSION}: minor and patch must stay below 100")
  endif()
  math(EXPR number
       "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
  if(number GREATER 65535)
    message(FATAL_ERROR "version ${PROJECT_VERSION} does not fit a 16-bit build number")
  endif()
  set(${out} ${number} PARENT_SCOPE)
endfunction()
