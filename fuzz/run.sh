#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a while:
#   fuzz/run.sh [SECONDS]   (default 1800 a target, all targets at once)
# Corpora grow in build-fuzz/corpus; crashes land in build-fuzz/findings.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-fuzz"
SECONDS_EACH="${1:-1800}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMARVOLET_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
TARGETS=(bmp strtoint drawtext records deflate thread quote url png jpeg webp heif gif tiff ico)
cmake --build "$BUILD" --target "${TARGETS[@]/#/fuzz_}"
export QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp"
SUITE="${MARVOLET_BMPSUITE_DIR:-$ROOT/../shared/bmpsuite}"
PNGSUITE="${MARVOLET_PNGSUITE_DIR:-$ROOT/../shared/pngsuite}"
# The BMP target decodes under a 4-megapixel bound (16 MiB of pixels), so any
# larger allocation is a fault. An avatar is decoded within 64 MiB of pixels,
# which a decoder may hold twice over (planes and their colours).
declare -A MALLOC_LIMIT_MB=([bmp]=64 [strtoint]=1100 [drawtext]=1100 [records]=256 [deflate]=256
    [thread]=1100 [quote]=512 [url]=256
    [png]=512 [jpeg]=512 [webp]=512 [heif]=512 [gif]=512 [tiff]=512 [ico]=512)
pids=()
for target in "${TARGETS[@]}"; do
    corpus="$BUILD/corpus/$target"
    mkdir -p "$corpus" "$BUILD/findings/$target"
    cp -n "$ROOT/fuzz/regressions/$target"/* "$corpus"/ 2>/dev/null || true
    [[ $target == bmp && -d "$SUITE" ]] && cp -n "$SUITE"/[gqbx]/*.bmp "$corpus"/
    [[ $target == png && -d "$PNGSUITE" ]] && cp -n "$PNGSUITE"/png/*.png "$corpus"/
    # Every other avatar format from the layouts real files have, made here.
    "$ROOT/fuzz/seeds.sh" "$target" "$corpus"
    (cd "$BUILD/findings/$target" &&
        "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_EACH" -timeout=30 \
            -rss_limit_mb=2560 -malloc_limit_mb="${MALLOC_LIMIT_MB[$target]}" -print_final_stats=1 "$corpus" \
            >"$BUILD/fuzz_$target.log" 2>&1) &
    pids+=($!)
done
# A finding (a crash, leak, timeout or allocation past its limit) fails the run.
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
grep -H -E "stat::number_of_executed_units|ERROR" "$BUILD"/fuzz_*.log || true
if ((failed)); then
    echo "fuzzing found a fault; the inputs are in $BUILD/findings" >&2
    exit 1
fi
