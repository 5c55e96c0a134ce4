# What an installation of Omenix holds, relative to the installation prefix, each with the
# source file it is a copy of; the program itself is built, marked "program". Read by the
# install and package tests, so a file added to or dropped from the installation has to be
# added here too.
set(OMENIX_INSTALLED_FILES_Linux
    "bin/omenix=program"
    "share/applications/omenix.desktop=res/omenix.desktop"
    "share/doc/omenix/README.md=README.md"
    "share/icons/hicolor/16x16/apps/omenix.png=res/omenix-16.png"
    "share/icons/hicolor/32x32/apps/omenix.png=res/omenix-32.png"
    "share/icons/hicolor/48x48/apps/omenix.png=res/omenix-48.png"
    "share/icons/hicolor/scalable/apps/omenix.svg=res/omenix.svg"
    "share/man/man6/omenix.6=doc/omenix.6")
set(OMENIX_INSTALLED_FILES_Windows
    "README.md=README.md"
    "omenix.exe=program")

# Compares the files found under `root` (a list of paths relative to it) with the expected
# entries: the same set of paths, each a byte-for-byte copy of its source. The program is
# compared with `program` when that is given (an installed program, not stripped), and
# only checked to be there when it is empty (a packaged program, stripped).
# Appends what differs to the list `failures` of the caller.
function(CompareInstalledFiles root found expected source_dir program)
  set(problems "")
  set(expected_paths "")
  foreach(entry IN LISTS expected)
    string(REGEX MATCH "^([^=]+)=(.+)$" entry "${entry}")
    set(path "${CMAKE_MATCH_1}")
    set(source "${CMAKE_MATCH_2}")
    list(APPEND expected_paths "${path}")
    if(NOT EXISTS "${root}/${path}")
      continue()
    endif()
    if(source STREQUAL "program")
      if(program STREQUAL "")
        continue()
      endif()
      set(source_path "${program}")
    else()
      set(source_path "${source_dir}/${source}")
    endif()
    file(SHA256 "${root}/${path}" installed_hash)
    file(SHA256 "${source_path}" source_hash)
    if(NOT installed_hash STREQUAL source_hash)
      list(APPEND problems "${path} is not a copy of ${source_path}")
    endif()
  endforeach()
  list(SORT expected_paths)
  list(SORT found)
  foreach(path IN LISTS expected_paths)
    if(NOT path IN_LIST found)
      list(APPEND problems "missing: ${path}")
    endif()
  endforeach()
  foreach(path IN LISTS found)
    if(NOT path IN_LIST expected_paths)
      list(APPEND problems "not expected: ${path}")
    endif()
  endforeach()
  foreach(problem IN LISTS problems)
    message(STATUS "FAILED: ${problem}")
  endforeach()
  set(failures ${failures} ${problems} PARENT_SCOPE)
endfunction()
