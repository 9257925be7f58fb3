#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short time, each in a
# 256 MiB memory cap, starting from its seed corpus, as many at once as there are
# cores (or TAVRIN_JOBS). New inputs go to a scratch directory, never into the
# source tree. A crash keeps its input in the build directory.
set -uo pipefail
dir=$1
seconds=${2:-15}
root="$(cd "$(dirname "$0")/.." && pwd)"
# ASan's quarantine of freed blocks (256 MiB by default) would alone fill the
# memory cap, so keep it small; leaks still count as failures.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}

run_one() {
    local target=$1 dir=$2 seconds=$3 root=$4
    local name scratch status
    name=$(basename "$target")
    scratch=$(mktemp -d)
    (cd "$dir" && "$target" -max_total_time="$seconds" -rss_limit_mb=256 -malloc_limit_mb=256 \
        -timeout=10 -print_final_stats=0 -artifact_prefix="$dir/$name-" \
        "$scratch" "$root/fuzz/corpus/$name" >"$dir/$name.log" 2>&1)
    status=$?
    rm -rf "$scratch"
    if [ $status -ne 0 ]; then
        echo "fuzz target $name failed:"; tail -n 40 "$dir/$name.log"
        return 1
    fi
    echo "fuzz $name: $(grep -E '^Done' "$dir/$name.log" | tail -n 1)"
}
export -f run_one

ls "$dir"/fuzz/*_fuzz >/dev/null 2>&1 || { echo "no fuzz targets in $dir"; exit 1; }
printf '%s\n' "$dir"/fuzz/*_fuzz |
    xargs -P "${TAVRIN_JOBS:-$(nproc)}" -I{} bash -c 'run_one "$@"' _ {} "$dir" "$seconds" "$root"
