#!/usr/bin/env bash
# Configuring where the .deb cannot be made says so as a CMake warning, and
# names what to install; where the tools are there, it says nothing of it.
# The tools are hidden by a PATH that holds every other program.
#
# usage: configure_warning_test.sh SOURCE_DIR GENERATOR CXX_COMPILER
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$1 generator=$2 cxx=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Configures the project with the programs of $scratch/bin alone; its output goes to $scratch/configure.log.
configure() {
  rm -rf "$scratch/build"
  PATH=$scratch/bin cmake -S "$source_dir" -B "$scratch/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DHALDRIX_TESTS=OFF -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >"$scratch/configure.log" 2>&1
}

# Fills $scratch/bin with links to the programs on PATH, but for those named.
programs_but() {
  rm -rf "$scratch/bin" && mkdir "$scratch/bin"
  local dir program
  IFS=: read -ra dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    for program in "$dir"/*; do
      local name=${program##*/}
      [[ -x $program && ! -e $scratch/bin/$name ]] || continue
      [[ " $* " == *" $name "* ]] && continue
      ln -s "$program" "$scratch/bin/$name"
    done
  done
}

command -v dpkg-shlibdeps >/dev/null && command -v file >/dev/null ||
  skip "dpkg-shlibdeps and file are needed for the case where they are there"

programs_but
if configure; then
  if grep -q "makes no .deb" "$scratch/configure.log"; then
    fail "warns of a missing tool where every tool is there"
  else
    echo "ok: no warning where dpkg-shlibdeps and file are there"
  fi
else
  cat "$scratch/configure.log"
  fail "does not configure"
fi

for hidden in dpkg-shlibdeps file; do
  programs_but "$hidden"
  if ! configure; then
    cat "$scratch/configure.log"
    fail "does not configure without $hidden"
  elif grep -q "CMake Warning" "$scratch/configure.log" &&
       tr -s ' \n' '  ' <"$scratch/configure.log" |
         grep -q "The package target makes no .deb, only the .tar.gz: $hidden (Debian: [a-z-]*) not found"; then
    echo "ok: without $hidden, configuring warns that no .deb is made"
  else
    cat "$scratch/configure.log"
    fail "without $hidden, configuring does not warn that no .deb is made"
  fi
done

finish
