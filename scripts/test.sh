#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in every build
# configuration: optimised, AddressSanitizer + UndefinedBehaviorSanitizer,
# 32-bit x86, and a short libFuzzer run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=${TAVRIN_JOBS:-$(nproc)}
configs=${TAVRIN_CONFIGS:-"release sanitize m32 fuzz"}
status=0

configure_and_test() {
    local name=$1; shift
    local dir="$root/build/$name"
    echo "=== $name: configure and build"
    mkdir -p "$dir"
    cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    ninja -C "$dir" -j "$jobs" || return 1
    echo "=== $name: tests"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 || return 1
}

mkdir -p build
for config in $configs; do
    case $config in
    release)
        configure_and_test release -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=ON || status=1 ;;
    sanitize)
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
            configure_and_test sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE=ON -DTAVRIN_TESTS=ON \
            -DTAVRIN_BENCH=OFF || status=1 ;;
    m32)
        configure_and_test m32 -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=ON \
            -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
            -DTAVRIN_A52_LIBRARY=/usr/lib/i386-linux-gnu/liba52-0.7.4.so \
            -DTAVRIN_SOXR_LIBRARY=/usr/lib/i386-linux-gnu/libsoxr.so.0 \
            -DZLIB_LIBRARY=/usr/lib/i386-linux-gnu/libz.so -DTAVRIN_BENCH=OFF || status=1 ;;
    fuzz)
        echo "=== fuzz: build"
        cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_FUZZ=ON \
            >"$root/build/fuzz.configure.log" 2>&1 || { cat "$root/build/fuzz.configure.log"; status=1; continue; }
        if ninja -C "$root/build/fuzz" -j "$jobs"; then
            # This build runs no CTest, so its archives get the layering check here.
            d="$root/build/fuzz"
            bash tests/library_layers.sh "$(sed -n 's/^CMAKE_NM:FILEPATH=//p' "$d/CMakeCache.txt")" \
                "$d/libplinth.a" "$d/libsonvid.a" "$d/libconmux.a" "$d/libtavrin_frontend.a" || status=1
            bash scripts/fuzz.sh "$root/build/fuzz" "${FUZZ_SECONDS:-15}" || status=1
        else
            status=1
        fi ;;
    *)
        echo "unknown configuration $config"; status=1 ;;
    esac
done

if [ $status -eq 0 ]; then echo "all configurations passed"; else echo "SOME CONFIGURATIONS FAILED"; fi
exit $status
