#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every unit and integration test through ctest; then runs the proxies' integration tests
# against a ThreadSanitizer build (scripts/tsan-proxies.sh) and the short fuzz run
# (scripts/fuzz-smoke.sh, FUZZ_SECONDS per target).
#   scripts/test.sh               full run (installs packages first)
#   SKIP_DEPS=1 scripts/test.sh   reuse the installed packages
#   SKIP_TSAN=1, SKIP_FUZZ=1      leave out the ThreadSanitizer run or the fuzz run
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${SKIP_DEPS:-0}" != 1 ]; then
    bash scripts/install-deps.sh
fi

build_dir=${BUILD_DIR:-build-asan}
cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORLAN_SANITIZE=address,undefined \
    -DVORLAN_WERROR=ON
cmake --build "$build_dir" -j "$(nproc)"

ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" |
    tee "$build_dir/ctest.log"

if [ "${SKIP_TSAN:-0}" != 1 ]; then
    BUILD_DIR=build-tsan bash scripts/tsan-proxies.sh
fi
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    BUILD_DIR=build-fuzz bash scripts/fuzz-smoke.sh
fi

# ctest's closing line last, where a reader of the log looks for the count.
grep -E '^[0-9]+% tests passed' "$build_dir/ctest.log" || true
