#!/usr/bin/env bash
# Renders the application icon's PNG sizes from its SVG. Run it after
# changing the SVG and commit the PNGs with it (needs rsvg-convert, Debian
# package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
svg=example.veltrane.Client.svg
for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "${size}x${size}"
    rsvg-convert --width "$size" --height "$size" "$svg" --output "${size}x${size}/example.veltrane.Client.png"
done
echo "rendered $(ls -d [0-9]*x[0-9]* | tr '\n' ' ')"
