#!/usr/bin/env bash
# vorlan-proxy as a relay and as a stale cache, against nginx doing the same, in one run. Not
# part of CI.
#
#   bench/vorlan-proxy/run.sh [BIN_DIR] [SECONDS]
#
# One small upstream for everything: nginx (one worker) answering a fixed 120-byte JSON body.
# With wrk at 50 connections, alternating, each measured twice:
#   (a) direct to the upstream;
#   (b) through vorlan-proxy (GET, and POST to the key-query route);
#   (c) through nginx as a reverse proxy with an upstream keep-alive pool (same two requests).
# Then the upstream is stopped:
#   (d) vorlan-proxy answering from its cache (the fallback; the credential is the last good one);
#   (e) nginx answering from its proxy cache with proxy_cache_use_stale (entries expired). nginx
#       marks the upstream down after the first failure and then serves stale without trying
#       it; (e') is the same with max_fails=0, so that every request tries the upstream first,
#       as vorlan-proxy's fallback does.
# Last, with the upstream back: vorlan-proxy's resident memory (peak VmRSS, sampled every
# 0.2 s, and VmHWM) under wrk at 1,000 connections.
#
# BIN_DIR holds a non-sanitized build (default build-rel/bin; configure it with
# -DCMAKE_BUILD_TYPE=RelWithDebInfo). Needs wrk, nginx, curl, python3. Every nginx runs with its
# own configuration and prefix in a temporary folder, never the system one. vorlan-proxy writes
# two log lines per request (the relay line and the request-log line) to a file; the nginx
# reverse proxy writes its access log to a file.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
bin_dir=${1:-$here/../../build-rel/bin}
seconds=${2:-10}
connections=50
wrk_threads=2
get_path=/api/v1/query/passwd/username/alice
post_path=/api/v1/ssh/query/alice/web
credential=c0ffee00-0000-4000-8000-00000000be0c:bench-key
body='{"id":"u-1","name":"alice","passwd":"x","uid":2001,"gid":2001,"gecos":"Alice","home":"/home/alice","shell":"/bin/bash"}'

require_tools wrk nginx curl python3
[ -x "$bin_dir/vorlan-proxy" ] || { echo "no $bin_dir/vorlan-proxy" >&2; exit 1; }

bench_workdir vorlan-proxy-bench
ulimit -n 16384

run_as_root=$( [ "$(id -u)" = 0 ] && echo "user root;" || true )

# ---- wrk scripts ----
cat >"$work/get.lua" <<LUA
wrk.headers["API_KEY"] = "$credential"
LUA
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"remote":"203.0.113.7"}'
wrk.headers["API_KEY"] = "$credential"
wrk.headers["Content-Type"] = "application/json"
LUA

# ---- the upstream: fixed answers ----
upstream_port=$(free_port)
nginx_write_conf "$work/upstream" "$upstream_port" "
        location / {
            default_type application/json;
            return 200 '$body';
        }" "access_log off; underscores_in_headers on;" 1
start_upstream() {
    nginx_start "$work/upstream"
    upstream_pid=$nginx_pid
    pids+=("$upstream_pid")
    wait_port "$upstream_port"
}
start_upstream

# ---- nginx as reverse proxy (relay) and as stale cache ----
relay_port=$(free_port)
stale_port=$(free_port)
stale_retry_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
$run_as_root
events { worker_connections 8192; }
http {
    access_log $work/nginx/logs/access.log;
    keepalive_requests 1000000;
    underscores_in_headers on;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    proxy_cache_path $work/nginx/cache levels=1:2 keys_zone=vorlan:10m;
    upstream api {
        server 127.0.0.1:$upstream_port;
        keepalive 64;
    }
    # The same, but never marked down after a failure: like vorlan-proxy, every request tries
    # the upstream before falling back.
    upstream api_retry {
        server 127.0.0.1:$upstream_port max_fails=0;
        keepalive 64;
    }
    server {
        listen 127.0.0.1:$relay_port;
        location / {
            proxy_pass http://api;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
    server {
        listen 127.0.0.1:$stale_port;
        location / {
            proxy_pass http://api;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache vorlan;
            proxy_cache_key \$request_uri;
            proxy_cache_valid 200 1s;
            proxy_cache_use_stale error timeout http_502 http_503 http_504;
        }
    }
    server {
        listen 127.0.0.1:$stale_retry_port;
        location / {
            proxy_pass http://api_retry;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache vorlan;
            proxy_cache_key \$request_uri;
            proxy_cache_valid 200 1s;
            proxy_cache_use_stale error timeout http_502 http_503 http_504;
        }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

# ---- vorlan-proxy ----
vorlan_proxy_start "$bin_dir" "$work" "http://127.0.0.1:$upstream_port"
pids+=("$proxy_pid")

wait_port "$relay_port"
wait_port "$stale_port"
wait_port "$stale_retry_port"
wait_port "$proxy_port"

fetch() {
    curl -sf -H "API_KEY: $credential" "http://127.0.0.1:$1$get_path"
}
for port in "$upstream_port" "$proxy_port" "$relay_port" "$stale_port" "$stale_retry_port"; do
    [ "$(fetch "$port")" = "$body" ] || { echo "port $port gave another body" >&2; exit 1; }
done

run_wrk() { # port script path [connections] [seconds]
    local c=${4:-$connections} d=${5:-$seconds}
    wrk -t"$wrk_threads" -c"$c" -d2s -s "$work/$2" "http://127.0.0.1:$1$3" >/dev/null
    wrk -t"$wrk_threads" -c"$c" -d"${d}s" --latency -s "$work/$2" "http://127.0.0.1:$1$3"
}

row() { # label port script path
    local out rps p50 p99 errors
    out=$(run_wrk "$2" "$3" "$4")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1=="50%" {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    errors=$( (grep -E "Socket errors|Non-2xx" <<<"$out" || true) | tr '\n' ' ')
    printf '| %s | %s | %s | %s | %s |\n' "$1" "$rps" "$p50" "$p99" "$errors"
}

echo "== wrk -t$wrk_threads -c$connections -d${seconds}s, $(nproc) cores, $(date -u +%F)"
echo "| case | req/s | p50 | p99 | errors |"
echo "|---|---:|---:|---:|---|"
for _ in 1 2; do
    row "(a) upstream direct, GET" "$upstream_port" get.lua "$get_path"
    row "(b) vorlan-proxy, GET" "$proxy_port" get.lua "$get_path"
    row "(c) nginx reverse proxy, GET" "$relay_port" get.lua "$get_path"
    row "(b) vorlan-proxy, POST" "$proxy_port" post.lua "$post_path"
    row "(c) nginx reverse proxy, POST" "$relay_port" post.lua "$post_path"
done

# The upstream goes away; both caches hold the answer, nginx's entry has expired.
fetch "$stale_port" >/dev/null
fetch "$stale_retry_port" >/dev/null
sleep 1.5
kill "$upstream_pid"
wait "$upstream_pid" 2>/dev/null || true
[ "$(fetch "$proxy_port")" = "$body" ] || { echo "vorlan-proxy fallback failed" >&2; exit 1; }
[ "$(fetch "$stale_port")" = "$body" ] || { echo "nginx stale failed" >&2; exit 1; }
[ "$(fetch "$stale_retry_port")" = "$body" ] || { echo "nginx stale failed" >&2; exit 1; }
grep -q "Vorlan API unavailable, serving cache" "$work/proxy.log" \
    || { echo "vorlan-proxy did not fall back" >&2; exit 1; }

echo
echo "== upstream down"
echo "| case | req/s | p50 | p99 | errors |"
echo "|---|---:|---:|---:|---|"
for _ in 1 2; do
    row "(d) vorlan-proxy cache fallback" "$proxy_port" get.lua "$get_path"
    row "(e) nginx stale cache" "$stale_port" get.lua "$get_path"
    row "(e') nginx stale cache, max_fails=0" "$stale_retry_port" get.lua "$get_path"
done

echo
echo "== vorlan-proxy resident memory, wrk -c1000 -d${seconds}s (upstream up)"
start_upstream
rss() { awk -v k="$1:" '$1==k {print $2}' "/proc/$proxy_pid/status"; }
before=$(rss VmRSS)
(
    peak=0
    while kill -0 "$proxy_pid" 2>/dev/null && [ ! -e "$work/stop-sampling" ]; do
        now=$(rss VmRSS)
        [ "${now:-0}" -gt "$peak" ] && peak=$now
        echo "$peak" >"$work/peak"
        sleep 0.2
    done
) &
sampler=$!
out=$(wrk -t"$wrk_threads" -c1000 -d"${seconds}s" --latency -s "$work/get.lua" \
    "http://127.0.0.1:$proxy_port$get_path")
touch "$work/stop-sampling"
wait "$sampler"
echo "rss_before_kib=$before peak_rss_kib=$(cat "$work/peak") vmhwm_kib=$(rss VmHWM)"
awk '/Requests\/sec/ {print "req/s at 1000 connections: " $2} $1=="99%" {print "p99: " $2}
     /Socket errors|Non-2xx/ {print}' <<<"$out"
