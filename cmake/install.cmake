# Included by the top CMakeLists.txt: where an installation puts each file.

# --- Install --------------------------------------------------------------------------
# Linux: the program in games/, as Debian keeps games, a menu entry that opens it in a
# terminal, the icon in the sizes of the icon theme, the manual page, and beside the README
# the licence in Debian's copyright format and the changelog, both texts compressed as
# Debian wants them. Windows: omenix.exe with the README and the licence beside it at the
# top of the installation, as the .zip unpacks. The README's picture and the pages it
# links go where the README links them, doc/ beside it.
# tests/release/installed_files.cmake lists the same files for the tests.
include(GNUInstallDirs)
set(omenix_doc_pages doc/screen.png doc/terminals.md doc/windows.md doc/releases.md
                     doc/development.md)
# Directories made by an installation are open to everyone, whatever the umask says.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  install(TARGETS omenix RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES ${omenix_doc_pages} DESTINATION doc)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  # The licence as Debian's machine-readable copyright file, made from LICENSE.
  file(READ LICENSE licence)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" match "${licence}")
  set(OMENIX_COPYRIGHT_HOLDERS "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" licence_terms "${licence}")
  string(STRIP "${licence_terms}" licence_terms)
  # Continuation lines start with a space; an empty line is written as " .".
  string(REGEX REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
  string(REPLACE "\n" "\n " licence_terms "${licence_terms}")
  file(CONFIGURE OUTPUT doc/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Omenix

Files: *
Copyright: ${OMENIX_COPYRIGHT_HOLDERS}
License: Expat
 ${licence_terms}
")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)

  # The manual page and the changelog, compressed without a name or a date inside, so the
  # same text always gives the same bytes.
  find_program(GZIP gzip REQUIRED)
  set(compressed_docs "")
  foreach(text omenix.6 changelog)
    add_custom_command(OUTPUT doc/${text}.gz
                       COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/doc/${text}
                               doc/${text}
                       COMMAND ${GZIP} -9nf doc/${text}
                       DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/${text}
                       COMMENT "Compressing doc/${text}" VERBATIM)
    list(APPEND compressed_docs ${CMAKE_CURRENT_BINARY_DIR}/doc/${text}.gz)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})

  install(TARGETS omenix RUNTIME DESTINATION games)
  # A stripped program (the .deb's) also loses the compilers' version notes in .comment,
  # which nothing reads at run time, as Debian's own packaging strips them.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/games/omenix\"
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"objcopy could not remove .comment from games/omenix\")
      endif()
    endif()")
  install(FILES res/omenix.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 32 48)
    install(FILES res/omenix-${size}.png RENAME omenix.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES res/omenix.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/omenix.6.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
  install(FILES README.md ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright
                ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${omenix_doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
endif()
