# Sourced by the QEMU PC benchmarks (bench/qemu_pc_*.sh), with $here the
# source tree: the build, the bench's folder and disks, kavro's folders with
# the key scripts the scenarios type (tests/tools/session_keys), and the run
# of the PC (scripts/qemu-pc.sh).

# qemu_bench_start NAME MIB [PACKAGES]: the packages, then kavro, the disk
# plugin and the key generator built in $build (BUILD_DIR, default
# build-bench); $dir made (removed at exit unless KEEP is set) holding a
# random MIB MiB source, src.img.
qemu_bench_start() {
    bench=$1
    local mib=$2
    shift 2
    build=${BUILD_DIR:-$here/build-bench}
    "$here/scripts/deps.sh" qemu-system-x86 busybox-static cpio nbdkit nbdkit-plugin-dev "$@"
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j4 --target kavro nbdkit-kavro-faultdisk-plugin session_keys >/dev/null
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kavro-$bench.XXXXXX")
    trap '[ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
    echo "$bench: ${mib} MiB disks in $dir"
    head -c "$((mib << 20))" /dev/urandom > "$dir/src.img"
}

# qemu_disk NAME BUS AT MODEL [DEFECTS]: a disk of the PC on image NAME.img.
qemu_disk() {
    {
        printf '[[disk]]\nname = "%s"\nbus = "%s"\nat = %s\nimage = "%s.img"\nmodel = "%s"\n' "$1" "$2" "$3" "$1" "$4"
        [ -z "${5:-}" ] || printf 'defects = "%s"\n' "$5"
        echo
    } >> "$dir/disks.toml"
}

# The machine.toml of kavro through pass-through, source disk $1 and
# destination disk $2 by their names in the guest, with top-level lines $3.
passthrough_toml() {
    cat <<EOT
clock = "host"
${3:-}
[[controller]]
name = "ide0"
class = 0x01018A
bars = [0x1F1, 0, 0, 0, 0xC001]
[[drive]]
name = "src"
at = "ide0 primary master"
content = "device:/dev/disk/by-name/$1"
[[drive]]
name = "dst"
at = "ide0 secondary master"
content = "device:/dev/disk/by-name/$2"
writable = true
EOT
    qemu_console
}
# The machine.toml of kavro --direct: the real PC, only disk $1 (default
# dst) written.
direct_toml() {
    printf 'base = "host"\nwritable = ["%s"]\n' "${1:-dst}"
    qemu_console
}
qemu_console() {
    printf '[console]\nfront = "headless"\nscript = "keys.txt"\ndump = "screen.txt"\n'
}

# kavro_folder NAME TOML [session_keys options]: kavro's folder $dir/NAME
# with that machine.toml and one session's keys: the first disk as source,
# the second as destination, a new series, the default settings. It goes
# into the PC with the others ($folders).
folders=""
kavro_folder() {
    local f=$dir/$1
    folders="$folders $1"
    mkdir -p "$f/series" "$f/configs"
    printf '%s\n' "$2" > "$f/machine.toml"
    shift 2
    "$build/tests/session_keys" "$@" > "$f/keys.txt"
}
# kavro_start_folder FROM NAME: the same machine, kavro started and ended at
# once: what its start costs.
kavro_start_folder() {
    folders="$folders $2"
    mkdir -p "$dir/$2"
    cp -r "$dir/$1/." "$dir/$2/"
    printf 'wait "Exit"\nEsc\n' > "$dir/$2/keys.txt"
}

# The guest's timing: `report WHAT START END STATUS` adds a line to
# /work/times.txt (and the console) for `up` readings taken around a run.
guest_timing() {
    cat <<'EOT'
up() { cut -d' ' -f1 /proc/uptime; }
report() {
    awk -v w="$1" -v a="$2" -v b="$3" -v rc="$4" 'BEGIN { printf "%s %.2f %s\n", w, b - a, rc }' >> /work/times.txt
    tail -n 1 /work/times.txt > /dev/console
}
: > /work/times.txt
EOT
}

# The guest's side of the copy benches: same A B WHAT and zero DISK on the
# disks by name, and kavro_in NAME [COMMAND [LABEL]], a timed kavro run in
# /work/kavro-NAME, every round from the folder as it was (/work/fresh-NAME).
guest_kavro_runs() {
    cat <<'EOT'
d=/dev/disk/by-name
same() { if cmp -s "$d/$1" "$d/$2"; then r=same; else r=differ; fi; echo "$3: $1 and $2 $r" >> /work/checks.txt; }
zero() { /bin/dd if=/dev/zero of="$d/$1" bs=1M oflag=direct 2>/dev/null; }
kavro_in() {
    rm -rf "/work/kavro-$1"
    cp -r "/work/fresh-$1" "/work/kavro-$1"
    cd "/work/kavro-$1"
    # A kavro that hangs ends as status 143 instead of holding the bench.
    a=$(up); /bin/busybox timeout -k 5 600 ${2:-kavro} > out.txt 2> err.txt; rc=$?; b=$(up)
    report "${3:-kavro-$1}" "$a" "$b" "$rc"
    cd /work
}
: > /work/checks.txt
EOT
}

# qemu_bench_run EXTRA: the PC run on $dir with $dir/guest.sh as its script,
# host programs EXTRA copied in.
qemu_bench_run() {
    echo "$bench: booting the PC (${KAVRO_QEMU_CPUS:-2} processors)"
    KAVRO_QEMU_EXTRA="$1" KAVRO_QEMU_FILES="$folders" KAVRO_QEMU_SCRIPT="$dir/guest.sh" KAVRO_QEMU_TIMEOUT=7200 BUILD_DIR="$build" \
        "$here/scripts/qemu-pc.sh" "$dir" || { echo "$bench: the PC run failed" >&2; exit 1; }
}

# The damaged sources: damaged_defects FILE SECTORS writes the defect list
# (scattered single sectors and one band of 1024, all UNC) and sets $bad
# and $readable for the source's SECTORS.
damaged_defects() {
    {
        echo "# scattered UNC sectors and one bad band"
        for ((i = 1; i <= 64; i++)); do echo "$(( (i * 7919 * 13) % $2 )) unc"; done
        echo "$(($2 / 2))-$(($2 / 2 + 1023)) unc"
    } > "$1"
    bad=$(awk '!/^#/ { split($1, r, "-"); if (r[2] == "") r[2] = r[1]; for (s = r[1]; s <= r[2]; s++) if (!(s in seen)) { seen[s]; n++ } } END { print n }' "$1")
    readable=$(($2 - bad))
}
# Sectors of a copy that differ from the source.
differing() { { cmp -l "$1" "$2" 2>/dev/null || true; } | awk '{ s = int(($1 - 1) / 512); if (s != p || !n) { n++; p = s } } END { print n + 0 }'; }
# damaged_line LABEL TIMED DISK COPY: one copier's damaged run: its time
# (the times.txt entry TIMED), the failed reads disk DISK saw, and the
# readable sectors of $dir/src.img that the image COPY holds.
damaged_line() {
    local secs rc lost
    secs=$(awk -v w="$2" '$1 == w { print $2 }' "$dir/times.txt")
    rc=$(awk -v w="$2" '$1 == w { print $3 }' "$dir/times.txt")
    lost=$(( $(differing "$dir/src.img" "$4") - bad ))
    printf "  %-11s %8.2f s  failed reads %6s  readable sectors copied %d of %d (%d lost)  (status %s)\n" \
        "$1" "$secs" "$(awk -v n="$3" '$1 == n { print $3 }' "$dir/faults.txt")" "$((readable - lost))" "$readable" "$lost" "$rc"
}
# What the disk saw is more than what the copier asked for: the guest kernel
# tries a failing read again (about six times) before it answers with an
# error. ddrescue_errors FILE: the read errors ddrescue's last status in
# FILE gives (its run not quiet).
ddrescue_errors() {
    local own
    own=$(tr '\r' '\n' < "$1" 2>/dev/null | sed -n 's/.*read errors: *\([0-9]*\).*/\1/p' | tail -n 1)
    echo "  failed reads are as the disk saw them; ddrescue's own count of read errors: ${own:-not found}"
}
