# The README and the pages in doc/ as their readers find them:
#   - every link to a file of the source tree (a picture, another page) leads to a file
#     that is there, and every link to a heading to a heading the page has, as GitHub
#     makes its anchors;
#   - the README's two commands come first after the introduction and the install
#     section: its second section runs `make run` and `make test`.
#
# The link check is first tried on a page of known broken links, so that a check that
# finds no links cannot pass unnoticed.
#
#   cmake -DSOURCE_DIR=<source tree> -DWORK_DIR=<scratch directory>
#         -P documentation_test.cmake
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../support/script_checks.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../support/markdown_links.cmake")
RequireVariables(SOURCE_DIR WORK_DIR)

set(failures "")

# --- The link check itself, on a page whose broken links are known ---
set(fixture "${WORK_DIR}/fixture")
file(REMOVE_RECURSE "${fixture}")
file(WRITE "${fixture}/other.md" [=[
# Other
## A heading, with `code` and [a link](page.md) in it!
## Same
## Same
## Konsole — its window
]=])
file(WRITE "${fixture}/pictures/there.png" "")
file(WRITE "${fixture}/page.md" [=[
# A page
[a page](other.md), [its heading](other.md#a-heading-with-code-and-a-link-in-it),
[the second of two](other.md#same-1), [a dash dropped](other.md#konsole--its-window),
[a title](other.md "Other"), ![a picture](pictures/there.png), [here](#a-page),
[the web](https://example.org/missing.md), <https://example.org/missing.md>,
`[in code](in-code.md)`
```sh
# no heading: [in a block](in-block.md)
```
[broken](missing.md), [no such heading](other.md#no-such-heading),
[a third](other.md#same-2)
[out of the tree](../page.md) ![no picture](pictures/missing.png) [not here](#nowhere)

[reference]: missing-reference.md
]=])
CheckMarkdownLinks("${fixture}" page.md problems checked)
set(flagged "")
foreach(problem IN LISTS problems)
  string(REGEX REPLACE "^page.md links ([^ ,:]+).*$" "\\1" target "${problem}")
  list(APPEND flagged "${target}")
endforeach()
set(expected "missing.md" "other.md#no-such-heading" "other.md#same-2" "../page.md"
             "pictures/missing.png" "#nowhere" "missing-reference.md")
if(NOT flagged STREQUAL expected OR NOT checked EQUAL 14)
  list(JOIN problems "\n  " shown)
  Fail("on the fixture the link check flags ${flagged} of ${checked} links, expected "
       "${expected} of 14:\n  ${shown}")
else()
  message(STATUS "the fixture's ${checked} links: the broken ones found, and only those")
endif()

# --- Links ---
file(GLOB pages RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/doc/*.md")
list(SORT pages)
list(PREPEND pages README.md)
foreach(page IN LISTS pages)
  CheckMarkdownLinks("${SOURCE_DIR}" "${page}" problems checked)
  foreach(problem IN LISTS problems)
    Fail("${problem}")
  endforeach()
  message(STATUS "${page}: ${checked} links to files and headings")
endforeach()

# --- The README's sections: the introduction, the install section, the two commands ---
# The text from a heading of the second level to the next, each in turn.
file(READ "${SOURCE_DIR}/README.md" text)
set(sections "")
set(second_section "")
string(FIND "${text}" "\n## " at)
while(at GREATER -1)
  math(EXPR at "${at} + 4")
  string(SUBSTRING "${text}" ${at} -1 text)
  string(REGEX MATCH "^[^\n]*" heading "${text}")
  list(APPEND sections "${heading}")
  string(FIND "${text}" "\n## " at)
  list(LENGTH sections count)
  if(count EQUAL 2)
    string(SUBSTRING "${text}" 0 ${at} second_section)
  endif()
endwhile()
list(LENGTH sections count)
if(count LESS 2)
  Fail("the README has ${count} sections, expected the install section and the two "
       "commands")
else()
  list(GET sections 0 first)
  list(GET sections 1 second)
  if(NOT first MATCHES "^Install")
    Fail("the README's first section is '${first}', expected the install section")
  endif()
  foreach(command "make run" "make test")
    if(NOT second_section MATCHES "\n${command} ")
      Fail("the README's second section, '${second}', has no line that runs `${command}`")
    endif()
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "the README and the pages in doc/ have faults")
endif()
list(LENGTH pages count)
message(STATUS "${count} pages: every link leads somewhere; the two commands come first")
