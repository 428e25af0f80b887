# SPDX-License-Identifier: BSD-2-Clause-Patent
# smmrtc-sim's sources: built plain for the tool users run (tools/smmrtc-sim/) and under the
# sanitizers for the tool tests (tests/sim/).
set(SMMRTC_SIM_SUPPORT_SOURCES
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/AtomicFile.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/ChildConfinement.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/ContainedRun.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/DriverSession.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/ImageCheck.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/LatencyPicture.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/Refusals.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/RemoteRecord.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/SimArguments.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/SimText.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/StandardOutput.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/StateFile.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/SystemCallFilter.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/TraceTable.cpp)

# libseccomp (Debian's libseccomp-dev) builds the filter of the child that runs the image.
find_library(SMMRTC_SECCOMP_LIBRARY seccomp REQUIRED)
find_path(SMMRTC_SECCOMP_INCLUDE seccomp.h REQUIRED)

# The names of the system calls, for the message that names one the image made: every
# "#define __NR_name number" of the system's <asm/unistd_64.h>, as "{number, "name"},".
find_file(SMMRTC_UNISTD_64 asm/unistd_64.h
          PATHS /usr/include/x86_64-linux-gnu /usr/include NO_DEFAULT_PATH REQUIRED)
file(STRINGS ${SMMRTC_UNISTD_64} smmrtc_system_calls REGEX "^#define __NR_[a-z0-9_]+ [0-9]+$")
set(smmrtc_system_call_names "")
foreach(line IN LISTS smmrtc_system_calls)
  string(REGEX REPLACE "^#define __NR_([a-z0-9_]+) ([0-9]+)$" "{\\2, \"\\1\"},\n" entry "${line}")
  string(APPEND smmrtc_system_call_names "${entry}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/generated/SystemCallNames.inc.new "${smmrtc_system_call_names}")
configure_file(${CMAKE_BINARY_DIR}/generated/SystemCallNames.inc.new
               ${CMAKE_BINARY_DIR}/generated/SystemCallNames.inc COPYONLY)

# smmrtc_add_sim(TARGET name SUPPORT library BENCH library):
# smmrtc-sim built in the current folder on the given test bench. It runs by default the image
# at ../lib/smmrtc/SmmRtc.efi relative to its own folder, as installed (bin/../lib/smmrtc,
# cmake/Install.cmake); beside the folder it is built in, ../lib/smmrtc/SmmRtc.efi is a
# relative link to the build's own image, so the binary holds no path of the build and runs
# the build's image where it is built.
function(smmrtc_add_sim)
  cmake_parse_arguments(ARG "" "TARGET;SUPPORT;BENCH" "" ${ARGN})
  add_library(${ARG_SUPPORT} STATIC ${SMMRTC_SIM_SUPPORT_SOURCES})
  target_link_libraries(${ARG_SUPPORT} PUBLIC ${ARG_BENCH} ${SMMRTC_SECCOMP_LIBRARY})
  target_include_directories(${ARG_SUPPORT} PRIVATE ${CMAKE_BINARY_DIR}/generated
                                                    ${SMMRTC_SECCOMP_INCLUDE})
  target_compile_definitions(${ARG_SUPPORT} PRIVATE
    SMMRTC_INSTALLED_IMAGE="../lib/smmrtc/SmmRtc.efi")
  get_filename_component(image_folder ${CMAKE_CURRENT_BINARY_DIR}/../lib/smmrtc ABSOLUTE)
  file(MAKE_DIRECTORY ${image_folder})
  file(RELATIVE_PATH image ${image_folder} ${CMAKE_BINARY_DIR}/SmmRtc.efi)
  file(CREATE_LINK ${image} ${image_folder}/SmmRtc.efi SYMBOLIC)
  add_executable(${ARG_TARGET} ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/SmmRtcSim.cpp)
  target_link_libraries(${ARG_TARGET} PRIVATE ${ARG_SUPPORT})
  target_compile_definitions(${ARG_TARGET} PRIVATE SMMRTC_VERSION="${PROJECT_VERSION}")
  add_dependencies(${ARG_TARGET} smmrtc_image)
endfunction()
