#!/usr/bin/env bash
# What git sees of a Screen Object the built haldrix has upgraded, as
# docs/scripts.md tells it: an upgrade keeps the file's size and last-write
# time and changes its change time (ctime). With git's defaults (core.trustctime
# true, core.checkStat default) git sees the upgrade; with
# core.trustctime=false or core.checkStat=minimal it does not, not even
# after `git update-index --really-refresh`, until it is made to read the
# file: `git add --renormalize -- FILE`, or one command run with the
# defaults.
#
# usage: git_stat_test.sh HALDRIX MAKE_EXAMPLES
set -uo pipefail
source "$(dirname "$0")/lib.sh"
haldrix=$(absolute "$1") || exit 1
make_examples=$(absolute "$2") || exit 1
command -v git >/dev/null || skip "git is not installed (Debian: apt-get install git)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.org
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.org
"$make_examples" "$scratch/examples" || exit 1

# A repository whose settings are $1 (git config lines "name value"), that
# has committed menu.obj, a pre-1.02 Screen Object last written in 2020 (so
# that the index, written later, holds its stat data as settled), which
# haldrix then upgrades.
upgraded_in_repository() {
  local repo=$scratch/repo setting
  rm -rf "$repo"
  git init -q "$repo"
  while read -r setting; do
    [[ -n $setting ]] && git -C "$repo" config $setting  # "name value": two words
  done <<<"$1"
  cp "$scratch/examples/menu.obj" "$repo/menu.obj"
  touch -d '2020-01-02 03:04:05' "$repo/menu.obj"
  git -C "$repo" add menu.obj
  git -C "$repo" commit -qm "pre-1.02"
  sleep 1  # a change time that differs from the one in the index
  "$haldrix" -q "$repo/menu.obj" | grep -q 'MENU.OBJ - Converted' || fail "haldrix did not upgrade menu.obj"
  cd "$repo" || exit 1
}

# What `git status --porcelain` says of menu.obj: " M" modified in the work
# tree, "M " staged, "" unchanged.
seen() {
  git status --porcelain -- menu.obj | cut -c1-2
}

# Settings, and whether git sees the upgrade with them.
while IFS='|' read -r settings expected; do
  upgraded_in_repository "${settings//;/$'\n'}"
  expect_equal "status with '${settings:-the defaults}'" "$(seen)" "$expected"
  if [[ -z $expected ]]; then
    if git diff --quiet -- menu.obj; then
      echo "ok: git diff sees no change either"
    else
      fail "git diff sees the change with '$settings'"
    fi
    git add menu.obj
    expect_equal "git add stages nothing with '$settings'" "$(seen)" ""
    git update-index --really-refresh >/dev/null
    expect_equal "nor after --really-refresh with '$settings'" "$(seen)" ""
    git add --renormalize -- menu.obj
    expect_equal "git add --renormalize stages it with '$settings'" "$(seen)" "M "

    upgraded_in_repository "${settings//;/$'\n'}"
    git -c core.trustctime=true -c core.checkStat=default add -u
    expect_equal "one command run with the defaults stages it with '$settings'" "$(seen)" "M "
  fi
done <<EOF
| M
core.trustctime true;core.checkStat default| M
core.trustctime false|
core.checkStat minimal|
EOF

finish
