#!/usr/bin/env bash
# Whole runs of marvolet-render on a million characters of each kind of
# text (and a quarter of that, to show the cost grows linearly): one word
# without spaces, lone surrogates (CESU-8 bytes), one ZWJ chain of emoji,
# common Chinese characters and Chinese from the whole CJK block.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/bin}"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
export QT_QPA_PLATFORM=offscreen
/usr/bin/python3 - "$OUT" <<'PY'
import random, sys
out = sys.argv[1]
random.seed(1)
common = [chr(c) for c in range(0x4E00, 0x4E00 + 2986)]
for n in (262144, 1048576):
    kinds = {
        "word": "a" * n,
        "zwj": ("\U0001F468\u200D" * n)[:n],
        "zh-common": "".join(random.choice(common) for _ in range(n)),
        "zh-block": "".join(chr(random.randint(0x4E00, 0x9FA5)) for _ in range(n)),
    }
    for name, text in kinds.items():
        open(f"{out}/{name}-{n}.txt", "w", encoding="utf-8").write(text)
    # Lone surrogates as CESU-8 bytes: three bytes each.
    open(f"{out}/surrogates-{n}.txt", "wb").write(b"\xed\xa0\x80" * n)
PY
for n in 262144 1048576; do
    for kind in word surrogates zwj zh-common zh-block; do
        /usr/bin/time -f "$kind $n: %e s, peak %M KB" \
            "$BIN/marvolet-render" --message-file "$OUT/$kind-$n.txt" -o "$OUT/card.bmp" || true
    done
done
