# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs BUILD_DIR into a fresh PREFIX, checks what landed, and compiles EXAMPLE against
# the installed headers with C_COMPILER and, for the firmware's ABI, with EFI_C_COMPILER.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${errors}")
endif()

foreach(built IN ITEMS SmmRtc.efi SmmRtc.map)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILD_DIR}/${built}
                          ${PREFIX}/lib/smmrtc/${built}
                  RESULT_VARIABLE different)
  if(different)
    message(FATAL_ERROR "${PREFIX}/lib/smmrtc/${built} is not the built ${built}")
  endif()
endforeach()

set(strict_c99 -std=c99 -pedantic-errors -Wall -Wextra -Werror -I${PREFIX}/include)
execute_process(COMMAND ${C_COMPILER} ${strict_c99} -c ${EXAMPLE} -o ${PREFIX}/host.o
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the example does not compile against the installed headers:\n${errors}")
endif()
execute_process(COMMAND ${EFI_C_COMPILER} --target=x86_64-unknown-windows -ffreestanding
                        ${strict_c99} -c ${EXAMPLE} -o ${PREFIX}/firmware.obj
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the example does not compile for the firmware target:\n${errors}")
endif()

file(READ ${EXAMPLE} example)
file(READ ${GUIDE} guide)
string(FIND "${guide}" "```c\n${example}```" quoted)
if(quoted EQUAL -1)
  message(FATAL_ERROR "${GUIDE} does not quote ${EXAMPLE} as it now reads")
endif()
file(REMOVE_RECURSE ${PREFIX})
