# Included by the top CMakeLists.txt: the packages a release is made of.

# --- Packages -------------------------------------------------------------------------
# `make package`: a .deb from the native build and a .zip from the Windows build, each in
# <build dir>/packages.
set(CPACK_PACKAGE_NAME omenix)
set(CPACK_PACKAGE_VENDOR "Omenix developers")
# The address the Maintainer field of the .deb carries.
set(OMENIX_MAINTAINER "Omenix developers <omenix@example.org>" CACHE STRING
    "Name and mail address of the package maintainer")
set(CPACK_PACKAGE_CONTACT "${OMENIX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
# Packages hold their files in a fixed order with fixed owners; every date in them is
# SOURCE_DATE_EPOCH, which `make package` takes from the last commit. An xz-compressed
# .deb carries no date of its compression either.
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
# A source package leaves out the history and the builds (the patterns are read twice,
# hence the doubled backslashes).
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION games)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The architecture the program was built for, in Debian's name, read from the target's
  # triplet: CPack would take the build machine's, wrong for a cross build. Without
  # dpkg-architecture (dpkg-dev), which the .deb needs anyway, CPack asks dpkg.
  find_program(OMENIX_DPKG_ARCHITECTURE dpkg-architecture)
  if(OMENIX_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND ${OMENIX_DPKG_ARCHITECTURE} --force
                            --host-type ${CMAKE_LIBRARY_ARCHITECTURE}
                            --query DEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "")
      message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for "
                          "${CMAKE_LIBRARY_ARCHITECTURE}")
    endif()
  endif()
  # The libraries the program needs, and their lowest versions, are read from it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The summary line, then the long text (a Debian summary starts without an article).
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fortune-telling oracle for the console")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Omenix greets you, lets you think of a question (and type it, if you like),\n"
      "thinks aloud for a moment in dots, and answers with one of 29 fixed answers\n"
      "drawn from the clock. On a terminal it colours its rows, and a terminal\n"
      "started with it gets a small window. From files and pipes it reads and\n"
      "writes plain text.")
endif()
include(CPack)

# The Windows installer, beside the .zip: `cmake --build --preset windows --target msi`
# (`make package`) writes packages/omenix-<version>-win64.msi. The upgrade code stays the
# same in every version, so a newer one replaces an older one.
if(WIN32)
  set(OMENIX_MSI_UPGRADE_CODE B1EE1D0B-E6FD-4996-80C9-EB09039A6BE8)
  set(omenix_msi ${CPACK_PACKAGE_DIRECTORY}/omenix-${PROJECT_VERSION}-win64.msi)
  set(omenix_msi_arguments
      -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DVERSION=${PROJECT_VERSION} -DUPGRADE_CODE=${OMENIX_MSI_UPGRADE_CODE})
  add_custom_command(OUTPUT ${omenix_msi}
                     COMMAND ${CMAKE_COMMAND} ${omenix_msi_arguments} -DOUTPUT=${omenix_msi}
                             -DWORK_DIR=${CMAKE_BINARY_DIR}/msi
                             -P ${CMAKE_SOURCE_DIR}/tools/make_msi.cmake
                     DEPENDS omenix LICENSE README.md res/omenix.ico res/omenix.wxs
                             tools/make_msi.cmake
                     COMMENT "Building the installer ${omenix_msi}" VERBATIM)
  add_custom_target(msi DEPENDS ${omenix_msi})
endif()
