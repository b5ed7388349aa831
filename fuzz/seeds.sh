#!/usr/bin/env bash
# Seeds a fuzz target's corpus with avatar files of every layout its format
# has, made by the matrix of the avatar tests:  fuzz/seeds.sh TARGET DIR
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
target="$1" corpus="$2"
case "$target" in
png | jpeg | webp | gif | tiff | ico | bmp) formats=("$target") ;;
heif) formats=(heif avif) ;;
*) exit 0 ;;
esac
for format in "${formats[@]}"; do
    /usr/bin/python3 "$ROOT/tests/server/avatar_matrix.py" "$format" "$corpus" >/dev/null
done
