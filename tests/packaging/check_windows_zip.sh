#!/usr/bin/env bash
# Checks the Windows zip of a cross build tree (made by its "package"
# target), with unzip: every entry lies in one folder,
# haldrix-VERSION-windows/, which holds haldrix.exe, README.txt,
# LICENSE.txt and haldrix.txt and nothing else; haldrix.exe is stripped (no
# symbol table, no debugging sections) and still runs under Wine; the text
# files have CR LF line ends; README.txt is the short one for Windows, of
# this version, not the project's README.md; LICENSE.txt is the LICENSE.
#
# usage: check_windows_zip.sh BUILD_DIR   (run from the source tree, with WINEPREFIX set)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$(absolute "$1") || exit 1
for tool in unzip wine x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (see .ci/run)"; exit 1; }
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip=$build/haldrix-$version-windows.zip
[[ -f $zip ]] || { echo "FAIL: no $zip (cmake --build --preset windows --target package)"; exit 1; }
top=haldrix-$version-windows
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The entries, folders left out: the four files, in the one top folder.
expect_equal "the zip's files" "$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')" \
  "$top/LICENSE.txt $top/README.txt $top/haldrix.exe $top/haldrix.txt "
outside=$(unzip -Z1 "$zip" | grep -v "^$top/")
[[ -z $outside ]] && echo "ok: every entry lies in $top/" || fail "entries outside $top/: $outside"

unzip -q "$zip" -d "$scratch" || { echo "FAIL: unzip"; exit 1; }
folder=$scratch/$top

# Stripped: no symbol table (objdump -t finds no symbols) and no debugging sections.
exe=$folder/haldrix.exe
symbols=$(x86_64-w64-mingw32-objdump -t "$exe" 2>&1 | grep -c '^\[ *[0-9]')
sections=$(x86_64-w64-mingw32-objdump -h "$exe" | grep -oE '\.debug_[a-z]+' | sort -u | tr '\n' ' ')
if ((symbols == 0)) && [[ -z $sections ]]; then
  echo "ok: haldrix.exe is stripped ($(stat -c %s "$exe") bytes)"
else
  fail "haldrix.exe is not stripped: $symbols symbols, sections $sections"
fi
expect_equal "the zipped haldrix.exe runs" "$(cd "$folder" && wine haldrix.exe --version 2>/dev/null | head -n 1 | tr -d '\r')" \
  "haldrix $version"

# CR LF at every line end of the text files.
for text in README.txt haldrix.txt LICENSE.txt; do
  lines=$(wc -l <"$folder/$text")
  crlf=$(grep -c $'\r$' "$folder/$text")
  if ((lines > 0 && crlf == lines)); then
    echo "ok: $text has CR LF line ends"
  else
    fail "$text: $crlf of $lines lines end in CR LF"
  fi
done
tr -d '\r' <"$folder/LICENSE.txt" | cmp -s - LICENSE && echo "ok: LICENSE.txt is the LICENSE" ||
  fail "LICENSE.txt is not the LICENSE"
readme=$(tr -d '\r' <"$folder/README.txt")
[[ $(head -n 1 <<<"$readme") == "haldrix $version for Windows" ]] && echo "ok: README.txt is the one for Windows" ||
  fail "README.txt does not begin with 'haldrix $version for Windows'"
[[ $readme != *'```'* && $readme == *'haldrix /?'* && $readme == *'c:\'* ]] &&
  echo "ok: README.txt is plain text, with Windows commands" ||
  fail "README.txt is not the short plain-text one with Windows commands"

finish
