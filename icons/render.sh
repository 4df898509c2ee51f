#!/bin/bash
# Renders every icon file from icon.svg, next to this script or into the
# directory given as the one argument (the packaging test renders into a
# temporary directory and compares the pictures, so a stale committed icon is
# caught). Needs rsvg-convert (librsvg2-bin), png2icns (icnsutils) and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
src=$here/icon.svg

for tool in rsvg-convert png2icns python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "render.sh: $tool not found; install librsvg2-bin, icnsutils and python3" >&2
    exit 1
  fi
done

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# rsvg-convert draws every size from the vector source, so small sizes are not
# blurred down-scales, and it writes no time stamps: the output is the same
# byte for byte on every run.
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert --width="$size" --height="$size" --format=png --output="$work/$size.png" "$src"
done

cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png"

png2icns "$out/icon.icns" "$work"/{16,32,48,128,256,512}.png >/dev/null

# The icon file holds the rendered PNGs as they are: a general image tool
# picks each frame's encoding by its own version.
python3 "$here/write_ico.py" "$out/icon.ico" "$work"/{16,24,32,48,64,128,256}.png
