#!/usr/bin/env bash
# What an avatar costs: peak memory and time of a whole single run
# (marvolet-render --avatar F), for the small files that decode to huge
# pictures and for 8000 x 8000 photos in each format:
#   bench/avatars.sh [OTHER_BIN_DIR]   (another build's bin, run interleaved)
# The files are made once in ~/.cache/marvolet-bench-avatars.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BINS=("${MARVOLET_BUILD_DIR:-$ROOT/build}/bin")
[[ $# -ge 1 ]] && BINS+=("$1")
DIR="${XDG_CACHE_HOME:-$HOME/.cache}/marvolet-bench-avatars"
mkdir -p "$DIR"
export QT_QPA_PLATFORM=offscreen
make() { [[ -s "$DIR/$1" ]] || { echo "making $1" >&2; shift 1; "$@"; }; }
cd "$DIR"
/usr/bin/python3 - <<'PY'
import os, struct, zlib
from PIL import Image
def once(name, fn):
    if not os.path.exists(name) or os.path.getsize(name) == 0: fn(name)
# A 39-byte GIF whose logical screen is 16000 x 16000.
once("gif-screen.gif", lambda n: open(n, "wb").write(
    b"GIF89a" + struct.pack("<HH", 16000, 16000) + b"\x00\x00\x00"
    b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"))
def png(name, w, h, bits, kind, row):
    raw = zlib.compressobj(9)
    out = bytearray()
    line = b"\x00" + row
    for _ in range(h): out += raw.compress(line)
    out += raw.flush()
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    open(name, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, bits, kind, 0, 0, 0))
                           + chunk(b"IDAT", bytes(out)) + chunk(b"IEND", b""))
once("png-1bit.png", lambda n: png(n, 16384, 16384, 1, 0, bytes(16384 // 8)))
once("png-rgba-zeros.png", lambda n: png(n, 16384, 8192, 8, 6, bytes(16384 * 4)))
def photo():
    if not hasattr(photo, "image"):
        photo.image = Image.merge("RGB", [Image.effect_noise((8000, 8000), s).convert("L") for s in (40, 60, 80)])
    return photo.image
once("photo-8000.png", lambda n: photo().save(n, compress_level=1))
once("photo-8000.jpg", lambda n: photo().save(n, quality=90))
once("photo-8000.webp", lambda n: photo().save(n, quality=80, method=0))
# A phone's 12 MP picture as WebP, and as lossless WebP at 8 MP: the largest
# each may be.
once("photo-4000x3000.webp", lambda n: photo().crop((0, 0, 4000, 3000)).save(n, quality=80, method=0))
once("photo-8mp-lossless.webp", lambda n: photo().crop((0, 0, 3400, 2460)).save(n, lossless=True, method=0))
once("jpeg-16384.jpg", lambda n: Image.new("RGB", (16384, 16384)).save(n, quality=10))
once("jpeg-16384-progressive.jpg", lambda n: Image.new("RGB", (16384, 16384)).save(n, quality=10, progressive=True))
once("webp-lossless.webp", lambda n: Image.new("RGB", (16383, 16383)).save(n, lossless=True, method=0))
once("tiff-deflate.tif", lambda n: Image.new("RGB", (16384, 16384)).save(n, compression="tiff_adobe_deflate"))
PY
make photo-8000-16bit.png convert photo-8000.png PNG48:photo-8000-16bit.png
# A phone's 24 MP picture as an editor saves it (adaptive row filters).
make photo-6000x4000.png convert photo-8000.png -crop 6000x4000+0+0 +repage photo-6000x4000.png
if [[ ! -f bmp-sparse.bmp ]]; then
    # 16384 x 16384 at 32 bits (1 GiB of pixels, all holes) in a 10 GB file.
    /usr/bin/python3 -c "
import struct
w = h = 16384
with open('bmp-sparse.bmp', 'wb') as f:
    f.write(b'BM' + struct.pack('<IHHI', 0, 0, 0, 54) + struct.pack('<IiiHHIIiiII', 40, w, h, 1, 32, 0, 0, 2835, 2835, 0, 0))
    f.truncate(10 * 10**9)"
fi
printf '%-28s' file; for b in "${BINS[@]}"; do printf ' | %-30s' "$b"; done; echo
for f in gif-screen.gif jpeg-16384-progressive.jpg jpeg-16384.jpg png-1bit.png png-rgba-zeros.png \
         tiff-deflate.tif webp-lossless.webp bmp-sparse.bmp photo-8000.png photo-8000-16bit.png photo-6000x4000.png \
         photo-8000.jpg photo-8000.webp photo-4000x3000.webp photo-8mp-lossless.webp; do
    printf '%-28s' "$f ($(du -h --apparent-size "$f" | cut -f1))"
    head -c 400000000 "$f" >/dev/null # in the page cache for every build alike
    for b in "${BINS[@]}"; do
        result=$( { /usr/bin/time -f "%M %e" "$b/marvolet-render" --avatar "$f" --format png -o /dev/null 2>&1 >/dev/null; } | tail -2 || true)
        status=$(head -1 <<<"$result" | grep -q "^[0-9]* [0-9.]*$" && echo drawn || head -1 <<<"$result" | cut -c1-40)
        read -r kb s <<<"$(tail -1 <<<"$result")"
        printf ' | %5d MB %6.2f s %-16s' "$((kb / 1024))" "$s" "${status:0:16}"
    done
    echo
done
