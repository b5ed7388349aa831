#!/usr/bin/env bash
# Whole-process figures beside Pillow making the same card, interleaved in
# one hyperfine run (../shared/peers, or MARVOLET_PEERS_DIR): --help, the
# default card, the 100,000-character card to PNG and BMP, their peak
# memory, and the window's start under Xvfb.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/bin}"
PEERS="${MARVOLET_PEERS_DIR:-$ROOT/../shared/peers}"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
export QT_QPA_PLATFORM=offscreen
PY=/usr/bin/python3
"$PY" "$PEERS/gen_long_text.py" 100000 "$OUT/long.txt"

hyperfine -N --warmup 3 --runs 30 --export-markdown "$OUT/start.md" \
    "$BIN/marvolet-render --help" \
    "$BIN/marvolet-render -o $OUT/card.png" \
    "$PY $PEERS/card_pillow.py $OUT/pil.png"
cat "$OUT/start.md"
hyperfine -N --warmup 1 --runs 7 --export-markdown "$OUT/long.md" \
    "$BIN/marvolet-render --message-file $OUT/long.txt --width 400 -o $OUT/long.png" \
    "$BIN/marvolet-render --message-file $OUT/long.txt --width 400 -o $OUT/long.bmp" \
    "$PY $PEERS/card_pillow.py $OUT/pil-long.png $OUT/long.txt 400"
cat "$OUT/long.md"
for out in long.png long.bmp; do
    /usr/bin/time -f "peak memory, 100,000 characters to $out: %M KB" \
        "$BIN/marvolet-render" --message-file "$OUT/long.txt" --width 400 -o "$OUT/$out"
done
/usr/bin/time -f "peak memory, Pillow: %M KB" "$PY" "$PEERS/card_pillow.py" "$OUT/p.png" "$OUT/long.txt" 400
ls -l "$OUT/long.png" "$OUT/pil-long.png" | awk '{print $5, $9}'

# The window: from start to its window on screen, with its picture (drawn
# before the window is shown). Two ways: the MapNotify event on the root
# window, read by xev as it comes; and polling with xdotool, whose own
# processes compete with the program for the cores and add their interval.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xev >/dev/null; then
    export DISPLAY=:93
    Xvfb "$DISPLAY" -screen 0 1024x768x24 -noreset >/dev/null 2>&1 &
    xvfb=$!
    sleep 1
    unset QT_QPA_PLATFORM
    runs=20
    mapped=0
    polled=0
    for _ in $(seq "$runs"); do
        fifo="$OUT/events"
        mkfifo "$fifo"
        xev -root -event substructure >"$fifo" &
        xev=$!
        exec 3<"$fifo"
        sleep 0.2
        start=$(date +%s%N)
        "$BIN/marvolet" 2>/dev/null &
        app=$!
        while read -r line <&3; do [[ $line == MapNotify* ]] && break; done
        end=$(date +%s%N)
        kill "$app" "$xev"
        wait "$app" "$xev" 2>/dev/null || true
        exec 3<&-
        rm -f "$fifo"
        mapped=$((mapped + (end - start) / 1000000))

        start=$(date +%s%N)
        "$BIN/marvolet" 2>/dev/null &
        app=$!
        until xdotool search --onlyvisible --name '^Marvolet1\.0$' >/dev/null 2>&1; do sleep 0.005; done
        end=$(date +%s%N)
        kill "$app"
        wait "$app" 2>/dev/null || true
        polled=$((polled + (end - start) / 1000000))
    done
    echo "window mapped after $((mapped / runs)) ms, seen by xdotool after $((polled / runs)) ms, on average ($runs runs each)"
    kill "$xvfb"
fi
