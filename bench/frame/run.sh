#!/usr/bin/env bash
# The frame's own cost: wrk at 50 connections against the 401 answer of vorlan-proxy and against
# nginx answering the same fixed 401 body, in one run; then vorlan-proxy's resident memory with
# 1,000 idle keep-alive connections. Not part of CI.
#
#   bench/frame/run.sh [BIN_DIR] [SECONDS]
#
# BIN_DIR holds a non-sanitized build (default build-rel/bin; configure it with
# -DCMAKE_BUILD_TYPE=RelWithDebInfo). Needs wrk and nginx (scripts/install-deps.sh). nginx runs
# with its own configuration and prefix in a temporary folder, never the system one. Both
# servers write one log line per request to a file, so neither gets logging for free.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
bin_dir=${1:-$here/../../build-rel/bin}
seconds=${2:-10}
connections=50
wrk_threads=2
path=/api/v1/query/vorlan/all_users

require_tools wrk nginx python3
[ -x "$bin_dir/vorlan-proxy" ] || { echo "no $bin_dir/vorlan-proxy" >&2; exit 1; }

bench_workdir vorlan-bench
ulimit -n 8192

vorlan_proxy_start "$bin_dir" "$work" "http://127.0.0.1:9"
pids+=("$proxy_pid")

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 4096; }
http {
    access_log $work/nginx/logs/access.log;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nginx_port;
        location / {
            default_type "application/json; charset=utf-8";
            return 401 '{"error":"api authentication failed"}';
        }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

wait_port "$proxy_port"
wait_port "$nginx_port"
[ "$(curl -s "http://127.0.0.1:$proxy_port$path")" = "$(curl -s "http://127.0.0.1:$nginx_port$path")" ] \
    || { echo "the two bodies differ" >&2; exit 1; }

run_wrk() {
    wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$1$path" >/dev/null
    wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$1$path"
}

echo "== wrk -t$wrk_threads -c$connections -d${seconds}s, $(nproc) cores, $(date -u +%F)"
for name in vorlan-proxy nginx vorlan-proxy nginx; do
    port=$proxy_port
    [ "$name" = nginx ] && port=$nginx_port
    out=$(run_wrk "$port")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1=="50%" {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    errors=$(grep "Socket errors" <<<"$out" || true)
    printf '%-13s %10s req/s   p50 %-8s p99 %-8s %s\n' "$name" "$rps" "$p50" "$p99" "$errors"
done

echo "== vorlan-proxy resident memory"
python3 "$here/../held_connections.py" 127.0.0.1 "$proxy_port" "$proxy_pid" 1000 \
    --path /api/v1/query/vorlan/all_users --status 401
