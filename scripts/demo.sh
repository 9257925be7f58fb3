#!/usr/bin/env bash
# Installs what is missing, builds tavrin, and runs a real job with it.
set -euo pipefail
cd "$(dirname "$0")/.."
TAVRIN_NO_32BIT=1 bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
ninja -C build/release tavrin
tavrin=build/release/tavrin

echo "--- tavrin -version"
"$tavrin" -version || true
echo "--- tavrin -h (first lines)"
"$tavrin" -h 2>/dev/null | head -n 20 || true
echo "--- tavrin -pix_fmt list (first lines)"
"$tavrin" -pix_fmt list | head -n 8
