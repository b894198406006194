# Cross build for armhf (32-bit ARM, hard float) with Debian's cross
# compiler; tests run under qemu-user (see cmake/linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(HALDRIX_CROSS_TRIPLE arm-linux-gnueabihf)
set(HALDRIX_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
