#!/usr/bin/env bash
# Builds the tool and its whole suite for other architectures of Debian,
# with Debian's cross compilers and warnings as errors, and runs the suite
# there: s390x (64-bit, big-endian) and armhf (32-bit ARM) under
# qemu-user, i386 (32-bit, with 64-bit offsets and time) on this amd64
# kernel as it is; and arm64 when named.
#
#   bash tests/cross.sh [ARCH...]     ARCH: s390x, i386, armhf, arm64
#
# Without ARCH, each of the first three whose cross compiler (and
# qemu-user, where it needs it) is installed; one that is not is named and
# left out. arm64, 64-bit and little-endian as amd64 is, adds little to
# them and runs only when named.
# A named one whose tools are missing fails. The programs a test starts (haldrix, run by the suite)
# run under qemu-user through binfmt_misc: as root, the script mounts it
# and enables qemu's handler where they are not yet.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

triple_of() {
  case $1 in
    s390x) echo s390x-linux-gnu ;;
    i386) echo i686-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    arm64) echo aarch64-linux-gnu ;;
    *) return 1 ;;
  esac
}
# qemu's name for the architecture, where the programs need qemu.
qemu_of() {
  case $1 in
    s390x) echo s390x ;;
    armhf) echo arm ;;
    arm64) echo aarch64 ;;
  esac
}
# What `file` says of a binary built for it: the machine, and its byte order.
file_says() {
  case $1 in
    s390x) echo "ELF 64-bit MSB .*IBM S/390" ;;
    i386) echo "ELF 32-bit LSB .*Intel 80386" ;;
    armhf) echo "ELF 32-bit LSB .*ARM, EABI5" ;;
    arm64) echo "ELF 64-bit LSB .*ARM aarch64" ;;
  esac
}

fail() {
  echo "tests/cross.sh: $*" >&2
  exit 1
}

# qemu-user as binfmt_misc's handler for `qemu` (s390x, arm), so that the
# kernel runs the target's programs through it.
enable_binfmt() {
  local handler=/proc/sys/fs/binfmt_misc/qemu-$1
  if [ -e "$handler" ] && head -n1 "$handler" | grep -qx enabled; then
    return
  fi
  if [ "$(id -u)" -ne 0 ]; then
    fail "binfmt_misc has no enabled handler qemu-$1; as root: update-binfmts --enable qemu-$1"
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
      fail "cannot mount binfmt_misc on /proc/sys/fs/binfmt_misc"
  fi
  command -v update-binfmts >/dev/null || fail "update-binfmts is missing (Debian: binfmt-support)"
  update-binfmts --enable "qemu-$1" || fail "cannot enable binfmt_misc's handler qemu-$1 (Debian: qemu-user-static)"
  head -n1 "$handler" | grep -qx enabled || fail "binfmt_misc's handler qemu-$1 is still not enabled"
}

arches=("$@")
if [ ${#arches[@]} -eq 0 ]; then
  for arch in s390x i386 armhf; do
    qemu=$(qemu_of $arch)
    if command -v "$(triple_of $arch)-g++" >/dev/null && { [ -z "$qemu" ] || command -v "qemu-$qemu-static" >/dev/null; }; then
      arches+=("$arch")
    else
      echo "$arch build skipped: install g++-$(triple_of $arch)${qemu:+ qemu-user-static binfmt-support} to run it."
    fi
  done
fi

if [ ${#arches[@]} -eq 0 ]; then
  echo "No cross build run: none of their tools is installed."
  exit 0
fi

# Each architecture's build, one after another, each on every processor.
for arch in "${arches[@]}"; do
  triple=$(triple_of "$arch") || fail "unknown architecture '$arch' (s390x, i386, armhf or arm64)"
  command -v "$triple-g++" >/dev/null || fail "$arch needs $triple-g++ (Debian: g++-$triple)"
  qemu=$(qemu_of "$arch")
  if [ -n "$qemu" ]; then
    command -v "qemu-$qemu-static" >/dev/null || fail "$arch needs qemu-$qemu-static (Debian: qemu-user-static)"
    enable_binfmt "$qemu"
  fi
  started=$SECONDS
  cmake --preset "$arch" >/dev/null
  cmake --build --preset "$arch"
  # The binaries are the target's, and run there (for the ones under
  # qemu-user, through binfmt_misc, as the suite's do).
  for binary in build/$arch/haldrix build/$arch/tests/haldrix_test; do
    what=$(file -b "$binary")
    echo "$binary: $what"
    grep -Eq "$(file_says "$arch")" <<<"$what" || fail "$binary is not built for $arch"
  done
  QEMU_LD_PREFIX=/usr/$triple "build/$arch/haldrix" --version | head -n1
  echo "$arch: built in $((SECONDS - started)) s"
done

# Their suites side by side, as many tests at once in all as CTest would
# run of one: a suite under an emulator leaves processors idle while its
# longest shard runs, and more at once would only slow every test down.
started=$SECONDS
pids=()
each=$(((CTEST_PARALLEL_LEVEL + ${#arches[@]} - 1) / ${#arches[@]}))
for arch in "${arches[@]}"; do
  ctest --preset "$arch" -j "$each" >"build/$arch/ctest.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!arches[@]}"; do
  arch=${arches[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== ctest --preset $arch"
  cat "build/$arch/ctest.log"
  [ "$status" -eq 0 ] || failed+=("$arch")
done
echo "tests of ${arches[*]}: $((SECONDS - started)) s"
[ ${#failed[@]} -eq 0 ] || fail "the suite failed on ${failed[*]}"
