#!/usr/bin/env bash
# kavro on NVMe disks against dd, in one run of the QEMU PC
# (scripts/qemu-pc.sh): a healthy source on QEMU's nvme controller copied
# onto another NVMe disk by kavro (BIOS disks, reads and writes as NVMe
# commands through the kernel's pass-through, one new series, default
# settings) and by dd iflag=direct oflag=direct bs=128K, each onto a blank
# destination of its own; dd once more with conv=fsync, since kavro flushes
# the destination before its series claims the copy (a flush that reaches the
# host's image as an fdatasync). kavro's copy phase is its whole run less a
# run of the same machine that copies nothing.
# usage: bench/qemu_pc_nvme_bench.sh [MiB]     (BUILD_DIR, default build-bench)
#   KAVRO_BENCH_ROUNDS=N  the copies N times in the one PC (medians; default 3)
#   KAVRO_BENCH_BASELINE=PATH  another kavro binary copies the source too, right
#                         after kavro in each round (ratios by rounds)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/qemu_pc_lib.sh"
mib=${1:-256}
rounds=${KAVRO_BENCH_ROUNDS:-3}
baseline=${KAVRO_BENCH_BASELINE:-}
qemu_bench_start qemu_pc_nvme_bench "$mib"
truncate -s "${mib}M" "$dir/dsta.img" "$dir/dstb.img"
extra=dd
if [ -n "$baseline" ]; then
    cp "$baseline" "$dir/kavro-baseline"
    extra="$extra $dir/kavro-baseline"
fi

qemu_disk src nvme 0 ""
qemu_disk dsta nvme 1 ""
qemu_disk dstb nvme 2 ""

toml=$(printf 'clock = "host"\n[[biosdisk]]\nnumber = 0x80\ncontent = "device:/dev/disk/by-name/src"\n[[biosdisk]]\nnumber = 0x81\ncontent = "device:/dev/disk/by-name/dsta"\nwritable = true\n'; qemu_console)
kavro_folder kavro-healthy "$toml" --bios
kavro_start_folder kavro-healthy kavro-idle

{ echo "rounds=$rounds"; echo "baseline=${baseline:+1}"; } > "$dir/guest.sh"
guest_timing >> "$dir/guest.sh"
guest_kavro_runs >> "$dir/guest.sh"
cat >> "$dir/guest.sh" <<'EOT'
for f in idle healthy; do cp -r "/work/kavro-$f" "/work/fresh-$f"; done
round=1
while [ $round -le $rounds ]; do
    zero dsta
    kavro_in idle
    kavro_in healthy
    same src dsta "kavro, round $round"
    if [ -n "$baseline" ]; then
        zero dsta
        kavro_in healthy /bin/kavro-baseline baseline-healthy
        same src dsta "the baseline kavro, round $round"
    fi
    zero dstb
    a=$(up); /bin/dd if=$d/src of=$d/dstb iflag=direct oflag=direct bs=128K 2> dd.txt; rc=$?; b=$(up)
    report dd-healthy "$a" "$b" "$rc"
    same src dstb "dd, round $round"
    zero dstb
    a=$(up); /bin/dd if=$d/src of=$d/dstb iflag=direct oflag=direct bs=128K conv=fsync 2> dd.txt; rc=$?; b=$(up)
    report dd-fsync-healthy "$a" "$b" "$rc"
    same src dstb "dd conv=fsync, round $round"
    round=$((round + 1))
done
sync
EOT

qemu_bench_run "$extra"

median() {
    awk -v w="$1" '$1 == w { print $2 }' "$dir/times.txt" | sort -n |
        awk '{ t[++n] = $1 } END { if (n) print (n % 2) ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2 }'
}
all() { awk -v w="$1" '$1 == w { s = s (s == "" ? "" : " ") $2 "(" $3 ")" } END { print s }' "$dir/times.txt"; }
bytes=$((mib << 20))
idle=$(median kavro-idle)
whole=$(median kavro-healthy)
dd=$(median dd-healthy)
ddf=$(median dd-fsync-healthy)
copy=$(awk -v a="$whole" -v b="$idle" 'BEGIN { printf "%.2f", a - b }')
echo
echo "NVMe, healthy source, ${mib} MiB, $rounds rounds (medians; seconds, MB/s = 10^6 bytes/s)"
line() { awk -v w="$1" -v s="$2" -v b="$bytes" -v all="$3" \
    'BEGIN { printf "  %-17s %7.2f s %8.2f MB/s  (runs, status: %s)\n", w, s, b / s / 1e6, all }'; }
line "kavro, whole run" "$whole" "$(all kavro-healthy)"
line "kavro, copy phase" "$copy" "whole run less $idle s copying nothing: $(all kavro-idle)"
line "dd" "$dd" "$(all dd-healthy)"
line "dd conv=fsync" "$ddf" "$(all dd-fsync-healthy)"
awk -v w="$whole" -v c="$copy" -v d="$dd" -v f="$ddf" \
    'BEGIN { printf "  kavro / dd throughput: whole run %.2f, copy phase %.2f; against dd conv=fsync %.2f, %.2f\n", d / w, d / c, f / w, f / c }'
if [ -n "$baseline" ]; then
    line "baseline kavro" "$(median baseline-healthy)" "$(all baseline-healthy)"
    awk -v idle="$idle" '$1 == "kavro-healthy" { k[++n] = $2 } $1 == "baseline-healthy" { b[++m] = $2 }
        END { for (i = 1; i <= n && i <= m; i++) { w = w sprintf(" %.3f", k[i] / b[i]); c = c sprintf(" %.3f", (k[i] - idle) / (b[i] - idle)) }
              printf "  kavro / baseline time, round by round: whole run%s; copy phase%s\n", w, c }' "$dir/times.txt"
fi
sed 's/^/  copy check, /' "$dir/checks.txt"
