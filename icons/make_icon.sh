#!/usr/bin/env bash
# Regenerates icon.ico: a green tile with a white page, drawn at 256 px and
# scaled to the seven sizes a Windows icon group carries, each stored as PNG.
# Needs ImageMagick and python3. The result is committed; the build only reads it.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/convert -size 256x256 xc:none \
  -fill '#0E7C4A' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill white -draw 'polygon 72,44 156,44 196,84 196,212 72,212' \
  -fill '#B7E4CC' -draw 'polygon 156,44 156,84 196,84' \
  -fill '#0FA958' -draw 'rectangle 96,110 172,124' -draw 'rectangle 96,142 172,156' \
  -draw 'rectangle 96,174 148,188' \
  "PNG32:$tmp/256.png"
for s in 16 24 32 48 64 128; do
  /usr/bin/convert "$tmp/256.png" -resize "${s}x${s}" "PNG32:$tmp/$s.png"
done
python3 - "$tmp" <<'PY'
import struct, sys, pathlib
tmp = pathlib.Path(sys.argv[1])
sizes = [16, 24, 32, 48, 64, 128, 256]
images = [(tmp / f"{s}.png").read_bytes() for s in sizes]
head = struct.pack("<HHH", 0, 1, len(sizes))
offset = 6 + 16 * len(sizes)
entries = b""
for s, data in zip(sizes, images):
    entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
pathlib.Path("icon.ico").write_bytes(head + entries + b"".join(images))
PY
