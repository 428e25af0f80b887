# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds a PE32+ EFI image with clang for the x86_64 Windows target and lld-link: no
# C runtime, no imports, base relocations kept, byte-identical rebuilds (/brepro).
find_program(SMMRTC_EFI_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(SMMRTC_EFI_CC NAMES clang-14 clang REQUIRED)
find_program(SMMRTC_EFI_LINK NAMES lld-link-14 lld-link REQUIRED)

# Built for size (-Oz). Firmware code uses no floating point, and without SSE registers an
# EFIAPI function that calls a System V one (src/uefi/InternalCall.h) has no xmm6-xmm15 to
# save. One section per function and per datum lets the linker drop what nothing calls,
# such as helpers that every caller has inlined. C++ sources (the driver, the test
# platform) are C++20 without exceptions or RTTI; C sources (the consumer guide's driver)
# are C99.
set(SMMRTC_EFI_FLAGS
  --target=x86_64-unknown-windows -ffreestanding -fno-stack-protector -mno-red-zone
  -fshort-wchar -Oz -mgeneral-regs-only -ffunction-sections -fdata-sections
  -Wall -Wextra -Wpedantic -Werror -fstack-usage)
set(SMMRTC_EFI_CXX_FLAGS -std=c++20 -fno-exceptions -fno-rtti)
set(SMMRTC_EFI_C_FLAGS -std=c99)

# Sections keep their 4 KiB alignment in memory, as UEFI wants for runtime drivers; in the
# file they are packed at 16 bytes instead of 512, which UEFI loaders accept (the QEMU boot
# test loads the driver this way through OVMF's LoadImage).
set(SMMRTC_EFI_FILE_ALIGNMENT 16)

# Debug information for the same code: DWARF 4, which gdb reads from a PE file, in a link
# with the shipped link's flags.
set(SMMRTC_EFI_DEBUG_CXX_FLAGS -g -gdwarf-4)
set(SMMRTC_EFI_DEBUG_LINK_FLAGS /debug:dwarf)
find_program(SMMRTC_EFI_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)

# Each image names its own file in a CodeView debug entry, as the firmware's DXE and SMM cores
# read it to name the image in their logs (NAME.pdb, shown as NAME.efi). /debug writes that
# entry and a PDB beside the objects, which nothing ships; /opt:ref,icf keep the section
# garbage collection and folding that /debug would otherwise turn off, so the code is the
# same as without it. The entry's GUID is a hash that covers the PDB, which records the
# link's folder and paths: the link runs in the objects' folder with relative paths only, and
# /pdbsourcepath names a fixed folder for it, so that any build folder links the same bytes.
set(SMMRTC_EFI_CODEVIEW_FLAGS /debug /opt:ref /opt:icf /pdbsourcepath:/smmrtc)

# smmrtc_relative_paths(VARIABLE directory paths...): paths relative to directory.
function(smmrtc_relative_paths variable directory)
  set(relative "")
  foreach(path IN LISTS ARGN)
    file(RELATIVE_PATH path ${directory} ${path})
    list(APPEND relative ${path})
  endforeach()
  set(${variable} ${relative} PARENT_SCOPE)
endfunction()

# smmrtc_compile_efi_objects(VARIABLE directory flags label sources): one object per source
# under directory, compiled with the firmware flags of its language and flags (which name the
# include folders); their paths in VARIABLE. The build log names each step "Compiling
# SOURCE label".
#
# Nothing of the folder the sources or the build lie in reaches an object, so that two builds
# of one commit in different folders make the same bytes: each source is compiled from the
# source folder by its path relative to it (src/cmos/CmosAccess.cpp), since clang names
# anonymous namespaces for the Microsoft ABI by a hash of the main file's path as given
# (?A0x... in the map and the debug twin's DWARF), and the source folder is mapped to "." in
# every other path (the headers found through -I, the DWARF compilation folder). The
# dependencies are listed by a first run that only preprocesses the source by its full path,
# since Ninja reads relative paths in a dependency file from the build folder.
function(smmrtc_compile_efi_objects variable object_dir extra_flags label)
  set(objects "")
  set(flags ${extra_flags} -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    string(REGEX REPLACE "\\.(cpp|c)$" ".obj" object ${object_dir}/${relative})
    get_filename_component(directory ${object} DIRECTORY)
    file(MAKE_DIRECTORY ${directory})
    if(source MATCHES "\\.c$")
      set(compiler ${SMMRTC_EFI_CC} ${SMMRTC_EFI_FLAGS} ${SMMRTC_EFI_C_FLAGS})
    else()
      set(compiler ${SMMRTC_EFI_CXX} ${SMMRTC_EFI_FLAGS} ${SMMRTC_EFI_CXX_FLAGS})
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${compiler} ${flags} -M -MF ${object}.d -MT ${object} ${source}
      COMMAND ${compiler} ${flags} -c ${relative} -o ${object}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${relative} ${label}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(${variable} ${objects} PARENT_SCOPE)
endfunction()

# smmrtc_add_efi_image(TARGET name OUTPUT file SUBSYSTEM s ENTRY e [DEBUG_OUTPUT file]
#                      [DEFINITIONS name...] [INCLUDES folder...] SOURCES ...)
# DEFINITIONS are preprocessor names defined for every source of this image only. INCLUDES
# are its include folders (the source tree's root by default).
# DEBUG_OUTPUT also writes a copy of the image with DWARF sections added: the code is built a
# second time with debug information, checked to be the same code, and its debug sections
# are attached to the image itself (cmake/AttachDebugSections.py), so that the copy differs
# from OUTPUT by nothing but those sections.
function(smmrtc_add_efi_image)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT;SUBSYSTEM;ENTRY;DEBUG_OUTPUT"
                        "DEFINITIONS;INCLUDES;SOURCES" ${ARGN})
  if(NOT ARG_INCLUDES)
    set(ARG_INCLUDES ${CMAKE_SOURCE_DIR})
  endif()
  list(TRANSFORM ARG_DEFINITIONS PREPEND -D OUTPUT_VARIABLE definitions)
  list(TRANSFORM ARG_INCLUDES PREPEND -I)
  list(APPEND definitions ${ARG_INCLUDES})
  get_filename_component(output_file ${ARG_OUTPUT} NAME)
  set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.dir)
  smmrtc_compile_efi_objects(objects ${object_dir} "${definitions}"
                             "for the firmware (${output_file})" ${ARG_SOURCES})
  get_filename_component(output_name ${ARG_OUTPUT} NAME_WE)
  get_filename_component(output_dir ${ARG_OUTPUT} DIRECTORY)
  set(map ${output_dir}/${output_name}.map)
  set(link_flags /subsystem:${ARG_SUBSYSTEM} /entry:${ARG_ENTRY} /nodefaultlib /dll /brepro
                 /filealign:${SMMRTC_EFI_FILE_ALIGNMENT} /WX ${SMMRTC_EFI_CODEVIEW_FLAGS}
                 /pdbaltpath:${output_name}.pdb)
  smmrtc_relative_paths(relative ${object_dir} ${ARG_OUTPUT} ${map} ${objects})
  list(POP_FRONT relative relative_output relative_map)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT} ${map}
    COMMAND ${SMMRTC_EFI_LINK} ${link_flags} /pdb:${output_name}.pdb /map:${relative_map}
            /out:${relative_output} ${relative}
    WORKING_DIRECTORY ${object_dir}
    DEPENDS ${objects}
    COMMENT "Linking ${ARG_OUTPUT}"
    VERBATIM)
  set(outputs ${ARG_OUTPUT})

  if(ARG_DEBUG_OUTPUT)
    set(debug_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.debug.dir)
    get_filename_component(debug_file ${ARG_DEBUG_OUTPUT} NAME)
    smmrtc_compile_efi_objects(debug_objects ${debug_dir}
                               "${definitions};${SMMRTC_EFI_DEBUG_CXX_FLAGS}"
                               "for the debug twin (${debug_file})" ${ARG_SOURCES})
    set(dwarf_link ${debug_dir}/${output_name}.dwarf.efi)
    set(attach ${CMAKE_SOURCE_DIR}/cmake/AttachDebugSections.py)
    smmrtc_relative_paths(relative_debug ${debug_dir} ${debug_objects})
    add_custom_command(
      OUTPUT ${ARG_DEBUG_OUTPUT}
      COMMAND ${SMMRTC_EFI_LINK} ${link_flags} ${SMMRTC_EFI_DEBUG_LINK_FLAGS}
              /pdb:${output_name}.pdb /out:${output_name}.dwarf.efi ${relative_debug}
      WORKING_DIRECTORY ${debug_dir}
      COMMAND ${SMMRTC_PYTHON} ${attach} --objcopy ${SMMRTC_EFI_OBJCOPY}
              --image ${ARG_OUTPUT} --debug-link ${dwarf_link} --output ${ARG_DEBUG_OUTPUT}
      DEPENDS ${debug_objects} ${ARG_OUTPUT} ${attach}
      COMMENT "Linking the debug twin ${ARG_DEBUG_OUTPUT} (${output_file} with DWARF sections)"
      VERBATIM)
    list(APPEND outputs ${ARG_DEBUG_OUTPUT})
  endif()
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${outputs})
endfunction()

# smmrtc_add_efi_application(NAME name TARGET target ENTRY e SOURCES ...)
# A UEFI application, build/NAME.efi, that reports on the result-line console of
# tools/uefi-app (HostConsole.cpp is built in): the boot checker's and the test platform's.
function(smmrtc_add_efi_application)
  cmake_parse_arguments(ARG "" "NAME;TARGET;ENTRY" "SOURCES" ${ARGN})
  smmrtc_add_efi_image(
    TARGET ${ARG_TARGET}
    OUTPUT ${CMAKE_BINARY_DIR}/${ARG_NAME}.efi
    SUBSYSTEM efi_application
    ENTRY ${ARG_ENTRY}
    SOURCES ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tools/uefi-app/HostConsole.cpp)
endfunction()
