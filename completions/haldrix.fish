# Fish completion for haldrix(1).
#
# Installed as /usr/share/fish/vendor_completions.d/haldrix.fish, where fish
# loads it the first time a haldrix command line is completed; or source
# this file.

# The patterns to offer for the token under the cursor (the part after "="
# in "--exclude=PATTERN"): the Screen Objects (names ending in .obj, in any
# case) and folders in the token's folder, which fish then matches against
# the token as it matches file names. They carry no description, which fish
# would match too. Folders end with "/". Hidden files are left out, as
# haldrix never matches them, and hidden folders too unless the token asks
# for one. A name beginning with "-" is offered only after "--", where it
# cannot be taken for an option.
function __haldrix_patterns
    set -l token (string replace -r -- '^--[^=]*=' '' (commandline -ct))
    set -l folder (string match -r -- '.*/' $token)
    set -l names "$folder"*
    string match -q -- '.*' (string replace -r -- '.*/' '' $token); and set -a names "$folder".*
    set -l ended false
    contains -- -- (commandline -opc); and set ended true
    for name in $names
        set -l base (string replace -r -- '.*/' '' $name)
        if test $base = . -o $base = ..
            continue
        else if string match -q -- '-*' $name; and test $ended = false
            continue
        else if test -d $name
            printf '%s/\n' $name
        else if string match -qi -- '*.obj' $name; and not string match -q -- '.*' $base
            printf '%s\n' $name
        end
    end
end

# A pattern wherever no option is due; no other file names.
complete -c haldrix -f -a '(__haldrix_patterns)'

complete -c haldrix -s n -l dry-run -d 'Report what would be converted; write nothing'
complete -c haldrix -l check -d 'Dry run; exit status 1 also when a file would be converted'
complete -c haldrix -s r -l recursive -d 'Search each pattern\'s folder and all below it'
complete -c haldrix -s q -l quiet -d 'Report only files to convert, and failures'
complete -c haldrix -l summary -d 'End with the number of files of each outcome'
complete -c haldrix -l json -d 'JSON Lines in place of the report'
complete -c haldrix -l keep-case -d 'Show each path as typed and as found, not upper-cased'
complete -c haldrix -s v -l verbose -d 'Say on standard error why each file failed'
complete -c haldrix -l progress -d 'Show the files seen, converted and failed so far'
complete -c haldrix -l no-progress -d 'Never show the progress line'
complete -c haldrix -l files-from -r -F -d 'Also handle the names in FILE (-: standard input)'
# "-" stands for standard input, beside the files.
complete -c haldrix -l files-from -r -a '-' -d 'Standard input'
complete -c haldrix -l null -d 'Names in the --files-from list end with NUL'
complete -c haldrix -l journal -r -F -d 'Write each upgrade down in FILE first'
complete -c haldrix -l undo -r -F -d 'Take back the upgrades the journal FILE tells of'
complete -c haldrix -l literal -d 'Take every pattern literally, without wildcards'
complete -c haldrix -l exclude -x -a '(__haldrix_patterns)' -d 'Leave out the files PATTERN matches'
complete -c haldrix -s j -l jobs -x -d 'Have up to N files in hand at once'
complete -c haldrix -s h -l help -d 'Show the help'
complete -c haldrix -s V -l version -d 'Show the version'
