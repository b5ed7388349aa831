#!/usr/bin/env bash
# Makes the README's pictures: the window right after start (under Xvfb when
# there is no display) and a card drawn by marvolet-render.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/bin}"
OUT="$ROOT/docs"
mkdir -p "$OUT"
if [[ -z "${DISPLAY:-}" ]]; then
    export DISPLAY=:97
    Xvfb "$DISPLAY" -screen 0 1024x640x24 -noreset >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null' EXIT
    sleep 1
fi
"$BIN/marvolet" &
app=$!
for _ in $(seq 50); do
    window=$(xdotool search --name '^Marvolet1\.0$' 2>/dev/null | head -n 1) && [[ -n "$window" ]] && break
    sleep 0.2
done
sleep 1
import -window "$window" "$OUT/window.png"
kill "$app"
"$BIN/marvolet-render" --nick 张三 --sign "今天也要加油！" \
    --message $'欢迎光临 Marvolet。\r\nA card drawn by marvolet-render, wrapped to fit its width; 中文与 English 混排也能自动换行。' \
    --fixed --width 360 --height 120 -o "$OUT/card.png"
echo "Wrote $OUT/window.png and $OUT/card.png"
