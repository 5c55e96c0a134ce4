# Linux on 64-bit POWER, little-endian (Debian's ppc64el), built with Debian's cross compiler
# powerpc64le-linux-gnu-g++; its programs run under qemu-user.
set(OMENIX_TOOL_PREFIX powerpc64le-linux-gnu)
set(OMENIX_TARGET_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(OMENIX_QEMU qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
