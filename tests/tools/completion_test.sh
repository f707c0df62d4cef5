#!/usr/bin/env bash
# Loads the bash completion as bash would and completes words of each
# command, with COMP_WORDS split the way bash splits them (at '=' and ':'
# too). Usage: completion_test.sh COMPLETION_FILE
set -u
source "$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir -p system install
: >target.img
printf '[machine]\nboot = C\n[drive A]\n[Drive C:]\nmedium = system/\n[drive e]\n' >machine.ini
unset ZAV_MACHINE

failures=0
# expect "WANTED REPLIES" FUNCTION WORD...: the last word is the one completed.
expect() {
    local wanted=$1 function=$2
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$(printf '%s' "${COMP_WORDS[*]}" | sed -e 's/ = /=/g' -e 's/ : /:/g' -e 's/ =$/=/' -e 's/ :$/:/')
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
    if [[ $got != "$wanted" ]]; then
        echo "completing '$COMP_LINE': wanted [$wanted], got [$got]"
        failures=$((failures + 1))
    fi
}

expect "TYPE=GX TYPE=VTS" _quarndel quarndel TY
expect "GX VTS" _quarndel quarndel TYPE = ""
expect "VTS" _quarndel quarndel TYPE = V
# The machine file's drives, in any case, as TARGET= and SOURCE= values.
expect "A C E" _quarndel quarndel TARGET = ""
# The backslash doubled on the line, as the shell takes one away.
expect "\\\\" _quarndel quarndel SOURCE = C :
expect "--help --version" _quarndel quarndel --
expect "create" _zavimg zavimg cr
expect "--blank --force" _zavimg zavimg create --
expect "target.img" _zavimg zavimg ls tar
expect "map mbr" _zavimg zavimg m
expect "--files --partition" _zavimg zavimg map target.img --
expect "target.img" _zavimg zavimg map tar
expect "1 2 3 4" _zavimg zavimg map target.img --partition ""
expect "--active" _zavimg zavimg mbr target.img --
expect "1440K" _zavimg zavimg create x.img 14
expect "check" _zavmachine zavmachine ch
expect "--firmware --force" _zavmachine zavmachine new dir --f
expect "advanced basic" _zavmachine zavmachine new dir --firmware ""
expect "install system" _zavmachine zavmachine new dir --system ""
expect "TYPE=GX TYPE=VTS" _zavmachine zavmachine check TY
expect "--machine" _zavmachine zavmachine show --
expect "blank" _zavdemo zavdemo --hard-disk = b
expect "--serial-mouse --system=folder --system=image" _zavdemo zavdemo --s

# Each command has its function.
for command in quarndel zavimg zavmachine zavdemo; do
    complete -p "$command" >/dev/null 2>&1 || { echo "no completion for $command"; failures=$((failures + 1)); }
done
if [[ $failures -ne 0 ]]; then
    echo "$failures completions wrong"
    exit 1
fi
echo "completion: every case completes as wanted"
