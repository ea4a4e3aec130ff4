#!/usr/bin/env bash
# The soak run: vorlan-proxy under a steady request rate for SECONDS while its upstream is
# stopped and started again every FLIP_SECONDS, watching the proxy's resident memory, open files
# and threads for growth and every answer for one that is neither the upstream's body nor the
# same body from the cache. Not part of CI.
#
#   bench/soak/run.sh [BIN_DIR] [SECONDS]          (build-rel/bin, 600)
#
# The upstream is nginx (one worker) answering a fixed 120-byte JSON body on every path, as in
# bench/vorlan-proxy/run.sh. Two wrk drivers, each connection pausing a fixed time between its
# requests so that the rate stays steady whatever the upstream does:
#   - kept-alive: KEEPALIVE_CONNECTIONS (16) connections, PAUSE_MS (50) apart, on a passwd
#     look-up;
#   - churn: CHURN_CONNECTIONS (4) connections, CHURN_PAUSE_MS (100) apart, each request on a
#     new connection ("Connection: close"), on the user list.
# Both answers are cached before the load starts, with the credential the drivers send, so
# while the upstream is down every answer must still be 200 with the same body (the cache
# fallback). Every SAMPLE_SECONDS (5) the proxy's VmRSS, open file descriptors (/proc/PID/fd)
# and threads are sampled. The figures are printed as Markdown (bench/soak/results.md keeps a
# run). The proxy writes its log to a file, as a service would; nginx logs nothing.
#
# BIN_DIR holds a non-sanitized build (configure it with -DCMAKE_BUILD_TYPE=RelWithDebInfo).
# Needs wrk, nginx, curl and python3. Everything runs on 127.0.0.1 ports that were free, in a
# temporary folder, and stops by itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
bin_dir=${1:-$here/../../build-rel/bin}
seconds=${2:-600}
flip=${FLIP_SECONDS:-30}
sample_every=${SAMPLE_SECONDS:-5}
keepalive_connections=${KEEPALIVE_CONNECTIONS:-16}
pause_ms=${PAUSE_MS:-50}
churn_connections=${CHURN_CONNECTIONS:-4}
churn_pause_ms=${CHURN_PAUSE_MS:-100}
credential=c0ffee00-0000-4000-8000-00000000500a:soak-key
keepalive_path=/api/v1/query/passwd/username/alice
churn_path=/api/v1/query/vorlan/all_users
body='{"id":"u-1","name":"alice","passwd":"x","uid":2001,"gid":2001,"gecos":"Alice","home":"/home/alice","shell":"/bin/bash"}'

require_tools wrk nginx curl python3
[ -x "$bin_dir/vorlan-proxy" ] || { echo "no $bin_dir/vorlan-proxy" >&2; exit 1; }

bench_workdir vorlan-soak
upstream_pid=
# The upstream comes and goes, so its current pid is not in pids.
trap '[ -z "$upstream_pid" ] || kill "$upstream_pid" 2>/dev/null; bench_cleanup' EXIT
ulimit -n 16384
printf '%s' "$body" >"$work/body"

# ---- the upstream, stopped and started during the run ----
upstream_port=$(free_port)
nginx_write_conf "$work/upstream" "$upstream_port" "
        location / {
            default_type application/json;
            return 200 '$body';
        }" "access_log off;" 1
start_upstream() {
    nginx_start "$work/upstream"
    upstream_pid=$nginx_pid
    wait_port "$upstream_port"
}
stop_upstream() {
    kill "$upstream_pid"
    wait "$upstream_pid" 2>/dev/null || true
    upstream_pid=
}
start_upstream

# ---- vorlan-proxy ----
vorlan_proxy_start "$bin_dir" "$work" "http://127.0.0.1:$upstream_port"
pids+=("$proxy_pid")
wait_port "$proxy_port"

for path in "$keepalive_path" "$churn_path"; do
    answer=$(curl -sf -H "API_KEY: $credential" "http://127.0.0.1:$proxy_port$path")
    [ "$answer" = "$body" ] || { echo "the proxy gave another body for $path" >&2; exit 1; }
done
for _ in $(seq 50); do
    [ "$(find "$work/cache" -type f | wc -l)" -ge 3 ] && break
    sleep 0.1
done

status_field() { awk -v k="$1:" '$1==k {print $2}' "/proc/$proxy_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$proxy_pid/stat"; }
# sample LABEL: one line "seconds upstream rss_kib fds threads" into the samples file.
sample() {
    local fds
    fds=$(find "/proc/$proxy_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    echo "$1 $([ -n "$upstream_pid" ] && echo up || echo down) $(status_field VmRSS) $fds" \
        "$(status_field Threads)" >>"$work/samples"
}

# ---- the run ----
machine="$(nproc) cores ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)),"
machine+=" $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo),"
machine+=" kernel $(uname -r), nice $(nice)"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
sample idle
cpu_before=$(cpu_ticks)

wrk -t1 -c"$keepalive_connections" -d"${seconds}s" --timeout 10s -s "$here/soak.lua" \
    "http://127.0.0.1:$proxy_port$keepalive_path" \
    -- "$pause_ms" "$work/body" "$credential" >"$work/wrk-keepalive.out" 2>&1 &
wrk_keepalive=$!
wrk -t1 -c"$churn_connections" -d"${seconds}s" --timeout 10s -s "$here/soak.lua" \
    "http://127.0.0.1:$proxy_port$churn_path" \
    -- "$churn_pause_ms" "$work/body" "$credential" close >"$work/wrk-churn.out" 2>&1 &
wrk_churn=$!
pids+=("$wrk_keepalive" "$wrk_churn")

SECONDS=0
next_sample=0
next_flip=$flip
outages=0
while kill -0 "$wrk_keepalive" 2>/dev/null || kill -0 "$wrk_churn" 2>/dev/null; do
    if ((SECONDS >= next_sample)); then
        sample "$SECONDS"
        next_sample=$((next_sample + sample_every))
    fi
    if ((SECONDS >= next_flip && SECONDS < seconds)); then
        if [ -n "$upstream_pid" ]; then
            stop_upstream
            outages=$((outages + 1))
        else
            start_upstream
        fi
        next_flip=$((next_flip + flip))
    fi
    sleep 0.2
done
wait "$wrk_keepalive" "$wrk_churn"
sample "$SECONDS"
cpu_after=$(cpu_ticks)
sleep 5
sample after
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
[ -n "$upstream_pid" ] || start_upstream

# ---- the figures ----
during=$(grep -Ev '^(idle|after) ' "$work/samples")
stats() { # column -> "start min max end"
    awk -v c="$1" 'NR==1 {s=$c; mn=$c; mx=$c} {if ($c<mn) mn=$c; if ($c>mx) mx=$c; e=$c}
        END {print s, mn, mx, e}' <<<"$during"
}
read -r rss_start rss_min rss_max rss_end <<<"$(stats 3)"
read -r fds_start fds_min fds_max fds_end <<<"$(stats 4)"
read -r threads_start threads_min threads_max threads_end <<<"$(stats 5)"
read -r _ _ rss_idle fds_idle threads_idle <<<"$(grep '^idle ' "$work/samples")"
read -r _ _ rss_after fds_after threads_after <<<"$(grep '^after ' "$work/samples")"
# The largest RSS of the first and of the last minute: growth between them is what a leak shows.
rss_first_minute=$(awk '$1 < 60 && $3 > m {m=$3} END {print m}' <<<"$during")
rss_last_minute=$(awk -v t="$seconds" '$1 >= t - 60 && $3 > m {m=$3} END {print m}' <<<"$during")

driver_row() { # label file
    local counts
    counts=$(grep '^soak-count ' "$2" || echo "soak-count missing")
    field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$counts"; }
    local requests seconds_run
    requests=$(field requests)
    seconds_run=$(field seconds)
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s/%s/%s/%s |\n' "$1" "$requests" \
        "$(awk -v r="$requests" -v s="$seconds_run" 'BEGIN {printf "%.0f", r / s}')" \
        "$(field good)" "$(field other)" \
        "$(grep '^soak-status ' "$2" | awk '{printf "%s%s: %s", sep, $2, $3; sep=", "}')" \
        "$(field p50_ms)" "$(field p99_ms) / $(field max_ms)" \
        "$(field connect)" "$(field read)" "$(field write)" "$(field timeout)"
}

cat <<EOF
Measured $(date -u '+%F %H:%M') UTC: ${seconds} s, the upstream stopped or started every ${flip} s
($outages outages), samples every ${sample_every} s.
Machine: $machine; load average $load_before before the run, $load_after after it.

| driver | requests | per second | good body | other | answers by status | p50 ms | p99 / max ms | errors connect/read/write/timeout |
|---|---:|---:|---:|---:|---|---:|---:|---|
$(driver_row "kept-alive, $keepalive_connections connections, ${pause_ms} ms apart" "$work/wrk-keepalive.out")
$(driver_row "new connection per request, $churn_connections connections, ${churn_pause_ms} ms apart" "$work/wrk-churn.out")

| vorlan-proxy | idle before | start | min | max | end | 5 s after |
|---|---:|---:|---:|---:|---:|---:|
| VmRSS (KiB) | $rss_idle | $rss_start | $rss_min | $rss_max | $rss_end | $rss_after |
| open fds | $fds_idle | $fds_start | $fds_min | $fds_max | $fds_end | $fds_after |
| threads | $threads_idle | $threads_start | $threads_min | $threads_max | $threads_end | $threads_after |

Largest VmRSS in the first minute: $rss_first_minute KiB; in the last minute: $rss_last_minute KiB.
CPU time of the proxy during the run: $(awk -v t=$((cpu_after - cpu_before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t / hz}') s.
Log: $(wc -l <"$work/proxy.log") lines, $(du -h "$work/proxy.log" | cut -f1); by kind:

$(sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ##; s#^\[[^]]*\] .*#<request-log line>#;
          s#(http://|/)[^ ]*#<path>#g' "$work/proxy.log" | sort | uniq -c | sort -rn |
    awk '{n=$1; $1=""; printf "    %8d %s\n", n, substr($0, 2)}')
EOF
odd=$(grep -h '^soak-odd ' "$work/wrk-keepalive.out" "$work/wrk-churn.out" | head -20 || true)
if [ -n "$odd" ]; then
    echo
    echo "First answers that were neither the good body nor the fallback:"
    echo
    sed 's/^soak-odd /    /' <<<"$odd"
fi
if [ -n "${SAMPLES:-}" ]; then
    { echo "seconds upstream rss_kib fds threads"; cat "$work/samples"; } >"$SAMPLES"
fi
