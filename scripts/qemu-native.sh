#!/usr/bin/env bash
# qemu-native.sh: prints the path of a qemu-system-x86_64 that also has the
# native-mode PCI IDE controllers cmd646-ide and sii3112, which Debian's
# qemu-system-x86 leaves out. Built once from Debian's own QEMU source (only
# the x86_64 system target, those two device switches added) into
# $KAVRO_QEMU_CACHE/qemu-native-KEY/bin/, KEY a hash of the recipe; later
# calls print the cached path at once. The packages the build needs come in
# through scripts/deps.sh. Everything but the path goes to stderr.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${KAVRO_QEMU_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/kavro-qemu}
ver=7.2+dfsg-7+deb12u18
upstream=7.2.22
devices='include default.mak
CONFIG_IDE_CMD646=y
CONFIG_IDE_SII3112=y'
conf=(--target-list=x86_64-softmmu --without-default-features --enable-tcg
      --enable-fdt=system --disable-docs --disable-install-blobs
      --with-devices-x86_64=kavro
      --firmwarepath=/usr/share/qemu:/usr/share/seabios:/usr/lib/ipxe/qemu)
key=$(printf '%s\n' "$ver" "$devices" "${conf[@]}" | sha256sum | cut -c1-12)
out=$cache/qemu-native-$key
bin=$out/bin/qemu-system-x86_64
if [ -x "$bin" ]; then echo "$bin"; exit 0; fi
mkdir -p "$cache"
exec 9>"$cache/.qemu-native.lock"; flock 9
[ -x "$bin" ] && { echo "$bin"; exit 0; }
echo "qemu-native: building QEMU $upstream with cmd646-ide and sii3112 into $out (once)" >&2
# qemu-system-data and seabios: the firmware the binary loads from
# --firmwarepath; curl and xz-utils fetch and unpack the source.
"$repo/scripts/deps.sh" dpkg-dev meson ninja-build pkg-config zlib1g-dev libglib2.0-dev \
    libpixman-1-dev libfdt-dev curl xz-utils qemu-system-data seabios ipxe-qemu >&2
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
work=$(mktemp -d "$cache/qemu-build.XXXXXX"); trap 'rm -rf "$work"' EXIT
cd "$work"
for f in "qemu_$ver.dsc" qemu_7.2+dfsg.orig.tar.xz "qemu_$ver.debian.tar.xz"; do
    curl -fsS -o "$f" "$mirror/pool/main/q/qemu/$f"
done
# The tarballs against the .dsc's SHA-256 lines: the check that can be made
# without the uploader's key.
awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1 "  " $3 }' "qemu_$ver.dsc" |
    sha256sum -c --quiet >&2
# Never into a pipe that may close early: SIGPIPE would stop it half-patched.
dpkg-source -x "qemu_$ver.dsc" src >/dev/null 2>dpkg-source.err || { cat dpkg-source.err >&2; exit 1; }
[ "$(cat src/VERSION)" = "$upstream" ] || { echo "qemu-native: Debian's patches not all applied" >&2; exit 1; }
printf '%s\n' "$devices" > src/configs/devices/x86_64-softmmu/kavro.mak
mkdir b && cd b
../src/configure "${conf[@]}" >configure.log 2>&1 || { tail -20 configure.log >&2; exit 1; }
ninja -j"${KAVRO_QEMU_JOBS:-$(nproc)}" qemu-system-x86_64 >build.log 2>&1 || { tail -20 build.log >&2; exit 1; }
have=$(./qemu-system-x86_64 -device help)
for dev in cmd646-ide sii3112; do
    grep -q "\"$dev\"" <<<"$have" || { echo "qemu-native: $dev missing from the build" >&2; exit 1; }
done
mkdir -p "$work/out/bin"
strip -o "$work/out/bin/qemu-system-x86_64" qemu-system-x86_64
rm -rf "$out"; mv "$work/out" "$out"
echo "$bin"
