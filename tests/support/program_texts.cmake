# The program's own greeting and exit prompt, read out of src/app/run_oracle.h, for the
# tests that cannot include the header (program_texts.h gives them to C++):
#   OMENIX_TEXT_DEFINITIONS   -DWELCOME_TEXT=... -DASK_TEXT=... -DEXIT_PROMPT_TEXT=..., to
#                             hand a `cmake -P` test
#   OMENIX_TEXT_LIST          program_texts.txt beside the program, the three one a line
#                             (welcome, question prompt, exit prompt), for shell scripts,
#                             which find it there as they find answers.txt
set(omenix_texts_header ${PROJECT_SOURCE_DIR}/src/app/run_oracle.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${omenix_texts_header})
file(READ ${omenix_texts_header} omenix_texts_source)
set(OMENIX_TEXT_DEFINITIONS "")
set(omenix_text_lines "")
foreach(name IN ITEMS Welcome Ask ExitPrompt)
  if(NOT omenix_texts_source MATCHES "k${name}Text = u\"([^\"\\\\]*)\";")
    message(FATAL_ERROR "no plain k${name}Text = u\"...\"; in ${omenix_texts_header}")
  endif()
  set(text "${CMAKE_MATCH_1}")
  if(NOT text MATCHES "^[ -~]+$" OR text MATCHES ";")
    message(FATAL_ERROR "k${name}Text \"${text}\" is not printable ASCII without a ';'")
  endif()
  string(REGEX REPLACE "([a-z])([A-Z])" "\\1_\\2" variable "${name}")
  string(TOUPPER "${variable}_TEXT" variable)
  list(APPEND OMENIX_TEXT_DEFINITIONS "-D${variable}=${text}")
  string(APPEND omenix_text_lines "${text}\n")
endforeach()
set(OMENIX_TEXT_LIST ${CMAKE_BINARY_DIR}/program_texts.txt)
file(CONFIGURE OUTPUT ${OMENIX_TEXT_LIST} CONTENT "${omenix_text_lines}" @ONLY)
