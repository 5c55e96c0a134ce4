# Debian's own checker on the .deb the package test made: with its default profile it must
# report nothing, no error and no warning.
#
#   cmake -DPACKAGES=<directory holding the .deb> -P lintian_test.cmake
#
# Without lintian the test says so and ctest counts it as skipped.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/script_checks.cmake")
RequireVariables(PACKAGES)

find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message("SKIPPED: lintian is not installed (Debian package lintian)")
  return()
endif()
file(GLOB package "${PACKAGES}/*.deb")
list(LENGTH package count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${PACKAGES}, found ${count}: ${package}")
endif()

# lintian's note on running as root goes to standard error; its findings to standard output.
execute_process(COMMAND "${LINTIAN}" --fail-on error,warning "${package}"
                OUTPUT_VARIABLE findings ERROR_VARIABLE notes RESULT_VARIABLE status)
message(STATUS "lintian ${package}:\n${findings}${notes}")
if(NOT status EQUAL 0 OR findings MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian finds fault with the package (exit status ${status})")
endif()
message(STATUS "lintian: no errors or warnings")
