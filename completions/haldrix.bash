# Bash completion for haldrix(1).
#
# Installed as /usr/share/bash-completion/completions/haldrix, where the
# bash-completion package loads it the first time a haldrix command line is
# completed; or source this file. It needs nothing of bash-completion.

# The options, as they are completed: a trailing "=" takes a value in the
# same word.
_haldrix_options=(
  -n --dry-run --check -r --recursive -q --quiet --summary --json --keep-case
  -v --verbose --progress --no-progress
  --files-from= --null --journal= --undo= --literal --exclude= -j --jobs=
  -h --help -V --version --
)

# Sets COMPREPLY to the names that begin with $1: with "files", every file
# and folder; with "patterns", the Screen Objects (names ending in .obj, in
# any case) and folders. Hidden names are offered only when $1 asks for
# one, as with fish and zsh, and patterns never offer a hidden file, which
# haldrix never matches, nor a name beginning with "-" unless $3 is "ended"
# (after "--"), where it cannot be taken for an option. The replies are
# names as they are: with "-o filenames", readline quotes them and marks a
# folder with "/", in the list and on the line.
_haldrix_names() {
  local cur=$1 kind=$2 ended=${3-} name base IFS=$'\n'
  local typed_base=${cur##*/}
  COMPREPLY=()
  compopt -o filenames 2>/dev/null
  for name in $(compgen -f -- "$cur"); do
    base=${name##*/}
    [[ $base == . || $base == .. ]] && continue
    [[ $base == .* && $typed_base != .* ]] && continue
    if [[ $kind == patterns ]]; then
      [[ $base == .* && ! -d $name ]] && continue
      [[ $name == -* && $ended != ended ]] && continue
    fi
    if [[ -d $name || $kind == files || ${name,,} == *.obj ]]; then
      COMPREPLY+=("$name")
    fi
  done
}

# Completes the word under the cursor: an option after "-", a file name
# after an option that takes a FILE, and otherwise a pattern (a Screen
# Object or a folder). After "--" every word is a pattern.
_haldrix() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local option= prefix=

  # Bash splits "--journal=FI" into "--journal", "=" and "FI" where "=" is
  # in COMP_WORDBREAKS (as it is by default); else it is one word.
  if [[ $cur == = && $prev == --* ]]; then
    option=$prev cur=
  elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    option=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
  else
    case $prev in
      --files-from | --journal | --undo | --exclude | --jobs | -j) option=$prev ;;
    esac
  fi

  local i ended=
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then
      ended=ended
      option=
      break
    fi
  done

  case $option in
    --files-from | --journal | --undo) _haldrix_names "$cur" files ;;
    --exclude) _haldrix_names "$cur" patterns ;;
    --jobs | -j) COMPREPLY=() ;;  # a number of files: nothing to offer
    *)
      if [[ -z $ended && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${_haldrix_options[*]}" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return 0
      fi
      _haldrix_names "$cur" patterns "$ended"
      ;;
  esac
  # "--journal=FI" as one word: the replies must start with "--journal=" too,
  # and so name no file that readline could mark; a folder is marked here,
  # and takes no space after it.
  if [[ -n $prefix ]]; then
    compopt +o filenames 2>/dev/null
    local j
    for j in "${!COMPREPLY[@]}"; do
      if [[ -d ${COMPREPLY[j]} ]]; then
        COMPREPLY[j]+=/
        compopt -o nospace 2>/dev/null
      fi
    done
    COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  fi
  return 0
}

complete -F _haldrix haldrix
