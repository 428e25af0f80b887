# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake --install: the driver image with its link map, and the C headers a consumer of the
# record needs. Build first; nothing of the host build (tests, bench) is installed.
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
