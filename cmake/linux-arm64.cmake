# Linux on 64-bit ARM (Debian's arm64), built with Debian's cross compiler
# aarch64-linux-gnu-g++; its programs run under qemu-user.
set(OMENIX_TOOL_PREFIX aarch64-linux-gnu)
set(OMENIX_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OMENIX_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
