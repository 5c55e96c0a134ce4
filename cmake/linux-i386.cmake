# Linux on 32-bit x86 (Debian's i386), built with Debian's cross compiler
# i686-linux-gnu-g++; the amd64 kernel runs its programs itself.
set(OMENIX_TOOL_PREFIX i686-linux-gnu)
set(OMENIX_TARGET_TRIPLET i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
