# The menu entry and the manual page as their readers see them: every warning counts.
#
#   cmake -DKIND=desktop -DFILE=<res/omenix.desktop> -P lint_test.cmake
#     desktop-file-validate, the freedesktop.org checker (package desktop-file-utils)
#   cmake -DKIND=manual -DFILE=<doc/omenix.6> -P lint_test.cmake
#     groff with all warnings on, as man renders the page, and lexgrog, which reads the
#     NAME line for whatis and apropos (packages groff-base and man-db)
#
# When the checker is not installed the test says so and ctest counts it as skipped.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../support/script_checks.cmake")
RequireVariables(KIND FILE)

# Runs a checker; any status but 0 or any output at all is a failure.
function(RunQuiet)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE output
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT output STREQUAL "")
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}: status ${status}\n${output}")
  endif()
endfunction()

if(KIND STREQUAL "desktop")
  find_program(VALIDATE desktop-file-validate)
  if(NOT VALIDATE)
    message("SKIPPED: desktop-file-validate is not installed (Debian package desktop-file-utils)")
    return()
  endif()
  RunQuiet("${VALIDATE}" "${FILE}")
  message(STATUS "desktop-file-validate: no errors, no warnings")
elseif(KIND STREQUAL "manual")
  find_program(GROFF groff)
  find_program(LEXGROG lexgrog)
  if(NOT GROFF OR NOT LEXGROG)
    message("SKIPPED: groff or lexgrog is not installed (Debian packages groff-base, man-db)")
    return()
  endif()
  set(ENV{LC_ALL} C.UTF-8)
  RunQuiet("${GROFF}" -man -ww -b -z -Tutf8 "${FILE}")
  message(STATUS "groff: no warnings")
  execute_process(COMMAND "${LEXGROG}" "${FILE}" OUTPUT_VARIABLE whatis RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT whatis MATCHES ": \"omenix - [^\"]+\"$")
    message(FATAL_ERROR "lexgrog cannot read the NAME line: ${whatis}")
  endif()
  message(STATUS "lexgrog: ${whatis}")
else()
  message(FATAL_ERROR "KIND is ${KIND}, expected desktop or manual")
endif()
