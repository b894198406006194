#!/usr/bin/env bash
# The pre-commit hooks haldrix-check and haldrix-upgrade, through Debian's
# pre-commit, offline, in scratch git repositories, with the built haldrix
# first on PATH. haldrix-check fails while a tracked Screen Object has a
# pre-1.02 header, names that file, and passes once haldrix has upgraded
# it; it takes every file name literally. haldrix-upgrade upgrades the
# file and fails, naming it, also where git judges files by size and time
# alone; it fails on a damaged file, writing nothing; and it passes once
# the upgraded file is staged. A commit made with each hook in either form
# of .pre-commit-config.yaml that the guide (docs/pre-commit.md) shows,
# the first at the rev: written there, which must be a commit of this
# repository, is refused, then made once the file is upgraded. pre-commit
# autoupdate pins a hooks repository's newest commit, or its tag.
#
# usage: pre_commit_test.sh HALDRIX MAKE_EXAMPLES HOOKS_FILE GUIDE
set -uo pipefail
source "$(dirname "$0")/lib.sh"
haldrix=$(absolute "$1") || exit 1
make_examples=$(absolute "$2") || exit 1
hooks_file=$(absolute "$3") || exit 1
guide=$(absolute "$4") || exit 1
source_tree=$(dirname "$hooks_file")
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

# Runs the hook $1 (by default haldrix-check) on every tracked file; its
# output goes to $scratch/out.
try_hook() {
  pre-commit try-repo "$hooks" "${1:-haldrix-check}" --all-files >"$scratch/out" 2>&1
}
show() { sed 's/^/  | /' "$scratch/out"; }
# Whether the output names the report line $1: the path's case is the
# report's (upper-cased, or as typed and found with --keep-case).
names() { grep -qiF -- "$1" "$scratch/out" && grep -qF -- "${1#* - }" "$scratch/out"; }
# The report line haldrix -n gives the file $1 now.
state() { haldrix -n --literal -- "$1" | tail -n 1; }

if try_hook; then
  echo "ok: passes while every tracked Screen Object is upgraded"
else
  show
  fail "fails while every tracked Screen Object is upgraded"
fi

# A pre-1.02 Screen Object, its name in upper case as the hook matches case-insensitively.
cp "$samples/menu.obj" screens/MENU.OBJ
git add screens/MENU.OBJ
if try_hook; then
  show
  fail "passes with the pre-1.02 screens/MENU.OBJ"
elif names 'SCREENS/MENU.OBJ - Would be converted'; then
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
git rm -rqf --cached lit >/dev/null
rm -rf lit

# haldrix-upgrade: passes while every tracked Screen Object is upgraded.
if try_hook haldrix-upgrade; then
  echo "ok: haldrix-upgrade passes while every tracked Screen Object is upgraded"
else
  show
  fail "haldrix-upgrade fails while every tracked Screen Object is upgraded"
fi
# With a pre-1.02 file staged, it upgrades it, names it, and fails, and
# pre-commit reports the files modified; once the file is staged, it passes.
cp "$samples/menu.obj" screens/OLD.OBJ
git add screens/OLD.OBJ
if try_hook haldrix-upgrade; then
  show
  fail "haldrix-upgrade passes with the pre-1.02 screens/OLD.OBJ"
elif names 'SCREENS/OLD.OBJ - Converted' && grep -qF 'files were modified by this hook' "$scratch/out"; then
  echo "ok: haldrix-upgrade upgrades a pre-1.02 Screen Object, names it, and fails as a fixing hook"
else
  show
  fail "haldrix-upgrade fails with the pre-1.02 screens/OLD.OBJ, but does not name it or report it modified"
fi
[[ $(state screens/OLD.OBJ) == *"- Has already been converted" ]] ||
  fail "haldrix-upgrade did not upgrade screens/OLD.OBJ: $(state screens/OLD.OBJ)"
grep -qi 'done.obj\|main.obj' "$scratch/out" && fail "haldrix-upgrade names files that need nothing (--quiet)"
git add screens/OLD.OBJ
if try_hook haldrix-upgrade; then
  echo "ok: haldrix-upgrade passes once the upgraded file is staged"
else
  show
  fail "haldrix-upgrade still fails once the upgraded screens/OLD.OBJ is staged"
fi

# Where git judges a file by its size and last-write time alone, it does
# not see an upgrade, which keeps both (git_stat_test.sh): the hook fails
# by its own status all the same. (The file's time lies well before the
# index's, so that git takes the stat data as settled.)
cp "$samples/menu.obj" screens/STAT.OBJ
touch -d '2020-01-02 03:04:05' screens/STAT.OBJ
git add screens/STAT.OBJ
sleep 1
if GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=core.checkStat GIT_CONFIG_VALUE_0=minimal \
   GIT_CONFIG_KEY_1=core.trustctime GIT_CONFIG_VALUE_1=false try_hook haldrix-upgrade; then
  show
  fail "haldrix-upgrade passes with the pre-1.02 screens/STAT.OBJ where git judges files by size and time"
elif names 'SCREENS/STAT.OBJ - Converted'; then
  echo "ok: haldrix-upgrade fails by its own status where git judges files by size and time"
else
  show
  fail "haldrix-upgrade fails with screens/STAT.OBJ where git judges files by size and time, but does not name it"
fi
git add --renormalize -- screens/STAT.OBJ

# A file it cannot upgrade fails the hook, named, and is left as it was.
head -c 60 "$samples/menu.obj" >screens/CUT.OBJ
git add screens/CUT.OBJ
if try_hook haldrix-upgrade; then
  show
  fail "haldrix-upgrade passes with the damaged screens/CUT.OBJ"
elif names 'SCREENS/CUT.OBJ - Damaged Screen Object' && cmp -s screens/CUT.OBJ <(head -c 60 "$samples/menu.obj"); then
  echo "ok: haldrix-upgrade fails with a damaged Screen Object, names it, and writes nothing"
else
  show
  fail "haldrix-upgrade fails with the damaged screens/CUT.OBJ, but does not name it, or writes it"
fi
git rm -qf screens/CUT.OBJ
git commit -qm "upgraded Screen Objects" --no-verify

# A commit through the hook that `pre-commit install` puts in place, with
# each form of .pre-commit-config.yaml the guide shows ($1 names it, $2 is
# the file), with the hook $3 (another the file defines is skipped):
# refused while it holds the pre-1.02 screens/NEW.OBJ, naming it (and
# upgrading it, with haldrix-upgrade), and made once the file is upgraded
# and staged.
commit_through_hook() {
  local label="$1 ($3)" skip=haldrix-upgrade expected='SCREENS/NEW.OBJ - Would be converted'
  if [[ $3 == haldrix-upgrade ]]; then
    skip=haldrix-check expected='SCREENS/NEW.OBJ - Converted'
  fi
  printf '%s\n' "$2" >.pre-commit-config.yaml
  git add .pre-commit-config.yaml
  git diff --cached --quiet || git commit -q --no-verify -m "$label"
  pre-commit install >/dev/null || fail "pre-commit install"
  cp "$samples/menu.obj" screens/NEW.OBJ
  git add screens/NEW.OBJ
  if SKIP=$skip git commit -qm "a pre-1.02 Screen Object" >"$scratch/out" 2>&1; then
    show
    fail "$label: a commit holding a pre-1.02 Screen Object is made"
  elif names "$expected"; then
    echo "ok: $label: a commit holding a pre-1.02 Screen Object is refused, naming it"
  else
    show
    fail "$label: a commit holding a pre-1.02 Screen Object is refused, but without naming it"
  fi
  if [[ $3 == haldrix-upgrade ]]; then
    [[ $(state screens/NEW.OBJ) == *"- Has already been converted" ]] &&
      echo "ok: $label: the hook upgraded the file" || fail "$label: the hook did not upgrade screens/NEW.OBJ"
  else
    haldrix -q screens/NEW.OBJ >/dev/null
  fi
  git add screens/NEW.OBJ
  if SKIP=$skip git commit -qm "an upgraded Screen Object" >"$scratch/out" 2>&1 &&
     git show HEAD:screens/NEW.OBJ | cmp -s - screens/NEW.OBJ; then
    echo "ok: $label: the commit is made once the file is upgraded, and holds it"
  else
    show
    fail "$label: the commit is refused once the file is upgraded"
  fi
  # The next case starts without the file.
  git rm -qf --ignore-unmatch screens/NEW.OBJ
  git commit -q --no-verify -m "drop screens/NEW.OBJ" >/dev/null 2>&1
  rm -f screens/NEW.OBJ
}

# The guide's YAML blocks: the $1th block of code marked yaml.
yaml_block() {
  awk -v n="$1" '/^```yaml$/ { k++; inside = (k == n); next } /^```/ { inside = 0 } inside' "$guide"
}
remote_form=$(yaml_block 1)
local_form=$(yaml_block 2)
url=https://example.org/haldrix.git
rev=$(sed -n 's/^ *rev: *//p' <<<"$remote_form")
[[ $remote_form == *"repo: $url"* && -n $rev ]] ||
  fail "the guide's first YAML block names no 'repo: $url' and 'rev:': $remote_form"
[[ $local_form == *"repo: local"* ]] || fail "the guide's second YAML block is no local repo: $local_form"

# The first form, with this repository in place of the URL, at the guide's
# rev:, which must be one of its commits; outside a git checkout, with the
# scratch hooks repository at its commit.
if git -C "$source_tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  if git -C "$source_tree" cat-file -e "$rev^{commit}" 2>/dev/null; then
    echo "ok: the guide's rev: $rev is a commit of this repository"
    repository=$(git -C "$source_tree" rev-parse --show-toplevel)
  else
    fail "the guide's rev: $rev is no commit of this repository (git -C $source_tree log)"
    repository=
  fi
else
  echo "note: $source_tree is not a git checkout: the guide's rev: is not checked"
  repository=$hooks
  remote_form=${remote_form/"rev: $rev"/"rev: $(git -C "$hooks" rev-parse HEAD)"}
fi
if [[ -n $repository ]]; then
  remote_form=${remote_form/"repo: $url"/"repo: $repository"}
  commit_through_hook "the guide's repo: and rev:" "$remote_form" haldrix-check
  commit_through_hook "the guide's repo: and rev:" "${remote_form/"id: haldrix-check"/"id: haldrix-upgrade"}" \
    haldrix-upgrade
fi
commit_through_hook "the guide's repo: local" "$local_form" haldrix-check
commit_through_hook "the guide's repo: local" "$local_form" haldrix-upgrade

# pre-commit autoupdate pins a rev: for a repository without a tag, its
# newest commit; with a tag, the tag, or with --freeze the tag's commit.
config=$scratch/autoupdate.yaml
printf '%s\n' "repos:" "  - repo: $hooks" "    rev: v1.0.0" "    hooks:" "      - id: haldrix-check" >"$config"
autoupdated() { pre-commit autoupdate --config "$config" "$@" >"$scratch/out" 2>&1 && sed -n 's/^ *rev: *//p' "$config"; }
expect_equal "pre-commit autoupdate, no tag: the newest commit" "$(autoupdated)" "$(git -C "$hooks" rev-parse HEAD)"
git -C "$hooks" tag v1.0.0
expect_equal "pre-commit autoupdate, a tag: the tag" "$(autoupdated)" "v1.0.0"
expect_equal "pre-commit autoupdate --freeze: the tag's commit" "$(autoupdated --freeze)" \
  "$(git -C "$hooks" rev-parse HEAD)  # frozen: v1.0.0"

finish
