#!/usr/bin/env bash
# Installs the Debian packages that building and testing tavrin need, and only those
# that are missing. Recommended packages are never installed: one peer tool recommends
# software this project must not have on the machine.
set -euo pipefail

need_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

native=(
    build-essential cmake ninja-build pkg-config time
    g++-multilib
    liba52-0.7.4-dev zlib1g-dev libsoxr-dev
    googletest
    clang libclang-rt-14-dev
    # Every peer tool a test runs, so that CI skips none: sox and soxi, mpg123, twolame,
    # lame, mpeg2enc, mplex, y4mcolorbars and y4mscaler, mpeg2dec, mediainfo, vcdimager,
    # dvdauthor, python3 (a52dec comes with liba52-0.7.4-dev above).
    sox mpg123 twolame lame mjpegtools mpeg2dec mediainfo
    vcdimager dvdauthor python3
    # The install tests: the manual page (man, groff, col), the completion, the package.
    man-db groff-base bsdextrautils bash-completion lintian
    # The README's batch conversion.
    parallel
)
# The 32-bit x86 build links against these through multiarch.
foreign=(zlib1g-dev:i386 liba52-0.7.4:i386 libsoxr0:i386)

want_32bit=1
[ "${TAVRIN_NO_32BIT:-0}" = 1 ] && want_32bit=0

missing=()
for p in "${native[@]}"; do is_installed "$p" || missing+=("$p"); done
if [ "$want_32bit" = 1 ]; then
    for p in "${foreign[@]}"; do is_installed "$p" || missing+=("$p"); done
fi

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

echo "installing: ${missing[*]}"
if [ "$want_32bit" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_root dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
need_root apt-get update -qq
need_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
