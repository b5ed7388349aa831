#!/usr/bin/env bash
# Batches: 10,000 default cards to PNG with --jobs 1 and 2, beside Pillow's
# one-process loop (../shared/peers/cards_pillow_batch.py) in the same run,
# and peak memory for 10,000 and 100,000 cards.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/bin}"
PEERS="${MARVOLET_PEERS_DIR:-$ROOT/../shared/peers}"
N="${MARVOLET_BATCH_CARDS:-10000}"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
export QT_QPA_PLATFORM=offscreen
head -n "$N" < <(yes '{}') >"$OUT/cards.jsonl"
head -n 100000 < <(yes '{}') >"$OUT/cards100k.jsonl"
for round in 1 2; do
    for jobs in 1 2; do
        rm -rf "$OUT/j$jobs"
        /usr/bin/time -f "  peak memory %M KB" "$BIN/marvolet-render" --batch "$OUT/cards.jsonl" \
            --out-dir "$OUT/j$jobs" --jobs "$jobs" --quiet 2>&1 | sed "s/^/round $round, --jobs $jobs: /"
    done
    rm -rf "$OUT/pil"
    /usr/bin/python3 "$PEERS/cards_pillow_batch.py" "$((N / 5))" "$OUT/pil" | sed "s/^/round $round, Pillow: /"
done
rm -rf "$OUT/j2"
/usr/bin/time -f "100,000 cards, --jobs 2: peak memory %M KB" "$BIN/marvolet-render" \
    --batch "$OUT/cards100k.jsonl" --out-dir "$OUT/j2" --jobs 2 --quiet
