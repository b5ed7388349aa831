#!/usr/bin/env bash
# Times the whole marvolet-render process for the default card, to BMP and
# to PNG, and reports its peak memory.
set -euo pipefail
BIN="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
export QT_QPA_PLATFORM=offscreen
hyperfine --warmup 3 --runs 30 -N \
    "$BIN/marvolet-render -o $OUT/card.bmp" \
    "$BIN/marvolet-render -o $OUT/card.png"
for ext in bmp png; do
    /usr/bin/time -f "peak memory, .$ext: %M KB" "$BIN/marvolet-render" -o "$OUT/card.$ext"
done
