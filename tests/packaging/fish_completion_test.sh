#!/usr/bin/env bash
# The fish completion, in fish (`complete -C` with the file sourced): it
# offers every option the built binary's --help names, and completes
# patterns to Screen Objects and folders and FILE options to any file.
#
# usage: fish_completion_test.sh HALDRIX COMPLETION_FILE
set -uo pipefail
source "$(dirname "$0")/lib.sh"
haldrix=$(absolute "$1") || exit 1
completion=$(absolute "$2") || exit 1
options=$(help_options "$haldrix") || { echo "$options"; exit 1; }
command -v fish >/dev/null || skip "fish is not installed (Debian: apt-get install fish)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
make_completion_tree "$scratch"
cd "$scratch" || exit 1

# What fish offers for the command line $1, the candidates sorted on one
# line (without their descriptions).
replies() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completion" "$1" | cut -f1 | sorted_words
}

patterns='B.OBJ a.obj sub/'
every_file='-menu.obj B.OBJ a.obj c.txt sub/'
# A command line and what is expected. Fish matches a prefix without regard
# to case ("b" finds B.OBJ), and else a part of the name ("ob"), offers
# hidden names only when the token begins with ".", and a name beginning
# with "-" as a pattern only after "--".
while IFS='|' read -r line expected; do
  expected=${expected//@patterns/$patterns}
  expected=${expected//@every_file/$every_file}
  expect_equal "'$line'" "$(replies "$line")" "$expected"
done <<EOF_CASES
haldrix |@patterns
haldrix -n -r |@patterns
haldrix sub/|sub/d.obj
haldrix b|B.OBJ
haldrix ob|B.OBJ a.obj
haldrix c|
haldrix .|.hidden-folder/
haldrix --journal |@every_file
haldrix --files-from |- @every_file
haldrix --files-from=|--files-from=- --files-from=-menu.obj --files-from=B.OBJ --files-from=a.obj --files-from=c.txt --files-from=sub/
haldrix --files-from=sub/|--files-from=sub/d.obj --files-from=sub/e.txt
haldrix --journal=c|--journal=c.txt
haldrix --undo=|--undo=-menu.obj --undo=B.OBJ --undo=a.obj --undo=c.txt --undo=sub/
haldrix --exclude=|--exclude=B.OBJ --exclude=a.obj --exclude=sub/
haldrix --journal=x |@patterns
haldrix -j |
haldrix --jobs=|
haldrix -- |-menu.obj @patterns
haldrix -- -|-menu.obj
haldrix --jo|--jobs --journal
haldrix --ke|--keep-case
EOF_CASES

# --jobs is described in the words of --help.
jobs_help=$("$haldrix" --help | grep -- '--jobs=N')
jobs_said=$(sed -n "s/.*-l jobs .*-d '\\([^']*\\)'.*/\\1/p" "$completion")
if [[ -n $jobs_said && ${jobs_help,,} == *"${jobs_said,,}"* ]]; then
  echo "ok: --jobs is described as --help describes it"
else
  fail "--jobs is described as '$jobs_said', --help says '$jobs_help'"
fi

# Every option of --help is offered.
offered=" $(replies 'haldrix -') "
while read -r option; do
  [[ $offered == *" $option "* ]] || fail "'haldrix -' does not offer $option, which --help names"
done <<<"$options"
echo "checked every option of '$haldrix --help' against 'haldrix -'"

finish
