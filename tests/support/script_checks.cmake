# Helpers shared by the test scripts that ctest runs with `cmake -P`.

# Stops the script unless each named variable was given with -D.
function(RequireVariables)
  foreach(variable IN LISTS ARGN)
    if(NOT DEFINED ${variable})
      message(FATAL_ERROR "${variable} is not set")
    endif()
  endforeach()
endfunction()

# Notes a failed check in the caller's list `failures`; the pieces of its text are joined.
function(Fail)
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND text "${ARGV${i}}")
  endforeach()
  message(STATUS "FAILED: ${text}")
  set(failures ${failures} "${text}" PARENT_SCOPE)
endfunction()

# Reads the oracle's answers from the list the build writes (answers.txt in the build
# directory, one a line) into `result`, so a test's expectations and the program cannot
# drift apart.
function(ReadAnswers list result)
  file(STRINGS "${list}" lines)
  list(LENGTH lines count)
  if(NOT count EQUAL 29)
    message(FATAL_ERROR "read ${count} answers from ${list}, expected 29")
  endif()
  set(${result} "${lines}" PARENT_SCOPE)
endfunction()
