#!/usr/bin/env bash
# Makes the packages of a Linux build tree with `cpack -G "DEB;TGZ"` and
# checks them: the .deb of the tool holds what it should (and nothing else)
# with the right owners and modes, a stripped binary, manual and changelog
# compressed with gzip -9n, and dependencies from dpkg-shlibdeps; the
# shells find its completions where it puts them; the .deb of the library,
# haldrix-dev, holds the headers, the static library (stripped as Debian
# strips one) and the CMake package, which a project builds against where
# the .deb was unpacked; lintian reports no error and no warning on either;
# the .tar.gz holds the tool and the CMake package.
#
# usage: check_packages.sh BUILD_DIR   (run from the source tree)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$(absolute "$1") || exit 1
for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-parsechangelog lintian readelf cmake; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (see .ci/run)"; exit 1; }
done

rm -f "$build"/haldrix_*.deb "$build"/haldrix-dev_*.deb "$build"/haldrix-*-linux-*.tar.gz
(cd "$build" && cpack -G "DEB;TGZ") || { echo "FAIL: cpack"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/haldrix_${version}_$(dpkg --print-architecture).deb
dev_deb=$build/haldrix-dev_${version}_$(dpkg --print-architecture).deb
tgz=$(ls "$build"/haldrix-"$version"-linux-*.tar.gz)
[[ -f $deb ]] || { echo "FAIL: cpack made no $deb"; exit 1; }
[[ -f $dev_deb ]] || { echo "FAIL: cpack made no $dev_deb"; exit 1; }
echo "made $deb, $dev_deb and $tgz"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
expect_equal "Package" "$(field Package)" "haldrix"
expect_equal "Version" "$(field Version)" "$version"
expect_equal "Section" "$(field Section)" "utils"
expect_equal "Priority" "$(field Priority)" "optional"
[[ $(field Maintainer) == *'<'*'@'*'>' ]] && echo "ok: Maintainer: $(field Maintainer)" ||
  fail "Maintainer is not a name and an address: $(field Maintainer)"
[[ $(field Depends) == *libc6* && $(field Depends) == *libstdc++6* ]] && echo "ok: Depends: $(field Depends)" ||
  fail "Depends does not come from dpkg-shlibdeps: $(field Depends)"
(($(field Description | wc -l) > 3)) && echo "ok: Description has a summary and a long text" ||
  fail "Description has no long text"
expect_equal "the changelog's version is the package's" \
  "$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)" "$version"

# Every entry, its mode and its owner: the tool, its manual, its documents
# and its completions, and nothing of the library.
expected_entries="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/haldrix
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/haldrix
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/haldrix/
-rw-r--r-- root/root ./usr/share/doc/haldrix/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/haldrix/copyright
drwxr-xr-x root/root ./usr/share/fish/
drwxr-xr-x root/root ./usr/share/fish/vendor_completions.d/
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/haldrix.fish
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/haldrix.1.gz
drwxr-xr-x root/root ./usr/share/zsh/
drwxr-xr-x root/root ./usr/share/zsh/vendor-completions/
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_haldrix"
expect_equal "the .deb's entries, modes and owners" \
  "$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | LC_ALL=C sort -k3)" "$expected_entries"

root=$scratch/root
dpkg-deb -x "$deb" "$root"

# Stripped as Debian strips: no symbols, no debugging sections, no .comment.
sections=$(readelf -SW "$root/usr/bin/haldrix")
if grep -qE '\.symtab|\.debug_|\.comment' <<<"$sections"; then
  fail "usr/bin/haldrix is not stripped: $(grep -oE '\.symtab|\.debug_[a-z]+|\.comment' <<<"$sections" | tr '\n' ' ')"
else
  echo "ok: usr/bin/haldrix is stripped"
fi

# gzip -9n: no file name (flag 0x08), no time stamp, "best compression" (XFL 2).
for gz in usr/share/man/man1/haldrix.1.gz usr/share/doc/haldrix/changelog.gz; do
  read -r _ _ _ flags t1 t2 t3 t4 xfl _ < <(od -An -tu1 -N10 "$root/$gz")
  expect_equal "$gz: gzip -9n header (flags, time, XFL)" "$flags $t1$t2$t3$t4 $xfl" "0 0000 2"
done
expect_equal "the packed manual is doc/haldrix.1" "$(zcat "$root/usr/share/man/man1/haldrix.1.gz" | md5sum)" \
  "$(md5sum <doc/haldrix.1)"
if command -v man >/dev/null; then
  manual=$(MANPAGER=cat MANWIDTH=80 man -l "$root/usr/share/man/man1/haldrix.1.gz" 2>&1)
  [[ $manual == *"upgrade QUORVEL Screen Objects"*COPYRIGHT*"SEE ALSO"* ]] &&
    echo "ok: man reads the packed manual" || fail "man does not read the packed manual"
fi
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/haldrix/copyright" && echo "ok: the copyright file is machine-readable" ||
  fail "the copyright file does not name the machine-readable format"

# The shells find the completions where the .deb puts them: bash-completion
# and fish search the folders of XDG_DATA_DIRS (fish for a command that is
# on PATH), and Debian's zsh has usr/share/zsh/vendor-completions on $fpath.
export XDG_DATA_DIRS=$root/usr/share
expect_equal "bash-completion loads it" \
  "$(bash -c 'source /usr/share/bash-completion/bash_completion && __load_completion haldrix && complete -p haldrix' 2>&1)" \
  "complete -F _haldrix haldrix"
if command -v fish >/dev/null; then
  mkdir "$scratch/home"
  expect_equal "fish loads it" \
    "$(HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/config XDG_DATA_HOME=$scratch/home/data \
       PATH=$root/usr/bin:$PATH fish -c 'complete -C "haldrix --jo"' | cut -f1 | sorted_words)" \
    "--jobs --journal"
fi
if command -v zsh >/dev/null; then
  # Each folder of zsh's own $fpath under /usr/share, as it lies in the .deb
  # (before zsh's own folders): the first _haldrix on it, and what compinit
  # makes of it.
  expect_equal "zsh finds it on its own \$fpath" \
    "$(zsh -fc 'fpath=(${fpath/#\/usr\/share/$1/usr/share} $fpath)
                found=(${^fpath}/_haldrix(N)); print -r -- $found[1]
                autoload -Uz compinit; compinit -u -D; print -r -- $_comps[haldrix]' zsh "$root")" \
    "$root/usr/share/zsh/vendor-completions/_haldrix"$'\n'"_haldrix"
fi
unset XDG_DATA_DIRS

# The library's .deb: its control fields, and every entry, its mode and
# its owner: the headers, the static library, the CMake package and the
# package's own copyright and changelog, and nothing of the tool.
dev_field() { dpkg-deb -f "$dev_deb" "$1"; }
expect_equal "haldrix-dev: Package" "$(dev_field Package)" "haldrix-dev"
expect_equal "haldrix-dev: Version" "$(dev_field Version)" "$version"
expect_equal "haldrix-dev: Section" "$(dev_field Section)" "libdevel"
[[ $(dev_field Description) == *'haldrix::screen_object'* && $(dev_field Description) != "$(field Description)" ]] &&
  echo "ok: haldrix-dev: a Description of its own" || fail "haldrix-dev: no Description of its own"
# The export file of the build type, as CMake names it ("noconfig" for none).
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" | tr '[:upper:]' '[:lower:]')
expected_dev_entries="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/include/
drwxr-xr-x root/root ./usr/include/haldrix/
-rw-r--r-- root/root ./usr/include/haldrix/file_stream.h
-rw-r--r-- root/root ./usr/include/haldrix/memory_stream.h
-rw-r--r-- root/root ./usr/include/haldrix/screen_object.h
-rw-r--r-- root/root ./usr/include/haldrix/stream.h
-rw-r--r-- root/root ./usr/include/haldrix/upgrade_file.h
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/cmake/
drwxr-xr-x root/root ./usr/lib/cmake/haldrix/
-rw-r--r-- root/root ./usr/lib/cmake/haldrix/haldrixConfig.cmake
-rw-r--r-- root/root ./usr/lib/cmake/haldrix/haldrixConfigVersion.cmake
-rw-r--r-- root/root ./usr/lib/cmake/haldrix/haldrixTargets-${build_type:-noconfig}.cmake
-rw-r--r-- root/root ./usr/lib/cmake/haldrix/haldrixTargets.cmake
-rw-r--r-- root/root ./usr/lib/libhaldrix_screen_object.a
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/haldrix-dev/
-rw-r--r-- root/root ./usr/share/doc/haldrix-dev/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/haldrix-dev/copyright
drwxr-xr-x root/root ./usr/share/pkgconfig/
-rw-r--r-- root/root ./usr/share/pkgconfig/haldrix.pc"
expect_equal "haldrix-dev: the .deb's entries, modes and owners" \
  "$(dpkg-deb -c "$dev_deb" | awk '{print $1, $2, $6}' | LC_ALL=C sort -k3)" "$expected_dev_entries"

dev_root=$scratch/dev-root
dpkg-deb -x "$dev_deb" "$dev_root"
expect_equal "haldrix-dev: the copyright and changelog are the tool's" \
  "$(cd "$dev_root/usr/share/doc/haldrix-dev" && md5sum copyright changelog.gz)" \
  "$(cd "$root/usr/share/doc/haldrix" && md5sum copyright changelog.gz)"
# Stripped as dh_strip strips a static library: no debugging sections, no
# .comment, and the symbols kept.
archive=$dev_root/usr/lib/libhaldrix_screen_object.a
if grep -qE '\.debug_|\.comment' <<<"$(readelf -SW "$archive")"; then
  fail "usr/lib/libhaldrix_screen_object.a keeps debugging or .comment sections"
elif ! grep -q ' T .*upgrade_screen_object' <<<"$(nm "$archive")"; then
  fail "usr/lib/libhaldrix_screen_object.a lost its symbols"
else
  echo "ok: usr/lib/libhaldrix_screen_object.a is stripped of its debugging sections, its symbols kept"
fi
# A project builds against the unpacked .deb, on the compiler's default
# standard, into an executable and a shared library, and runs.
consumer_build=$scratch/consumer-build
if cmake -S tests/packaging/consumer -B "$consumer_build" -DCMAKE_PREFIX_PATH="$dev_root/usr" \
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
     >"$scratch/consumer.log" 2>&1 &&
   grep -q "Found haldrix $version in $dev_root/usr/lib/cmake/haldrix" "$scratch/consumer.log" &&
   cmake --build "$consumer_build" >>"$scratch/consumer.log" 2>&1 &&
   "$consumer_build/consumer" >>"$scratch/consumer.log" 2>&1; then
  echo "ok: haldrix-dev: a project builds against it and runs"
else
  sed 's/^/  | /' "$scratch/consumer.log"
  fail "haldrix-dev: a project does not build against it, or does not run"
fi
# pkg-config finds the library where the .deb puts it, by its own name.
if command -v pkg-config >/dev/null; then
  expect_equal "haldrix-dev: pkg-config's flags" \
    "$(PKG_CONFIG_PATH=$dev_root/usr/share/pkgconfig pkg-config --libs haldrix | sed "s/ *$//")" \
    "-L$dev_root/usr/share/pkgconfig/../../lib -lhaldrix_screen_object"
fi

# lintian: no error and no warning, on either .deb (an info line is shown, and allowed).
for package in "$deb" "$dev_deb"; do
  lintian --info --display-info --pedantic "$package" >"$scratch/lintian" 2>&1
  lintian_status=$?
  sed 's/^/  lintian: /' "$scratch/lintian"
  if ((lintian_status != 0)) || grep -qE '^(E|W): ' "$scratch/lintian"; then
    fail "lintian reports errors or warnings on ${package##*/} (status $lintian_status)"
  else
    echo "ok: lintian reports no error and no warning on ${package##*/}"
  fi
done

# The .tar.gz: the tool and the library's CMake package.
entries=$(tar tzf "$tgz")
for path in bin/haldrix share/man/man1/haldrix.1.gz share/doc/haldrix/copyright \
            share/bash-completion/completions/haldrix share/zsh/vendor-completions/_haldrix \
            share/fish/vendor_completions.d/haldrix.fish lib/cmake/haldrix/haldrixConfig.cmake \
            lib/cmake/haldrix/haldrixConfigVersion.cmake lib/libhaldrix_screen_object.a include/haldrix/screen_object.h \
            share/pkgconfig/haldrix.pc; do
  grep -qE "^haldrix-$version-linux-[^/]+/$path\$" <<<"$entries" || fail "the .tar.gz holds no $path"
done
echo "checked the .tar.gz"

finish
