#!/usr/bin/env bash
# The card server under wrk beside its peers, interleaved round by round:
#   bench/server.sh [SECONDS] [ROUNDS]     (default 10 s, 3 rounds)
# Candidates: marvolet-render --serve (libmicrohttpd), the same service on
# cpp-httplib (bench's marvolet_httplib_candidate, 2 and 8 threads), and
# quote-api from ../shared/peers when it is built. Every request is a fresh
# card (bench/fresh-card.lua, the peer's unique.lua). Then one client in
# turn, memory idle and at peak, and 1,000 stalled connections beside wrk.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${MARVOLET_BUILD_DIR:-$ROOT/build}/bin"
SECONDS_EACH="${1:-10}"
ROUNDS="${2:-3}"
PEERS="$ROOT/../shared/peers/quote-api"
LUA="$ROOT/bench/fresh-card.lua"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; [[ -n ${PEER:-} ]] && "$PEERS/stop.sh" >/dev/null 2>&1 || true' EXIT

wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done; return 1; }
rss() { awk '/VmRSS/ {printf "%.0f MB", $2 / 1024}' "/proc/$1/status"; }
peak() { awk '/VmHWM/ {printf "%.0f MB", $2 / 1024}' "/proc/$1/status"; }

"$BIN/marvolet-render" --serve 127.0.0.1:8091 2>/dev/null & pids+=($!); MARVOLET=$!
declare -A PORT=([marvolet]=8091) PID=([marvolet]=$MARVOLET)
if [[ -x "$BIN/marvolet_httplib_candidate" ]]; then
    "$BIN/marvolet_httplib_candidate" 8092 2 2>/dev/null & pids+=($!); PORT[httplib-2]=8092; PID[httplib-2]=$!
    "$BIN/marvolet_httplib_candidate" 8093 8 2>/dev/null & pids+=($!); PORT[httplib-8]=8093; PID[httplib-8]=$!
fi
PEER=
if PEER_DIR_OUT=$("$PEERS/setup.sh" 2>/dev/null) && "$PEERS/start.sh" >/dev/null 2>&1; then
    PEER=1; PORT[quote-api]=3111; PID[quote-api]=$(cat "$PEER_DIR_OUT/server.pid")
fi
for name in "${!PORT[@]}"; do wait_port "${PORT[$name]}" || [[ $name == quote-api ]]; done
sleep 1
echo "idle: marvolet $(rss "$MARVOLET")${PEER:+, quote-api $(rss "${PID[quote-api]}")}"

url() { [[ $1 == quote-api ]] && echo "http://127.0.0.1:3111/generate.png?botToken=000000:offline" ||
    echo "http://127.0.0.1:${PORT[$1]}/cards"; }
script() { [[ $1 == quote-api ]] && echo "$PEERS/unique.lua" || echo "$LUA"; }
order=(marvolet); [[ -n ${PORT[httplib-2]:-} ]] && order+=(httplib-2 httplib-8); [[ -n $PEER ]] && order+=(quote-api)
for round in $(seq "$ROUNDS"); do
    for name in "${order[@]}"; do
        printf 'round %s, %-10s 8 connections: ' "$round" "$name"
        wrk -t2 -c8 -d"${SECONDS_EACH}s" -s "$(script "$name")" "$(url "$name")" -- "r$round" 1 | tail -1
    done
done
for name in "${order[@]}"; do
    printf '%-10s one client:    ' "$name"
    wrk -t1 -c1 -d"${SECONDS_EACH}s" -s "$(script "$name")" "$(url "$name")" -- seq 1 | tail -1
done
for name in "${order[@]}"; do echo "peak: $name $(peak "${PID[$name]}")"; done

# 1,000 connections that send a byte a second and never finish, beside wrk.
/usr/bin/python3 - 8091 "$((SECONDS_EACH + 6))" <<'PY' &
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
socks = []
for i in range(1000):
    # From an address of their own: one address holds at most 256 connections.
    s = socket.socket()
    s.bind(("127.0.%d.2" % (i // 250), 0))
    s.connect(("127.0.0.1", port))
    s.send(b"POST /cards HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{")
    socks.append(s)
end = time.time() + seconds
while time.time() < end:
    for s in socks:
        try: s.send(b" ")
        except OSError: pass
    time.sleep(1)
PY
stalled=$!
sleep 3
printf 'marvolet with 1,000 stalled connections: '
wrk -t2 -c8 -d"${SECONDS_EACH}s" -s "$LUA" "$(url marvolet)" -- stalled 1 | tail -1
echo "peak: marvolet $(peak "$MARVOLET")"
wait "$stalled" || true
