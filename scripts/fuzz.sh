#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short time, each in a
# 256 MiB memory cap, starting from its seed corpus. New inputs go to a scratch
# directory, never into the source tree. A crash keeps its input in build/.
set -uo pipefail
dir=$1
seconds=${2:-15}
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0
# ASan's quarantine of freed blocks (256 MiB by default) would alone fill the
# memory cap, so keep it small; leaks still count as failures.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}
for target in "$dir"/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    scratch=$(mktemp -d)
    echo "=== fuzz $name for ${seconds}s"
    if ! (cd "$dir" && "$target" -max_total_time="$seconds" -rss_limit_mb=256 -malloc_limit_mb=256 \
            -timeout=10 -print_final_stats=0 -artifact_prefix="$dir/$name-" \
            "$scratch" "$root/fuzz/corpus/$name" >"$dir/$name.log" 2>&1); then
        echo "fuzz target $name failed:"; tail -n 40 "$dir/$name.log"; status=1
    else
        grep -E '^Done|#[0-9]+.*DONE' "$dir/$name.log" | tail -n 1
    fi
    rm -rf "$scratch"
done
exit $status
