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
# The machine.toml of kavro --direct: the real PC, only dst written.
direct_toml() {
    printf 'base = "host"\nwritable = ["dst"]\n'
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

# qemu_bench_run EXTRA: the PC run on $dir with $dir/guest.sh as its script,
# host programs EXTRA copied in.
qemu_bench_run() {
    echo "$bench: booting the PC (${KAVRO_QEMU_CPUS:-2} processors)"
    KAVRO_QEMU_EXTRA="$1" KAVRO_QEMU_FILES="$folders" KAVRO_QEMU_SCRIPT="$dir/guest.sh" KAVRO_QEMU_TIMEOUT=7200 BUILD_DIR="$build" \
        "$here/scripts/qemu-pc.sh" "$dir" || { echo "$bench: the PC run failed" >&2; exit 1; }
}
