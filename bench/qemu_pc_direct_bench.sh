#!/usr/bin/env bash
# kavro --direct against kavro through pass-through and dd, in one run of the
# QEMU PC (scripts/qemu-pc.sh), on the same two disks of QEMU's PIIX IDE:
# a healthy source (default 256 MiB) copied onto the other disk
#   - by kavro --direct: kavro's own registers, PRD tables and bus master,
#     with the controller taken from ata_piix (DMA blocks, default settings);
#   - by kavro through pass-through (ata_piix bound again, SG_IO);
#   - by dd iflag=direct oflag=direct bs=128K under ata_piix.
# Each copy is checked against the source on the host afterwards. kavro's
# start (banner, relay probe, discovery with its waits on empty positions)
# is timed alone too, in a run that only reaches the menu, and the copy's
# own rate is given without it.
# With KAVRO_BENCH_BUS=ahci both disks are on QEMU's AHCI instead, and
# kavro --direct drives its ports itself (the controller taken from ahci).
# usage: bench/qemu_pc_direct_bench.sh [MiB]     (BUILD_DIR, default build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/qemu_pc_lib.sh"
mib=${1:-256}
qemu_bench_start qemu_pc_direct_bench "$mib"
truncate -s "${mib}M" "$dir/dst.img"
bus=${KAVRO_BENCH_BUS:-ide}
case $bus in
ide) qemu_disk src ide 0 "HEALTHY SOURCE"; qemu_disk dst ide 2 "DESTINATION"
     direct=$(direct_toml); title="PIIX IDE" ;;
ahci) qemu_disk src ahci 0 "HEALTHY SOURCE"; qemu_disk dst ahci 1 "DESTINATION"
      # The scenario disks' controller; the results disk is on another one.
      direct=$(direct_toml | sed '2a controllers = ["0000:00:03.0"]'); title="AHCI" ;;
*) echo "KAVRO_BENCH_BUS must be ide or ahci" >&2; exit 2 ;;
esac

# The session: source, destination, a new series without a series file,
# default settings; and the same machine only started.
kavro_folder direct "$direct" --no-series-file
kavro_folder passthrough "$(passthrough_toml src dst)" --no-series-file
for f in direct passthrough; do kavro_start_folder $f $f-start; done

guest_timing > "$dir/guest.sh"
cat >> "$dir/guest.sh" <<'EOF'
# The disks by serial again, once ata_piix has them back.
relink() {
    for i in $(seq 100); do
        n=0
        for b in /sys/block/sd*; do
            s=$(tail -c +5 "$b/device/vpd_pg80" 2>/dev/null | tr -d '\000 ')
            case $s in src|dst) ln -sf "/dev/${b##*/}" "/dev/disk/by-name/$s"; n=$((n + 1)) ;; esac
        done
        [ $n -eq 2 ] && return
        sleep 0.1
    done
}
echo 4 > /proc/sys/vm/nr_hugepages
d=/dev/disk/by-name
cd /work/direct-start
a=$(up); kavro --direct > out.txt 2> err.txt; rc=$?; b=$(up)
report start-direct "$a" "$b" "$rc"
cd /work/direct
a=$(up); kavro --direct > out.txt 2> err.txt; rc=$?; b=$(up)
report direct "$a" "$b" "$rc"
cd /work
relink
/bin/dd if=$d/dst bs=1M iflag=direct 2>/dev/null | md5sum > /work/dst-direct.md5
/bin/dd if=/dev/zero of=$d/dst bs=1M oflag=direct 2>/dev/null
relink
cd /work/passthrough-start
a=$(up); kavro > out.txt 2> err.txt; rc=$?; b=$(up)
report start-passthrough "$a" "$b" "$rc"
cd /work/passthrough
a=$(up); kavro > out.txt 2> err.txt; rc=$?; b=$(up)
report passthrough "$a" "$b" "$rc"
cd /work
/bin/dd if=$d/dst bs=1M iflag=direct 2>/dev/null | md5sum > /work/dst-passthrough.md5
/bin/dd if=/dev/zero of=$d/dst bs=1M oflag=direct 2>/dev/null
a=$(up); /bin/dd if=$d/src of=$d/dst iflag=direct oflag=direct bs=128K 2> dd.txt; rc=$?; b=$(up)
report dd "$a" "$b" "$rc"
sync
EOF

qemu_bench_run dd

want=$(md5sum < "$dir/src.img" | awk '{ print $1 }')
echo
echo "healthy source, ${mib} MiB, $title (seconds, MB/s = 10^6 bytes/s; exit status; copy checked)"
dd_secs=$(awk '$1 == "dd" { print $2 }' "$dir/times.txt")
while read -r what secs rc; do
    start=0
    case $what in
    start-*) continue ;;
    dd) sum=$(md5sum < "$dir/dst.img" | awk '{ print $1 }') ;;
    *) sum=$(awk '{ print $1 }' "$dir/dst-$what.md5")
       start=$(awk -v w="start-$what" '$1 == w { print $2 }' "$dir/times.txt") ;;
    esac
    ok=$([ "$sum" = "$want" ] && echo same || echo DIFFERS)
    awk -v w="$what" -v s="$secs" -v st="$start" -v b="$((mib << 20))" -v rc="$rc" -v ok="$ok" -v dd="$dd_secs" \
        'BEGIN { printf "  %-12s %7.2f s %7.2f MB/s %5.2f x dd", w, s, b / s / 1e6, dd / s
                 if (st > 0) printf "   without its %.2f s start: %7.2f MB/s %5.2f x dd", st, b / (s - st) / 1e6, dd / (s - st)
                 printf "  (status %s, copy %s as the source)\n", rc, ok }'
done < "$dir/times.txt"
