#!/usr/bin/env bash
# The bash completion, in bash: it registers itself for haldrix, offers
# every option the built binary's --help names, and completes patterns to
# Screen Objects and folders and FILE options to any file; and, typed on
# an interactive bash in a pseudo-terminal (bash_terminal.py), the list
# that TAB TAB shows and the line that TAB leaves are what a user expects:
# a folder marked with one "/", a name with a space quoted.
#
# usage: bash_completion_test.sh HALDRIX COMPLETION_FILE
set -uo pipefail
source "$(dirname "$0")/lib.sh"
haldrix=$(absolute "$1") || exit 1
completion=$(absolute "$2") || exit 1
terminal=$(absolute "$(dirname "$0")/bash_terminal.py") || exit 1
options=$(help_options "$haldrix") || { echo "$options"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
make_completion_tree "$scratch"
cd "$scratch" || exit 1

# shellcheck source=../../completions/haldrix.bash
source "$completion"
expect_equal "complete -p haldrix" "$(complete -p haldrix)" "complete -F _haldrix haldrix"

# Runs the completion on the words given, as bash would hand them over,
# with the cursor in the last word; prints the replies sorted on one line.
replies() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _haldrix
  printf '%s\n' "${COMPREPLY[@]}" | sorted_words
}

patterns='B.OBJ a.obj sub'
every_file='-menu.obj B.OBJ a.obj c.txt sub'
# A command line, what is expected, and the words bash hands over for it:
# it splits "--journal=c" into "--journal" "=" "c", as "=" is in
# COMP_WORDBREAKS. Bash matches the typed prefix with its case ("b" finds
# nothing), a number of jobs has nothing to offer, and a text file is no
# pattern. A folder is offered by its name: readline marks it with "/"
# (-o filenames), as the terminal's checks below show.
while IFS='|' read -r line expected words; do
  eval "set -- $words"
  expect_equal "'$line'" "$(replies "$@")" "${expected//@patterns/$patterns}"
done <<EOF
haldrix |@patterns|haldrix ''
haldrix -n -r |@patterns|haldrix -n -r ''
haldrix sub/|sub/d.obj|haldrix sub/
haldrix B|B.OBJ|haldrix B
haldrix b||haldrix b
haldrix .|.hidden-folder|haldrix .
haldrix --journal=|${every_file}|haldrix --journal =
haldrix --journal=c|c.txt|haldrix --journal = c
haldrix --journal |${every_file}|haldrix --journal ''
haldrix --files-from |${every_file}|haldrix --files-from ''
haldrix --files-from=sub/|sub/d.obj sub/e.txt|haldrix --files-from = sub/
haldrix --undo=|${every_file}|haldrix --undo =
haldrix --journal=x |@patterns|haldrix --journal = x ''
haldrix --exclude=|@patterns|haldrix --exclude =
haldrix -j ||haldrix -j ''
haldrix --jobs=||haldrix --jobs =
haldrix c||haldrix c
haldrix -- |-menu.obj @patterns|haldrix -- ''
haldrix -- -|-menu.obj|haldrix -- -
haldrix --jo|--jobs= --journal=|haldrix --jo
haldrix --ke|--keep-case|haldrix --ke
EOF
# Where "=" does not break words, "--journal=c" is one word and so is each reply.
COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
expect_equal "'haldrix --journal=c' as one word" "$(replies haldrix --journal=c)" "--journal=c.txt"
# There no reply names a file for readline to mark: the folder is marked in the reply.
expect_equal "'haldrix --files-from=su' as one word" "$(replies haldrix --files-from=su)" "--files-from=sub/"
COMP_WORDBREAKS+="="

# Every option of --help is offered.
offered=" $(replies haldrix -) "
offered=${offered//=/}
while read -r option; do
  [[ $offered == *" $option "* ]] || fail "'haldrix -' does not offer $option, which --help names"
done <<<"$options"
echo "checked every option of '$haldrix --help' against 'haldrix -'"

# On a terminal. bash_terminal.py prints the words of the list TAB TAB
# shows ("list"), or the line one TAB leaves ("line"). A folder with a space
# in its name shows how readline quotes a reply.
mkdir "$scratch/my folder"
if command -v python3 >/dev/null; then
  while IFS='|' read -r mode typed expected; do
    shown=$(python3 "$terminal" "$completion" "$scratch" "$mode" "$typed" 2>&1)
    [[ $mode == list ]] && shown=$(sorted_words <<<"$shown")
    expect_equal "on a terminal, $mode of '$typed'" "$shown" "$expected"
  done <<'EOF'
list|haldrix |B.OBJ a.obj folder/ my sub/
list|haldrix -n |B.OBJ a.obj folder/ my sub/
list|haldrix --files-from=|-menu.obj B.OBJ a.obj c.txt folder/ my sub/
list|haldrix -- |-menu.obj B.OBJ a.obj folder/ my sub/
list|haldrix --files-from=sub/|d.obj e.txt
line|haldrix su|haldrix sub/
line|haldrix my|haldrix my\ folder/
line|haldrix sub/d|haldrix sub/d.obj 
line|haldrix --journal=su|haldrix --journal=sub/
line|haldrix --journal su|haldrix --journal sub/
line|haldrix .|haldrix .hidden-folder/
EOF
else
  fail "python3 is not installed (see .ci/run): the terminal's checks need it"
fi

finish
