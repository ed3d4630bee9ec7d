#!/usr/bin/env bash
# Installs what the build needs (scripts/deps.sh), builds kavro and runs it
# on the built-in demo machine in a working folder (demo/ by default) that
# has series/ and configs/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kavro pitlog
work=${1:-demo}
mkdir -p "$work/series" "$work/configs"
cd "$work"
exec "$root/build/src/shell/kavro"
