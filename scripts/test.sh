#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every unit and integration test through ctest.
#   scripts/test.sh               full run (installs packages first)
#   SKIP_DEPS=1 scripts/test.sh   reuse the installed packages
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

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
