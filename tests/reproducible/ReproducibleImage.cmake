# SPDX-License-Identifier: BSD-2-Clause-Patent
# Configures SOURCE_DIR in two fresh folders under WORK_DIR, builds only the image target in
# each and compares the two images with each other and with REFERENCE_IMAGE, byte for byte.
# The folders stay behind when a comparison fails, for a look at the difference.
file(REMOVE_RECURSE ${WORK_DIR})

function(build_image folder)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${folder} -G ${GENERATOR}
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    OUTPUT_QUIET RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring ${folder} failed:\n${errors}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${folder} --target smmrtc_image
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "building the image in ${folder} failed:\n${output}")
  endif()
endfunction()

function(expect_same_bytes first second hint)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first} ${second}
                  RESULT_VARIABLE different)
  if(different)
    file(SHA256 ${first} first_hash)
    file(SHA256 ${second} second_hash)
    message(FATAL_ERROR "${first} (${first_hash}) and ${second} (${second_hash}) differ${hint}")
  endif()
endfunction()

build_image(${WORK_DIR}/first)
build_image(${WORK_DIR}/second)
expect_same_bytes(${WORK_DIR}/first/SmmRtc.efi ${WORK_DIR}/second/SmmRtc.efi "")
expect_same_bytes(${WORK_DIR}/first/SmmRtc.efi ${REFERENCE_IMAGE}
                  "; is the reference image built from the current sources?")
file(REMOVE_RECURSE ${WORK_DIR})
