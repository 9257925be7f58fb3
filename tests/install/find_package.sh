#!/bin/bash
# A separate CMake project finds the installed libraries with find_package(tavrin) and builds
# a program against the shared and one against the static libraries; both read a WAV file and
# an MP2 file through the container library as tavrin describes them.
set -u
. "$(dirname "$0")/common.sh"
need cmake ninja g++ sox twolame

root=$tmp/root
install_into "$root"
cmake -S "$src/tests/install/find_package" -B "$tmp/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" > "$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log"; fail "find_package(tavrin) in a separate project"; exit 1; }
ninja -C "$tmp/consumer" > "$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log"; fail "building against the found libraries"; exit 1; }

readelf -d "$tmp/consumer/describe_shared" | grep -q "NEEDED.*libconmux.so.${conmux_v%%.*}" ||
    fail "describe_shared does not use the shared libconmux"
readelf -d "$tmp/consumer/describe_static" | grep -qE "NEEDED.*lib(conmux|sonvid|plinth)" &&
    fail "describe_static uses a shared tavrin library"

cd "$tmp" || exit 1
sox -n -r 44100 -c 1 -b 16 a.wav synth 1 sine 440 2> /dev/null
sox -n -r 48000 -c 2 -b 16 b.wav synth 1 sine 440 2> /dev/null
twolame -b 160 b.wav b.mp2 > /dev/null 2>&1 || fail "twolame"
want_versions="VERSIONS $("$root/usr/bin/tavrin" -version 2>&1 | tail -n 3 | awk '{ printf "%s%s", sep, $2; sep = " " }')"
for f in a.wav b.mp2; do
    want=$("$root/usr/bin/tavrin" -i "$f" 2>&1 | sed -n 's/^  Stream #0\.0: /STREAM /p')
    for program in describe_shared describe_static; do
        got=$(LD_LIBRARY_PATH=$root/usr/$libdir "$tmp/consumer/$program" "$f") ||
            { fail "$program $f: exit $?"; continue; }
        [ "$got" = "$want_versions
$want" ] || fail "$program $f: '$got', tavrin: '$want_versions / $want'"
    done
done

[ "$fails" = 0 ] || exit 1
echo "find_package(tavrin) checked with the shared and the static libraries"
