# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs BUILD_DIR into a fresh PREFIX and checks what landed: the files of each of MODULES
# (separated by ","), the package declaration, and with InstalledTree.py the documents and
# the paths that installed comments name. Then compiles EXAMPLE against the installed headers
# with C_COMPILER and, for the firmware's ABI, with EFI_C_COMPILER: with the project's base
# types, and after STAND_IN, a platform's own UEFI declarations.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${errors}")
endif()

string(REPLACE "," ";" module_list "${MODULES}")
foreach(module IN LISTS module_list)
  foreach(suffix IN ITEMS .efi .map .debug.efi .ffs .depex .inf)
    set(built ${module}${suffix})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILD_DIR}/${built}
                            ${PREFIX}/lib/smmrtc/${built}
                    RESULT_VARIABLE different)
    if(different)
      message(FATAL_ERROR "${PREFIX}/lib/smmrtc/${built} is not the built ${built}")
    endif()
  endforeach()
endforeach()
foreach(built IN ITEMS lib/smmrtc/SmmRtcCheck.efi include/SmmRtc.dec)
  get_filename_component(name ${built} NAME)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILD_DIR}/${name} ${PREFIX}/${built}
                  RESULT_VARIABLE different)
  if(different)
    message(FATAL_ERROR "${PREFIX}/${built} is not the built ${name}")
  endif()
endforeach()

# The documents, the links between them and the paths the installed files' comments name.
execute_process(COMMAND ${PYTHON} -B ${SOURCE_DIR}/tests/install/InstalledTree.py
                        --prefix ${PREFIX} --source ${SOURCE_DIR} --build ${BUILD_DIR}
                        --modules ${MODULES}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed tree falls short:\n${output}${errors}")
endif()

# The installed firmware tools run from bin/ with the module installed beside them: the
# installed smmrtc-ffs checks the installed firmware file, and refuses a file that is not one.
execute_process(COMMAND ${PREFIX}/bin/smmrtc-ffs --check ${PREFIX}/lib/smmrtc/SmmRtc.ffs
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output MATCHES "FC50DDF5-BFA5-4E89-96C8-C6B5F0F26546")
  message(FATAL_ERROR "installed smmrtc-ffs --check failed (${result}):\n${output}${errors}")
endif()
execute_process(COMMAND ${PREFIX}/bin/smmrtc-ffs --check ${PREFIX}/lib/smmrtc/SmmRtc.efi
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 1)
  message(FATAL_ERROR "installed smmrtc-ffs took SmmRtc.efi as a firmware file (${result})")
endif()
execute_process(COMMAND ${PREFIX}/bin/smmrtc-fwimage --help
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output MATCHES "insert")
  message(FATAL_ERROR "installed smmrtc-fwimage does not run (${result}):\n${output}${errors}")
endif()

# Each build of the example: a name, the compiler with its flags, and what it must give. The
# stand-in platform header is included first, as a module's own UEFI headers would be.
set(strict_c99 -std=c99 -pedantic-errors -Wall -Wextra -Werror -I${PREFIX}/include)
set(firmware --target=x86_64-unknown-windows -ffreestanding)
set(platform -include ${STAND_IN} -DSMM_RTC_USE_PLATFORM_TYPES)
function(compile_example name expected)
  execute_process(COMMAND ${ARGN} ${strict_c99} -c ${EXAMPLE} -o ${PREFIX}/${name}.o
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(expected STREQUAL "builds")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the example (${name}) does not compile against the installed "
                          "headers:\n${errors}")
    endif()
  elseif(result EQUAL 0 OR NOT errors MATCHES "${expected}")
    message(FATAL_ERROR "the example (${name}) should fail to compile with '${expected}'; "
                        "result ${result}:\n${errors}")
  endif()
endfunction()

compile_example(host builds ${C_COMPILER})
compile_example(firmware builds ${EFI_C_COMPILER} ${firmware})
compile_example(host-platform-types builds ${C_COMPILER} ${platform})
compile_example(firmware-platform-types builds ${EFI_C_COMPILER} ${firmware} ${platform})
# Beside the platform's headers but without the macro, both declare the base types: the fault
# that SMM_RTC_USE_PLATFORM_TYPES answers, so the stand-in would catch its return.
compile_example(platform-header-only "(redefinition|conflicting types)[^\n]*EFI_GUID" ${C_COMPILER} -include ${STAND_IN})
# A platform type of another layout stops the build: the record's assertions hold in both modes.
compile_example(platform-wide-boolean "SmmRtcAssert_BooleanStatus"
                ${C_COMPILER} ${platform} -DSTAND_IN_WIDE_BOOLEAN)

file(READ ${EXAMPLE} example)
file(READ ${GUIDE} guide)
string(FIND "${guide}" "```c\n${example}```" quoted)
if(quoted EQUAL -1)
  message(FATAL_ERROR "${GUIDE} does not quote ${EXAMPLE} as it now reads")
endif()
file(REMOVE_RECURSE ${PREFIX})
