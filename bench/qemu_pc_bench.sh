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
#   KAVRO_BENCH_READ_AHEAD=false  kavro's source without read-ahead (default true)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-256}
build=${BUILD_DIR:-$here/build-bench}
rounds=${KAVRO_BENCH_ROUNDS:-3}
damaged=${KAVRO_BENCH_DAMAGED:-1}
read_ahead=${KAVRO_BENCH_READ_AHEAD:-true}
"$here/scripts/deps.sh" gddrescue qemu-system-x86 busybox-static cpio nbdkit nbdkit-plugin-dev

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target kavro nbdkit-kavro-faultdisk-plugin >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavro-qemu-bench.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
sectors=$((mib * 2048))
echo "qemu_pc_bench: ${mib} MiB disks in $dir"
head -c "$((mib << 20))" /dev/urandom > "$dir/src.img"
cp "$dir/src.img" "$dir/dmgk.img"
cp "$dir/src.img" "$dir/dmgr.img"
truncate -s "${mib}M" "$dir/dsta.img" "$dir/dstb.img"

# Scattered single sectors and one band of 1024, all UNC.
{
    echo "# scattered UNC sectors and one bad band"
    for ((i = 1; i <= 64; i++)); do echo "$(( (i * 7919 * 13) % sectors )) unc"; done
    echo "$((sectors / 2))-$((sectors / 2 + 1023)) unc"
} > "$dir/dmg.defects"
cp "$dir/dmg.defects" "$dir/dmgk.defects"
cp "$dir/dmg.defects" "$dir/dmgr.defects"

cat > "$dir/disks.toml" <<EOF
[[disk]]
name = "src"
bus = "ahci"
at = 0
image = "src.img"
model = "HEALTHY SOURCE"

[[disk]]
name = "dmgk"
bus = "ahci"
at = 1
image = "dmgk.img"
defects = "dmgk.defects"
model = "DAMAGED SOURCE"

[[disk]]
name = "dmgr"
bus = "ahci"
at = 2
image = "dmgr.img"
defects = "dmgr.defects"
model = "DAMAGED SOURCE"

[[disk]]
name = "dsta"
bus = "ahci"
at = 3
image = "dsta.img"
model = "DESTINATION A"

[[disk]]
name = "dstb"
bus = "ahci"
at = 4
image = "dstb.img"
model = "DESTINATION B"
EOF

# One kavro folder per copy: source NAME onto dsta, a new series, defaults.
kavro_folder() {
    local f=$dir/$1 src=$2
    mkdir -p "$f/series" "$f/configs"
    cat > "$f/machine.toml" <<EOF
clock = "host"
read_ahead = $read_ahead
[[controller]]
name = "ide0"
class = 0x01018A
bars = [0x1F1, 0, 0, 0, 0xC001]
[[drive]]
name = "src"
at = "ide0 primary master"
content = "device:/dev/disk/by-name/$src"
[[drive]]
name = "dst"
at = "ide0 secondary master"
content = "device:/dev/disk/by-name/dsta"
writable = true
[console]
front = "headless"
script = "keys.txt"
dump = "screen.txt"
EOF
    cat > "$f/keys.txt" <<'EOF'
wait "Exit"
Enter
Up
Up
Up
Up
Up
Up
Up
Up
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
Down
Up
Up
Enter
wait "Select configuration: "
Down
Enter
wait "[CTRL+S]"
Right
Right
Right
Right
F3
Space
Enter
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
kavro_folder kavro-healthy src
kavro_folder kavro-damaged dmgk

# The same machine, kavro started and ended at once: its own start-up cost.
mkdir -p "$dir/kavro-idle"
cp -r "$dir/kavro-healthy/." "$dir/kavro-idle/"
printf 'wait "Exit"\nEsc\n' > "$dir/kavro-idle/keys.txt"

{ echo "rounds=$rounds"; echo "damaged=$damaged"; } > "$dir/guest.sh"
cat >> "$dir/guest.sh" <<'EOF'
up() { cut -d' ' -f1 /proc/uptime; }
report() {
    awk -v w="$1" -v a="$2" -v b="$3" -v rc="$4" 'BEGIN { printf "%s %.2f %s\n", w, b - a, rc }' >> /work/times.txt
    tail -n 1 /work/times.txt > /dev/console
}
same() { if cmp -s "$d/$1" "$d/$2"; then r=same; else r=differ; fi; echo "$3: $1 and $2 $r" >> /work/checks.txt; }
zero() { /bin/dd if=/dev/zero of="$d/$1" bs=1M oflag=direct 2>/dev/null; }
kavro_in() {
    # Every round starts from the folder as it was: no series, no startup.cfg.
    rm -rf "/work/kavro-$1"
    cp -r "/work/fresh-$1" "/work/kavro-$1"
    cd "/work/kavro-$1"
    # A kavro that hangs ends as status 143 instead of holding the bench.
    a=$(up); /bin/busybox timeout -k 5 600 kavro > out.txt 2> err.txt; rc=$?; b=$(up)
    report "kavro-$1" "$a" "$b" "$rc"
    cd /work
}
: > /work/times.txt
: > /work/checks.txt
for f in idle healthy damaged; do cp -r "/work/kavro-$f" "/work/fresh-$f"; done
d=/dev/disk/by-name
round=1
while [ $round -le $rounds ]; do
    # Each copy starts from a blank destination.
    zero dsta
    kavro_in idle
    kavro_in healthy
    same src dsta "kavro, round $round"
    zero dstb
    a=$(up); /bin/dd if=$d/src of=$d/dstb iflag=direct oflag=direct bs=128K 2> dd.txt; rc=$?; b=$(up)
    report dd-healthy "$a" "$b" "$rc"
    same src dstb "dd, round $round"
    zero dstb
    rm -f ddrescue-healthy.map
    a=$(up); /bin/ddrescue -d -f -q $d/src $d/dstb ddrescue-healthy.map > ddrescue-healthy.txt 2>&1; rc=$?; b=$(up)
    report ddrescue-healthy "$a" "$b" "$rc"
    same src dstb "ddrescue, round $round"
    round=$((round + 1))
done
if [ "$damaged" = 0 ]; then sync; exit 0; fi
zero dsta
zero dstb
kavro_in damaged
a=$(up); /bin/ddrescue -d -f -q $d/dmgr $d/dstb ddrescue-damaged.map > ddrescue-damaged.txt 2>&1; rc=$?; b=$(up)
report ddrescue-damaged "$a" "$b" "$rc"
sync
EOF

# The PC takes in only what kavro is known to need and what came back
# from earlier runs: the three working folders are named as the latter.
printf '%s\n' kavro-idle kavro-healthy kavro-damaged > "$dir/.qemu-pc-wrote"
echo "qemu_pc_bench: booting the PC (${KAVRO_QEMU_CPUS:-2} processors)"
KAVRO_QEMU_EXTRA="dd ddrescue" KAVRO_QEMU_SCRIPT="$dir/guest.sh" KAVRO_QEMU_TIMEOUT=7200 BUILD_DIR="$build" \
    "$here/scripts/qemu-pc.sh" "$dir" || { echo "qemu_pc_bench: the PC run failed" >&2; exit 1; }

# Sectors of a copy that differ from the source.
differing() { { cmp -l "$1" "$2" 2>/dev/null || true; } | awk '{ s = int(($1 - 1) / 512); if (s != p || !n) { n++; p = s } } END { print n + 0 }'; }
bad=$(awk '!/^#/ { split($1, r, "-"); if (r[2] == "") r[2] = r[1]; for (s = r[1]; s <= r[2]; s++) if (!(s in seen)) { seen[s]; n++ } } END { print n }' "$dir/dmg.defects")
faults() { awk -v n="$1" '$1 == n { print $3 }' "$dir/faults.txt"; }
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
sed 's/^/  copy check, /' "$dir/checks.txt"
[ "$damaged" = 0 ] && exit 0
echo
readable=$((sectors - bad))
echo "damaged source: $sectors sectors, $bad unreadable, $readable readable"
for t in kavro ddrescue; do
    img=$dir/dsta.img; disk=dmgk
    [ $t = ddrescue ] && img=$dir/dstb.img disk=dmgr
    secs=$(awk -v w="$t-damaged" '$1 == w { print $2 }' "$dir/times.txt")
    lost=$(( $(differing "$dir/src.img" "$img") - bad ))
    printf "  %-9s %8.2f s  failed reads %6s  readable sectors copied %d of %d (%d lost)\n" \
        "$t" "$secs" "$(faults $disk)" "$((readable - lost))" "$readable" "$lost"
done
