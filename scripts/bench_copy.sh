#!/usr/bin/env bash
# Whole-copy benchmarks against dd and GNU ddrescue, in one run:
#   1. a healthy 4 GiB image (wall-clock throughput ratios);
#   2. a 20 GiB disk with a dead head, for three jump sizes (virtual clock);
#   3. a 3 TiB disk with the same dead head, over 64 GiB across sector 2^32,
#      beside the same range of a 64 GiB disk (virtual clock, peak memory);
#   4. "durable": a healthy copy and one with 10,000 scattered defects, made
#      durable before claimed, against the same copies by kavro as
#      BASELINE_REF builds it (default 8e21d04, the last that flushed nothing);
#   5. the jump that adapts on failing-head layouts (1 GiB dead head, a 1 TB
#      zoned one, a weak head, scattered defects, a scratch) beside ddrescue
#      in its test mode (virtual clock); HEADS_SECTORS sizes the zoned disk.
# BUILD_DIR picks the build folder, BENCH_DIR the scratch folder (about 12 GiB
# free space needed). Pass "healthy", "deadhead", "bigdisk", "heads" or "durable" to run only one of them
# ("all" leaves "durable" out).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build-bench}
scratch=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kavro-bench-XXXXXX")}

./scripts/deps.sh gddrescue

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRO_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target kavro copy_bench >/dev/null
bench=$(find "$build" -name copy_bench -type f -perm -u+x | head -n 1)

which=${1:-all}
echo "ddrescue: $(ddrescue --version | head -n 1)"
if [ "$which" = all ] || [ "$which" = healthy ]; then "$bench" healthy "$scratch"; fi
if [ "$which" = all ] || [ "$which" = deadhead ]; then "$bench" deadhead "$scratch"; fi
if [ "$which" = all ] || [ "$which" = bigdisk ]; then "$bench" bigdisk "$scratch"; fi
if [ "$which" = all ] || [ "$which" = heads ]; then "$bench" heads "$scratch" "" "${HEADS_SECTORS:-2147483648}"; fi
if [ "$which" = durable ]; then
    base_src=$(mktemp -d "${TMPDIR:-/tmp}/kavro-baseline-XXXXXX")
    git archive "${BASELINE_REF:-8e21d04}" | tar -x -C "$base_src"
    cmake -S "$base_src" -B "$base_src/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$base_src/build" -j4 --target kavro >/dev/null
    "$bench" durable "$scratch" "$(find "$base_src/build" -name kavro -type f -perm -u+x | head -n 1)"
    rm -rf "$base_src"
fi
rm -rf "$scratch"
