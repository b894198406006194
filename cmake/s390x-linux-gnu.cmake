# Cross build for s390x (64-bit, big-endian) with Debian's cross compiler;
# tests run under qemu-user (see cmake/linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(HALDRIX_CROSS_TRIPLE s390x-linux-gnu)
set(HALDRIX_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
