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
# usage: bench/qemu_pc_direct_bench.sh [MiB]     (BUILD_DIR, default build-bench)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-256}
build=${BUILD_DIR:-$here/build-bench}
command -v dd >/dev/null || { echo "qemu_pc_direct_bench: dd not found" >&2; exit 1; }

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target kavro nbdkit-kavro-faultdisk-plugin >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavro-qemu-direct-bench.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
echo "qemu_pc_direct_bench: ${mib} MiB disks in $dir"
head -c "$((mib << 20))" /dev/urandom > "$dir/src.img"
truncate -s "${mib}M" "$dir/dst.img"

cat > "$dir/disks.toml" <<EOF
[[disk]]
name = "src"
bus = "ide"
at = 0
image = "src.img"
model = "HEALTHY SOURCE"

[[disk]]
name = "dst"
bus = "ide"
at = 2
image = "dst.img"
model = "DESTINATION"
EOF

# The session's keys: source, destination, a new series without a series
# file, default settings.
keys() {
    cat <<'EOF'
wait "Exit"
Enter
Down
Enter
Down
Down
Down
Down
Down
Down
Down
Down
Down
Down
Down
Up
Up
Enter
wait "Select configuration: "
Down
Enter
wait "[CTRL+S]"
Ctrl+S
wait "Save configuration Y/N: "
n
wait "Press any key to back to main window"
dump session.txt
Enter
wait "Exit"
Esc
EOF
}
console='[console]
front = "headless"
script = "keys.txt"
dump = "screen.txt"'
for f in direct passthrough; do
    mkdir -p "$dir/$f/series" "$dir/$f/configs" "$dir/$f-start/series" "$dir/$f-start/configs"
    keys > "$dir/$f/keys.txt"
    printf 'wait "Exit"\nEsc\n' > "$dir/$f-start/keys.txt"
done
printf 'base = "host"\nwritable = ["dst"]\n%s\n' "$console" > "$dir/direct/machine.toml"
cp "$dir/direct/machine.toml" "$dir/direct-start/"
cat > "$dir/passthrough/machine.toml" <<EOF
clock = "host"
[[controller]]
name = "ide0"
class = 0x01018A
bars = [0x1F1, 0, 0, 0, 0xC001]
[[drive]]
name = "src"
at = "ide0 primary master"
content = "device:/dev/disk/by-name/src"
[[drive]]
name = "dst"
at = "ide0 secondary master"
content = "device:/dev/disk/by-name/dst"
writable = true
$console
EOF
cp "$dir/passthrough/machine.toml" "$dir/passthrough-start/"

cat > "$dir/guest.sh" <<'EOF'
up() { cut -d' ' -f1 /proc/uptime; }
report() { awk -v w="$1" -v a="$2" -v b="$3" -v rc="$4" 'BEGIN { printf "%s %.2f %s\n", w, b - a, rc }' >> /work/times.txt; }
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
: > /work/times.txt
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

echo "qemu_pc_direct_bench: booting the PC"
KAVRO_QEMU_EXTRA="dd" KAVRO_QEMU_SCRIPT="$dir/guest.sh" KAVRO_QEMU_TIMEOUT=7200 BUILD_DIR="$build" \
    "$here/scripts/qemu-pc.sh" "$dir" || { echo "qemu_pc_direct_bench: the PC run failed" >&2; exit 1; }

want=$(md5sum < "$dir/src.img" | awk '{ print $1 }')
echo
echo "healthy source, ${mib} MiB, PIIX IDE (seconds, MB/s = 10^6 bytes/s; exit status; copy checked)"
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
