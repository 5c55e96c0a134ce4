# The Windows installer under Wine, as a user would meet it: built afresh into a scratch
# directory, installed with `msiexec /i ... /qn`, then
#   - omenix.exe and LICENSE.txt are in Program Files\Omenix, copies of what the .zip holds;
#   - a Start-menu shortcut "Omenix" starts that omenix.exe and shows the program's icon;
#   - the list of installed programs shows Omenix at this version with that icon;
#   - the installed omenix.exe answers a redirected session byte for byte;
#   - an installer of a newer version replaces this one instead of installing beside it;
#   - `msiexec /x ... /qn` takes away every file, shortcut and entry again.
#
#   cmake -DEMULATOR=<Wine launcher and its prefix> -DWINE_PREFIX=<the prefix>
#         -DBUILD_DIR=<Windows build tree> -DSOURCE_DIR=<source tree> -DVERSION=<version>
#         -DUPGRADE_CODE=<GUID> -DWORK_DIR=<scratch directory>
#         -DWELCOME_TEXT=... -DASK_TEXT=... -DEXIT_PROMPT_TEXT=... (the program's texts)
#         -P msi_test.cmake
#
# Without wixl, msibuild, faketime or msiinfo the test says so and ctest counts it as
# skipped.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../support/script_checks.cmake")
RequireVariables(EMULATOR WINE_PREFIX BUILD_DIR SOURCE_DIR VERSION UPGRADE_CODE WORK_DIR
                 WELCOME_TEXT ASK_TEXT EXIT_PROMPT_TEXT)

foreach(tool wixl msibuild faketime msiinfo)
  find_program(tool_path_${tool} ${tool})
  if(NOT tool_path_${tool})
    message("SKIPPED: ${tool} is not installed (Debian packages wixl, msitools and faketime; "
            "`make windows-tools` installs them)")
    return()
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(failures "")

# Builds an installer of the given version into WORK_DIR/<name>.msi and returns its
# product code.
function(MakeInstaller name version product_code_result)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DBUILD_DIR=${BUILD_DIR} -DSOURCE_DIR=${SOURCE_DIR}
                          -DVERSION=${version} -DUPGRADE_CODE=${UPGRADE_CODE}
                          -DOUTPUT=${WORK_DIR}/${name}.msi -DWORK_DIR=${WORK_DIR}/${name}
                          -P "${SOURCE_DIR}/tools/make_msi.cmake"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "making the ${name} installer failed")
  endif()
  execute_process(COMMAND "${tool_path_msiinfo}" export "${WORK_DIR}/${name}.msi" Property
                  OUTPUT_VARIABLE properties)
  if(NOT properties MATCHES "\nProductCode\t({[0-9A-F-]+})")
    message(FATAL_ERROR "${name}.msi has no product code:\n${properties}")
  endif()
  set(${product_code_result} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(Msiexec action package)
  execute_process(COMMAND ${EMULATOR} msiexec ${action} "${package}" /qn
                  RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    Fail("msiexec ${action} ${package} /qn ended with status ${status}")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

# The registry key of the list of installed programs, and the installer's own record of
# the product, which holds the icon that list shows; empty when there is none.
function(ReadRegistry key result)
  execute_process(COMMAND ${EMULATOR} reg query "${key}" /s
                  OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE status)
  string(REPLACE "\r" "" text "${text}")
  if(NOT status EQUAL 0)
    set(text "")
  endif()
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

set(uninstall_key "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall")
set(products_key "HKLM\\Software\\Classes\\Installer\\Products")
set(drive_c "${WINE_PREFIX}/drive_c")
set(install_dir "${drive_c}/Program Files/Omenix")

# Both installers first: a failure to make one stops the test before anything is installed.
MakeInstaller(current ${VERSION} product_code)
message(STATUS "installer ${VERSION}, product code ${product_code}")
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" match "${VERSION}")
math(EXPR newer_patch "${CMAKE_MATCH_3} + 1")
set(newer_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${newer_patch}")
MakeInstaller(newer ${newer_version} newer_product_code)
# A run that stopped half-way may have left an installation behind.
execute_process(COMMAND ${EMULATOR} msiexec /x "${WORK_DIR}/current.msi" /qn
                OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)

# --- Installed: the files, the shortcut and the entry ---
Msiexec(/i "${WORK_DIR}/current.msi")
# The program and its licence, and the icon the shortcut and the list of installed
# programs show, which the installer keeps: each a copy of its source, under drive C.
set(icon_path "C:\\windows\\Installer\\${product_code}\\omenix.ico")
foreach(entry "Program Files/Omenix/omenix.exe=${WORK_DIR}/current/stage/omenix.exe"
              "Program Files/Omenix/LICENSE.txt=${SOURCE_DIR}/LICENSE"
              "windows/Installer/${product_code}/omenix.ico=${SOURCE_DIR}/res/omenix.ico")
  string(REGEX MATCH "^([^=]+)=(.+)$" entry "${entry}")
  set(installed "${drive_c}/${CMAKE_MATCH_1}")
  if(NOT EXISTS "${installed}")
    Fail("msiexec /i did not install C:/${CMAKE_MATCH_1}")
    continue()
  endif()
  file(SHA256 "${installed}" installed_hash)
  file(SHA256 "${CMAKE_MATCH_2}" expected_hash)
  if(NOT installed_hash STREQUAL expected_hash)
    Fail("C:/${CMAKE_MATCH_1} is not a copy of ${CMAKE_MATCH_2}")
  endif()
endforeach()
file(GLOB installed_files RELATIVE "${install_dir}" "${install_dir}/*")
if(NOT installed_files STREQUAL "LICENSE.txt;omenix.exe")
  Fail("Program Files/Omenix holds '${installed_files}', expected LICENSE.txt and omenix.exe")
endif()

# Wine puts the shortcuts of the Start menu's programs in the user's profile. Paths are
# matched relative to the prefix's drive C, as Windows sees them: the prefix's own path may
# hold any word, "Omenix" too.
file(GLOB_RECURSE shortcuts RELATIVE "${drive_c}" "${drive_c}/users/*.lnk")
list(FILTER shortcuts INCLUDE REGEX "/Start Menu/Programs/.*Omenix")
if(NOT shortcuts MATCHES "^users/.*/Start Menu/Programs/Omenix\\.lnk$")
  Fail("no Start-menu shortcut Omenix.lnk, found '${shortcuts}'")
else()
  # A shell link names its target in the local code page and its icon in UTF-16.
  file(READ "${drive_c}/${shortcuts}" link HEX)
  string(HEX "C:\\Program Files\\Omenix\\omenix.exe" target_hex)
  string(HEX "${icon_path}" icon_hex)
  string(REGEX REPLACE "(..)" "\\100" icon_hex "${icon_hex}")
  if(NOT link MATCHES "${target_hex}")
    Fail("Omenix.lnk does not start C:\\Program Files\\Omenix\\omenix.exe")
  endif()
  if(NOT link MATCHES "${icon_hex}")
    Fail("Omenix.lnk does not show ${icon_path}")
  endif()
endif()

ReadRegistry("${uninstall_key}\\${product_code}" entry)
if(NOT entry MATCHES "DisplayName +REG_SZ +Omenix\n" OR
   NOT entry MATCHES "DisplayVersion +REG_SZ +${VERSION}\n")
  Fail("no entry 'Omenix ${VERSION}' in the list of installed programs:\n${entry}")
endif()
ReadRegistry("${products_key}" products)
string(REPLACE "\\" "\\\\" icon_pattern "${icon_path}")
string(REPLACE "." "\\." icon_pattern "${icon_pattern}")
if(NOT products MATCHES "ProductIcon +REG_SZ +${icon_pattern}\n")
  Fail("the installed product has no icon ${icon_path} for the list of installed programs")
endif()

# --- The installed program answers a redirected session exactly ---
# One ordinary run shows that it starts from there; the end-to-end test proves the rest.
execute_process(COMMAND "${CMAKE_COMMAND}" "-DEMULATOR=${EMULATOR}"
                        "-DPROGRAM=${install_dir}/omenix.exe"
                        "-DANSWERS=${BUILD_DIR}/answers.txt"
                        "-DWORK_DIR=${WORK_DIR}/sessions" -DCASES=question
                        "-DWELCOME_TEXT=${WELCOME_TEXT}" "-DASK_TEXT=${ASK_TEXT}"
                        "-DEXIT_PROMPT_TEXT=${EXIT_PROMPT_TEXT}"
                        -P "${CMAKE_CURRENT_LIST_DIR}/windows_end_to_end.cmake"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  Fail("the installed omenix.exe did not answer as it must")
endif()

# --- A newer version replaces this one ---
Msiexec(/i "${WORK_DIR}/newer.msi")
ReadRegistry("${uninstall_key}\\${product_code}" old_entry)
ReadRegistry("${uninstall_key}\\${newer_product_code}" new_entry)
if(NOT old_entry STREQUAL "" OR NOT new_entry MATCHES "DisplayVersion +REG_SZ +${newer_version}\n")
  Fail("installing ${newer_version} over ${VERSION} did not replace it:\n"
       "${VERSION}: ${old_entry}\n${newer_version}: ${new_entry}")
endif()
if(NOT EXISTS "${install_dir}/omenix.exe")
  Fail("after the upgrade to ${newer_version} omenix.exe is gone")
endif()

# --- Uninstalled: nothing is left ---
Msiexec(/x "${WORK_DIR}/newer.msi")
file(GLOB_RECURSE left_over LIST_DIRECTORIES true RELATIVE "${drive_c}" "${drive_c}/*")
list(FILTER left_over INCLUDE REGEX "[Oo]menix|${product_code}")
# The other tests under Wine share the prefix and may run meanwhile; they keep their
# scratch files in the user's Temp folder, where the installer puts nothing.
list(FILTER left_over EXCLUDE REGEX "^users/[^/]+/Temp/")
if(EXISTS "${install_dir}")
  list(APPEND left_over "Program Files/Omenix")
endif()
if(left_over)
  Fail("left behind after msiexec /x: ${left_over}")
endif()
ReadRegistry("${products_key}" products)
if(products MATCHES "ProductName +REG_SZ +Omenix\n")
  Fail("the installer still lists Omenix as installed after msiexec /x")
endif()
foreach(code IN ITEMS ${product_code} ${newer_product_code})
  ReadRegistry("${uninstall_key}\\${code}" entry)
  if(NOT entry STREQUAL "")
    Fail("the list of installed programs still shows ${code} after msiexec /x")
  endif()
endforeach()

if(failures)
  # Nothing of a failed run stays installed in the build's prefix.
  foreach(package current newer)
    execute_process(COMMAND ${EMULATOR} msiexec /x "${WORK_DIR}/${package}.msi" /qn
                    OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
  endforeach()
  message(FATAL_ERROR "the installer does not do what it must")
endif()
message(STATUS "installed, ran, upgraded and uninstalled under Wine: ok")
