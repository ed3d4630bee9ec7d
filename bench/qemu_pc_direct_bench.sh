#!/usr/bin/env bash
# kavro --direct against kavro through pass-through and dd, in one run of the
# QEMU PC (scripts/qemu-pc.sh), on the same two disks of QEMU's PIIX IDE
# (or AHCI, below):
# a healthy source (default 256 MiB) copied onto the other disk
#   - by kavro --direct: kavro's own registers, PRD tables and bus master,
#     with the controller taken from its driver (DMA blocks, default settings);
#   - by kavro through pass-through (the driver bound again, SG_IO);
#   - by dd iflag=direct oflag=direct bs=128K under the driver.
# Each copy is checked against the source on the host afterwards. kavro's
# start (banner, relay probe, discovery with its waits on empty positions)
# is timed alone too, in a run that only reaches the menu, and the copy's
# own rate is given without it.
# With KAVRO_BENCH_BUS=ahci both disks are on QEMU's AHCI instead, and
# kavro --direct drives its ports itself (the controller taken from ahci).
# With KAVRO_BENCH_SOURCE=damaged (AHCI only) the source has scattered UNC
# sectors and one bad band instead, three of it on the AHCI ports, each
# copied once onto its own blank disk there: by kavro --direct, by kavro
# through pass-through (each one new series, default settings) and by GNU
# ddrescue -d (default run); with the time of each, the failed reads its
# source disk saw, and the readable sectors each copy holds, checked on the
# host. No hanging sectors: QEMU 7.2's AHCI crashes when kavro stops a port
# under a command that hangs (tests/qemu/copy_test.cpp).
# usage: bench/qemu_pc_direct_bench.sh [MiB]     (BUILD_DIR, default build-bench)
#   KAVRO_BENCH_ROUNDS=N  the three copies N times in turn in the one PC (default 1), with
#                         the ratios to dd round by round and their medians (healthy source)
#   KAVRO_BENCH_SOURCE=healthy|damaged  (default healthy)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/qemu_pc_lib.sh"
mib=${1:-256}
rounds=${KAVRO_BENCH_ROUNDS:-1}
bus=${KAVRO_BENCH_BUS:-ide}
source=${KAVRO_BENCH_SOURCE:-healthy}
case $source in
healthy) packages="" ;;
damaged) [ "$bus" = ahci ] || { echo "KAVRO_BENCH_SOURCE=damaged needs KAVRO_BENCH_BUS=ahci" >&2; exit 2; }
         packages=gddrescue ;;
*) echo "KAVRO_BENCH_SOURCE must be healthy or damaged" >&2; exit 2 ;;
esac
qemu_bench_start qemu_pc_direct_bench "$mib" $packages
# The scenario disks' controller under AHCI; the results disk is on another one.
ahci_only() { sed '2a controllers = ["0000:00:03.0"]'; }
if [ "$source" = damaged ]; then
    sectors=$((mib * 2048))
    damaged_defects "$dir/dmg.defects" "$sectors"
    # Source and destination of each copier; kavro --direct takes the
    # first two ports as its first two disks.
    at=0
    for c in d p r; do
        cp "$dir/src.img" "$dir/dmg$c.img"
        cp "$dir/dmg.defects" "$dir/dmg$c.defects"
        truncate -s "${mib}M" "$dir/dst$c.img"
        qemu_disk "dmg$c" ahci $at "DAMAGED SOURCE" "dmg$c.defects"
        qemu_disk "dst$c" ahci $((at + 1)) "DESTINATION"
        at=$((at + 2))
    done
    kavro_folder direct "$(direct_toml dstd | ahci_only)" --no-series-file
    kavro_folder passthrough "$(passthrough_toml dmgp dstp)" --no-series-file
    names="dmgd dstd dmgp dstp dmgr dstr"
else
    truncate -s "${mib}M" "$dir/dst.img"
    case $bus in
    ide) qemu_disk src ide 0 "HEALTHY SOURCE"; qemu_disk dst ide 2 "DESTINATION"
         direct=$(direct_toml); title="PIIX IDE" ;;
    ahci) qemu_disk src ahci 0 "HEALTHY SOURCE"; qemu_disk dst ahci 1 "DESTINATION"
          direct=$(direct_toml | ahci_only); title="AHCI" ;;
    *) echo "KAVRO_BENCH_BUS must be ide or ahci" >&2; exit 2 ;;
    esac
    # The session: source, destination, a new series without a series file,
    # default settings; and the same machine only started.
    kavro_folder direct "$direct" --no-series-file
    kavro_folder passthrough "$(passthrough_toml src dst)" --no-series-file
    for f in direct passthrough; do kavro_start_folder $f $f-start; done
    names="src dst"
fi

{ echo "rounds=$rounds"; echo "names='$names'"; guest_timing; } > "$dir/guest.sh"
cat >> "$dir/guest.sh" <<'EOF'
# The disks by serial again, once their driver has them back.
relink() {
    for i in $(seq 100); do
        n=0
        for b in /sys/block/sd*; do
            s=$(tail -c +5 "$b/device/vpd_pg80" 2>/dev/null | tr -d '\000 ')
            for w in $names; do
                [ "$s" = "$w" ] || continue
                ln -sf "/dev/${b##*/}" "/dev/disk/by-name/$s"
                n=$((n + 1))
            done
        done
        [ $n -eq $(echo $names | wc -w) ] && return
        sleep 0.1
    done
}
echo 4 > /proc/sys/vm/nr_hugepages
d=/dev/disk/by-name
: > /work/checks.txt
for f in direct passthrough; do cp -r "/work/$f" "/work/fresh-$f"; done
# Each run starts from its folder as it was; a kavro that hangs ends as
# status 143 instead of holding the bench.
kavro_in() {
    rm -rf "/work/$1"
    cp -r "/work/fresh-$1" "/work/$1"
    cd "/work/$1"
    a=$(up); /bin/busybox timeout -k 5 1800 kavro $2 > out.txt 2> err.txt; rc=$?; b=$(up)
    report "$1" "$a" "$b" "$rc"
    cd /work
}
EOF
if [ "$source" = damaged ]; then
    cat >> "$dir/guest.sh" <<'EOF'
kavro_in direct --direct
relink
kavro_in passthrough
# Not quiet: its last status gives its own count of read errors.
a=$(up); /bin/ddrescue -d -f $d/dmgr $d/dstr ddrescue.map > ddrescue.txt 2>&1; rc=$?; b=$(up)
report ddrescue "$a" "$b" "$rc"
sync
EOF
    qemu_bench_run ddrescue
    echo
    echo "damaged source, ${mib} MiB, AHCI, no hanging sectors: $sectors sectors, $bad unreadable, $readable readable (seconds; exit status, kavro's 1 its end by Esc at the main menu)"
    damaged_line direct direct dmgd "$dir/dstd.img"
    damaged_line passthrough passthrough dmgp "$dir/dstp.img"
    damaged_line ddrescue ddrescue dmgr "$dir/dstr.img"
    awk '{ t[$1] = $2 } END { printf "  time x ddrescue: direct %.2f, passthrough %.2f; direct x passthrough %.2f\n",
        t["direct"] / t["ddrescue"], t["passthrough"] / t["ddrescue"], t["direct"] / t["passthrough"] }' "$dir/times.txt"
    ddrescue_errors "$dir/ddrescue.txt"
    changed=""
    for c in d p r; do cmp -s "$dir/src.img" "$dir/dmg$c.img" || changed="$changed dmg$c"; done
    echo "  sources as before: ${changed:+NO, changed:}${changed:-yes}"
    exit 0
fi
cat >> "$dir/guest.sh" <<'EOF'
sums() { /bin/dd if=$d/dst bs=1M iflag=direct 2>/dev/null | md5sum | awk -v w="$1" '{ print w, $1 }' >> /work/checks.txt; }
cd /work/direct-start
a=$(up); kavro --direct > out.txt 2> err.txt; rc=$?; b=$(up)
report start-direct "$a" "$b" "$rc"
cd /work
relink
cd /work/passthrough-start
a=$(up); kavro > out.txt 2> err.txt; rc=$?; b=$(up)
report start-passthrough "$a" "$b" "$rc"
cd /work
round=1
while [ $round -le $rounds ]; do
    /bin/dd if=/dev/zero of=$d/dst bs=1M oflag=direct 2>/dev/null
    kavro_in direct --direct
    relink
    sums direct
    /bin/dd if=/dev/zero of=$d/dst bs=1M oflag=direct 2>/dev/null
    kavro_in passthrough
    sums passthrough
    /bin/dd if=/dev/zero of=$d/dst bs=1M oflag=direct 2>/dev/null
    a=$(up); /bin/dd if=$d/src of=$d/dst iflag=direct oflag=direct bs=128K 2> dd.txt; rc=$?; b=$(up)
    report dd "$a" "$b" "$rc"
    sums dd
    round=$((round + 1))
done
sync
EOF

qemu_bench_run dd

want=$(md5sum < "$dir/src.img" | awk '{ print $1 }')
echo
echo "healthy source, ${mib} MiB, $title, $rounds rounds (seconds, MB/s = 10^6 bytes/s; exit status)"
# Round by round: each kavro run against the dd run of its round, the
# whole run and without the start timed alone.
awk -v b="$((mib << 20))" '
    $1 == "start-direct" || $1 == "start-passthrough" { start[substr($1, 7)] = $2; next }
    { n[$1]++; t[$1, n[$1]] = $2; rc[$1] = rc[$1] (rc[$1] == "" ? "" : ",") $3 }
    function med(v, c,   i, j, x) { for (i = 2; i <= c; i++) { x = v[i]; for (j = i - 1; j > 0 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
                                  return c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2 }
    END {
        for (i = 1; i <= n["dd"]; i++) dd[i] = t["dd", i]
        printf "  %-12s median %6.2f s %7.2f MB/s  (status %s)\n", "dd", med(dd, n["dd"]), b / med(dd, n["dd"]) / 1e6, rc["dd"]
        split("direct passthrough", ws, " ")
        for (k = 1; k <= 2; k++) {
            w = ws[k]; s = start[w]; line = ""; copy = ""
            for (i = 1; i <= n[w] && i <= n["dd"]; i++) {
                x[i] = t["dd", i] / t[w, i]; y[i] = t["dd", i] / (t[w, i] - s)
                line = line sprintf(" %.2f", x[i]); copy = copy sprintf(" %.2f", y[i])
            }
            printf "  %-12s x dd, whole run:%s (median %.2f); without its %.2f s start:%s (median %.2f)  (status %s)\n",
                w, line, med(x, i - 1), s, copy, med(y, i - 1), rc[w]
        }
    }' "$dir/times.txt"
# Every copy against the source (dd's last one also as the host sees its image).
awk -v want="$want" '{ r = ($2 == want) ? "same" : "DIFFERS"; c[$1] = c[$1] " " r } END { for (w in c) printf "  copy check, %s:%s\n", w, c[w] }' "$dir/checks.txt"
sum=$(md5sum < "$dir/dst.img" | awk '{ print $1 }')
echo "  copy check, dd's last on the host: $([ "$sum" = "$want" ] && echo same || echo DIFFERS)"
