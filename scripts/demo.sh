#!/usr/bin/env bash
# Installs the dependencies, builds the four programs and shows them at work.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${SKIP_DEPS:-0}" != 1 ]; then
    bash scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAN_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"

for program in vorlan-ssh vorlan-proxy vorlan-client-logging-proxy vorlan-tail; do
    echo "== $program -h"
    "build/bin/$program" -h || true
done
