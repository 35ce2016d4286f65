#!/usr/bin/env bash
# Makes the PNG sizes and the ICO file from icon.svg (librsvg2-bin, imagemagick).
# The outputs are small and kept in the tree; run this after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")"
convert_bin=/usr/bin/convert
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" icon.svg -o "tmp-$size.png"
done
cp tmp-32.png 32x32.png
cp tmp-128.png 128x128.png
cp tmp-256.png 128x128@2x.png
"$convert_bin" tmp-16.png tmp-24.png tmp-32.png tmp-48.png tmp-64.png tmp-256.png icon.ico
rm -f tmp-*.png
