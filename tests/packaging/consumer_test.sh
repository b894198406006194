#!/usr/bin/env bash
# The library as a CMake package: installs the build tree into a scratch
# prefix, moves the prefix elsewhere (the package must not depend on where
# it was installed), and builds and runs tests/packaging/consumer against
# it with find_package(haldrix CONFIG) alone; a request for a version the
# package does not satisfy must fail.
#
# usage: consumer_test.sh BUILD_DIR CONSUMER_DIR GENERATOR CXX_COMPILER [CXX_FLAGS]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build_dir=$1 consumer=$2 generator=$3 cxx=$4 cxx_flags=${5-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/installed" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
mv "$scratch/installed" "$scratch/prefix"
prefix=$scratch/prefix

for file in lib/cmake/haldrix/haldrixConfig.cmake lib/cmake/haldrix/haldrixConfigVersion.cmake \
            lib/libhaldrix_screen_object.a include/haldrix/screen_object.h include/haldrix/stream.h \
            include/haldrix/memory_stream.h include/haldrix/file_stream.h include/haldrix/upgrade_file.h \
            share/pkgconfig/haldrix.pc; do
  if [[ -f $prefix/$file ]]; then echo "ok: installs $file"; else fail "does not install $file"; fi
done

# Configures the consumer asking for version $1; its output goes to $scratch/configure.log.
configure() {
  rm -rf "$scratch/build"
  cmake -S "$consumer" -B "$scratch/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_PREFIX_PATH="$prefix" -DHALDRIX_WANTED="$1" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    >"$scratch/configure.log" 2>&1
}

if configure 1.0 && grep -q "Found haldrix 1.0.0 in $prefix/lib/cmake/haldrix" "$scratch/configure.log"; then
  echo "ok: find_package(haldrix 1.0 CONFIG) finds the installed package"
  if cmake --build "$scratch/build" >"$scratch/build.log" 2>&1; then
    echo "ok: the consumer builds against it"
    "$scratch/build/consumer" || fail "the consumer's checks (above)"
  else
    cat "$scratch/build.log"
    fail "the consumer does not build"
  fi
else
  cat "$scratch/configure.log"
  fail "find_package(haldrix 1.0 CONFIG) does not find the installed package"
fi

# Without CMake: pkg-config's haldrix.pc, found in the moved prefix, builds
# the same program with the compiler alone.
if ! command -v pkg-config >/dev/null; then
  echo "SKIPPED part: pkg-config is not installed (Debian: apt-get install pkgconf)"
elif flags=$(PKG_CONFIG_PATH=$prefix/share/pkgconfig pkg-config --cflags --libs haldrix 2>&1); then
  echo "ok: pkg-config finds haldrix: $flags"
  expect_equal "pkg-config's version" "$(PKG_CONFIG_PATH=$prefix/share/pkgconfig pkg-config --modversion haldrix)" 1.0.0
  # shellcheck disable=SC2086 # the flags are words
  if "$cxx" -std=c++20 $cxx_flags "$consumer/main.cc" "$consumer/upgrader.cc" $flags -o "$scratch/pc_consumer" \
       >"$scratch/pc_build.log" 2>&1; then
    echo "ok: the consumer builds with pkg-config's flags"
    "$scratch/pc_consumer" >/dev/null || fail "the consumer built with pkg-config's flags fails its checks"
  else
    cat "$scratch/pc_build.log"
    fail "the consumer does not build with pkg-config's flags"
  fi
else
  echo "$flags"
  fail "pkg-config does not find haldrix in $prefix/share/pkgconfig"
fi

# SameMajorVersion: another major version, or a later minor one, is refused.
for wanted in 2 1.1; do
  if configure "$wanted"; then
    fail "find_package(haldrix $wanted) accepts haldrix 1.0.0"
  elif grep -q 'version: 1.0.0' "$scratch/configure.log"; then
    echo "ok: find_package(haldrix $wanted) refuses haldrix 1.0.0"
  else
    cat "$scratch/configure.log"
    fail "find_package(haldrix $wanted) fails, but not for the version"
  fi
done

finish
