# The real program end to end: for each case, standard input comes from a file and
# standard output goes to a file, and every byte written is compared with what the
# program must write. All cases run from this one script, one after the other, so the
# emulator's server stays up between them.
#
#   cmake -DPROGRAM=<omenix.exe> -DEMULATOR=<launcher and its arguments>
#         -DANSWERS=<answers.txt of the build> -DWORK_DIR=<scratch directory>
#         -DWELCOME_TEXT=... -DASK_TEXT=... -DEXIT_PROMPT_TEXT=... (the program's texts)
#         [-DCASES=<names of the cases to run, all by default>]
#         -P windows_end_to_end.cmake
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../support/script_checks.cmake")
RequireVariables(PROGRAM ANSWERS WORK_DIR WELCOME_TEXT ASK_TEXT EXIT_PROMPT_TEXT)

# The answer is drawn from the clock, so any of the table's answers may come; the table
# is read from the program's source so the two cannot drift apart.
ReadAnswers("${ANSWERS}" answers)

# The greeting lines and the exit prompt, as the build read them out of the program.
set(greeting "${WELCOME_TEXT}\r\n${ASK_TEXT}\r\n")
set(farewell "\r\n\r\n${EXIT_PROMPT_TEXT}\r\n")

# name | input | dots before the answer. A typed question earns the first dot. The line
# rules (0x1A, CR, bytes of every kind) are the unit tests' to prove, under the emulator
# too: here the real file ends and the program reads from it as from any other.
set(all_cases question empty_input)
set(question_input "Will it rain?\r\n\r\n")
set(question_dots "....")
set(empty_input_input "")
set(empty_input_dots "...")
if(NOT DEFINED CASES)
  set(CASES ${all_cases})
endif()

file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")
foreach(case IN LISTS CASES)
  set(input_file "${WORK_DIR}/${case}.in")
  set(output_file "${WORK_DIR}/${case}.out")
  file(WRITE "${input_file}" "${${case}_input}")
  file(REMOVE "${output_file}")

  # A program waiting for input that never comes is stopped long before ctest's limit.
  execute_process(
    COMMAND ${EMULATOR} "${PROGRAM}"
    INPUT_FILE "${input_file}"
    OUTPUT_FILE "${output_file}"
    ERROR_VARIABLE errors
    RESULT_VARIABLE status
    TIMEOUT 120)

  file(READ "${output_file}" output_hex HEX)
  set(matched FALSE)
  foreach(answer IN LISTS answers)
    string(HEX "${greeting}${${case}_dots} ${answer}${farewell}" expected_hex)
    if(output_hex STREQUAL expected_hex)
      set(matched TRUE)
      break()
    endif()
  endforeach()

  if(matched AND status STREQUAL "0")
    message(STATUS "${case}: ok")
  else()
    EscapeBytes("${output_hex}" output)
    string(HEX "${greeting}${${case}_dots} " expected_hex)
    EscapeBytes("${expected_hex}" expected)
    string(HEX "${farewell}" farewell_hex)
    EscapeBytes("${farewell_hex}" farewell_text)
    message(STATUS "${case}: FAILED, exit status ${status}\n"
                   "  wrote:    \"${output}\"\n"
                   "  expected: \"${expected}<one of the answers>${farewell_text}\"\n"
                   "  errors: ${errors}")
    list(APPEND failures "${case}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "failed cases: ${failures}")
endif()
