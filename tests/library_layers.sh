#!/usr/bin/env bash
# The libraries are layered util < codec < container < frontend: a library may use what its
# own layer and the layers below define, and the system's libraries, but nothing that only a
# layer above defines. Checked on the built archives' symbols, so a reference that no header
# shows (an extern declaration, a weak reference) is caught as well.
#
# Usage: library_layers.sh NM libplinth.a libsonvid.a libconmux.a libtavrin_frontend.a
# (the archives from the lowest layer up).
set -u
export LC_ALL=C   # one collation for sort and comm
nm=$1
shift
[ $# -ge 2 ] || { echo "usage: $0 NM ARCHIVE... (lowest layer first)"; exit 2; }
archives=("$@")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Upward references that are known and due to go, as "archive symbol", one a line; none is
# left. An entry that no longer occurs fails too, so the list only shrinks.
known=''

# The symbols each archive defines and leaves undefined, one sorted list per archive.
# nm -P prints "name type [value size]", and a line "archive[member]:" before each member.
for i in "${!archives[@]}"; do
    a=${archives[$i]}
    [ -f "$a" ] || { echo "FAIL: no archive $a"; exit 1; }
    "$nm" -P --defined-only "$a" > "$tmp/nm" || { echo "FAIL: $nm cannot read $a"; exit 1; }
    awk 'NF >= 2 { print $1 }' "$tmp/nm" | sort -u > "$tmp/def.$i"
    "$nm" -P --undefined-only "$a" > "$tmp/nm" || { echo "FAIL: $nm cannot read $a"; exit 1; }
    awk 'NF >= 2 { print $1 }' "$tmp/nm" | sort -u > "$tmp/undef.$i"
    [ -s "$tmp/def.$i" ] || { echo "FAIL: $a defines no symbol"; exit 1; }
done

fails=0
: > "$tmp/found"
last=$((${#archives[@]} - 1))
: > "$tmp/below"
for i in $(seq 0 "$last"); do
    # What this layer and those below define, and what the layers above define.
    sort -u "$tmp/below" "$tmp/def.$i" -o "$tmp/below"
    : > "$tmp/above"
    for j in $(seq $((i + 1)) "$last"); do cat "$tmp/def.$j" >> "$tmp/above"; done
    sort -u "$tmp/above" -o "$tmp/above"
    name=$(basename "${archives[$i]}")
    comm -23 "$tmp/undef.$i" "$tmp/below" | comm -12 - "$tmp/above" > "$tmp/up"
    while read -r sym; do
        echo "$name $sym" >> "$tmp/found"
        grep -qxF "$name $sym" <<< "$known" && continue
        # Who uses it and which layer defines it, for the message.
        user=$("$nm" -A -P --undefined-only "${archives[$i]}" | awk -v s="$sym" '$2 == s { print $1 }' |
            sed 's/^.*\[\(.*\)\]:$/\1/' | sort -u | tr '\n' ' ')
        owner=
        for j in $(seq $((i + 1)) "$last"); do
            grep -qxF "$sym" "$tmp/def.$j" && { owner=$(basename "${archives[$j]}"); break; }
        done
        echo "FAIL: $name (${user% }) uses $(c++filt "$sym"), defined only in $owner, a layer above"
        fails=$((fails + 1))
    done < "$tmp/up"
done

while read -r entry; do
    [ -n "$entry" ] || continue
    grep -qxF "$entry" "$tmp/found" ||
        { echo "FAIL: '$entry' is no longer an upward reference: remove it from the known list"; fails=$((fails + 1)); }
done <<< "$known"

[ "$fails" -eq 0 ] || { echo "$fails failure(s)"; exit 1; }
echo "library layers: no upward references in ${#archives[@]} archives"
