#!/usr/bin/env bash
# The request bots send quote-api most (bench/sticker.lua: a PNG sticker on a
# black bubble at scale 2, a 64 x 64 data: photo, fresh text each request),
# Marvolet beside quote-api, both on cores 0 and 1, wrk on the others,
# interleaved round by round:
#   bench/sticker.sh [SECONDS] [ROUNDS]     (default 10 s, 3 rounds)
# Each round: 8 connections, then one client.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${MARVOLET_BUILD_DIR:-$ROOT/build}/bin"
SECONDS_EACH="${1:-10}"
ROUNDS="${2:-3}"
PEERS="$ROOT/../shared/peers/quote-api"
PHOTO="$(mktemp)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -f "$PHOTO"; "$PEERS/stop.sh" >/dev/null 2>&1 || true' EXIT
/usr/bin/python3 -c 'import base64, io, sys
from PIL import Image
b = io.BytesIO(); Image.new("RGB", (64, 64), (40, 120, 200)).save(b, "PNG")
sys.stdout.write(base64.b64encode(b.getvalue()).decode())' > "$PHOTO"

taskset -c 0,1 "$BIN/marvolet-render" --serve 127.0.0.1:8094 --jobs 2 2>/dev/null & pids+=($!)
declare -A URL=([marvolet]=http://127.0.0.1:8094/generate)
if "$PEERS/setup.sh" >/dev/null 2>&1 && "$PEERS/start.sh" >/dev/null 2>&1; then
    PEER_PID=$(cat "${XDG_CACHE_HOME:-$HOME/.cache}/marvolet-peers/quote-api/server.pid")
    for t in /proc/"$PEER_PID"/task/*; do taskset -cp 0,1 "${t##*/}" >/dev/null; done
    URL[quote-api]="http://127.0.0.1:3111/generate?botToken=000000:offline"
fi
sleep 1
for round in $(seq "$ROUNDS"); do
    for who in "${!URL[@]}"; do
        printf '%-10s round %d, 8 connections: ' "$who" "$round"
        taskset -c 2-7 wrk -t2 -c8 -d"${SECONDS_EACH}s" -s "$ROOT/bench/sticker.lua" "${URL[$who]}" \
            -- "$who$round" "$PHOTO" | tail -1
        printf '%-10s round %d, 1 client:      ' "$who" "$round"
        taskset -c 2-7 wrk -t1 -c1 -d"${SECONDS_EACH}s" -s "$ROOT/bench/sticker.lua" "${URL[$who]}" \
            -- "${who}1c$round" "$PHOTO" | tail -1
    done
done
