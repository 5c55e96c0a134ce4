# Cross-compiling for 64-bit Windows with MinGW-w64 (the posix thread model, which
# googletest's threads need). Test programs run under Wine, in a prefix of the build
# tree's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OMENIX_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OMENIX_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMENIX_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${OMENIX_MINGW_TARGET}-windres)

# Libraries and headers come from the MinGW-w64 tree only; programs run here come from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${OMENIX_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest starts every test program through this: Wine, quiet, in <build dir>/wineprefix.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH OMENIX_SOURCE_ROOT)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${OMENIX_SOURCE_ROOT}/tools/run_under_wine.sh ${CMAKE_BINARY_DIR}/wineprefix)
