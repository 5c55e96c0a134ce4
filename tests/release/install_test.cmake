# `cmake --install` of a build, as a package build does it: prefix /usr, into a scratch
# DESTDIR. Every file of the installation is there, where the menu, the icon theme and man
# look for it, and is a copy of its source; nothing else is installed.
#
#   cmake -DBUILD_DIR=<build tree> -DSOURCE_DIR=<source tree> -DPROGRAM=<built program>
#         -DSYSTEM=Linux|Windows -DWORK_DIR=<scratch directory> -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../support/script_checks.cmake")
RequireVariables(BUILD_DIR SOURCE_DIR PROGRAM SYSTEM WORK_DIR)
include("${CMAKE_CURRENT_LIST_DIR}/installed_files.cmake")

set(destdir "${WORK_DIR}/destdir")
file(REMOVE_RECURSE "${WORK_DIR}")
set(ENV{DESTDIR} "${destdir}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

# Nothing may land outside the prefix.
file(GLOB_RECURSE everything RELATIVE "${destdir}" "${destdir}/*")
file(GLOB_RECURSE found RELATIVE "${destdir}/usr" "${destdir}/usr/*")
list(TRANSFORM found PREPEND "usr/" OUTPUT_VARIABLE found_with_usr)
set(failures "")
foreach(path IN LISTS everything)
  if(NOT path IN_LIST found_with_usr)
    message(STATUS "FAILED: installed outside the prefix: ${path}")
    list(APPEND failures "${path}")
  endif()
endforeach()

CompareInstalledFiles("${destdir}/usr" "${found}" "${OMENIX_INSTALLED_FILES_${SYSTEM}}"
                      "${SOURCE_DIR}" "${PROGRAM}")

# On Linux the program has to be executable by everyone and the data files readable by
# everyone and written by no one but their owner.
if(SYSTEM STREQUAL "Linux")
  foreach(path IN LISTS found)
    execute_process(COMMAND stat -c %a "${destdir}/usr/${path}" OUTPUT_VARIABLE mode
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(path MATCHES "^games/")
      set(expected_mode 755)
    else()
      set(expected_mode 644)
    endif()
    if(NOT mode STREQUAL expected_mode)
      message(STATUS "FAILED: ${path} has mode ${mode}, expected ${expected_mode}")
      list(APPEND failures "${path} mode")
    endif()
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "the installation differs from what is expected")
endif()
list(LENGTH found count)
message(STATUS "${count} files installed under /usr, each where it belongs: ok")
