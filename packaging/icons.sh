#!/usr/bin/env bash
# Renders packaging/icons/tavolin.svg into the PNG sizes desktops ask for
# (packaging/icons/<N>x<N>/tavolin.png). The PNGs are kept in the
# repository, so that building needs no SVG renderer; run this after
# changing the SVG (needs rsvg-convert: Debian's librsvg2-bin).
set -euo pipefail
dir=$(cd "$(dirname "$0")" && pwd)/icons
for n in 16 24 32 48 64 128 256 512; do
  mkdir -p "$dir/${n}x${n}"
  rsvg-convert -w "$n" -h "$n" "$dir/tavolin.svg" -o "$dir/${n}x${n}/tavolin.png"
done
