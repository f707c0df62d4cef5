# bash completion for quarndel, zavimg, zavmachine and zavdemo. Installed
# once for each command name under share/bash-completion/completions; it
# needs nothing of the bash-completion package.

# The word being completed, whole: bash splits "TYPE=V" and "SOURCE=D:\" at
# '=' and ':' (COMP_WORDBREAKS), so it is taken from the line itself.
_zav_current_word() {
    local line=${COMP_LINE:0:COMP_POINT}
    printf '%s' "${line##*[[:space:]]}"
}

# COMPREPLY from the candidates that start with the whole word, each cut to
# the part after bash's last word break in that word.
_zav_reply() {
    local whole=$1
    shift
    local cut=$whole breaks=${COMP_WORDBREAKS//[[:space:]]/}
    local c i prefix_len=0
    for ((i = ${#whole} - 1; i >= 0; i--)); do
        c=${whole:i:1}
        if [[ -n $c && $breaks == *"$c"* ]]; then
            prefix_len=$((i + 1))
            break
        fi
    done
    COMPREPLY=()
    for c in "$@"; do
        [[ $c == "$whole"* ]] && COMPREPLY+=("${c:prefix_len}")
    done
}

# The drive letters of the machine file ($ZAV_MACHINE, else ./machine.ini).
_zav_machine_drives() {
    local file=${ZAV_MACHINE:-machine.ini} line
    [[ -r $file ]] || return 0
    while IFS= read -r line; do
        if [[ $line =~ ^[[:space:]]*\[[Dd][Rr][Ii][Vv][Ee][[:space:]]+([A-Za-z]):?\] ]]; then
            printf '%s\n' "${BASH_REMATCH[1]^^}"
        fi
    done <"$file"
}

_zav_program_options() {
    local word=$1 drive
    local -a candidates=("TYPE=GX" "TYPE=VTS")
    local -a drives
    mapfile -t drives < <(_zav_machine_drives)
    [[ ${#drives[@]} -eq 0 ]] && drives=(A B C D E)
    for drive in "${drives[@]}"; do
        # The backslash doubled: the shell takes one away.
        candidates+=("TARGET=$drive" "SOURCE=$drive:\\\\")
    done
    _zav_reply "$word" "${candidates[@]}"
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} != *= && ${COMPREPLY[0]} != *\\ ]] || compopt -o nospace 2>/dev/null
}

_quarndel() {
    local word
    word=$(_zav_current_word)
    if [[ $COMP_CWORD -eq 1 && $word == -* ]]; then
        _zav_reply "$word" --help --version
        return
    fi
    _zav_program_options "$word"
}

_zavimg() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "create ls map mbr --help --version" -- "$cur"))
        return
    fi
    case ${COMP_WORDS[1]} in
        create)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--blank --force" -- "$cur"))
            else
                local positional=0 i
                for ((i = 2; i < COMP_CWORD; i++)); do [[ ${COMP_WORDS[i]} == -* ]] || positional=$((positional + 1)); done
                if [[ $positional -eq 1 ]]; then
                    COMPREPLY=($(compgen -W "360K 720K 1200K 1440K 2880K 32M" -- "$cur"))
                elif [[ $positional -eq 0 ]]; then
                    COMPREPLY=($(compgen -f -- "$cur"))
                fi
            fi
            ;;
        ls | map | mbr)
            local prev=${COMP_WORDS[COMP_CWORD - 1]}
            if [[ $prev == --partition || $prev == --active ]]; then
                COMPREPLY=($(compgen -W "1 2 3 4" -- "$cur"))
            elif [[ $cur == -* ]]; then
                local options="--partition"
                [[ ${COMP_WORDS[1]} == map ]] && options="--files --partition"
                [[ ${COMP_WORDS[1]} == mbr ]] && options="--active"
                COMPREPLY=($(compgen -W "$options" -- "$cur"))
            elif [[ $COMP_CWORD -eq 2 ]]; then
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
    esac
}

_zavmachine() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "new check show --help --version" -- "$cur"))
        return
    fi
    case $prev in
        --system | --install) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --target | --hard-disk | --machine) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --firmware) COMPREPLY=($(compgen -W "basic advanced" -- "$cur")); return ;;
        --program | --version) return ;;
    esac
    case ${COMP_WORDS[1]} in
        new)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--system --install --target --hard-disk --program --firmware --version --force" -- "$cur"))
            else
                COMPREPLY=($(compgen -d -- "$cur"))
            fi
            ;;
        check)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--machine" -- "$cur"))
            else
                _zav_program_options "$(_zav_current_word)"
            fi
            ;;
        show)
            COMPREPLY=($(compgen -W "--machine" -- "$cur"))
            ;;
    esac
}

_zavdemo() {
    local word
    word=$(_zav_current_word)
    if [[ $word == -* ]]; then
        _zav_reply "$word" --firmware=basic --firmware=advanced --serial-mouse --hard-disk=data --hard-disk=empty \
            --hard-disk=blank --hard-disk=none --system=folder --system=image --help --version
        return
    fi
    COMPREPLY=($(compgen -d -- "${COMP_WORDS[COMP_CWORD]}"))
}

complete -F _quarndel quarndel
complete -F _zavimg zavimg
complete -F _zavmachine zavmachine
complete -F _zavdemo zavdemo
