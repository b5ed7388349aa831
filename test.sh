#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
# MARVOLET_SANITIZE=1 (what CI runs) also builds and runs the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the tests labelled threads (batches, the server) under
# ThreadSanitizer, and each fuzz target for a minute; it fails on a warning or an unformatted file.
source "$(dirname "$0")/scripts/setup.sh"
marvolet_install_packages
marvolet_install_node_tools
export QT_QPA_PLATFORM=offscreen
CI=()
if [[ "${MARVOLET_SANITIZE:-0}" == 1 ]]; then
    # CI's habits: no file clang-format would change, no compiler warning.
    (cd "$ROOT" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror)
    CI=(-DMARVOLET_WERROR=ON)
fi
marvolet_build "$BUILD" "${CI[@]}"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
if [[ "${MARVOLET_SANITIZE:-0}" == 1 ]]; then
    marvolet_build "$ROOT/build-sanitize" -DMARVOLET_SANITIZE=address,undefined \
        -DCMAKE_BUILD_TYPE=Debug "${CI[@]}"
    ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$ROOT/build-sanitize" --output-on-failure -j"$(nproc)"
    # The tests where threads share fonts, caches and a picture, and the server's.
    marvolet_build "$ROOT/build-tsan" -DMARVOLET_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "${CI[@]}"
    TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp:halt_on_error=1" \
        ctest --test-dir "$ROOT/build-tsan" -L threads --output-on-failure
    "$ROOT/fuzz/run.sh" 60
fi
