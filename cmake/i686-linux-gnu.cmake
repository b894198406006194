# Cross build for i386 (32-bit x86) with Debian's cross compiler. The
# programs run on an amd64 kernel as they are: they are linked to load
# the cross C library and its loader from /usr/i686-linux-gnu, so that
# they need no i386 libraries installed on the system.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HALDRIX_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2 -Wl,-rpath,/usr/i686-linux-gnu/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath,/usr/i686-linux-gnu/lib")
