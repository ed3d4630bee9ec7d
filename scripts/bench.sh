#!/bin/sh
# Builds the benchmarks (release) and runs the DMA block copy against dd.
# usage: scripts/bench.sh [MiB] [rounds]
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build-bench}"
"$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRO_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target bench_dma_copy
"$build/bench/bench_dma_copy" "$@"
