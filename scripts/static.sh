#!/usr/bin/env bash
# Builds kavro and pitlog as self-contained static programs (KAVRO_STATIC=ON)
# in BUILD_DIR (build-static), for a rescue system on another Linux, then
# checks that they need no shared library and run with an empty environment:
# their versions, and a headless session of the demo machine in an empty
# folder up to the main menu and Esc.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
dir=${BUILD_DIR:-build-static}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKAVRO_STATIC=ON -DKAVRO_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target kavro pitlog
kavro=$(realpath "$dir/src/shell/kavro")
pitlog=$(realpath "$dir/src/viewer/pitlog")
for program in "$kavro" "$pitlog"; do
  if ldd "$program" >/dev/null 2>&1; then
    echo "static.sh: $program is a dynamic executable:" >&2
    ldd "$program" >&2
    exit 1
  fi
  env -i "$program" --version
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/machine.toml" <<'TOML'
base = "demo"
[console]
front = "headless"
script = "keys.txt"
TOML
printf 'wait "Exit"\ndump menu.txt\nEsc\n' >"$work/keys.txt"
status=0
(cd "$work" && env -i "$kavro") || status=$?
if [ "$status" != 1 ] || ! grep -q "KVR DEMO SOURCE" "$work/menu.txt"; then
  echo "static.sh: the static kavro did not show the demo's menu (status $status)" >&2
  exit 1
fi
echo "static.sh: $kavro and $pitlog need no shared library and run"
