#!/usr/bin/env bash
# The ThreadSanitizer run of CI: builds only the two proxies, the frame's test server and the
# upstream client's unit test with -fsanitize=thread, then runs that unit test and the
# integration tests that drive the proxies (several of them with many clients at once) against
# those binaries. Fails on any failing test and on any ThreadSanitizer report, even one from a
# proxy that a test had already stopped or whose death no test noticed.
#
#   scripts/tsan-proxies.sh
#
# Environment: BUILD_DIR (build-tsan), JOBS (build jobs, nproc). The tests run unchanged: none
# of their time limits is tight enough for ThreadSanitizer's slowdown to matter.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

build_dir=${BUILD_DIR:-build-tsan}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORLAN_SANITIZE=thread -DVORLAN_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" \
    --target vorlan-proxy vorlan-client-logging-proxy frame_test_server unit_upstream

pytests=(test_vorlan_proxy.py test_proxy_concurrency.py test_logging_proxy.py test_frame.py)

# Reports go to files of their own: a test that stops a proxy never reads what it wrote on
# standard error at the end. The folder is open to all, since the proxies may have dropped
# root for a service account before they report.
reports=$(mktemp -d /tmp/vorlan-tsan-XXXXXX)
chmod 1777 "$reports"
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report"
export VORLAN_BIN_DIR=$source_dir/$build_dir/bin VORLAN_SOURCE_DIR=$source_dir

status=0
(cd "$build_dir" && bin/unit_upstream --gtest_brief=1) || status=1
(cd tests/integration && /usr/bin/python3 -m pytest -q -p no:cacheprovider "${pytests[@]}") ||
    status=1

shopt -s nullglob
found=("$reports"/report*)
if ((${#found[@]} > 0)); then
    for report in "${found[@]}"; do
        echo "==== $(basename "$report")"
        cat "$report"
    done
    echo "tsan-proxies: ${#found[@]} ThreadSanitizer report(s)" >&2
    status=1
fi
if ((status != 0)); then
    echo "tsan-proxies: FAILED" >&2
    exit 1
fi
echo "tsan-proxies: passed, no ThreadSanitizer report"
