#!/bin/sh
# Installs the Debian packages the build needs, and any more named on the
# command line, when they are missing: apt-get as root, through sudo
# otherwise. Used by scripts/demo.sh, scripts/test.sh and .ci/run alike.
set -e
base="cmake g++ make pkg-config libncurses-dev libgtest-dev libgmock-dev libtomlplusplus-dev"

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "deps.sh: not a Debian system; make sure these are installed: $base $*" >&2
    exit 0
fi
need=""
for pkg in $base "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || need="$need $pkg"
done
[ -n "$need" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "deps.sh: missing packages:$need; run as root, or install sudo" >&2
    exit 1
fi
echo "deps.sh: installing$need" >&2
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086  # one word a package
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need
