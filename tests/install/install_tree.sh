#!/bin/bash
# cmake --install into a scratch root holds exactly the expected files; every installed header
# compiles on its own against the installed tree; and pkg-config's flags for libsonvid build
# a small program that decodes an MP2 file through the installed shared libraries, giving the
# samples tavrin gives and, within a decoder's rounding, those of mpg123.
set -u
. "$(dirname "$0")/common.sh"
need cmake pkg-config g++ sox twolame mpg123 python3

root=$tmp/root
install_into "$root"
(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) > "$tmp/got"
expected_files > "$tmp/want"
diff "$tmp/want" "$tmp/got" > "$tmp/diff" || { fail "installed files (< missing, > extra)"; cat "$tmp/diff"; }

# The shared libraries are named after their versions and find each other by those names.
for lib in "plinth $plinth_v" "sonvid $sonvid_v" "conmux $conmux_v"; do
    set -- $lib
    soname=$(objdump -p "$root/usr/$libdir/lib$1.so.$2" | awk '$1 == "SONAME" { print $2 }')
    [ "$soname" = "lib$1.so.${2%%.*}" ] || fail "lib$1: soname '$soname'"
done

# Every header compiles alone, with nothing but the installed tree on the include path (from
# an empty folder, where a quoted include finds nothing else).
mkdir "$tmp/empty"
(cd "$tmp/empty" && xargs -P 4 -I{} sh -c 'printf "#include \"%s\"\n" "$1" |
    g++ -std=c++20 -fsyntax-only -I"$2" -x c++ - 2>&1 | sed "s|^|$1: |"' _ {} \
    "$root/usr/include/tavrin" < "$build/public_headers.txt") > "$tmp/headers.log"
[ -s "$tmp/headers.log" ] && { fail "headers that do not compile alone:"; head -n 40 "$tmp/headers.log"; }

flags=$(pkgconfig_in "$root" --cflags --libs libsonvid) || fail "pkg-config --cflags --libs libsonvid"
case " $flags " in
    *" -I$root/usr/include/tavrin "*) ;;
    *) fail "pkg-config flags '$flags' lack the installed include folder" ;;
esac
g++ -std=c++20 -O1 "$src/tests/install/decode_mp2.cpp" $flags -o "$tmp/decode_mp2" 2> "$tmp/cc.log" ||
    { fail "the MP2 program does not build with pkg-config's flags"; cat "$tmp/cc.log"; }

cd "$tmp" || exit 1
sox -n -r 48000 -c 2 -b 16 a.wav synth 3 sine 440 sine 1000 2> /dev/null
twolame -b 192 a.wav a.mp2 > /dev/null 2>&1 || fail "twolame"
export LD_LIBRARY_PATH=$root/usr/$libdir
ldd ./decode_mp2 | grep -q "libsonvid.so.${sonvid_v%%.*} => $root/usr/$libdir/" ||
    fail "the program does not use the installed libsonvid: $(ldd ./decode_mp2)"
./decode_mp2 a.mp2 ours.raw > out.txt || fail "decode_mp2 exit $?"
grep -qx "125 frames, 48000 Hz, 2 channels" out.txt || fail "decode_mp2 says '$(cat out.txt)'"
unset LD_LIBRARY_PATH
"$root/usr/bin/tavrin" -i a.mp2 -f s16le tavrin.raw 2> /dev/null || fail "installed tavrin exit $?"
cmp -s ours.raw tavrin.raw || fail "the program's samples differ from tavrin's"
mpg123 -q -s a.mp2 > mpg123.raw 2> /dev/null
python3 - ours.raw mpg123.raw << 'PY' || fail "against mpg123"
import array, math, sys
a, b = (array.array('h', open(f, 'rb').read()) for f in sys.argv[1:3])
if len(a) != len(b):
    sys.exit(f"{len(a)} samples, mpg123 {len(b)}")
err = sum((x - y) ** 2 for x, y in zip(a, b))
snr = 10 * math.log10(sum(y * y for y in b) / max(err, 1))
if snr < 80:
    sys.exit(f"SNR {snr:.1f} dB against mpg123")
PY

[ "$fails" = 0 ] || exit 1
echo "install tree, headers and a pkg-config build checked"
