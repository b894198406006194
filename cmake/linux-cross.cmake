# What the Linux cross builds share: the tool, the library and the tests
# built with Debian's cross compiler for HALDRIX_CROSS_TRIPLE, linked
# against the target's C library under /usr/${HALDRIX_CROSS_TRIPLE}, and
# run by qemu-user where HALDRIX_CROSS_QEMU names it (else, as i386 on an
# amd64 kernel, directly). Included by the toolchain files beside it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${HALDRIX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HALDRIX_CROSS_TRIPLE}-g++)
set(CMAKE_STRIP ${HALDRIX_CROSS_TRIPLE}-strip)
set(CMAKE_FIND_ROOT_PATH /usr/${HALDRIX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The target's libraries, where the tests find them: qemu-user looks for
# the program's loader and libraries under QEMU_LD_PREFIX (tests/CMakeLists.txt
# sets it for each test, so that the programs a test starts get it too).
set(HALDRIX_CROSS_LIBRARY_ROOT /usr/${HALDRIX_CROSS_TRIPLE})
if(HALDRIX_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALDRIX_CROSS_QEMU})
endif()
