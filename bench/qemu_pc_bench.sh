#!/usr/bin/env bash
# kavro through ATA pass-through against dd and GNU ddrescue, in one run of
# the QEMU PC (scripts/qemu-pc.sh), on the same disks:
#   healthy: a 256 MiB source copied by kavro, by dd iflag=direct
#            oflag=direct bs=128K and by ddrescue -d;
#   damaged: a source with scattered UNC sectors and one bad band, copied by
#            kavro (one new series, default settings) and by ddrescue -d
#            (default run), with the failed reads the disk plugin counted and
#            the readable sectors each brought over.
# kavro's whole run counts its start and its end: source and destination are
# each the master of its own cable, as a technician plugs two disks, and
# discovery waits IDWaitTime on each of the two empty slave positions, as it
# must (two disks on one cable would leave a whole cable empty, which costs
# more). Its copy phase is that run less a run of the same machine that
# copies nothing.
# usage: bench/qemu_pc_bench.sh [MiB]     (BUILD_DIR, default build-bench)
#   KAVRO_BENCH_ROUNDS=N  the healthy copies N times in the one PC (medians; default 3)
#   KAVRO_BENCH_DAMAGED=0 leaves the damaged source out
#   KAVRO_BENCH_READ_AHEAD=true|false  kavro's source with read_ahead set so (default: the
#                         program's own default, the key left out); "compare": each round
#                         also copies with read_ahead = true, right after kavro (ratios by rounds)
#   KAVRO_BENCH_FLOOR=1   each round also times dd's read of the source alone, its write of
#                         the destination alone and both at once: what a copy that
#                         overlaps the two can reach on these disks
#   KAVRO_BENCH_SRC_BUS, KAVRO_BENCH_DST_BUS  "ahci" (default) or "ide": where the healthy
#                         source and the destinations sit (the damaged sources stay on AHCI)
#   KAVRO_BENCH_BASELINE=PATH  another kavro binary (one that flushes nothing, say) copies
#                         the healthy source too, right after kavro in each round (ratios by rounds)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/qemu_pc_lib.sh"
mib=${1:-256}
rounds=${KAVRO_BENCH_ROUNDS:-3}
damaged=${KAVRO_BENCH_DAMAGED:-1}
read_ahead=${KAVRO_BENCH_READ_AHEAD:-}
src_bus=${KAVRO_BENCH_SRC_BUS:-ahci}
dst_bus=${KAVRO_BENCH_DST_BUS:-ahci}
floor=${KAVRO_BENCH_FLOOR:-}
ahead_line=""
case $read_ahead in
"" | compare) ;;
true | false) ahead_line="read_ahead = $read_ahead" ;;
*) echo "KAVRO_BENCH_READ_AHEAD: true, false or compare" >&2; exit 2 ;;
esac
baseline=${KAVRO_BENCH_BASELINE:-}
qemu_bench_start qemu_pc_bench "$mib" gddrescue
sectors=$((mib * 2048))
cp "$dir/src.img" "$dir/dmgk.img"
cp "$dir/src.img" "$dir/dmgr.img"
truncate -s "${mib}M" "$dir/dsta.img" "$dir/dstb.img"
extra="dd ddrescue"
if [ -n "$baseline" ]; then
    cp "$baseline" "$dir/kavro-baseline"
    extra="$extra $dir/kavro-baseline"
fi

damaged_defects "$dir/dmg.defects" "$sectors"
cp "$dir/dmg.defects" "$dir/dmgk.defects"
cp "$dir/dmg.defects" "$dir/dmgr.defects"

# On IDE the source is the primary master, the destinations the secondary's two.
at() { if [ "$1" = ide ]; then echo "$3"; else echo "$2"; fi; }
qemu_disk src "$src_bus" "$(at "$src_bus" 0 0)" "HEALTHY SOURCE"
qemu_disk dmgk ahci 1 "DAMAGED SOURCE" dmgk.defects
qemu_disk dmgr ahci 2 "DAMAGED SOURCE" dmgr.defects
qemu_disk dsta "$dst_bus" "$(at "$dst_bus" 3 2)" "DESTINATION A"
qemu_disk dstb "$dst_bus" "$(at "$dst_bus" 4 3)" "DESTINATION B"

# One kavro folder per source, copied onto dsta: a new series, defaults.
kavro_folder kavro-healthy "$(passthrough_toml src dsta "$ahead_line")"
kavro_folder kavro-damaged "$(passthrough_toml dmgk dsta "$ahead_line")"
kavro_start_folder kavro-healthy kavro-idle
compare=""
if [ "$read_ahead" = compare ]; then
    kavro_folder kavro-ahead "$(passthrough_toml src dsta "read_ahead = true")"
    compare=1
fi

{ echo "rounds=$rounds"; echo "damaged=$damaged"; echo "baseline=${baseline:+1}"; echo "compare=$compare"; echo "floor=$floor"; echo "blocks=$((mib * 8))"; } > "$dir/guest.sh"
guest_timing >> "$dir/guest.sh"
guest_kavro_runs >> "$dir/guest.sh"
cat >> "$dir/guest.sh" <<'EOF'
for f in idle healthy damaged ${compare:+ahead}; do cp -r "/work/kavro-$f" "/work/fresh-$f"; done
round=1
while [ $round -le $rounds ]; do
    # Each copy starts from a blank destination.
    zero dsta
    kavro_in idle
    kavro_in healthy
    same src dsta "kavro, round $round"
    if [ -n "$baseline" ]; then
        zero dsta
        kavro_in healthy /bin/kavro-baseline baseline-healthy
        same src dsta "the baseline kavro, round $round"
    fi
    if [ -n "$compare" ]; then
        zero dsta
        kavro_in ahead kavro ahead-healthy
        same src dsta "kavro with read_ahead, round $round"
    fi
    zero dstb
    a=$(up); /bin/dd if=$d/src of=$d/dstb iflag=direct oflag=direct bs=128K 2> dd.txt; rc=$?; b=$(up)
    report dd-healthy "$a" "$b" "$rc"
    same src dstb "dd, round $round"
    zero dstb
    rm -f ddrescue-healthy.map
    a=$(up); /bin/ddrescue -d -f -q $d/src $d/dstb ddrescue-healthy.map > ddrescue-healthy.txt 2>&1; rc=$?; b=$(up)
    report ddrescue-healthy "$a" "$b" "$rc"
    same src dstb "ddrescue, round $round"
    if [ -n "$floor" ]; then
        a=$(up); /bin/dd if=$d/src of=/dev/null iflag=direct bs=128K 2> /dev/null; b=$(up)
        report read-only "$a" "$b" 0
        a=$(up); /bin/dd if=/dev/zero of=$d/dstb oflag=direct bs=128K count=$blocks 2> /dev/null; b=$(up)
        report write-only "$a" "$b" 0
        a=$(up)
        /bin/dd if=$d/src of=/dev/null iflag=direct bs=128K 2> /dev/null &
        /bin/dd if=/dev/zero of=$d/dstb oflag=direct bs=128K count=$blocks 2> /dev/null
        wait
        b=$(up)
        report both-at-once "$a" "$b" 0
    fi
    round=$((round + 1))
done
if [ "$damaged" = 0 ]; then sync; exit 0; fi
zero dsta
zero dstb
kavro_in damaged
# Not quiet: its last status gives its own count of read errors.
a=$(up); /bin/ddrescue -d -f $d/dmgr $d/dstb ddrescue-damaged.map > ddrescue-damaged.txt 2>&1; rc=$?; b=$(up)
report ddrescue-damaged "$a" "$b" "$rc"
sync
EOF

qemu_bench_run "$extra"

# The median of what `times.txt` holds for $1, and the statuses seen.
median() {
    awk -v w="$1" '$1 == w { print $2 }' "$dir/times.txt" | sort -n |
        awk '{ t[++n] = $1 } END { if (n) print (n % 2) ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2 }'
}
statuses() { awk -v w="$1" '$1 == w { s = s (s == "" ? "" : ",") $3 } END { print s }' "$dir/times.txt"; }
all() { awk -v w="$1" '$1 == w { s = s (s == "" ? "" : " ") $2 } END { print s }' "$dir/times.txt"; }
bytes=$((mib << 20))
idle=$(median kavro-idle)
whole=$(median kavro-healthy)
dd=$(median dd-healthy)

echo
echo "healthy source, ${mib} MiB, $rounds rounds (medians; seconds, MB/s = 10^6 bytes/s; exit statuses)"
line() { awk -v w="$1" -v s="$2" -v b="$bytes" -v rc="$3" -v all="$4" \
    'BEGIN { printf "  %-17s %7.2f s %8.2f MB/s  (status %s; runs: %s)\n", w, s, b / s / 1e6, rc, all }'; }
line "kavro, whole run" "$whole" "$(statuses kavro-healthy)" "$(all kavro-healthy)"
copy=$(awk -v a="$whole" -v b="$idle" 'BEGIN { printf "%.2f", a - b }')
line "kavro, copy phase" "$copy" "-" "whole run less $idle s copying nothing ($(all kavro-idle))"
line "dd" "$dd" "$(statuses dd-healthy)" "$(all dd-healthy)"
line "ddrescue" "$(median ddrescue-healthy)" "$(statuses ddrescue-healthy)" "$(all ddrescue-healthy)"
awk -v w="$whole" -v c="$copy" -v d="$dd" \
    'BEGIN { printf "  kavro / dd throughput: whole run %.2f, copy phase %.2f\n", d / w, d / c }'
# Round by round: $1's throughput over $2's, whole runs and copy phases
# (each less that round's run copying nothing), with the median of each.
by_round() {
    awk -v a="$1" -v b="$2" -v label="$3" '$1 == a { x[++n] = $2 } $1 == b { y[++m] = $2 } $1 == "kavro-idle" { z[++k] = $2 }
        function med(v, c,   i, j, t) { for (i = 2; i <= c; i++) { t = v[i]; for (j = i - 1; j > 0 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
                                      return c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2 }
        END { for (i = 1; i <= n && i <= m; i++) {
                  pw[i] = y[i] / x[i]; w = w sprintf(" %.2f", pw[i])
                  if (a ~ /^kavro|^ahead/) { pc[i] = y[i] / (x[i] - z[i]); c = c sprintf(" %.2f", pc[i]) } }
              printf "  %s, round by round: whole run%s (median %.2f)", label, w, med(pw, i - 1)
              if (c != "") printf "; copy phase%s (median %.2f)", c, med(pc, i - 1)
              printf "\n" }' "$dir/times.txt"
}
by_round kavro-healthy dd-healthy "kavro / dd throughput"
[ -z "$compare" ] || by_round ahead-healthy dd-healthy "kavro with read_ahead / dd throughput"
if [ -n "$floor" ]; then
    line "dd read only" "$(median read-only)" "-" "$(all read-only)"
    line "dd write only" "$(median write-only)" "-" "$(all write-only)"
    line "both at once" "$(median both-at-once)" "-" "$(all both-at-once)"
    by_round both-at-once dd-healthy "an overlapped copy's floor / dd throughput"
fi
if [ -n "$baseline" ]; then
    line "baseline kavro" "$(median baseline-healthy)" "$(statuses baseline-healthy)" "$(all baseline-healthy)"
    awk -v idle="$idle" '$1 == "kavro-healthy" { k[++n] = $2 } $1 == "baseline-healthy" { b[++m] = $2 }
        END { for (i = 1; i <= n && i <= m; i++) { w = w sprintf(" %.3f", k[i] / b[i]); c = c sprintf(" %.3f", (k[i] - idle) / (b[i] - idle)) }
              printf "  kavro / baseline time, round by round: whole run%s; copy phase%s\n", w, c }' "$dir/times.txt"
fi
sed 's/^/  copy check, /' "$dir/checks.txt"
[ "$damaged" = 0 ] && exit 0
echo
echo "damaged source: $sectors sectors, $bad unreadable, $readable readable"
damaged_line kavro kavro-damaged dmgk "$dir/dsta.img"
damaged_line ddrescue ddrescue-damaged dmgr "$dir/dstb.img"
ddrescue_errors "$dir/ddrescue-damaged.txt"
