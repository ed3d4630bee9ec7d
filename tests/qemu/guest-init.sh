#!/bin/busybox sh
# The QEMU PC's /init: loads the disk drivers, names the disks by serial,
# runs kavro in its folder (/work, or a FAT on the folder disk) and writes
# what changed there, with kavro's exit status, as a tar stream onto the disk
# whose serial is KAVRO-IO.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
say() { echo "guest: $*"; }
off() { sync; poweroff -f; sleep 5; }

say "loading the drivers"
for m in $(cat /modules); do
    insmod "/lib/modules/$m.ko" || say "module $m did not load"
done

# A disk's serial from its unit serial number page (4 bytes of header), an
# NVMe controller's own, or, where the kernel reads neither (usb-storage),
# its USB device's.
serial_of() {
    if [ -r "$1/device/vpd_pg80" ]; then
        tail -c +5 "$1/device/vpd_pg80" | tr -d '\000' | sed 's/^ *//; s/ *$//'
        return
    fi
    if [ -r "$1/device/serial" ]; then
        tr -d '\000' < "$1/device/serial" | sed 's/^ *//; s/ *$//'
        return
    fi
    d=$(readlink -f "$1/device")
    while [ "${d%/*}" != "$d" ] && [ -n "$d" ]; do
        [ -f "$d/idVendor" ] && { cat "$d/serial" 2>/dev/null; return; }
        d=${d%/*}
    done
}
# Disks the guest has no driver for (kavro --direct reaches them) are not awaited.
want=$(awk '$2 != "direct" { print $1 }' /disks)
mkdir -p /dev/disk/by-name
io=""
tries=0
while :; do
    for b in /sys/block/sd* /sys/block/nvme*; do
        [ -e "$b" ] || continue
        s=$(serial_of "$b")
        [ -n "$s" ] || continue
        if [ "$s" = KAVRO-IO ]; then io=/dev/${b##*/}
        else ln -sf "/dev/${b##*/}" "/dev/disk/by-name/$s"; fi
    done
    missing=""
    for n in $want; do [ -e "/dev/disk/by-name/$n" ] || missing="$missing $n"; done
    [ -n "$io" ] && [ -z "$missing" ] && break
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then
        say "disks not found:$missing${io:- KAVRO-IO}"
        ls -l /sys/block >&2
        off
    fi
    sleep 0.2
done
for n in $want; do say "disk $n is $(readlink /dev/disk/by-name/$n)"; done

while read -r n how; do
    [ "$how" = mount ] || continue
    mkdir -p "/mnt/$n"
    mkdosfs "/dev/disk/by-name/$n" >/dev/null && mount -t vfat "/dev/disk/by-name/$n" "/mnt/$n" &&
        say "disk $n mounted at /mnt/$n"
done < /disks

# A copy of a few seconds here stands for hours: the folder is written back
# within a second or so, as it would be many times over a long copy.
echo 100 > /proc/sys/vm/dirty_expire_centisecs
echo 50 > /proc/sys/vm/dirty_writeback_centisecs

# The folder disk: a blank one is formatted and filled; one used before
# keeps what it holds, the newer files over it. What it held is written out
# at once, 2 GiB into the results disk, so that it comes back even when the
# power is cut again.
work=/work
mkdir -p /x
while read -r n how; do
    case $how in folder-blank|folder-reused) ;; *) continue ;; esac
    work=/mnt/$n
    mkdir -p "$work"
    [ "$how" = folder-blank ] && { mkdosfs "/dev/disk/by-name/$n" >/dev/null || say "folder disk $n not formatted"; }
    # There is no fsck here: a FAT that a power cut left inconsistent is
    # used as it is (the kernel would otherwise set it read-only).
    mount -t vfat -o errors=continue "/dev/disk/by-name/$n" "$work" || { say "folder disk $n not mounted"; off; }
    if [ "$how" = folder-reused ]; then
        mkdir -p /found/found
        cp -R "$work/." /found/found/ || say "folder disk $n: not every file could be read"
        tar -c -f - -C /found found | dd of="$io" bs=1M seek=2048 conv=fsync 2>/dev/null ||
            say "what folder disk $n held was not written out"
    fi
    # The folder as the operator left it is on the disk itself, not in its
    # cache, before anything is counted or cut.
    cp -R /work/. "$work/" && sync && dd if=/dev/zero of="/dev/disk/by-name/$n" bs=512 count=0 conv=fsync 2>/dev/null
    say "kavro's folder is disk $n ($how)"
done < /disks

cd "$work"
find . -type f -exec md5sum {} + > /in.md5 2>/dev/null
# A write to the results disk: with a power cut to come, its count starts here.
dd if=/dev/zero of="$io" bs=512 count=1 conv=fsync 2>/dev/null
say "running kavro"
if [ -f /run.sh ]; then
    sh /run.sh > /out/kavro.out 2> /out/kavro.err
else
    # shellcheck disable=SC2046
    kavro $(cat /kavro.args) > /out/kavro.out 2> /out/kavro.err < /dev/null
fi
echo $? > /out/status
say "kavro ended with status $(cat /out/status)"
# What the file system of the folder disk found wrong, if anything.
[ "$work" = /work ] || dmesg | grep 'FAT-fs' | head -n 5 | sed 's/^/guest: /'
cd /
for n in $(awk '$2 == "mount" { print $1 }' /disks); do umount "/mnt/$n"; done

# What kavro wrote: every file new or changed in its folder, copied into /x.
mkdir -p /x/work
(cd "$work" && find . -type f) | while IFS= read -r f; do
    sum=$(md5sum "$work/$f" | awk '{ print $1 }')
    grep -qxF "$sum  $f" /in.md5 && continue
    mkdir -p "/x/work/$(dirname "$f")" && cp "$work/$f" "/x/work/$f"
done
[ "$work" = /work ] || umount "$work" || say "kavro's folder not unmounted"
mv /out /x/out
tar -c -f "$io" -C /x out work && say "results written" || say "results not written"
off
