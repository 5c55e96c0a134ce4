# Linux on 64-bit IBM Z, big-endian (Debian's s390x), built with Debian's cross compiler
# s390x-linux-gnu-g++; its programs run under qemu-user.
set(OMENIX_TOOL_PREFIX s390x-linux-gnu)
set(OMENIX_TARGET_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(OMENIX_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
