# The resources linked into omenix.exe, read from the file itself without running it: the
# first icon group holds every image of res/omenix.ico unchanged, and the version block
# carries the project's version and the product's names.
#
#   cmake -DPROGRAM=<omenix.exe> -DICON=<res/omenix.ico> -DVERSION=<major.minor.patch>
#         -DWORK_DIR=<scratch directory> -P windows_resources_test.cmake
#
# Reading a PE file's resources takes wrestool (package icoutils); without it the test says
# so and ctest counts it as skipped.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../support/script_checks.cmake")
RequireVariables(PROGRAM ICON VERSION WORK_DIR)

find_program(WRESTOOL wrestool)
if(NOT WRESTOOL)
  message("SKIPPED: wrestool is not installed (Debian package icoutils)")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")

# --- Helpers over a file read as hex, offsets in bytes -----------------------------------

# An unsigned little-endian value of `size` bytes.
function(ReadLe hex offset size result)
  set(value 0)
  math(EXPR i "${size} - 1")
  while(i GREATER_EQUAL 0)
    math(EXPR at "(${offset} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR value "(${value} << 8) + 0x${byte}")
    math(EXPR i "${i} - 1")
  endwhile()
  set(${result} ${value} PARENT_SCOPE)
endfunction()

# The resource of a type and name, raw, as hex; empty when there is none.
function(ExtractResource type name result)
  set(file "${WORK_DIR}/resource-${type}-${name}.bin")
  execute_process(COMMAND "${WRESTOOL}" -x --raw --type=${type} --name=${name} "${PROGRAM}"
                  OUTPUT_FILE "${file}" RESULT_VARIABLE status ERROR_QUIET)
  file(READ "${file}" hex HEX)
  if(NOT status EQUAL 0)
    set(hex "")
  endif()
  set(${result} "${hex}" PARENT_SCOPE)
endfunction()

# --- The icon --------------------------------------------------------------------------

execute_process(COMMAND "${WRESTOOL}" -l "${PROGRAM}" OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wrestool cannot read ${PROGRAM}")
endif()
message(STATUS "resources of ${PROGRAM}:\n${listing}")

# Explorer shows the icon group that sorts first: with numeric names that is the lowest
# number, and a named group would sort before every numbered one.
string(REGEX MATCHALL "--type=14 --name=[^ ]+" groups "${listing}")
list(TRANSFORM groups REPLACE "--type=14 --name=" "")
if(NOT groups STREQUAL "1")
  Fail("icon groups are '${groups}', expected the one group 1")
endif()

# The group lists each image with its size, colours and the number of its icon resource
# (14 bytes an entry); the .ico's own directory lists the same images with their place in
# the file (16 bytes an entry).
ExtractResource(14 1 group)
file(READ "${ICON}" ico HEX)
ReadLe("${ico}" 4 2 ico_count)
if(group STREQUAL "")
  Fail("no icon group 1")
else()
  ReadLe("${group}" 2 2 group_type)
  ReadLe("${group}" 4 2 group_count)
  if(NOT group_type EQUAL 1 OR NOT group_count EQUAL 6 OR NOT ico_count EQUAL 6)
    Fail("icon group of type ${group_type} with ${group_count} images, "
         "omenix.ico with ${ico_count}; expected an icon group of 6 as in omenix.ico")
  else()
    set(images "")
    foreach(i RANGE 0 5)
      math(EXPR entry "6 + ${i} * 14")
      math(EXPR ico_entry "6 + ${i} * 16")
      # width, height, colour count, reserved, planes and bits: the same 8 bytes in both
      math(EXPR at "${entry} * 2")
      math(EXPR ico_at "${ico_entry} * 2")
      string(SUBSTRING "${group}" ${at} 16 shape)
      string(SUBSTRING "${ico}" ${ico_at} 16 ico_shape)
      ReadLe("${group}" ${entry}+8 4 size)
      ReadLe("${group}" ${entry}+12 2 id)
      ReadLe("${ico}" ${ico_entry}+8 4 ico_size)
      ReadLe("${ico}" ${ico_entry}+12 4 ico_offset)
      ReadLe("${group}" ${entry} 1 width)
      ReadLe("${group}" ${entry}+6 2 bits)
      list(APPEND images "${width}px/${bits}bit")
      if(NOT shape STREQUAL ico_shape OR NOT size EQUAL ico_size)
        Fail("image ${i} of the group is ${shape}/${size} bytes, "
             "in omenix.ico ${ico_shape}/${ico_size} bytes")
        continue()
      endif()
      ExtractResource(3 ${id} image)
      file(READ "${ICON}" ico_image HEX OFFSET ${ico_offset} LIMIT ${ico_size})
      if(NOT image STREQUAL ico_image)
        Fail("icon resource ${id} (image ${i}, ${width}px/${bits}bit) differs from omenix.ico")
      endif()
    endforeach()
    list(SORT images)
    set(expected_images 16px/32bit 16px/8bit 32px/32bit 32px/8bit 48px/32bit 48px/8bit)
    if(NOT images STREQUAL expected_images)
      Fail("icon images are ${images}, expected ${expected_images}")
    endif()
  endif()
endif()

# --- The version block -----------------------------------------------------------------
# A tree of nodes, each: length, value length, type (1 text, 0 binary), a NUL-terminated
# UTF-16 key, padding to 4 bytes, the value, padding to 4 bytes, then its children up to
# the node's length. Every node becomes an entry "path=value" in the global property
# version_entries; text values as text, binary values as hex.

# ASCII text of the NUL-terminated UTF-16LE string at `offset`; `end` is past its NUL.
function(ReadUtf16 hex offset text_result end_result)
  set(text "")
  set(at ${offset})
  while(TRUE)
    ReadLe("${hex}" ${at} 2 unit)
    math(EXPR at "${at} + 2")
    if(unit EQUAL 0)
      break()
    elseif(unit LESS 32 OR unit GREATER 126)
      string(APPEND text "?")
    else()
      string(ASCII ${unit} character)
      string(APPEND text "${character}")
    endif()
  endwhile()
  set(${text_result} "${text}" PARENT_SCOPE)
  set(${end_result} ${at} PARENT_SCOPE)
endfunction()

function(WalkVersionNode hex offset path)
  ReadLe("${hex}" ${offset} 2 length)
  ReadLe("${hex}" ${offset}+2 2 value_length)
  ReadLe("${hex}" ${offset}+4 2 type)
  math(EXPR key_at "${offset} + 6")
  ReadUtf16("${hex}" ${key_at} key value_at)
  math(EXPR value_at "(${value_at} + 3) / 4 * 4")
  if(type EQUAL 1)
    if(value_length GREATER 0)
      ReadUtf16("${hex}" ${value_at} value value_end)
    else()
      set(value "")
    endif()
    math(EXPR value_bytes "${value_length} * 2")
  else()
    math(EXPR value_bytes "${value_length}")
    math(EXPR hex_at "${value_at} * 2")
    math(EXPR hex_length "${value_bytes} * 2")
    string(SUBSTRING "${hex}" ${hex_at} ${hex_length} value)
  endif()
  set_property(GLOBAL APPEND PROPERTY version_entries "${path}${key}=${value}")
  math(EXPR child "(${value_at} + ${value_bytes} + 3) / 4 * 4")
  math(EXPR end "${offset} + ${length}")
  while(child LESS end)
    ReadLe("${hex}" ${child} 2 child_length)
    if(child_length LESS 6)
      message(FATAL_ERROR "malformed version block: a node of ${child_length} bytes at ${child}")
    endif()
    WalkVersionNode("${hex}" ${child} "${path}${key}/")
    math(EXPR child "(${child} + ${child_length} + 3) / 4 * 4")
  endwhile()
endfunction()

# The version resource that Explorer's property page reads.
string(REGEX MATCHALL "--type=16 --name=[^ ]+" versions "${listing}")
list(TRANSFORM versions REPLACE "--type=16 --name=" "")
ExtractResource(16 1 version_block)
if(NOT versions STREQUAL "1" OR version_block STREQUAL "")
  Fail("version resources are '${versions}', expected the one resource 1")
else()
  set_property(GLOBAL PROPERTY version_entries "")
  WalkVersionNode("${version_block}" 0 "")
  get_property(entries GLOBAL PROPERTY version_entries)
  message(STATUS "version block:")
  foreach(entry IN LISTS entries)
    message(STATUS "  ${entry}")
  endforeach()

  # The four 16-bit numbers as they sit in VS_FIXEDFILEINFO: the most significant pair's
  # minor number first, each little-endian.
  string(REPLACE "." ";" parts "${VERSION}")
  list(APPEND parts 0 0 0 0)
  list(SUBLIST parts 0 4 parts)
  set(numbers "")
  foreach(part IN LISTS parts)
    math(EXPR number "${part}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" number "${number}")
    string(LENGTH "${number}" digits)
    while(digits LESS 4)
      string(PREPEND number "0")
      math(EXPR digits "${digits} + 1")
    endwhile()
    string(SUBSTRING "${number}" 2 2 low)
    string(SUBSTRING "${number}" 0 2 high)
    string(TOLOWER "${low}${high}" little_endian)
    list(APPEND numbers "${little_endian}")
  endforeach()
  list(GET numbers 0 major)
  list(GET numbers 1 minor)
  list(GET numbers 2 patch)
  list(GET numbers 3 tweak)
  set(version_hex "${minor}${major}${tweak}${patch}")
  # signature, structure version, file version, product version, flags mask, flags, OS,
  # type (an application), subtype, date
  set(fixed "bd04effe00000100${version_hex}${version_hex}3f000000000000000400040001000000"
            "000000000000000000000000")
  string(JOIN "" fixed ${fixed})

  set(expected_entries
      "VS_VERSION_INFO=${fixed}"
      "VS_VERSION_INFO/StringFileInfo="
      "VS_VERSION_INFO/StringFileInfo/040904B0="
      "VS_VERSION_INFO/StringFileInfo/040904B0/FileDescription=Omenix fortune-telling oracle"
      "VS_VERSION_INFO/StringFileInfo/040904B0/FileVersion=${VERSION}"
      "VS_VERSION_INFO/StringFileInfo/040904B0/InternalName=omenix"
      "VS_VERSION_INFO/StringFileInfo/040904B0/OriginalFilename=omenix.exe"
      "VS_VERSION_INFO/StringFileInfo/040904B0/ProductName=Omenix"
      "VS_VERSION_INFO/StringFileInfo/040904B0/ProductVersion=${VERSION}"
      "VS_VERSION_INFO/VarFileInfo="
      "VS_VERSION_INFO/VarFileInfo/Translation=0904b004")
  foreach(expected IN LISTS expected_entries)
    if(NOT expected IN_LIST entries)
      Fail("the version block lacks '${expected}'")
    endif()
  endforeach()
endif()

if(failures)
  list(LENGTH failures count)
  message(FATAL_ERROR "${count} check(s) of the resources failed")
endif()
message(STATUS "icon group 1 with 6 images as in omenix.ico, version ${VERSION}: ok")
