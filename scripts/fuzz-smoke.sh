#!/usr/bin/env bash
# The short fuzz run of CI: builds the libFuzzer targets with clang (ASan + UBSan), replays every
# stored regression input once, then fuzzes each target for a bounded time from its seeds.
# Fails when any target crashes, leaks, hangs or breaks one of its properties; every target runs
# even after an earlier one failed, so one run shows them all.
#
#   scripts/fuzz-smoke.sh                build, replay, then fuzz each target FUZZ_SECONDS
#   scripts/fuzz-smoke.sh --build-only   configure and build the targets only
#
# Environment: BUILD_DIR (build-fuzz), FUZZ_SECONDS (15), JOBS (build jobs, nproc), ARTIFACTS
# (where failing inputs are written; $BUILD_DIR/fuzz-artifacts). The grown corpora are
# temporary: new seeds worth keeping are copied into tests/fuzz/corpus/<target>/ by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-15}
artifacts=${ARTIFACTS:-$build_dir/fuzz-artifacts}

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORLAN_FUZZ=ON -DVORLAN_BUILD_TESTS=OFF -DVORLAN_WERROR=OFF >/dev/null
cmake --build "$build_dir" --target fuzz_targets -j "${JOBS:-$(nproc)}"
if [[ ${1:-} == --build-only ]]; then
    exit 0
fi

targets=()
for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source")
    targets+=("${name%_fuzz.cpp}")
done
# A folder of stored inputs under a name that is no target would never be replayed.
for folder in tests/fuzz/regressions/*/; do
    [[ -d $folder ]] || continue
    name=$(basename "$folder")
    if [[ ! -f tests/fuzz/${name}_fuzz.cpp ]]; then
        echo "fuzz-smoke: tests/fuzz/regressions/$name/ belongs to no target" >&2
        exit 1
    fi
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$artifacts"
work=$(mktemp -d /tmp/vorlan-fuzz-smoke-XXXXXX)
trap 'rm -rf "$work"' EXIT

failed=()
for target in "${targets[@]}"; do
    binary=$build_dir/bin/fuzz_$target
    log=$artifacts/$target.log

    regressions=(tests/fuzz/regressions/"$target"/*)
    replay_log=$artifacts/$target.replay.log
    replayed=0
    if [[ -e ${regressions[0]} ]]; then
        if ! "$binary" "${regressions[@]}" >"$replay_log" 2>&1; then
            failed+=("$target")
            echo "fuzz $target: FAILED on a stored regression input (log: $replay_log)"
            continue
        fi
        # libFuzzer reports each file it ran; one missing means it was never replayed.
        replayed=$(grep -c '^Executed ' "$replay_log" || true)
        if ((replayed != ${#regressions[@]})); then
            failed+=("$target")
            echo "fuzz $target: FAILED, replayed $replayed of ${#regressions[@]} stored inputs" \
                "(log: $replay_log)"
            continue
        fi
    fi

    options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1
        -artifact_prefix="$artifacts/$target-")
    if [[ -f tests/fuzz/dict/$target.dict ]]; then
        options+=(-dict="tests/fuzz/dict/$target.dict")
    fi
    mkdir -p "$work/$target"
    if "$binary" "${options[@]}" "$work/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
        executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz $target: ok, $replayed stored input(s) replayed," \
            "${executions:-?} executions in $seconds s"
    else
        failed+=("$target")
        echo "fuzz $target: FAILED (log: $log; input: $artifacts/$target-*)"
    fi
done

if ((${#failed[@]} > 0)); then
    echo "fuzz-smoke: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz-smoke: all ${#targets[@]} targets passed"
