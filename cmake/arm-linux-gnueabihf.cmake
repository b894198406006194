# Cross build for armhf (32-bit ARM, hard float) with Debian's cross
# compiler; tests run under qemu-user (see cmake/linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(HALDRIX_CROSS_TRIPLE arm-linux-gnueabihf)
set(HALDRIX_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# GCC notes on every std::vector of a 64-bit type that its argument passing
# changed in GCC 7.1: true of every armhf compiler since, and nothing to act on.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
