# The built program carries the protections its link asks for, read from the file itself:
#
#   ELF (Linux): position-independent, relocation tables read-only after loading (RELRO
#   with every symbol bound at start-up), and stack buffers guarded.
#   PE (Windows): relocatable at random with 64-bit addresses, data not executable.
#
#   cmake -DPROGRAM=<omenix or omenix.exe> -DFORMAT=ELF|PE -DTOOL=<readelf or objdump>
#         -P hardening_test.cmake
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../support/script_checks.cmake")
RequireVariables(PROGRAM FORMAT TOOL)

set(failures "")
macro(Expect text pattern what)
  if("${text}" MATCHES "${pattern}")
    message(STATUS "${what}: yes")
  else()
    message(STATUS "FAILED: ${what}: no")
    list(APPEND failures "${what}")
  endif()
endmacro()

macro(ExpectNot text pattern what)
  if("${text}" MATCHES "${pattern}")
    message(STATUS "FAILED: ${what}: no")
    list(APPEND failures "${what}")
  else()
    message(STATUS "${what}: yes")
  endif()
endmacro()

macro(Run variable)
  execute_process(COMMAND "${TOOL}" ${ARGN} "${PROGRAM}" OUTPUT_VARIABLE ${variable}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} ${PROGRAM} failed")
  endif()
endmacro()

if(FORMAT STREQUAL "ELF")
  Run(header -hW)
  Run(segments -lW)
  Run(dynamic -dW)
  Run(symbols --dyn-syms -W)
  Expect("${header}" "Type: +DYN " "position-independent executable")
  Expect("${dynamic}" "\\(FLAGS_1\\)[^\n]* PIE" "marked PIE")
  Expect("${segments}" "\n +GNU_RELRO " "RELRO segment")
  Expect("${dynamic}" "\\(FLAGS\\)[^\n]*BIND_NOW|\\(FLAGS_1\\)[^\n]* NOW" "bound at start-up (full RELRO)")
  # Text relocations would make the code writable while it is loaded.
  ExpectNot("${dynamic}" "TEXTREL" "no text relocations")
  Expect("${symbols}" " __stack_chk_fail" "stack protector")
elseif(FORMAT STREQUAL "PE")
  Run(headers -p)
  string(REGEX MATCH "DllCharacteristics[ \t]+([0-9a-fA-F]+)" line "${headers}")
  set(flags "0x${CMAKE_MATCH_1}")
  if(NOT line)
    message(FATAL_ERROR "no DllCharacteristics in the headers of ${PROGRAM}")
  endif()
  message(STATUS "DllCharacteristics ${flags}")
  foreach(bit_and_name "0x20;high-entropy addresses (HIGH_ENTROPY_VA)"
                       "0x40;relocatable at random (DYNAMIC_BASE)"
                       "0x100;data not executable (NX_COMPAT)")
    list(GET bit_and_name 0 bit)
    list(GET bit_and_name 1 name)
    math(EXPR set "${flags} & ${bit}")
    Expect("${set}" "^[1-9]" "${name}")
  endforeach()
  # Without its relocations the loader cannot move the program, whatever the flag says.
  string(REGEX MATCH "Characteristics 0x([0-9a-fA-F]+)" line "${headers}")
  math(EXPR stripped "0x${CMAKE_MATCH_1} & 0x1")
  Expect("${stripped}" "^0$" "relocations kept")
else()
  message(FATAL_ERROR "FORMAT is ${FORMAT}, expected ELF or PE")
endif()

if(failures)
  message(FATAL_ERROR "missing: ${failures}")
endif()
