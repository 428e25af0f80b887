# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds a PE32+ EFI image with clang for the x86_64 Windows target and lld-link: no
# C runtime, no imports, base relocations kept, byte-identical rebuilds (/brepro).
find_program(SMMRTC_EFI_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(SMMRTC_EFI_LINK NAMES lld-link-14 lld-link REQUIRED)

# Built for size (-Oz). Firmware code uses no floating point, and without SSE registers an
# EFIAPI function that calls a System V one (internal/InternalCall.h) has no xmm6-xmm15 to
# save. One section per function and per datum lets the linker drop what nothing calls,
# such as helpers that every caller has inlined.
set(SMMRTC_EFI_CXX_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
  -fno-stack-protector -mno-red-zone -fshort-wchar -Oz -mgeneral-regs-only
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Wpedantic -Werror -fstack-usage)

# Sections keep their 4 KiB alignment in memory, as UEFI wants for runtime drivers; in the
# file they are packed at 16 bytes instead of 512, which UEFI loaders accept (the QEMU boot
# test loads the driver this way through OVMF's LoadImage).
set(SMMRTC_EFI_FILE_ALIGNMENT 16)

# smmrtc_add_efi_image(TARGET name OUTPUT file SUBSYSTEM s ENTRY e SOURCES ...)
function(smmrtc_add_efi_image)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT;SUBSYSTEM;ENTRY" "SOURCES" ${ARGN})
  set(objects "")
  set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.dir)
  foreach(source IN LISTS ARG_SOURCES)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    string(REGEX REPLACE "\\.cpp$" ".obj" object ${object_dir}/${relative})
    get_filename_component(directory ${object} DIRECTORY)
    file(MAKE_DIRECTORY ${directory})
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${SMMRTC_EFI_CXX} ${SMMRTC_EFI_CXX_FLAGS} -I${CMAKE_SOURCE_DIR}
              -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} for the firmware"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  get_filename_component(output_name ${ARG_OUTPUT} NAME_WE)
  get_filename_component(output_dir ${ARG_OUTPUT} DIRECTORY)
  set(map ${output_dir}/${output_name}.map)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT} ${map}
    COMMAND ${SMMRTC_EFI_LINK} /subsystem:${ARG_SUBSYSTEM} /entry:${ARG_ENTRY} /nodefaultlib
            /dll /brepro /filealign:${SMMRTC_EFI_FILE_ALIGNMENT} /WX /map:${map}
            /out:${ARG_OUTPUT} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
