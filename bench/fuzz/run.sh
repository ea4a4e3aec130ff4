#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, one after the other, and records per target the
# executions, the rate, the coverage reached and the outcome in bench/fuzz/results.md.
#
# Usage: bench/fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]   (60; every target)
# Builds the targets first through scripts/fuzz-smoke.sh --build-only (clang, ASan + UBSan,
# in $BUILD_DIR, default build-fuzz). Writes the figures between the markers of
# bench/fuzz/results.md (the notes around them are kept), or into $RESULTS when set. A failing
# input is kept in $BUILD_DIR/fuzz-artifacts/; the run goes on with the next target.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
seconds=${1:-60}
shift || true
results=${RESULTS:-$here/results.md}
build_dir=${BUILD_DIR:-build-fuzz}
cd "$src"

BUILD_DIR=$build_dir bash scripts/fuzz-smoke.sh --build-only
artifacts=$build_dir/fuzz-artifacts
mkdir -p "$artifacts"

targets=("$@")
if ((${#targets[@]} == 0)); then
    for source in tests/fuzz/*_fuzz.cpp; do
        name=$(basename "$source")
        targets+=("${name%_fuzz.cpp}")
    done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
work=$(mktemp -d /tmp/vorlan-fuzz-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

rows=()
for target in "${targets[@]}"; do
    log=$artifacts/$target.bench.log
    options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1
        -artifact_prefix="$artifacts/$target-")
    if [[ -f tests/fuzz/dict/$target.dict ]]; then
        options+=(-dict="tests/fuzz/dict/$target.dict")
    fi
    mkdir -p "$work/$target"
    failed=0
    "$build_dir/bin/fuzz_$target" "${options[@]}" "$work/$target" "tests/fuzz/corpus/$target" \
        >"$log" 2>&1 || failed=1
    # The last status line: "#N  DONE  cov: C ft: F corp: U/S lim: L exec/s: R rss: M"
    status=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    field() { sed -n "s|.* $1: \([0-9]*\).*|\1|p" <<<"$status"; }
    coverage=$(field cov)
    features=$(field ft)
    corpus=$(field corp)
    rate=$(field exec/s)
    seeds=$(find "tests/fuzz/corpus/$target" -type f | wc -l)
    if ((failed)); then
        executions=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$status")
        reason=$(grep -m 1 -oE 'ERROR: [A-Za-z]+: [a-z-]+|property broken: .*' "$log" ||
            echo 'see the log')
        outcome="**failed** after about ${executions:-?} executions: $reason"
        echo "fuzz $target: failed after about ${executions:-?} executions (log: $log)"
    else
        executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        outcome=ok
        echo "fuzz $target: ok, ${executions:-?} executions in $seconds s"
    fi
    peak_rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
    rows+=("| $target | ${executions:-?} | ${rate:-?} | ${coverage:-?} | ${features:-?} |\
 $seeds → ${corpus:-?} | ${peak_rss:-?} | $outcome |")
done

figures=$(
    cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
    echo "Measured $(date -u '+%Y-%m-%d %H:%M') UTC on $cpu ($(nproc) cores, shared),"
    echo "$(clang++ --version | head -n 1), -O2 -g, libFuzzer with ASan + UBSan, $seconds s per"
    echo "target, one target at a time, starting from the seeds in tests/fuzz/corpus/."
    echo
    echo "| target | executions | per second (at the end) | edges (cov) | features (ft) |" \
        "corpus: seeds → end | peak RSS (MB) | outcome |"
    echo "|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
)

begin='<!-- figures:begin (written by run.sh) -->'
end='<!-- figures:end -->'
if [[ ! -f $results ]] || ! grep -qF "$begin" "$results"; then
    printf '# Fuzzing: executions per target\n\n%s\n%s\n' "$begin" "$end" >>"$results"
fi
python3 - "$results" "$begin" "$end" "$figures" <<'PY'
import sys
path, begin, end, figures = sys.argv[1:]
text = open(path, encoding="utf-8").read()
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
open(path, "w", encoding="utf-8").write(f"{head}{begin}\n{figures}\n{end}{tail}")
PY
echo "figures written to $results"
