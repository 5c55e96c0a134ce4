# Builds the Windows installer from a Windows build: the files `cmake --install --strip`
# puts in place (as the .zip holds them) and the icon, gathered in a folder with
# res/omenix.wxs, then wixl. The same build gives the same bytes: wixl and msibuild run
# with the clock stopped at SOURCE_DATE_EPOCH (faketime), which dates the installer, and
# the package code, which wixl would draw at random, is made from the version and the
# contents instead. The product code is made from the version, the upgrade code is fixed.
#
#   cmake -DBUILD_DIR=<Windows build tree> -DSOURCE_DIR=<source tree> -DVERSION=<version>
#         -DUPGRADE_CODE=<GUID> -DOUTPUT=<.msi>
#         -DWORK_DIR=<scratch directory> -P make_msi.cmake
#
# Where wixl, msibuild or faketime is missing it stops with a message that says so.
cmake_minimum_required(VERSION 3.25)

foreach(variable BUILD_DIR SOURCE_DIR VERSION UPGRADE_CODE OUTPUT WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

find_program(WIXL wixl)
find_program(MSIBUILD msibuild)
find_program(FAKETIME faketime)
if(NOT WIXL OR NOT MSIBUILD OR NOT FAKETIME)
  message(FATAL_ERROR "wixl, msibuild and faketime make the installer (Debian packages "
                      "wixl, msitools and faketime; `make windows-tools` installs them)")
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP epoch "%s" UTC)
endif()
# A stopped clock (faketime's absolute form) gives every run the same second.
execute_process(COMMAND date -u -d "@${epoch}" "+%Y-%m-%d %H:%M:%S"
                OUTPUT_VARIABLE stopped_clock OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "SOURCE_DATE_EPOCH '${epoch}' is not a time")
endif()

set(stage "${WORK_DIR}/stage")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${stage}" --strip
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
endif()
file(COPY "${SOURCE_DIR}/res/omenix.ico" "${SOURCE_DIR}/res/omenix.wxs" DESTINATION "${stage}")
# The cabinet inside keeps each file's date: the release's date, not the checkout's.
file(GLOB staged "${stage}/*")
execute_process(COMMAND touch -d "@${epoch}" ${staged} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot date the files in ${stage}")
endif()

# Each version is a product of its own, its code made from the version number.
string(UUID product_code NAMESPACE "${UPGRADE_CODE}" NAME "omenix ${VERSION}" TYPE SHA1 UPPER)
# The package code names these very contents: a new version or a changed file gives a
# new one, the same ones always the same.
set(contents "${VERSION}")
foreach(name omenix.exe LICENSE.txt omenix.ico omenix.wxs)
  file(SHA256 "${stage}/${name}" hash)
  string(APPEND contents " ${name}=${hash}")
endforeach()
string(UUID package_code NAMESPACE "${UPGRADE_CODE}" NAME "${contents}" TYPE SHA1 UPPER)

get_filename_component(output "${OUTPUT}" ABSOLUTE)
get_filename_component(output_dir "${output}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
file(REMOVE "${output}")
set(ENV{TZ} UTC)
execute_process(COMMAND "${FAKETIME}" -f "${stopped_clock}"
                        "${WIXL}" --arch x64 -D "Version=${VERSION}"
                        -D "ProductCode=${product_code}" -D "UpgradeCode=${UPGRADE_CODE}"
                        -o "${output}" omenix.wxs
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl failed")
endif()
execute_process(COMMAND "${FAKETIME}" -f "${stopped_clock}"
                        "${MSIBUILD}" "${output}" -s "Omenix, a fortune-telling oracle for the console"
                        "Omenix developers"
                        "x64;1033" "{${package_code}}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msibuild failed to set the summary of ${output}")
endif()
message(STATUS "Installer: ${output}")
