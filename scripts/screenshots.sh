#!/usr/bin/env bash
# Makes the README's pictures from an installed layout in a neutral folder
# (/opt/marvolet), so that no path of the machine shows: the window right
# after start, its avatar dialog under LANG=zh_CN.UTF-8, and a card drawn by
# marvolet-render. Under Xvfb when there is no display.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
PREFIX=/opt/marvolet
OUT="$ROOT/docs"
mkdir -p "$OUT"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
BIN="$PREFIX/bin"
if [[ -z "${DISPLAY:-}" ]]; then
    export DISPLAY=:97
    Xvfb "$DISPLAY" -screen 0 1024x640x24 -noreset >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null' EXIT
    sleep 1
fi
unset QT_QPA_PLATFORM

wait_window() {
    local name="$1" window=""
    for _ in $(seq 50); do
        window=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1) &&
            [[ -n "$window" ]] && break
        sleep 0.2
    done
    echo "$window"
}

(cd / && exec "$BIN/marvolet") &
app=$!
window=$(wait_window '^Marvolet1\.0$')
sleep 1
import -window "$window" "$OUT/window.png"
kill "$app"

(cd / && LANG=zh_CN.UTF-8 LANGUAGE=zh_CN exec "$BIN/marvolet") &
app=$!
window=$(wait_window '^Marvolet1\.0$')
sleep 0.5
xdotool windowfocus --sync "$window" key ctrl+o
sleep 1.5
dialog=$(xdotool search --onlyvisible --name '.' 2>/dev/null | grep -v "^$window$" | tail -n 1)
import -window "${dialog:-root}" "$OUT/open-dialog-zh_CN.png"
kill "$app"

"$BIN/marvolet-render" --nick 张三 --sign "今天也要加油！" \
    --message $'欢迎光临 Marvolet。🎉\r\nA card drawn by marvolet-render, wrapped to fit its width; 中文与 English 混排也能自动换行。' \
    --fixed --width 360 --height 120 --scale 2 -o "$OUT/card.png"
echo "Wrote $OUT/window.png, $OUT/open-dialog-zh_CN.png and $OUT/card.png"
