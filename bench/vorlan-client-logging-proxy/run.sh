#!/usr/bin/env bash
# The relay's rate and memory: wrk posting log records at 50 connections through
# vorlan-client-logging-proxy and through nginx relaying the same route, both to the same
# fixed-answer upstream (a third, separate nginx), in one run, alternating; then the relay's
# resident memory with 1,000 connections, idle after one relayed post each and under wrk load.
# Not part of CI.
#
#   sudo bench/vorlan-client-logging-proxy/run.sh [BIN_DIR] [SECONDS]
#
# BIN_DIR holds a non-sanitized build (default build-logproxy-rel/bin; configure it with
# -DCMAKE_BUILD_TYPE=RelWithDebInfo). Needs root: the relay always sets its ids, so it must
# start as root (it runs as root here). Needs wrk, nginx, curl and python3. Each nginx runs
# with its own configuration and prefix in a temporary folder on free ports, never the system
# one. Both relays write their logs to files: vorlan-client-logging-proxy its request-log line
# (standard error) and access-log line (standard output), nginx its access log.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
bin_dir=${1:-$here/../../build-logproxy-rel/bin}
seconds=${2:-10}
connections=50
wrk_threads=2
path=/client-logging/api/v1/post
program=vorlan-client-logging-proxy

require_tools wrk nginx curl python3
[ "$(id -u)" = 0 ] || { echo "run.sh: needs root" >&2; exit 1; }
[ -x "$bin_dir/$program" ] || { echo "no $bin_dir/$program" >&2; exit 1; }

bench_workdir vorlan-logproxy-bench
ulimit -n 16384

# nginx_conf NAME PORT SERVER_BODY [HTTP_EXTRA]: an nginx of its own under $work/NAME.
nginx_conf() {
    nginx_write_conf "$work/$1" "$2" "$3" "${4:-}"
    nginx_start "$work/$1"
    pids+=("$nginx_pid")
}

# The API stand-in: a fixed 200 answer, no logging, so neither relay waits on it more than
# on the other.
api_port=$(free_port)
nginx_conf api "$api_port" "
        access_log off;
        location = $path {
            default_type application/json;
            return 200 '{\"status\":\"ok\"}';
        }" ""

relay_port=$(free_port)
cat >"$work/relay.yaml" <<YAML
core:
  address: http://127.0.0.1:$api_port
  runas: root
proxy:
  http_listen: 127.0.0.1:$relay_port
  http_mode: release
YAML
"$bin_dir/$program" -config "$work/relay.yaml" >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
relay_pid=$!

nginx_port=$(free_port)
nginx_conf nginx "$nginx_port" "
        access_log $work/nginx/logs/access.log;
        location = $path {
            proxy_pass http://api;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
        }" "
    underscores_in_headers on;
    upstream api {
        server 127.0.0.1:$api_port;
        keepalive 64;
        keepalive_requests 1000000;
    }"

wait_port "$api_port"
wait_port "$relay_port"
wait_port "$nginx_port"
post() {
    curl -s -X POST -H 'API_KEY: demo-company:demo-key' -H 'Content-Type: application/json' \
        -d '{"log":"sshd"}' "http://127.0.0.1:$1$path"
}
[ "$(post "$relay_port")" = '{"status":"ok"}' ] && [ "$(post "$nginx_port")" = '{"status":"ok"}' ] \
    || { echo "a relay does not answer as the upstream does" >&2; exit 1; }

run_wrk() {
    wrk -t"$wrk_threads" -c"$1" -d2s -s "$here/post.lua" "http://127.0.0.1:$2$path" >/dev/null
    wrk -t"$wrk_threads" -c"$1" -d"${seconds}s" --latency -s "$here/post.lua" \
        "http://127.0.0.1:$2$path"
}

report() {
    local name=$1 out=$2
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1=="50%" {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    bad=$(awk '/non-2xx answers/ {print $3}' <<<"$out")
    errors=$(grep "Socket errors" <<<"$out" || true)
    printf '%-28s %10s req/s   p50 %-8s p99 %-8s non-2xx %s %s\n' "$name" "$rps" "$p50" \
        "$p99" "$bad" "$errors"
}

echo "== wrk -t$wrk_threads -c$connections -d${seconds}s POST, $(nproc) cores, $(date -u +%F)"
for name in "$program" nginx "$program" nginx; do
    port=$relay_port
    [ "$name" = nginx ] && port=$nginx_port
    report "$name" "$(run_wrk "$connections" "$port")"
done

echo "== $program resident memory"
python3 "$here/../held_connections.py" 127.0.0.1 "$relay_port" "$relay_pid" 1000 --status 200 \
    --method POST --path /client-logging/api/v1/post --header "API_KEY: demo-company:demo-key" \
    --header "Content-Type: application/json" \
    --body '{"log":"Dec 17 03:04:05 web1 sshd[812]: Accepted publickey for root","host":"web1"}'

# Under load at 1,000 connections: the largest VmRSS seen while wrk runs.
peak_file=$work/peak
(
    peak=0
    while kill -0 "$relay_pid" 2>/dev/null; do
        rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$relay_pid/status" 2>/dev/null || echo 0)
        [ "${rss:-0}" -gt "$peak" ] && peak=$rss && echo "$peak" >"$peak_file"
        sleep 0.2
    done
) &
sampler=$!
report "$program c=1000" "$(run_wrk 1000 "$relay_port")"
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
echo "connections=1000 under wrk: peak VmRSS $(cat "$peak_file") KiB," \
    "VmHWM $(awk '/^VmHWM:/ {print $2}' "/proc/$relay_pid/status") KiB"
