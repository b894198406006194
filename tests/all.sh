#!/usr/bin/env bash
# Builds and runs every test: the suite with warnings as errors, the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz
# target for a bounded time and, where mingw-w64 and Wine are installed,
# the Windows build with its suite under Wine and its zip.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset ci
# What `cmake --install` puts in place.
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cmake --install build/ci --prefix "$staging" >/dev/null
test -x "$staging/bin/haldrix" && test -f "$staging/share/man/man1/haldrix.1"
"$staging/bin/haldrix" --version
cmake --workflow --preset sanitize
bash fuzz/run

if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  cmake --preset windows
  cmake --build --preset windows
  wineboot --init >/dev/null 2>&1
  ctest --preset windows
  cmake --build --preset windows --target package
  cmake -E tar tf build/windows/haldrix-*-windows-x86_64.zip
  wineserver -k || true
else
  echo "Windows build skipped: install g++-mingw-w64-x86-64 and wine64 to run it."
fi
