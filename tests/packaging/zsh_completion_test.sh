#!/usr/bin/env bash
# The zsh completion, in zsh: the file parses (zsh -n), compinit finds it
# for haldrix on $fpath, and an interactive zsh on a pseudo-terminal
# (zsh_complete.zsh) offers every option the built binary's --help names
# and completes patterns to Screen Objects and folders and FILE options to
# any file.
#
# usage: zsh_completion_test.sh HALDRIX COMPLETION_FILE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
haldrix=$(absolute "$1") || exit 1
completion=$(absolute "$2") || exit 1
options=$(help_options "$haldrix") || { echo "$options"; exit 1; }
command -v zsh >/dev/null || skip "zsh is not installed (Debian: apt-get install zsh)"

if zsh -n "$completion"; then echo "ok: zsh -n parses it"; else fail "zsh -n: the file does not parse"; fi

# --jobs is described in the words of --help.
jobs_help=$("$haldrix" --help | grep -- '--jobs=N')
jobs_said=$(sed -n 's/.*--jobs=\[\([^]]*\)\].*/\1/p' "$completion")
if [[ -n $jobs_said && $jobs_help == *"$jobs_said"* ]]; then
  echo "ok: --jobs is described as --help describes it"
else
  fail "--jobs is described as '$jobs_said', --help says '$jobs_help'"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# compinit reads the completion from a folder on $fpath, by its name.
mkdir "$scratch/fpath" "$scratch/tree"
cp "$completion" "$scratch/fpath/_haldrix"
expect_equal "compinit registers _haldrix for haldrix" \
  "$(zsh -fc 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[haldrix]' zsh "$scratch/fpath")" \
  "_haldrix"

make_completion_tree "$scratch/tree"
# What zsh offers for the command line $1, sorted on one line; folders
# are shown with a "/" after them, as zsh shows them.
replies() {
  local match
  timeout 60 zsh -f "$here/zsh_complete.zsh" "$scratch/fpath" "$scratch/tree" "$1" | while IFS= read -r match; do
    [[ -d $scratch/tree/$match ]] && match+=/
    printf '%s\n' "$match"
  done | sorted_words
}

patterns='B.OBJ a.obj sub/'
every_file='-menu.obj B.OBJ a.obj c.txt sub/'
# A command line and what is expected. Zsh matches a prefix with its case
# ("b" finds nothing), shows the names in a folder without the folder, and
# offers a name beginning with "-" as a pattern only after "--".
while IFS='|' read -r line expected; do
  expected=${expected//@patterns/$patterns}
  expected=${expected//@every_file/$every_file}
  expect_equal "'$line'" "$(replies "$line")" "$expected"
done <<EOF_CASES
haldrix |@patterns
haldrix -n -r |@patterns
haldrix sub/|d.obj
haldrix B|B.OBJ
haldrix b|
haldrix --journal=|@every_file
haldrix --journal |@every_file
haldrix --files-from |@every_file
haldrix --files-from=sub/|d.obj e.txt
haldrix --undo=c|c.txt
haldrix --exclude=|@patterns
haldrix --journal=x |@patterns
haldrix -- |-menu.obj @patterns
haldrix -- -|-menu.obj
haldrix --ke|--keep-case
EOF_CASES

# Every option of --help is offered.
offered=" $(replies 'haldrix -') "
while read -r option; do
  [[ $offered == *" $option "* ]] || fail "'haldrix -' does not offer $option, which --help names"
done <<<"$options"
echo "checked every option of '$haldrix --help' against 'haldrix -'"

finish
