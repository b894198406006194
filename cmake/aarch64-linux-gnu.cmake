# Cross build for arm64 (64-bit ARM) with Debian's cross compiler; tests
# run under qemu-user (see cmake/linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(HALDRIX_CROSS_TRIPLE aarch64-linux-gnu)
set(HALDRIX_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
