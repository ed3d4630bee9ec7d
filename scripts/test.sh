#!/usr/bin/env bash
# Installs what the build needs (scripts/deps.sh), builds everything with
# warnings as errors and runs all tests. BUILD_DIR picks the build folder,
# BUILD_TYPE the CMake build type (RelWithDebInfo), KAVRO_SANITIZE=1 builds
# with the address and undefined-behaviour sanitizers. The QEMU PC's tests (label
# qemu) run only with KAVRO_QEMU=1, or alone: ctest --test-dir build -L qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh gddrescue   # the mapfile scenarios run the real ddrescue
dir=${BUILD_DIR:-build}
type=${BUILD_TYPE:-RelWithDebInfo}
san=OFF; [ "${KAVRO_SANITIZE:-0}" = 1 ] && san=ON
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DKAVRO_SANITIZE=$san -DKAVRO_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"
skip=(-LE qemu); [ "${KAVRO_QEMU:-0}" = 1 ] && skip=()
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "${skip[@]}"
