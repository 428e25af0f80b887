# SPDX-License-Identifier: BSD-2-Clause-Patent
# cmake --install: for each module of SMMRTC_MODULES the driver image with its link map and
# its firmware file and descriptions; the C headers and the package declaration a consumer of
# the record needs; the firmware tools; and the documents. Build first; nothing of the host
# build (the test wing, tests/) is installed.
include(GNUInstallDirs)

# The image is machine code for the firmware, not data that any architecture can read, so
# it goes under lib/ rather than share/, in a folder of the package's own (as boot loaders
# and other EFI images are shipped, e.g. lib/shim/ or lib/systemd/boot/efi/). The folder is
# plain lib/, not GNUInstallDirs' LIBDIR, which may name a host multiarch or lib64 folder
# that has nothing to do with a firmware image. The map sits beside the image it describes;
# NAME.debug.efi is the same image with DWARF sections, for a debugger. The firmware file,
# its dependency expression alone and the binary-module INF that names NAME.efi and
# NAME.depex beside it are for firmware builds that take prebuilt modules.
set(SMMRTC_MODULE_FILES "")
foreach(module IN LISTS SMMRTC_MODULES)
  foreach(suffix IN ITEMS .efi .map .debug.efi .ffs .depex .inf)
    list(APPEND SMMRTC_MODULE_FILES ${CMAKE_BINARY_DIR}/${module}${suffix})
  endforeach()
endforeach()
install(FILES ${SMMRTC_MODULE_FILES} DESTINATION lib/smmrtc)

# SmmRtcProtocol.h includes "UefiBaseTypes.h" by its own name, so the two lie side by side;
# consumers write #include <smmrtc/SmmRtcProtocol.h>. The package declaration lies in the
# include folder itself, whose "." it declares as the package's include folder.
install(FILES ${CMAKE_SOURCE_DIR}/include/smmrtc/SmmRtcProtocol.h
              ${CMAKE_SOURCE_DIR}/include/smmrtc/UefiBaseTypes.h
        DESTINATION include/smmrtc)
install(FILES ${CMAKE_BINARY_DIR}/SmmRtc.dec DESTINATION include)

# The firmware tools, for integrators: smmrtc-ffs and smmrtc-fwimage with the format module
# they share, in the same folders as in the source tree (each tool finds the module beside
# its own folder), under lib/smmrtc/tools/; bin/ holds relative links to the commands, so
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

# The documents, in the documentation folder (share/doc/SmmRtc): the README and the licence,
# and docs/ as it stands in the source tree (every page, the picture the README shows, the
# consumer guide's example), so that every link between them holds in the installed tree; and
# each module's FILE statement for a firmware description, which the consumer guide quotes.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.svg" PATTERN "*.c")
list(TRANSFORM SMMRTC_MODULES PREPEND ${CMAKE_BINARY_DIR}/ OUTPUT_VARIABLE fdf_statements)
list(TRANSFORM fdf_statements APPEND .fdf)
install(FILES ${fdf_statements} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cmake --build build --target release: everything cmake --install installs, and nothing of
# the test wing. The demo preset builds it beside run-demo, so that cmake --install works
# after either of the README's commands.
add_custom_target(release DEPENDS ${SMMRTC_MODULE_FILES} ${CMAKE_BINARY_DIR}/SmmRtc.dec
                                  ${fdf_statements})
add_dependencies(release smmrtc-sim smmrtc_check_app)

# cmake --build build --target package: the install tree as build/SmmRtc-VERSION-x86_64.tar.gz,
# under one top folder of that name, with SHA256SUMS inside (cmake/ReleaseArchive.py). A
# script of our own rather than CPack: it writes the sums into the tree before packing and
# makes the archive reproducible (sorted entries, no owner names, fixed modes and times), all
# with the Python that runs the build's other scripts.
set(SMMRTC_RELEASE_NAME SmmRtc-${PROJECT_VERSION}-x86_64)
add_custom_target(package
  COMMAND ${SMMRTC_PYTHON} -B ${CMAKE_SOURCE_DIR}/cmake/ReleaseArchive.py
          --cmake ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --name ${SMMRTC_RELEASE_NAME}
          --output ${CMAKE_BINARY_DIR}/${SMMRTC_RELEASE_NAME}.tar.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/ReleaseArchive.py
  COMMENT "Packing the install tree into ${SMMRTC_RELEASE_NAME}.tar.gz"
  VERBATIM)
add_dependencies(package release)
