#!/bin/sh
# Renders the application icon's PNG sizes from vantrel.svg (the tray and the
# windows draw these, since Qt here has no SVG renderer; the desktop takes
# the SVG itself). Run after changing the artwork; needs gdk-pixbuf's
# thumbnailer with its SVG loader (librsvg2-common).
set -eu
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  gdk-pixbuf-thumbnailer -s "$size" vantrel.svg "vantrel-$size.png"
done
