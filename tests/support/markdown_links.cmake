# The links of a Markdown file, for the test scripts that ctest runs with `cmake -P`: every
# link to a file of its own (a picture, another page; not a web address) has to lead to a
# file that is there, and every link to a heading (`page.md#heading`, `#heading`) to a
# heading that the page has.
#
# Links are read as GitHub reads them: inline links and images, `[text](target "title")`
# and `[text](<target>)`, and reference definitions, `[label]: target`, outside code
# blocks and code spans. A heading's anchor is GitHub's: its text, without the marks of
# links and code, in lower case, with punctuation dropped and each space a hyphen; a
# second heading of the same anchor gets "-1", a third "-2". Headings are the ones written
# with `#`.

# Square brackets group the items of a CMake list, a semicolon separates them and a
# backslash keeps a semicolon in, so the text is read with these four characters swapped
# for control characters that Markdown never holds.
string(ASCII 1 _markdown_open)
string(ASCII 2 _markdown_close)
string(ASCII 3 _markdown_semicolon)
string(ASCII 4 _markdown_backslash)

# Reads the Markdown file `file` into two lists in the caller's scope: `${prefix}_anchors`,
# the anchors of its headings, and `${prefix}_targets`, the targets of its links as
# written (not decoded), in the order they come.
function(ReadMarkdown file prefix)
  file(READ "${file}" text)
  string(REPLACE "\\" "${_markdown_backslash}" text "${text}")
  string(REPLACE "[" "${_markdown_open}" text "${text}")
  string(REPLACE "]" "${_markdown_close}" text "${text}")
  string(REPLACE ";" "${_markdown_semicolon}" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(open "${_markdown_open}")
  set(close "${_markdown_close}")

  set(anchors "")
  set(targets "")
  set(fence "")
  foreach(line IN LISTS lines)
    # A fenced code block runs from its fence to a fence of the same kind.
    if(line MATCHES "^ ? ? ?(```+|~~~+)")
      string(SUBSTRING "${CMAKE_MATCH_1}" 0 3 kind)
      if(fence STREQUAL "")
        set(fence "${kind}")
        continue()
      elseif(fence STREQUAL kind)
        set(fence "")
        continue()
      endif()
    endif()
    if(NOT fence STREQUAL "")
      continue()
    endif()
    # Code spans hold no links.
    string(REGEX REPLACE "`[^`]*`" "" plain "${line}")

    if(plain MATCHES "^ ? ? ?${open}([^${close}]+)${close}:[ \t]*(.*)$")
      list(APPEND targets "${CMAKE_MATCH_2}")
    endif()
    string(REGEX MATCHALL "${close}\\(([^)]*)\\)" links "${plain}")
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^${close}\\(|\\)$" "" target "${link}")
      list(APPEND targets "${target}")
    endforeach()

    if(line MATCHES "^ ? ? ?#+[ \t]+(.*)$")
      set(heading "${CMAKE_MATCH_1}")
      # A closing row of hashes is no part of the text; links and pictures show their
      # text, code spans their code.
      string(REGEX REPLACE "[ \t]+#+[ \t]*$" "" heading "${heading}")
      string(REGEX REPLACE "!?${open}([^${close}]*)${close}\\([^)]*\\)" "\\1" heading
             "${heading}")
      string(REPLACE "`" "" heading "${heading}")
      string(TOLOWER "${heading}" heading)
      set(dropped "${open}${close}${_markdown_semicolon}${_markdown_backslash}")
      string(APPEND dropped "!\"#$%&'()*+,./:<=>?@^{|}~")
      string(REGEX REPLACE "[${dropped}]" "" heading "${heading}")
      foreach(mark "—" "–" "‘" "’" "“" "”" "…" "·")
        string(REPLACE "${mark}" "" heading "${heading}")
      endforeach()
      string(STRIP "${heading}" heading)
      string(REPLACE " " "-" anchor "${heading}")
      string(REPLACE "\t" "-" anchor "${anchor}")
      set(unique "${anchor}")
      set(count 0)
      while(unique IN_LIST anchors)
        math(EXPR count "${count} + 1")
        set(unique "${anchor}-${count}")
      endwhile()
      list(APPEND anchors "${unique}")
    endif()
  endforeach()

  set(${prefix}_anchors "${anchors}" PARENT_SCOPE)
  set(${prefix}_targets "${targets}" PARENT_SCOPE)
endfunction()

# Checks the links of `root`/`path`, a Markdown file, against the files under `root`: a
# link may not lead out of `root`. Returns the problems, one per broken link, or "" in
# `result`, and the number of links to files and headings that were checked in `checked`.
function(CheckMarkdownLinks root path result checked)
  get_filename_component(root "${root}" ABSOLUTE)
  get_filename_component(directory "${path}" DIRECTORY)
  ReadMarkdown("${root}/${path}" page)
  set(problems "")
  set(count 0)
  foreach(written IN LISTS page_targets)
    string(STRIP "${written}" target)
    # <target> may hold spaces; otherwise a title may follow the target.
    if(target MATCHES "^<([^>]*)>")
      set(target "${CMAKE_MATCH_1}")
    else()
      string(REGEX REPLACE "[ \t].*$" "" target "${target}")
    endif()
    string(REPLACE "${_markdown_semicolon}" ";" target "${target}")
    string(REPLACE "${_markdown_backslash}" "\\" target "${target}")
    if(target MATCHES "^[A-Za-z][A-Za-z0-9+.-]*:" OR target STREQUAL "")
      continue()  # a web or mail address
    endif()
    math(EXPR count "${count} + 1")
    string(FIND "${target}" "#" hash)
    if(hash EQUAL -1)
      set(file_part "${target}")
      set(anchor "")
    else()
      string(SUBSTRING "${target}" 0 ${hash} file_part)
      math(EXPR after "${hash} + 1")
      string(SUBSTRING "${target}" ${after} -1 anchor)
    endif()
    string(REPLACE "%20" " " file_part "${file_part}")

    if(file_part STREQUAL "")
      set(linked "${path}")
    elseif(file_part MATCHES "^/(.*)$")  # from the top, as GitHub reads it
      set(linked "${CMAKE_MATCH_1}")
    elseif(directory STREQUAL "")
      set(linked "${file_part}")
    else()
      set(linked "${directory}/${file_part}")
    endif()
    cmake_path(NORMAL_PATH linked)
    if(linked MATCHES "^\\.\\.(/|$)")
      list(APPEND problems "${path} links ${target}, which lies outside ${root}")
      continue()
    endif()
    string(REGEX REPLACE "/$" "" linked "${linked}")
    if(NOT EXISTS "${root}/${linked}")
      list(APPEND problems "${path} links ${target}, but there is no ${linked}")
      continue()
    endif()
    if(anchor STREQUAL "")
      continue()
    endif()
    if(NOT linked MATCHES "\\.md$")
      list(APPEND problems
           "${path} links ${target}: only a Markdown page's headings can be checked")
      continue()
    endif()
    ReadMarkdown("${root}/${linked}" linked_page)
    if(NOT anchor IN_LIST linked_page_anchors)
      list(JOIN linked_page_anchors ", #" known)
      string(CONCAT problem "${path} links ${target}, but ${linked} has no heading "
             "#${anchor} (it has #${known})")
      list(APPEND problems "${problem}")
    endif()
  endforeach()
  set(${result} "${problems}" PARENT_SCOPE)
  set(${checked} ${count} PARENT_SCOPE)
endfunction()
