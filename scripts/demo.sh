#!/usr/bin/env bash
# Installs the dependencies, builds the four programs and shows them at work.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "The demo starts services that switch accounts and uses private mount namespaces:" \
        "run it as root (sudo scripts/demo.sh)." >&2
    exit 1
fi
if [ "${SKIP_DEPS:-0}" != 1 ]; then
    bash scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAN_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"

exec bash scripts/demo/run.sh build/bin
