#!/usr/bin/env bash
# The pre-commit hook haldrix-check, through Debian's pre-commit, offline,
# in scratch git repositories, with the built haldrix first on PATH: it
# fails while a tracked Screen Object has a pre-1.02 header, names that
# file, and passes once haldrix has upgraded it; it takes every file name
# literally; and a commit made with either form of .pre-commit-config.yaml
# the README shows is refused, then made once the file is upgraded.
#
# usage: pre_commit_test.sh HALDRIX MAKE_EXAMPLES HOOKS_FILE
set -uo pipefail
source "$(dirname "$0")/lib.sh"
haldrix=$(absolute "$1") || exit 1
make_examples=$(absolute "$2") || exit 1
hooks_file=$(absolute "$3") || exit 1
command -v git >/dev/null || skip "git is not installed (Debian: apt-get install git)"
command -v pre-commit >/dev/null || skip "pre-commit is not installed (Debian: apt-get install pre-commit)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Nothing of the user's own settings, caches or identity.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.org
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.org
export PRE_COMMIT_HOME=$scratch/pre-commit-home PRE_COMMIT_COLOR=never
mkdir "$scratch/bin"
ln -s "$haldrix" "$scratch/bin/haldrix"
export PATH=$scratch/bin:$PATH

# The sample files; menu.obj must be pre-1.02 and done.obj upgraded.
"$make_examples" "$scratch/examples" || exit 1
samples=$scratch/examples
[[ $(haldrix -n "$samples/menu.obj") == *"MENU.OBJ - Would be converted"* ]] ||
  { echo "FAIL: the sample menu.obj is not a pre-1.02 Screen Object"; exit 1; }
[[ $(haldrix -n "$samples/done.obj") == *"DONE.OBJ - Has already been converted"* ]] ||
  { echo "FAIL: the sample done.obj is not an upgraded Screen Object"; exit 1; }

# A repository holding the hook definition, as this project's holds it.
hooks=$scratch/hooks
git init -q "$hooks"
cp "$hooks_file" "$hooks/.pre-commit-hooks.yaml"
git -C "$hooks" add .pre-commit-hooks.yaml
git -C "$hooks" commit -qm "hooks"

# A project with Screen Objects, each upgraded, and other files.
work=$scratch/work
git init -q "$work"
cd "$work" || exit 1
mkdir screens
cp "$samples/done.obj" screens/done.obj
cp "$samples/main.obj" screens/main.obj
cp "$samples/readme.txt" readme.txt
git add screens readme.txt
git commit -qm "upgraded Screen Objects"

# Runs the hook on every tracked file; its output goes to $scratch/out.
try_hook() {
  pre-commit try-repo "$hooks" haldrix-check --all-files >"$scratch/out" 2>&1
}
show() { sed 's/^/  | /' "$scratch/out"; }

if try_hook; then
  echo "ok: passes while every tracked Screen Object is upgraded"
else
  show
  fail "fails while every tracked Screen Object is upgraded"
fi

# A pre-1.02 Screen Object, its name in upper case as the hook matches
# case-insensitively; the hook names it as git does (--keep-case).
cp "$samples/menu.obj" screens/MENU.OBJ
git add screens/MENU.OBJ
if try_hook; then
  show
  fail "passes with the pre-1.02 screens/MENU.OBJ"
elif grep -qF 'screens/MENU.OBJ - Would be converted' "$scratch/out"; then
  echo "ok: fails with a pre-1.02 Screen Object, and names it"
else
  show
  fail "fails with the pre-1.02 screens/MENU.OBJ, but does not name it"
fi
grep -qi 'done.obj\|main.obj' "$scratch/out" && fail "names files that need nothing (--quiet)"

haldrix -q screens/MENU.OBJ >/dev/null || fail "haldrix does not upgrade screens/MENU.OBJ"
git add screens/MENU.OBJ
if try_hook; then
  echo "ok: passes once haldrix has upgraded it"
else
  show
  fail "still fails once haldrix has upgraded screens/MENU.OBJ"
fi

# A file name is taken literally: "lit/?.obj" names that file alone, and
# does not match lit/a.obj, a pre-1.02 Screen Object that is not tracked.
mkdir lit
cp "$samples/done.obj" 'lit/?.obj'
cp "$samples/menu.obj" lit/a.obj
git add 'lit/?.obj'
if try_hook; then
  echo "ok: takes the name 'lit/?.obj' literally"
else
  show
  fail "takes the name 'lit/?.obj' for a pattern (or fails on it)"
fi

# A commit through the hook that `pre-commit install` puts in place, with
# each form of .pre-commit-config.yaml the README shows ($1 names it, $2 is
# the file, $3 the file's name as its report shows it): refused while it
# holds the pre-1.02 screens/NEW.OBJ, naming it, and made once the file is
# upgraded.
commit_through_hook() {
  printf '%s\n' "$2" >.pre-commit-config.yaml
  git add .pre-commit-config.yaml
  git commit -q --no-verify -m "$1"
  pre-commit install >/dev/null || fail "pre-commit install"
  cp "$samples/menu.obj" screens/NEW.OBJ
  git add screens/NEW.OBJ
  if git commit -qm "a pre-1.02 Screen Object" >"$scratch/out" 2>&1; then
    show
    fail "$1: a commit holding a pre-1.02 Screen Object is made"
  elif grep -qF "$3 - Would be converted" "$scratch/out"; then
    echo "ok: $1: a commit holding a pre-1.02 Screen Object is refused, naming it"
  else
    show
    fail "$1: a commit holding a pre-1.02 Screen Object is refused, but without naming it"
  fi
  haldrix -q screens/NEW.OBJ >/dev/null
  git add screens/NEW.OBJ
  if git commit -qm "an upgraded Screen Object" >"$scratch/out" 2>&1 &&
     [[ $(git ls-tree --name-only HEAD screens/NEW.OBJ) == screens/NEW.OBJ ]]; then
    echo "ok: $1: the commit is made once the file is upgraded"
  else
    show
    fail "$1: the commit is refused once the file is upgraded"
  fi
  # The next case starts without the file.
  git rm -qf --ignore-unmatch screens/NEW.OBJ
  git commit -q --no-verify -m "drop screens/NEW.OBJ" >/dev/null 2>&1
  rm -f screens/NEW.OBJ
}

commit_through_hook "repo: the hooks' repository" "repos:
  - repo: $hooks
    rev: $(git -C "$hooks" rev-parse HEAD)
    hooks:
      - id: haldrix-check" screens/NEW.OBJ

commit_through_hook "repo: local" "repos:
  - repo: local
    hooks:
      - id: haldrix-check
        name: haldrix --check
        language: system
        entry: haldrix --check --quiet --literal --
        files: '(?i)\.obj\$'" SCREENS/NEW.OBJ

finish
