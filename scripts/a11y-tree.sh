#!/usr/bin/env bash
# Starts Marvolet under Xvfb on a private session bus with the AT-SPI
# registry, and prints its accessibility tree (scripts/a11y-tree.py).
#   scripts/a11y-tree.sh [BIN]   (default build/bin)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/bin}"
exec dbus-run-session -- bash -s "$BIN" "$ROOT" <<'INNER'
set -euo pipefail
BIN="$1" ROOT="$2"
export DISPLAY=:96 QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
Xvfb "$DISPLAY" -screen 0 1024x768x24 -noreset >/dev/null 2>&1 &
xvfb=$!
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
launcher=$!
sleep 1
"$BIN/marvolet" >/dev/null 2>&1 &
app=$!
trap 'kill $app $launcher $xvfb 2>/dev/null' EXIT
/usr/bin/python3 "$ROOT/scripts/a11y-tree.py"
INNER
