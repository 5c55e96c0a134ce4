# Linux on 32-bit ARM with hardware floating point (Debian's armhf), built with Debian's cross compiler
# arm-linux-gnueabihf-g++; its programs run under qemu-user.
set(OMENIX_TOOL_PREFIX arm-linux-gnueabihf)
set(OMENIX_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(OMENIX_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
