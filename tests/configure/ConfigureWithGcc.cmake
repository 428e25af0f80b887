# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake -P: configures SOURCE into a fresh BUILD with C_COMPILER and CXX_COMPILER, and
# fails unless the configure is refused with the message that names clang and the preset.
file(REMOVE_RECURSE ${BUILD})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G Ninja
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE error)
file(REMOVE_RECURSE ${BUILD})
message("${error}")
if(result EQUAL 0)
  message(FATAL_ERROR "configure with ${CXX_COMPILER} succeeded; it must be refused")
endif()
string(REGEX REPLACE "[ \n]+" " " error "${error}")
foreach(expected "SmmRtc builds with clang" "cmake --preset default"
                 "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  string(FIND "${error}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the refusal does not say: ${expected}")
  endif()
endforeach()
