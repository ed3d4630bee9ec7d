#!/bin/busybox sh
# The QEMU PC's /init: loads the disk drivers, names the disks by serial,
# runs kavro in /work and writes what changed there, with kavro's exit
# status, as a tar stream onto the disk whose serial is KAVRO-IO.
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

# A disk's serial from its unit serial number page (4 bytes of header).
serial_of() {
    [ -r "$1/device/vpd_pg80" ] || return
    tail -c +5 "$1/device/vpd_pg80" | tr -d '\000' | sed 's/^ *//; s/ *$//'
}
# Disks the guest has no driver for (kavro --direct reaches them) are not awaited.
want=$(awk '$2 != "direct" { print $1 }' /disks)
mkdir -p /dev/disk/by-name
io=""
tries=0
while :; do
    for b in /sys/block/sd*; do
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

cd /work
find . -type f -exec md5sum {} + > /in.md5 2>/dev/null
say "running kavro"
if [ -f /run.sh ]; then
    sh /run.sh > /out/kavro.out 2> /out/kavro.err
else
    # shellcheck disable=SC2046
    kavro $(cat /kavro.args) > /out/kavro.out 2> /out/kavro.err < /dev/null
fi
echo $? > /out/status
say "kavro ended with status $(cat /out/status)"
cd /
for n in $(awk '$2 == "mount" { print $1 }' /disks); do umount "/mnt/$n"; done

# What kavro wrote: every file new or changed in /work, linked into /x.
mkdir -p /x/work
(cd / && find work -type f) | while IFS= read -r f; do
    sum=$(md5sum "/$f" | awk '{ print $1 }')
    grep -qxF "$sum  ./${f#work/}" /in.md5 && continue
    mkdir -p "/x/$(dirname "$f")" && ln "/$f" "/x/$f"
done
mv /out /x/out
tar -c -f "$io" -C /x out work && say "results written" || say "results not written"
off
