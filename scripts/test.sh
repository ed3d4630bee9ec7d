#!/usr/bin/env bash
# Builds everything and runs all tests. BUILD_DIR picks the build folder,
# KAVRO_SANITIZE=1 builds with the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
san=OFF; [ "${KAVRO_SANITIZE:-0}" = 1 ] && san=ON
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_SANITIZE=$san >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
