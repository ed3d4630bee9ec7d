#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, with the address and
# undefined-behaviour sanitizers) and runs them all at once, SECONDS each
# (default 30), starting from the seeds in tests/fuzz/corpus/TARGET. Fails
# when a target crashes, hangs (10 s on one input), leaks or runs out of
# memory; the input that did it is kept in BUILD_DIR/fuzz/TARGET/ (add it to
# tests/fuzz/corpus/TARGET with the fix). BUILD_DIR picks the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-30}
dir=${BUILD_DIR:-build-fuzz}
case "$seconds" in '' | 0 | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac

./scripts/deps.sh clang libclang-rt-14-dev
CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_FUZZ=ON -DKAVRO_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_targets
dir=$(cd "$dir" && pwd)

# The targets write every input as a file: memory is much faster than disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

targets=()
for bin in "$dir"/tests/fuzz/fuzz_*; do
    [ -f "$bin" ] && [ -x "$bin" ] && targets+=("$(basename "$bin")")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz targets built" >&2; exit 1; }

pids=()
for t in "${targets[@]}"; do
    work="$dir/fuzz/$t"
    rm -rf "$work"
    mkdir -p "$work/corpus"
    # New inputs go to the work corpus; the seeds in the tree are only read.
    "$dir/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$root/tests/fuzz/corpus/$t" \
        >"$work/log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    work="$dir/fuzz/$t"
    rc=0
    wait "${pids[$i]}" || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    found=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' \) | sort)
    if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
        failed=1
        echo "$t: FAILED (status $rc) after ${runs:-?} executions"
        grep -E 'ERROR|runtime error|SUMMARY' "$work/log" | head -n 5 | sed 's/^/    /'
        for f in $found; do echo "    input: $f"; done
        echo "    log: $work/log"
    else
        printf '%-26s %10s executions, corpus %s\n' "$t:" "${runs:-?}" "$(find "$work/corpus" -type f | wc -l)"
    fi
done
exit $failed
