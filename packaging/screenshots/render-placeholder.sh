#!/bin/bash
# Stands in for ready.png until the end-to-end tests capture the real ready
# panel: the launcher's icon on the page's background, at the window's size.
# Run once by hand; it never overwrites a real screenshot by itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$here/ready.png
if [[ -e $out && ${1:-} != --force ]]; then
  echo "render-placeholder.sh: $out exists; pass --force to replace it" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rsvg-convert --width=192 --height=192 --format=png --output="$work/icon.png" "$here/../../icons/icon.svg"
convert -size 420x620 gradient:'#1c2333-#0b0e16' "$work/icon.png" -gravity center -composite \
  -depth 8 -define png:exclude-chunks=date,time "$out"
