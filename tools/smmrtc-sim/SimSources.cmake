# SPDX-License-Identifier: BSD-2-Clause-Patent
# smmrtc-sim's sources: built plain for the tool users run (tools/smmrtc-sim/) and under the
# sanitizers for the tool tests (tests/sim/).
set(SMMRTC_SIM_SUPPORT_SOURCES
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/AtomicFile.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/ContainedRun.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/DriverSession.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/ImageCheck.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/LatencyPicture.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/Refusals.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/SimArguments.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/SimText.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/StandardOutput.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/StateFile.cpp
  ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/TraceTable.cpp)

# smmrtc_add_sim(TARGET name SUPPORT library BENCH library): smmrtc-sim built in the current
# folder on the given test bench, running by default the image installed beside it
# (bin/../lib/smmrtc, cmake/Install.cmake) or, in the build tree, the build's own.
function(smmrtc_add_sim)
  cmake_parse_arguments(ARG "" "TARGET;SUPPORT;BENCH" "" ${ARGN})
  add_library(${ARG_SUPPORT} STATIC ${SMMRTC_SIM_SUPPORT_SOURCES})
  target_link_libraries(${ARG_SUPPORT} PUBLIC ${ARG_BENCH})
  file(RELATIVE_PATH build_tree_image ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_BINARY_DIR}/SmmRtc.efi)
  target_compile_definitions(${ARG_SUPPORT} PRIVATE
    SMMRTC_INSTALLED_IMAGE="../lib/smmrtc/SmmRtc.efi"
    SMMRTC_BUILD_TREE_IMAGE="${build_tree_image}")
  add_executable(${ARG_TARGET} ${CMAKE_SOURCE_DIR}/tools/smmrtc-sim/SmmRtcSim.cpp)
  target_link_libraries(${ARG_TARGET} PRIVATE ${ARG_SUPPORT})
  target_compile_definitions(${ARG_TARGET} PRIVATE SMMRTC_VERSION="${PROJECT_VERSION}")
  add_dependencies(${ARG_TARGET} smmrtc_image)
endfunction()
