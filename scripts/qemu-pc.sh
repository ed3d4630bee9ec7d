#!/usr/bin/env bash
# qemu-pc.sh DIR: runs kavro headless inside a QEMU PC whose disks are the
# ones DIR/disks.toml names, then copies back into DIR what kavro wrote.
#
# The PC: qemu-system-x86_64 (TCG), Debian's kernel (downloaded once with
# apt-get download and unpacked into a cache folder, never installed), a
# busybox initramfs holding kavro and its libraries. Each disk is served by
# nbdkit through the project's fault plugin, so the disk's defect list decides
# which reads fail, crawl or hang. Files go in inside the initramfs and come
# out as a tar stream written to one more disk. Only what kavro needs goes
# in: machine.toml and the files it names, startup.cfg, series/, configs/,
# and what came back from earlier runs in DIR (.qemu-pc-wrote lists them).
#
# DIR/disks.toml:
#   relay = "src"           # optional: the guest's COM2 (/dev/ttyS1) is wired to a
#                           # relay stand-in that switches disk "src"
#   without = "ata_piix"    # optional: kernel modules the guest does not load (its
#                           # disks on that driver are then not waited for)
#   native = "cmd646"       # optional: the native-mode PCI IDE controller of the
#                           # "native" disks, at PCI 00:08.0: "cmd646" (cmd646-ide,
#                           # the default; driver pata_cmd64x) or "sii3112" (driver
#                           # sata_sil; one drive a channel: at 0 or 2). Debian's
#                           # QEMU has neither: scripts/qemu-native.sh builds one
#                           # that has both (once, cached beside the kernel)
#   [[disk]]
#   name = "src"            # serial number in the guest, /dev/disk/by-name/src there
#   bus = "ahci"            # "ide" (at 0..3), "ahci" (at = port 0..5), "native"
#                           # (at 0..3 on the native controller, channel at / 2)
#                           # "usb" (at 0..7, behind a qemu-xhci controller)
#                           # or "nvme" (at 0..7: an NVMe controller of its own
#                           # with one namespace; its model is QEMU's)
#   usb = "uas"             # on usb: "bot" (usb-storage, the default) or "uas"
#                           # (usb-uas with a scsi-hd); model is the SCSI
#                           # product (16 characters) on uas, not settable on bot
#   sector = 4096           # optional: the disk's logical (and physical) sector
#                           # size, 512 by default; QEMU's IDE disks take 512 only
#   at = 0
#   image = "src.img"       # in DIR, written in place
#   defects = "src.defects" # optional, the sim's defect-list format
#   model = "FAILING 250"   # optional
#   mounted = true          # optional: formatted (FAT) and mounted at /mnt/NAME first
#   cache = true            # optional: a volatile write cache (held until a flush
#                           # or a FUA write, lost when the power is cut)
#   cache_sectors = 256     # optional: the cache writes its oldest sectors out
#                           # by itself beyond that many
#   folder = true           # optional: kavro's working folder (FAT) on this disk
#                           # instead of the initramfs; a blank image (made
#                           # when missing) is formatted and filled, one used
#                           # before is taken as it is, what it held at boot
#                           # coming back as DIR/found/, and only the files
#                           # of DIR changed since the last run go in over it
#
# Written into DIR: what kavro wrote in its folder, faults.txt (NAME
# failed_reads N per disk), relay.txt with a relay (what it was told: probe,
# off, on; then hung_reads_ended N, the hung reads a switch-off ended),
# console.txt (the guest's console), power.txt with KAVRO_QEMU_CUT. Exit
# status: kavro's, 4 when the PC could not be run, 5 when its power was cut.
#
# Environment: BUILD_DIR (default build), KAVRO_QEMU_CACHE (kernel cache,
# default ~/.cache/kavro-qemu), KAVRO_QEMU_TIMEOUT (seconds, default 1800),
# KAVRO_QEMU_ARGS (arguments for kavro), KAVRO_QEMU_SCRIPT (a shell script run
# in the guest's folder instead of kavro; `kavro` is on its PATH),
# KAVRO_QEMU_EXTRA (more host programs copied in with their libraries, as
# /bin/NAME: call them by that path, busybox's shell prefers its applets),
# KAVRO_QEMU_FILES (more files or folders of DIR that go in, named relative
# to it: the benchmarks' kavro folders),
# KAVRO_QEMU_TRACE (QEMU trace events, patterns separated by commas, logged
# into DIR/qemu-trace.txt), KAVRO_QEMU_MEM (MiB, default 1024), KAVRO_QEMU_CPUS (default 2: kavro polls
# while its pass-through worker waits on the disk), KAVRO_QEMU_NBD_LOG (each disk's requests
# logged in DIR/NAME.nbd.log), KAVRO_QEMU_CUT (NAME:N: every write and
# flush the disks get once kavro is about to start is counted, and the power
# of the whole PC is cut at disk NAME's N-th: QEMU and nbdkit are killed, the
# caches lost; 0 only counts; power.txt says "events N" in all, "events NAME
# N" for each disk, then "cut NAME N").
set -uo pipefail

say() { echo "qemu-pc: $*"; }
fail() { echo "qemu-pc: $*" >&2; exit 4; }

[ $# -eq 1 ] || fail "usage: qemu-pc.sh DIR"
dir=$(cd "$1" 2>/dev/null && pwd) || fail "$1: no such folder"
[ -f "$dir/disks.toml" ] || fail "$dir/disks.toml: missing"

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
kavro=$build/src/shell/kavro
plugin=$build/tests/qemu/nbdkit-kavro-faultdisk-plugin.so
cache=${KAVRO_QEMU_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kavro-qemu}
limit=${KAVRO_QEMU_TIMEOUT:-1800}
mem=${KAVRO_QEMU_MEM:-1024}
cpus=${KAVRO_QEMU_CPUS:-2}

command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 not found (Debian package qemu-system-x86)"
command -v nbdkit >/dev/null || fail "nbdkit not found (Debian package nbdkit)"
command -v cpio >/dev/null || fail "cpio not found (Debian package cpio)"
busybox=$(command -v busybox) || fail "busybox not found (Debian package busybox-static)"
ldd "$busybox" >/dev/null 2>&1 && fail "$busybox is not statically linked (Debian package busybox-static)"
[ -x "$kavro" ] || fail "$kavro: not built (run ./scripts/test.sh or cmake --build $build)"
[ -f "$plugin" ] || fail "$plugin: not built (the nbdkit plugin needs nbdkit-plugin-dev)"

# ---- disks.toml -------------------------------------------------------------
# One line per disk: name|bus|at|image|defects|model|mounted|cache|folder|cache_sectors|usb|sector; then "relay|NAME",
# "without|MODULES", "native|KIND".
parse_disks() {
    awk '
    function val(s) { sub(/^[^=]*=[ \t]*/, "", s); sub(/[ \t]*#.*$/, "", s)
                      if (s ~ /^".*"$/) s = substr(s, 2, length(s) - 2); return s }
    function flush() { if (n) print d["name"] "|" d["bus"] "|" d["at"] "|" d["image"] "|" d["defects"] "|" d["model"] "|" d["mounted"] "|" d["cache"] "|" d["folder"] "|" d["cache_sectors"] "|" d["usb"] "|" d["sector"]
                       n = 0; split("", d) }
    /^[ \t]*(#|$)/ { next }
    /^[ \t]*\[\[disk\]\][ \t]*(#.*)?$/ { flush(); n = 1; next }
    /^[ \t]*\[/ { print "error|" NR ": unknown table"; next }
    /^[ \t]*[a-z_]+[ \t]*=/ { key = $0; sub(/^[ \t]*/, "", key); sub(/[ \t]*=.*/, "", key)
                          if (n && key ~ /^(name|bus|at|image|defects|model|mounted|cache|folder|cache_sectors|usb|sector)$/) d[key] = val($0)
                          else if (n) print "error|" NR ": unknown key " key; else if (key == "relay") relay = val($0); else if (key == "without") without = val($0)
                          else if (key == "native") native = val($0)
                          else print "error|" NR ": unknown key " key; next }
    { print "error|" NR ": not understood" }
    END { flush(); if (relay != "") print "relay|" relay; if (without != "") print "without|" without
          if (native != "") print "native|" native }' "$dir/disks.toml"
}

names=() buses=() ats=() images=() defects=() models=() mounts=() caches=() limits=() usbs=() sectors=() relay="" without="" folder_disk=-1
native_kind=cmd646 native_used=0
while IFS='|' read -r name bus at image defs model mounted cached folder csect usb sector; do
    case $name in
    error) fail "disks.toml:$bus" ;;
    relay) relay=$bus; continue ;;
    without) without=$bus; continue ;;
    native) native_kind=$bus; continue ;;
    esac
    [ -n "$name" ] || fail "disks.toml: a disk without a name"
    [[ $name =~ ^[A-Za-z0-9_.-]{1,20}$ ]] || fail "disks.toml: disk name '$name': up to 20 letters, digits, . _ -"
    case $bus in
    ide) [[ $at =~ ^[0-3]$ ]] || fail "disks.toml: disk $name: at must be 0..3 on ide" ;;
    ahci) [[ $at =~ ^[0-5]$ ]] || fail "disks.toml: disk $name: at must be 0..5 on ahci" ;;
    native) [[ $at =~ ^[0-3]$ ]] || fail "disks.toml: disk $name: at must be 0..3 on native"; native_used=1 ;;
    usb) [[ $at =~ ^[0-7]$ ]] || fail "disks.toml: disk $name: at must be 0..7 on usb"
         case ${usb:=bot} in bot|uas) ;; *) fail "disks.toml: disk $name: usb must be \"bot\" or \"uas\"" ;; esac
         [ "$usb" = uas ] || [ -z "$model" ] || fail "disks.toml: disk $name: usb-storage (bot) takes no model" ;;
    nvme) [[ $at =~ ^[0-7]$ ]] || fail "disks.toml: disk $name: at must be 0..7 on nvme" ;;
    *) fail "disks.toml: disk $name: bus must be \"ide\", \"ahci\", \"native\", \"usb\" or \"nvme\"" ;;
    esac
    [ -z "$usb" ] || [ "$bus" = usb ] || fail "disks.toml: disk $name: usb = \"$usb\" without bus = \"usb\""
    case $sector in ""|512) sector="" ;; 4096) ;; *) fail "disks.toml: disk $name: sector must be 512 or 4096" ;; esac
    [ -z "$sector" ] || [ "$bus" = nvme ] || [ "$bus" = usb ] ||
        fail "disks.toml: disk $name: sector = $sector: QEMU's IDE disks (ide, ahci, native) have 512-byte sectors only"
    for ((i = 0; i < ${#names[@]}; i++)); do
        [ "${names[i]}" != "$name" ] || fail "disks.toml: disk $name named twice"
        [ "${buses[i]}:${ats[i]}" != "$bus:$at" ] || fail "disks.toml: disks ${names[i]} and $name at the same place"
    done
    [ -n "$image" ] || fail "disks.toml: disk $name: image missing"
    for b in "$cached" "$folder" "$mounted"; do
        case $b in ""|true|false) ;; *) fail "disks.toml: disk $name: true or false, not '$b'" ;; esac
    done
    [ -z "$csect" ] || { [[ $csect =~ ^[1-9][0-9]*$ ]] && [ "$cached" = true ]; } ||
        fail "disks.toml: disk $name: cache_sectors needs a number and cache = true"
    if [ "$folder" = true ]; then
        [ $folder_disk -lt 0 ] || fail "disks.toml: disk $name: a second folder disk"
        [ "$mounted" != true ] || fail "disks.toml: disk $name: the folder disk is mounted as the folder"
        folder_disk=${#names[@]}
        [ -e "$dir/$image" ] || truncate -s 64M "$dir/$image" || fail "disks.toml: disk $name: $dir/$image cannot be made"
    fi
    [ -f "$dir/$image" ] || fail "disks.toml: disk $name: $dir/$image not found"
    [ -z "$defs" ] || [ -f "$dir/$defs" ] || fail "disks.toml: disk $name: $dir/$defs not found"
    names+=("$name") buses+=("$bus") ats+=("$at") images+=("$image") defects+=("$defs") models+=("$model")
    mounts+=("$mounted") caches+=("$cached") limits+=("$csect") usbs+=("$usb") sectors+=("$sector")
done < <(parse_disks)
case $native_kind in
cmd646) native_dev="cmd646-ide,secondary=1" native_driver=pata_cmd64x ;;  # secondary=1: channel 1 enabled
sii3112) native_dev=sii3112 native_driver=sata_sil
    for ((i = 0; i < ${#names[@]}; i++)); do
        [ "${buses[i]}" != native ] || [ $((ats[i] % 2)) = 0 ] || fail "disks.toml: disk ${names[i]}: sii3112 has one drive a channel, at 0 or 2"
    done ;;
*) fail "disks.toml: native = \"$native_kind\": \"cmd646\" or \"sii3112\"" ;;
esac
qemu=qemu-system-x86_64 machine=()
if [ $native_used = 1 ]; then
    qemu=$("$repo/scripts/qemu-native.sh") || fail "no QEMU with $native_kind (scripts/qemu-native.sh failed)"
    # On pc (not q35) the firmware gives the native BARs addresses of their own.
    machine=(-machine pc)
fi
cut=${KAVRO_QEMU_CUT:-} cut_disk=-1 cut_at=0
if [ -n "$cut" ] && [ "$cut" != 0 ]; then
    [[ $cut =~ ^([A-Za-z0-9_.-]+):([1-9][0-9]*)$ ]] || fail "KAVRO_QEMU_CUT=$cut: NAME:N, or 0"
    cut_at=${BASH_REMATCH[2]}
    for ((i = 0; i < ${#names[@]}; i++)); do [ "${names[i]}" = "${BASH_REMATCH[1]}" ] && cut_disk=$i; done
    [ $cut_disk -ge 0 ] || fail "KAVRO_QEMU_CUT=$cut: no disk ${BASH_REMATCH[1]}"
fi

relay_disk=-1
if [ -n "$relay" ]; then
    for ((i = 0; i < ${#names[@]}; i++)); do [ "${names[i]}" = "$relay" ] && relay_disk=$i; done
    [ $relay_disk -ge 0 ] || fail "disks.toml: relay = \"$relay\" names no disk"
fi

# ---- the kernel ---------------------------------------------------------------
mkdir -p "$cache" || fail "$cache: cannot be made"
fetch_kernel() {
    local pkg ver
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    if [ -z "$pkg" ]; then
        # Offline: the newest kernel already in the cache will do.
        ls -d "$cache"/linux-image-*/ 2>/dev/null | sort -V | tail -n 1
        return
    fi
    ver=$cache/$pkg
    if [ ! -d "$ver/boot" ]; then
        say "fetching $pkg (apt-get download, unpacked into $cache)" >&2
        local tmpk
        tmpk=$(mktemp -d "$cache/fetch.XXXXXX") || return
        if (cd "$tmpk" && apt-get download "$pkg" >/dev/null 2>"$tmpk/err" && dpkg-deb -x ./*.deb "$tmpk/x"); then
            mv "$tmpk/x" "$ver"
        else
            sed 's/^/qemu-pc: /' "$tmpk/err" >&2
        fi
        rm -rf "$tmpk"
    fi
    [ -d "$ver/boot" ] && echo "$ver/"
}
kdir=$(exec 9>"$cache/.lock" && flock 9 && fetch_kernel)
kdir=${kdir%/}
[ -n "$kdir" ] && [ -d "$kdir/boot" ] || fail "no Debian kernel: apt-get download linux-image-6.1.0-NN-amd64 failed and $cache holds none"
vmlinuz=$(ls "$kdir"/boot/vmlinuz-* 2>/dev/null | head -n 1)
moddir=$(ls -d "$kdir"/lib/modules/*/kernel 2>/dev/null | head -n 1)
[ -f "$vmlinuz" ] && [ -d "$moddir" ] || fail "$kdir: no vmlinuz or modules in it"

# ---- the run's folder ---------------------------------------------------------
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kavro-qemu-pc.XXXXXX") || fail "no temporary folder"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "$tmp"/*.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${KAVRO_QEMU_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 4' INT TERM

# ---- the initramfs -------------------------------------------------------------
say "building the initramfs"
root=$tmp/root
mkdir -p "$root"/{bin,sbin,lib/modules,proc,sys,dev,mnt,out,work,tmp}
cp "$busybox" "$root/bin/busybox"

# A program with the shared libraries it needs (and the loader).
copy_program() {
    local prog=$1 name=$2 lib
    cp "$prog" "$root/bin/$name" || return 1
    for lib in $(ldd "$prog" 2>/dev/null | awk '/=> \// { print $3 } /^[ \t]*\/[^ ]*ld-linux/ { print $1 }'); do
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$lib" "$root$lib"
    done
}
copy_program "$kavro" kavro || fail "$kavro cannot be copied"
for extra in ${KAVRO_QEMU_EXTRA:-}; do
    p=$(command -v "$extra") || fail "$extra not found"
    copy_program "$p" "$(basename "$p")" || fail "$p cannot be copied"
done
# The loader under the name the programs ask for.
[ -e "$root/lib64/ld-linux-x86-64.so.2" ] || fail "no ld-linux-x86-64.so.2 copied with kavro"

modules="scsi_common scsi_mod libata ata_piix libahci ahci crc64 crc64-rocksoft crct10dif_common crc-t10dif t10-pi sd_mod sg"
[ $native_used = 1 ] && modules="$modules $native_driver"
for m in $without; do
    [[ " $modules " == *" $m "* ]] || fail "disks.toml: without = \"$m\": not a module the PC loads"
    [ "$m" != ahci ] && [ "$m" != libahci ] || fail "disks.toml: without = \"$m\": the results come out on an AHCI disk"
    [ "$m" != vfat ] && [ "$m" != fat ] || fail "disks.toml: without = \"$m\": not a module the PC loads"
    modules=$(echo " $modules " | sed "s/ $m / /; s/^ //; s/ $//")
done
for ((i = 0; i < ${#names[@]}; i++)); do
    [ "${mounts[i]}" = true ] || [ $i -eq $folder_disk ] && modules="$modules fat vfat nls_cp437 nls_ascii"
    [ "${buses[i]}" = usb ] && modules="$modules usb-common usbcore xhci-hcd xhci-pci usb-storage uas"
    [ "${buses[i]}" = nvme ] && modules="$modules nvme-core nvme"
done
: > "$root/modules"
for m in $modules; do
    f=$(find "$moddir" -name "$m.ko" | head -n 1)
    [ -n "$f" ] || fail "module $m not in $moddir"
    grep -qx "$m" "$root/modules" && continue
    cp "$f" "$root/lib/modules/" && echo "$m" >> "$root/modules"
done

# What kavro needs of DIR: machine.toml and the files it names, startup.cfg,
# series/, configs/, and what came back from earlier runs; never a disk of
# the PC (a large image left in DIR would not fit the guest's memory). A
# folder disk used before keeps what it holds: only what changed in DIR since
# the last run goes in over it.
reused=0
if [ $folder_disk -ge 0 ] && ! cmp -s -n 512 "$dir/${images[folder_disk]}" /dev/zero; then reused=1; fi
needed() {
    echo machine.toml; echo startup.cfg; echo series; echo configs
    [ -f "$dir/machine.toml" ] &&
        grep -o '"[^"]*"' "$dir/machine.toml" | tr -d '"' | sed 's/^\(image\|blank\)://'
    [ -f "$dir/.qemu-pc-wrote" ] && cat "$dir/.qemu-pc-wrote"
    for f in ${KAVRO_QEMU_FILES:-}; do echo "$f"; done
}
skip=(disks.toml faults.txt relay.txt console.txt power.txt found)
for ((i = 0; i < ${#names[@]}; i++)); do skip+=("${images[i]}" "${defects[i]}"); done
needed | sort -u | while IFS= read -r f; do
    case $f in ""|/*|*..*|.*) continue ;; esac
    [ -e "$dir/$f" ] || continue
    for s in "${skip[@]}"; do [ "$f" = "$s" ] && continue 2; done
    if [ $reused = 1 ]; then
        (cd "$dir" && find "$f" -newer .qemu-pc-stamp \( -type f -o -type d \) 2>/dev/null) | while IFS= read -r g; do
            if [ -d "$dir/$g" ]; then mkdir -p "$root/work/$g"; else mkdir -p "$root/work/$(dirname "$g")" && cp -a "$dir/$g" "$root/work/$g"; fi
        done
    else
        mkdir -p "$root/work/$(dirname "$f")" && cp -a "$dir/$f" "$root/work/$f"
    fi
done

{
    for ((i = 0; i < ${#names[@]}; i++)); do
        m=${mounts[i]}; [ "$m" = false ] && m=""
        [ -n "$m" ] && m=mount
        # A disk the guest has no driver for is there only for kavro --direct.
        if { [ "${buses[i]}" = native ] && [[ " $without " == *" $native_driver "* ]]; } ||
           { [ "${buses[i]}" = ide ] && [[ " $without " == *" ata_piix "* ]]; }; then
            [ -z "$m" ] || fail "disks.toml: disk ${names[i]}: the guest has no driver to mount it with"
            m=direct
        fi
        [ $i -eq $folder_disk ] && m=$([ $reused = 1 ] && echo folder-reused || echo folder-blank)
        echo "${names[i]} $m"
    done
} > "$root/disks"
printf '%s\n' "${KAVRO_QEMU_ARGS:-}" > "$root/kavro.args"
if [ -n "${KAVRO_QEMU_SCRIPT:-}" ]; then
    cp "$KAVRO_QEMU_SCRIPT" "$root/run.sh" || fail "$KAVRO_QEMU_SCRIPT cannot be read"
fi
cp "$repo/tests/qemu/guest-init.sh" "$root/init" && chmod 755 "$root/init" || fail "no guest init"
(cd "$root" && find . | cpio -o -H newc --quiet > "$tmp/initrd.cpio") || fail "cpio failed"

# ---- the disks ------------------------------------------------------------------
say "serving the disks"
qemu_disks=()
ahci=0
xhci=0
native=""
: > "$tmp/faults.order"
for ((i = 0; i < ${#names[@]}; i++)); do
    n=${names[i]}
    args=(image="$dir/${images[i]}" faults="$tmp/$n.faults")
    [ -n "${defects[i]}" ] && args+=(defects="$dir/${defects[i]}")
    [ $i -eq $relay_disk ] && args+=(power="$tmp/$n.power")
    [ "${caches[i]}" = true ] && args+=(cache=true)
    [ -n "${limits[i]}" ] && args+=(cache_sectors="${limits[i]}")
    [ -n "$cut" ] && args+=(events="$tmp/events" index=$i victim="$tmp/qemu.pid")
    [ $i -eq $cut_disk ] && args+=(cut="$cut_at")
    log=()
    [ -n "${KAVRO_QEMU_NBD_LOG:-}" ] && log=(--filter=log logfile="$dir/$n.nbd.log")
    nbdkit --unix "$tmp/$n.sock" --pidfile "$tmp/$n.pid" "${log[@]:0:1}" "$plugin" "${args[@]}" "${log[@]:1}" 2>"$tmp/$n.nbdkit" ||
        fail "nbdkit for disk $n: $(cat "$tmp/$n.nbdkit")"
    opts="drive=d$i,serial=$n"
    [ -n "${models[i]}" ] && [ "${buses[i]}" != nvme ] && opts="$opts,model=${models[i]//,/,,}"
    blk=${sectors[i]:+,logical_block_size=${sectors[i]},physical_block_size=${sectors[i]}}
    opts="$opts$blk"
    # Write-back: the guest sees a volatile cache, and its flushes reach nbdkit.
    qemu_disks+=(-drive "id=d$i,file=nbd:unix:$tmp/$n.sock,format=raw,if=none,cache=writeback")
    if [ "${buses[i]}" = ide ]; then
        qemu_disks+=(-device "ide-hd,$opts,bus=ide.$((ats[i] / 2)),unit=$((ats[i] % 2))")
    elif [ "${buses[i]}" = nvme ]; then
        qemu_disks+=(-device "nvme,$opts")
    elif [ "${buses[i]}" = native ]; then
        [ -n "$native" ] || qemu_disks+=(-device "$native_dev,id=nat0,addr=0x8")
        native=1
        unit=,unit=$((ats[i] % 2)); [ "$native_kind" = sii3112 ] && unit=""
        qemu_disks+=(-device "ide-hd,$opts,bus=nat0.$((ats[i] / 2))$unit")
    elif [ "${buses[i]}" = usb ]; then
        # Each of ports 1-8 takes a USB 2 (usb-storage) or a USB 3 (usb-uas) device.
        [ $xhci = 1 ] || qemu_disks+=(-device qemu-xhci,id=xhci0,p2=8,p3=8)
        xhci=1
        if [ "${usbs[i]}" = uas ]; then
            # The serial twice: as the SCSI disk's, and as the USB device's.
            qemu_disks+=(-device "usb-uas,id=uas$i,bus=xhci0.0,port=$((ats[i] + 1)),serial=$n"
                         -device "scsi-hd,drive=d$i,serial=$n,bus=uas$i.0,scsi-id=0,lun=0${models[i]:+,product=${models[i]//,/,,}}$blk")
        else
            qemu_disks+=(-device "usb-storage,drive=d$i,serial=$n,bus=xhci0.0,port=$((ats[i] + 1))$blk")
        fi
    else
        [ $ahci = 1 ] || qemu_disks+=(-device ahci,id=ahci0)
        ahci=1
        qemu_disks+=(-device "ide-hd,$opts,bus=ahci0.${ats[i]}")
    fi
done
# The disk the results come out on, on a controller of its own. When the
# power is to be cut, the guest's write to it just before kavro starts
# begins the count.
truncate -s 4G "$tmp/io.img"
io_file=$tmp/io.img
if [ -n "$cut" ]; then
    nbdkit --unix "$tmp/io.sock" --pidfile "$tmp/io.pid" "$plugin" image="$tmp/io.img" arm=true \
        events="$tmp/events" 2>"$tmp/io.nbdkit" || fail "nbdkit for the results disk: $(cat "$tmp/io.nbdkit")"
    io_file=nbd:unix:$tmp/io.sock
fi
qemu_disks+=(-device ahci,id=ahciio -drive "id=io,file=$io_file,format=raw,if=none"
             -device "ide-hd,drive=io,serial=KAVRO-IO,bus=ahciio.0")

# ---- the relay stand-in ------------------------------------------------------------
# 69h probe -> 70h; 6Dh switches the disk off (its plugin ends a hung read);
# 6Eh switches it on. Every byte understood goes into relay.txt.
relay_args=(-serial null)
if [ $relay_disk -ge 0 ]; then
    mkfifo "$tmp/relay.in" "$tmp/relay.out" || fail "mkfifo failed"
    : > "$tmp/relay.txt"
    (
        export LC_ALL=C
        exec 3<>"$tmp/relay.in" 4<>"$tmp/relay.out"
        while IFS= read -r -n1 -d '' c <&4; do
            case $c in
            i) printf p >&3; echo probe >> "$tmp/relay.txt" ;;
            m) printf x >> "$tmp/${names[relay_disk]}.power"; echo off >> "$tmp/relay.txt" ;;
            n) echo on >> "$tmp/relay.txt" ;;
            esac
        done
    ) &
    pids+=($!)
    relay_args=(-chardev "pipe,id=relay,path=$tmp/relay" -serial chardev:relay)
fi

# ---- boot ------------------------------------------------------------------------------
say "booting (console in $dir/console.txt)"
start=$(date +%s)
trace=()
IFS=, read -ra events <<<"${KAVRO_QEMU_TRACE:-}"
for e in "${events[@]}"; do trace+=(-trace "enable=$e"); done
[ ${#trace[@]} -eq 0 ] || trace+=(-D "$tmp/trace.txt")
timeout --kill-after=10 "$limit" "$qemu" "${machine[@]}" "${trace[@]}" -accel tcg,thread=multi -m "$mem" -smp "$cpus" \
    -pidfile "$tmp/qemu.pid" \
    -nographic -no-reboot -monitor none -nic none \
    -kernel "$vmlinuz" -initrd "$tmp/initrd.cpio" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" \
    -serial "file:$tmp/console.txt" "${relay_args[@]}" "${qemu_disks[@]}" \
    </dev/null >"$tmp/qemu.out" 2>&1
qrc=$?
cp "$tmp/console.txt" "$dir/console.txt" 2>/dev/null
[ ${#trace[@]} -eq 0 ] || cp "$tmp/trace.txt" "$dir/qemu-trace.txt" 2>/dev/null
# The shared count: armed, in all, cut, then each disk's.
event_word() { od -An -tu8 -j$(($1 * 8)) -N8 "$tmp/events" 2>/dev/null | tr -d ' '; }
events_of() {
    echo "events $(event_word 1)"
    for ((i = 0; i < ${#names[@]}; i++)); do echo "events ${names[i]} $(event_word $((3 + i)))"; done
}
# What a folder disk used before held at boot, written before kavro started.
rm -rf "$dir/found"
mkdir -p "$tmp/f"
# (dd ends on a broken pipe once tar has read the archive's end)
(set +o pipefail; dd if="$tmp/io.img" bs=1M skip=2048 2>/dev/null | tar -x -C "$tmp/f" 2>/dev/null)
if [ -d "$tmp/f/found" ]; then
    cp -a "$tmp/f/found" "$dir/found"
fi
if [ -n "$cut" ] && [ "$(event_word 2)" = 1 ]; then
    # The power went: whatever the disks' caches held goes with their nbdkit.
    for p in "$tmp"/*.pid; do [ -f "$p" ] && [ "$p" != "$tmp/qemu.pid" ] && kill -9 "$(cat "$p")" 2>/dev/null; done
    { events_of; echo "cut ${names[cut_disk]} $cut_at"; } > "$dir/power.txt"
    touch "$dir/.qemu-pc-stamp"
    say "the power was cut at write or flush $cut_at of disk ${names[cut_disk]}"
    exit 5
fi
[ $qrc -eq 124 ] && fail "the PC did not finish within $limit s (KAVRO_QEMU_TIMEOUT)"
[ $qrc -eq 0 ] || fail "$qemu failed ($qrc): $(tail -n 5 "$tmp/qemu.out")"
[ -n "$cut" ] && events_of > "$dir/power.txt"

# nbdkit's end is the disks' power going: what a cache still holds is lost
# and counted.
for p in "$tmp"/*.pid; do [ -f "$p" ] && [ "$p" != "$tmp/qemu.pid" ] && kill "$(cat "$p")" 2>/dev/null; done
for p in "$tmp"/*.pid; do
    [ -f "$p" ] && [ "$p" != "$tmp/qemu.pid" ] || continue
    for ((w = 0; w < 200; w++)); do kill -0 "$(cat "$p")" 2>/dev/null || break; sleep 0.05; done
done

# ---- results -----------------------------------------------------------------------------
say "copying the results into $dir ($(($(date +%s) - start)) s in the PC)"
mkdir -p "$tmp/x"
tar -xf "$tmp/io.img" -C "$tmp/x" 2>"$tmp/tar.err"
if [ ! -f "$tmp/x/out/status" ]; then
    echo "qemu-pc: the PC ended without a result; its console ends:" >&2
    tail -n 30 "$tmp/console.txt" | sed 's/^/  /' >&2
    exit 4
fi
if [ -d "$tmp/x/work" ]; then
    cp -a "$tmp/x/work/." "$dir/"
    { (cd "$tmp/x/work" && find . -type f | sed 's|^\./||'); cat "$dir/.qemu-pc-wrote" 2>/dev/null; } | sort -u > "$tmp/wrote"
    mv "$tmp/wrote" "$dir/.qemu-pc-wrote"
fi
touch "$dir/.qemu-pc-stamp"
: > "$dir/faults.txt"
for ((i = 0; i < ${#names[@]}; i++)); do
    read -r failed ended dropped < "$tmp/${names[i]}.faults" 2>/dev/null || failed=0 ended=0 dropped=0
    echo "${names[i]} failed_reads ${failed:-0}" >> "$dir/faults.txt"
    [ "${caches[i]}" = true ] && echo "${names[i]} cache_dropped ${dropped:-0}" >> "$dir/faults.txt"
    [ $i -eq $relay_disk ] && echo "hung_reads_ended ${ended:-0}" >> "$tmp/relay.txt"
done
[ $relay_disk -ge 0 ] && cp "$tmp/relay.txt" "$dir/relay.txt"
cat "$tmp/x/out/kavro.out" 2>/dev/null
cat "$tmp/x/out/kavro.err" >&2 2>/dev/null
status=$(cat "$tmp/x/out/status")
[[ $status =~ ^[0-9]+$ ]] || fail "the PC returned no exit status"
say "done: exit status $status"
exit "$status"
