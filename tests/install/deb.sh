#!/bin/bash
# The Debian package CPack makes from the build: it holds exactly the files cmake --install
# puts under /usr, declares the libraries the binaries need (as dpkg-shlibdeps finds them)
# and the shared libraries' shlibs and ldconfig trigger, unpacks into a scratch root whose
# program runs, and lintian reports no error about it.
set -u
. "$(dirname "$0")/common.sh"
need cpack dpkg-deb lintian

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" > "$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack -G DEB"; exit 1; }
deb=$(ls "$tmp"/pkg/*.deb 2> /dev/null | head -n 1)
[ -n "$deb" ] || { fail "cpack made no .deb"; exit 1; }

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort > "$tmp/got"
expected_files > "$tmp/want"
diff "$tmp/want" "$tmp/got" > "$tmp/diff" || { fail "package files (< missing, > extra)"; cat "$tmp/diff"; }

[ "$(dpkg-deb -f "$deb" Package)" = tavrin ] || fail "package name $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in liba52-0.7.4 libsoxr0 libc6 libstdc++6; do
    tr ',' '\n' <<< "$depends" | awk '{ print $1 }' | grep -qxF "$lib" ||
        fail "Depends '$depends' lacks $lib"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -x -O ./triggers 2> /dev/null | grep -qx 'activate-noawait ldconfig' ||
    fail "no ldconfig trigger"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -O ./shlibs 2> /dev/null > "$tmp/shlibs"
for lib in "plinth ${plinth_v%%.*}" "sonvid ${sonvid_v%%.*}" "conmux ${conmux_v%%.*}"; do
    set -- $lib
    grep -q "^lib$1 $2 tavrin " "$tmp/shlibs" || fail "shlibs lacks lib$1 $2: $(cat "$tmp/shlibs")"
done

root=$tmp/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
# The unpacked program runs and reports the libraries' versions.
int_version() { IFS=. read -r a b c <<< "$1"; echo $(( a * 65536 + b * 256 + c )); }
got=$("$root/usr/bin/tavrin" -version 2>&1 | tail -n 3 | awk '{ print $2 }' | tr '\n' ' ')
want="$(int_version "$plinth_v") $(int_version "$sonvid_v") $(int_version "$conmux_v") "
[ "$got" = "$want" ] || fail "the unpacked tavrin -version gives '$got', wanted '$want'"

# Errors only: a package that also carries the libraries' development files draws warnings
# about their names and links, which its one-package design accepts.
lintian --tag-display-limit 0 "$deb" > "$tmp/lintian" 2>&1
grep -E '^E: ' "$tmp/lintian" && fail "lintian reports errors"

[ "$fails" = 0 ] || exit 1
echo "package checked: $(basename "$deb"), $(wc -l < "$tmp/got") files, $(grep -c '^W: ' "$tmp/lintian") lintian warnings"
