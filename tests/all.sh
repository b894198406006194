#!/usr/bin/env bash
# Builds and runs every test: the suite with warnings as errors (with the
# shell completions, the pre-commit hook and the CMake package), the
# installed files, the .deb and the .tar.gz with lintian, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the runs with
# several files in hand under ThreadSanitizer, the fuzz target for
# a bounded time, the suite built for s390x, i386 and armhf and run there
# (tests/cross.sh: under qemu-user, and i386 on this kernel) where their
# cross compilers are installed and, where mingw-w64 and Wine are
# installed, the Windows build with its suite under Wine and its zip
# (checked with unzip).
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

cmake --workflow --preset ci

# What `cmake --install` puts in place: a binary that runs, a manual that man reads.
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cmake --install build/ci --prefix "$staging" >/dev/null
"$staging/bin/haldrix" --version
if command -v man >/dev/null; then
  MANPAGER=cat MANWIDTH=80 man -l "$staging/share/man/man1/haldrix.1.gz" | grep -q "upgrade QUORVEL Screen Objects"
  echo "man -l reads the installed manual"
else
  gzip -t "$staging/share/man/man1/haldrix.1.gz"
  echo "man is not installed: the installed manual was checked to be there only"
fi

# The packages of that tree: cpack's .deb (checked with lintian) and .tar.gz.
bash tests/packaging/check_packages.sh build/ci

cmake --workflow --preset sanitize
# The runs with several files in hand, and the loop's tests, under ThreadSanitizer.
cmake --workflow --preset tsan
bash fuzz/run

# Debian's other architectures: big-endian (s390x), 32-bit with 64-bit
# offsets and time (i386, armhf).
bash tests/cross.sh

if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  cmake --preset windows
  cmake --build --preset windows
  wineboot --init >/dev/null 2>&1
  ctest --preset windows
  cmake --build --preset windows --target package
  # The zip: one folder, a stripped haldrix.exe, README.txt for Windows, CR LF.
  bash tests/packaging/check_windows_zip.sh build/windows
  wineserver -k || true
else
  echo "Windows build skipped: install g++-mingw-w64-x86-64 and wine64 to run it."
fi
