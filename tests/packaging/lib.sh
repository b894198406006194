# Helpers shared by the shell tests of tests/packaging; sourced, not run.

# The exit status that CTest counts as a skipped test (SKIP_RETURN_CODE).
SKIPPED=77

failures=0

# Says why the test is skipped and ends it as skipped.
skip() {
  echo "SKIPPED: $*"
  exit "$SKIPPED"
}

# Notes a failed check; the test goes on, and ends failed (see finish).
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Checks that $2 (what came) equals $3 (what was expected), for the case $1.
expect_equal() {
  if [[ $2 == "$3" ]]; then
    echo "ok: $1"
  else
    fail "$1"$'\n'"  expected: $3"$'\n'"  got:      $2"
  fi
}

# The absolute path of $1, which must exist; else says so and fails.
absolute() {
  realpath -e -- "$1" 2>/dev/null || { echo "FAIL: no such file: $1" >&2; return 1; }
}

# Ends the test: failed if any check failed.
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# The words read from standard input, one a line, sorted and on one line.
sorted_words() {
  LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'
}

# Every option that `$1 --help` names, one a line: each --word, and each -x
# that begins an option line. Fails (status 1, with the reason) if the help
# names fewer than five long or three short ones, so that a help text that
# cannot be read never passes a check vacuously.
help_options() {
  local help long short
  help=$("$1" --help) || { echo "FAIL: '$1 --help' failed"; return 1; }
  long=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | LC_ALL=C sort -u)
  short=$(grep -oE '^ +-[A-Za-z]([ ,]|$)' <<<"$help" | tr -d ' ,' | LC_ALL=C sort -u)
  if (($(wc -w <<<"$long") < 5 || $(wc -w <<<"$short") < 3)); then
    echo "FAIL: '$1 --help' names too few options: $long $short"
    return 1
  fi
  printf '%s\n' $long $short
}

# Fills the folder $1 with what the completion tests complete: two Screen
# Objects (lower and upper case), a text file, a folder holding one of each,
# a hidden file and a hidden folder, and a Screen Object named like an option.
make_completion_tree() {
  mkdir -p "$1/sub" "$1/.hidden-folder"
  touch "$1/a.obj" "$1/B.OBJ" "$1/c.txt" "$1/sub/d.obj" "$1/sub/e.txt" "$1/.hidden.obj" "$1/-menu.obj"
}
