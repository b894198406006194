# Prints, one a line, the matches zsh's completion system offers for a
# command line, as an interactive zsh would at a Tab: it runs such a zsh
# on a pseudo-terminal (zsh/zpty) with the folder FPATH_DIR first on its
# $fpath, types LINE and a Tab, and reports every match added.
#
# usage: zsh -f zsh_complete.zsh FPATH_DIR WORK_DIR LINE
emulate -L zsh
zmodload zsh/zpty || exit 77
local fpath_dir=$1 work_dir=$2 line=$3

zpty shell zsh -f -i
# A bare prompt, the completion system with FPATH_DIR first on $fpath, and
# no listing that waits for a key.
zpty -w shell "PS1= RPS1=; fpath=(${(q)fpath_dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' menu no; LISTMAX=100000; cd ${(q)work_dir}"
# Every match that a completion function adds is printed as <<M:match>>;
# <<END>> follows once completion is done. (The quotes split the markers
# so that the echo of these lines never shows them.)
zpty -w shell 'compadd() {
  if [[ " $* " == *" -"[OAD]" "* ]]; then builtin compadd "$@"; return; fi
  local -a __matches; builtin compadd -O __matches "$@"
  (( $#__matches )) && print -rl -- "<<""M:"${^__matches}">>"
  builtin compadd "$@"
}'
zpty -w shell 'comppostfuncs=(__report_end); __report_end() { print -r -- "<<""END>>"; }'
zpty -n -w shell "$line"$'\t'

local output
zpty -r shell output '*<<END>>*' || exit 1
zpty -d shell
output=${output//$'\r'/}
# What follows each <<M: up to its >> is a match.
local -a pieces=("${(@s.<<M:.)output}")
local piece
for piece in "${(@)pieces[2,-1]}"; do
  print -r -- "${piece%%>>*}"
done
