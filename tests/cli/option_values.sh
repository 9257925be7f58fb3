#!/bin/bash
# Option values: a value that is not wholly what its option takes, or that lies outside what
# the stage can do, is refused with the option's name and exit 1 before anything runs; the
# long forms of help and version answer like the short ones.
set -u
prog="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
no_output="Must supply at least one output file"

# Each case: option|value|what follows the banner. "bad" stands for the invalid-value line,
# "range:TEXT" for the out-of-range line, "ok" for a value that is taken.
while IFS='|' read -r option value want; do
    [ -z "$option" ] && continue
    case $want in
    bad) want="$prog: invalid value '$value' for option '$option'" ;;
    range:*) want="$prog: value '$value' for option '$option' is out of range (${want#range:})" ;;
    ok) want=$no_output ;;
    esac
    "$prog" "$option" "$value" > "$tmp/out" 2> "$tmp/err"
    rc=$?
    got=$(tail -n +7 "$tmp/err")
    if [ "$rc" -ne 1 ] || [ "$got" != "$want" ] || [ -s "$tmp/out" ]; then
        echo "FAIL: $option '$value' (exit $rc): $got"
        echo "      wanted: $want"
        fails=$((fails + 1))
    fi
done << 'EOF2'
-vol|loud|bad
-vol|256|ok
-vol|65536|ok
-vol|65537|range:0 to 65536
-vol|2147483647|range:0 to 65536
-vol|-256|range:0 to 65536
-ss|abc|bad
-ss|1,5|bad
-ss|1:30|bad
-ss|1e300|bad
-ss|-|bad
-ss|1:00:00.5|ok
-ss|90.25|ok
-ss|-5|range:0 to 1000000 hours
-ss|99999999999999999999|range:0 to 1000000 hours
-ss|3600000001|range:0 to 1000000 hours
-t|-5|range:0 to 1000000 hours
-t|1e300|bad
-t|10s|bad
-t|0|ok
-itsoffset|-2.5|ok
-itsoffset|-3600000001|range:-1000000 to 1000000 hours
-itsoffset|2x|bad
-timestamp|2007-01-01|bad
-timestamp|20070101T120000Z|ok
-timestamp|yesterday|bad
-timestamp|now|ok
-s|640x480x|Incorrect frame size
-s|640x|Incorrect frame size
-s|640x480|ok
-s|4cif|ok
-r|25x|Incorrect frame rate
-r|30000/1001x|Incorrect frame rate
-r|29.97|ok
-ar|2147483647|range:1 to 192000
-ar|0|range:1 to 192000
-ar|44.1k|bad
-ar|192000|ok
-ac|2147483647|range:1 to 8
-ac|0|range:1 to 8
-ac|two|bad
-ac|8|ok
-async|1000000000|range:0 to 192000
-async|-1|range:0 to 192000
-async|1|ok
-vframes|abc|bad
-vframes|10.5|bad
-dframes|99999999999|bad
-fs|99999999999999999999999|bad
-fs|-1|range:0 or more
-fs|1000000|ok
-aq|1e400|bad
-aq|nan|bad
-aq|3.5|ok
-muxdelay|junk|bad
-muxdelay|1e10|range:0 to 2000 seconds
-muxpreload|-1|range:0 to 2000 seconds
-dc|-2147483648|range:8 to 11
-dc|9|ok
-threads|2x|bad
-v|loud|bad
-vc|0x2|ok
-vc|2q|bad
-qdiff|3x|qdiff must be >= 1 and <= 31
-qscale|2,5|qscale must be > 0.0 and <= 255
-pass|1x|pass number can be only 1 or 2
-croptop|abc|Incorrect top crop size
-padleft|4px|Incorrect left pad size
-padleft|2147483646|Incorrect left pad size
-padcolor|FF00GG|Incorrect pad color: FF00GG (use 000000 to FFFFFF)
-map|0|bad
-map|0:1:2|bad
-map_meta_data|0:0x|bad
EOF2

# --help and --version are -h and -version: same output, same status.
for pair in "--help -h" "--version -version"; do
    set -- $pair
    "$prog" "$1" > "$tmp/long.out" 2> "$tmp/long.err"
    rc_long=$?
    "$prog" "$2" > "$tmp/short.out" 2> "$tmp/short.err"
    rc_short=$?
    if [ "$rc_long" -ne 1 ] || [ "$rc_short" -ne 1 ] || ! cmp -s "$tmp/long.out" "$tmp/short.out" ||
        ! cmp -s <(tail -n +7 "$tmp/long.err") <(tail -n +7 "$tmp/short.err"); then
        echo "FAIL: $1 differs from $2 (exit $rc_long / $rc_short)"
        tail -n 2 "$tmp/long.err"
        fails=$((fails + 1))
    fi
done
"$prog" --help 2> /dev/null | grep -q "^usage: tavrin " || { echo "FAIL: --help: no usage"; fails=$((fails + 1)); }

[ "$fails" -eq 0 ] || exit 1
echo "option_values: ok"
