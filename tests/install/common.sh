# Shared by the install tests, which run as: SCRIPT BUILD_DIR SOURCE_DIR LIBDIR
# (LIBDIR as the build installs it, relative to the prefix). Sourced, not run.
build=$1
src=$2
libdir=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
need() {
    for tool in "$@"; do
        command -v "$tool" > /dev/null || { echo "SKIP: $tool missing"; exit 77; }
    done
}

# version LIB: the version its header defines, as "51.40.4".
version() {
    local header=$1 prefix=$2
    local parts=()
    for part in MAJOR MINOR MICRO; do
        parts+=("$(sed -n "s/^#define ${prefix}_VERSION_$part \([0-9]*\)$/\1/p" "$src/$header")")
    done
    local IFS=.
    echo "${parts[*]}"
}
plinth_v=$(version util/version.h PLINTH)
sonvid_v=$(version codec/version.h SONVID)
conmux_v=$(version container/version.h CONMUX)

# install_into ROOT: cmake --install with prefix /usr under ROOT.
install_into() {
    DESTDIR=$1 cmake --install "$build" --prefix /usr > "$tmp/install.log" 2>&1 ||
        { cat "$tmp/install.log"; echo "FAIL: cmake --install"; exit 1; }
}

# The files (and symbolic links) an install holds, relative to the root, sorted.
expected_files() {
    {
        echo usr/bin/tavrin
        for lib in "plinth $plinth_v" "sonvid $sonvid_v" "conmux $conmux_v"; do
            set -- $lib
            echo "usr/$libdir/lib$1.a"
            echo "usr/$libdir/lib$1.so"
            echo "usr/$libdir/lib$1.so.${2%%.*}"
            echo "usr/$libdir/lib$1.so.$2"
            echo "usr/$libdir/pkgconfig/lib$1.pc"
        done
        for f in tavrinConfig.cmake tavrinConfigVersion.cmake tavrinTargets.cmake \
                 tavrinTargets-release.cmake; do
            echo "usr/$libdir/cmake/tavrin/$f"
        done
        sed 's|^|usr/include/tavrin/|' "$build/public_headers.txt"
        echo usr/share/man/man1/tavrin.1.gz
        echo usr/share/bash-completion/completions/tavrin
        echo usr/share/doc/tavrin/copyright
        echo usr/share/doc/tavrin/changelog.gz
    } | LC_ALL=C sort
}

# pkg-config as a program built against ROOT sees it.
pkgconfig_in() {
    local root=$1; shift
    PKG_CONFIG_SYSROOT_DIR=$root \
        PKG_CONFIG_LIBDIR="$root/usr/$libdir/pkgconfig:$(pkg-config --variable pc_path pkg-config)" \
        pkg-config "$@"
}
