# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake --install: the driver image with its link map, and the C headers a consumer of the
# record needs. Build first; nothing of the host build (the test wing, tests/) is installed.
#
# The image is machine code for the firmware, not data that any architecture can read, so
# it goes under lib/ rather than share/, in a folder of the package's own (as boot loaders
# and other EFI images are shipped, e.g. lib/shim/ or lib/systemd/boot/efi/). The folder is
# plain lib/, not GNUInstallDirs' LIBDIR, which may name a host multiarch or lib64 folder
# that has nothing to do with a firmware image. The map sits beside the image it describes.
# SmmRtc.debug.efi is the same image with DWARF sections, for a debugger.
install(FILES ${CMAKE_BINARY_DIR}/SmmRtc.efi ${CMAKE_BINARY_DIR}/SmmRtc.map
              ${CMAKE_BINARY_DIR}/SmmRtc.debug.efi
        DESTINATION lib/smmrtc)

# The firmware file, its dependency expression alone and the binary-module INF that names
# SmmRtc.efi and SmmRtc.depex beside it, for firmware builds that take prebuilt modules.
install(FILES ${CMAKE_BINARY_DIR}/SmmRtc.ffs ${CMAKE_BINARY_DIR}/SmmRtc.depex
              ${CMAKE_BINARY_DIR}/SmmRtc.inf
        DESTINATION lib/smmrtc)

# SmmRtcProtocol.h includes "UefiBaseTypes.h" by its own name, so the two lie side by side;
# consumers write #include <smmrtc/SmmRtcProtocol.h>.
install(FILES ${CMAKE_SOURCE_DIR}/include/smmrtc/SmmRtcProtocol.h
              ${CMAKE_SOURCE_DIR}/include/smmrtc/UefiBaseTypes.h
        DESTINATION include/smmrtc)

# The firmware tools, for integrators: smmrtc-ffs and smmrtc-fwimage with the format module
# they share, in the same folders as in the source tree (each tool finds the module beside
# its own folder), under lib/smmrtc/tools/; bin/ holds relative links to the two commands, so
# the installed folder can be moved.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/firmware DESTINATION lib/smmrtc/tools
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
# smmrtc-bootcheck has its QEMU module beside it and boots SmmRtcCheck.efi, installed in
# lib/smmrtc/ with SmmRtc's firmware files, by which it finds SmmRtc in an image.
install(FILES ${CMAKE_SOURCE_DIR}/tools/smmrtc-bootcheck/qemu_boot.py
        DESTINATION lib/smmrtc/tools/smmrtc-bootcheck)
install(FILES ${CMAKE_BINARY_DIR}/SmmRtcCheck.efi DESTINATION lib/smmrtc)
foreach(tool IN ITEMS smmrtc-ffs smmrtc-fwimage smmrtc-bootcheck)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/${tool}/${tool} DESTINATION lib/smmrtc/tools/${tool})
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../lib/smmrtc/tools/${tool}/${tool}
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${tool}\" SYMBOLIC)")
endforeach()
