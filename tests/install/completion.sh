#!/bin/bash
# The installed bash completion, loaded the way bash-completion loads it, completes option
# names from the option table and the values of -f, -vcodec, -acodec, -target, -pix_fmt and
# -resampler from what the installed program lists.
set -u
. "$(dirname "$0")/common.sh"
need cmake bash
[ -r /usr/share/bash-completion/bash_completion ] || { echo "SKIP: bash-completion missing"; exit 77; }

root=$tmp/root
install_into "$root"
tavrin=$root/usr/bin/tavrin
script=$root/usr/share/bash-completion/completions/tavrin
[ -r "$script" ] || { fail "no completion at ${script#$root}"; exit 1; }

# What the program lists, read here independently of the script.
"$tavrin" -formats 2> /dev/null > "$tmp/formats"
codecs() {   # codecs TYPE PREFIX
    python3 - "$tmp/formats" "$1" "$2" << 'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
start = lines.index("Codecs:") + 1
names = []
for line in lines[start:]:
    if not line:
        break
    if line[3] == sys.argv[2] and line[8:].startswith(sys.argv[3]):
        names.append(line[8:])
print(" ".join(sorted(set(names))))
PY
}

# complete WORDS...: the completions bash offers for the last word, sorted, on one line.
complete_words() {
    PATH=$root/usr/bin:$PATH bash --norc --noprofile -c '
        . /usr/share/bash-completion/bash_completion
        . "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _tavrin tavrin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort -u | tr "\n" " " | sed "s/ $//"' \
        _ "$script" "$@"
}

check() {   # check WANT WORDS...
    local want=$1; shift
    local got
    got=$(complete_words "$@")
    [ "$got" = "$want" ] || fail "tavrin $*: '$got', wanted '$want'"
}

check "-vcodec" tavrin -vco
check "-acodec" tavrin -y -i in.wav -acod
check "$(codecs A m)" tavrin -i in.wav -acodec m
[ -n "$(codecs A m)" ] || fail "no audio codec starting with m in the list"
check "$(echo copy $(codecs V "") | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//')" \
    tavrin -vcodec ""   # every video codec
check "$(codecs V mpeg)" tavrin -vcodec mpeg
check "wav" tavrin -f wa
check "pal-dv pal-dv50 pal-dvd pal-svcd pal-vcd" tavrin -target pal-
check "soxr" tavrin -resampler s
check "$("$tavrin" -pix_fmt list 2> /dev/null | awk 'NR > 1 && $1 ~ /^yuv4/ { print $1 }' | sort | tr '\n' ' ' | sed 's/ $//')" \
    tavrin -pix_fmt yuv4
check "-ab -absf" tavrin -ab   # a codec setting, and an option
check "-resampler" tavrin -resamp
# A file name after -i, and after an output option.
touch "$tmp/recording.mpg"
check "$tmp/recording.mpg" tavrin -i "$tmp/recording.m"

[ "$fails" = 0 ] || exit 1
echo "completion checked"
