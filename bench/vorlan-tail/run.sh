#!/usr/bin/env bash
# vorlan-tail's throughput and idle cost.
#
# Throughput: LINES sshd lines, already in the followed file, are shipped to a local nginx over
# HTTPS (one kept-alive connection), side by side in the same run with one curl process that
# sends as many posts with the same headers and a body of the same size one after the other
# over one connection. The rate of each is taken from nginx's own completion times ($msec), first
# request to last, so process start-up is not counted.
# Idle cost: vorlan-tail then waits IDLE_SECONDS without a new line; the CPU time it used in
# that span (utime + stime from /proc/<pid>/stat) and its RSS are recorded.
# Builds nothing: it measures the vorlan-tail in BIN_DIR (use a non-sanitized release build).
#
# Usage: sudo bench/vorlan-tail/run.sh BIN_DIR [LINES] [IDLE_SECONDS]   (20000, 60)
# Writes the figures into bench/vorlan-tail/results.md between its figure markers (the notes
# around them are kept), or into $RESULTS when set.
#
# vorlan-tail reads its configuration only from /opt/vorlan/etc/vorlan.yaml, so it runs in a
# private mount namespace with a folder of this script bound over /opt; the real /opt is never
# touched. That needs root.
set -euo pipefail

bin_dir=$(realpath "${1:?usage: run.sh BIN_DIR [LINES] [IDLE_SECONDS]}")
lines=${2:-20000}
idle_seconds=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$here/../lib.sh"
results=${RESULTS:-$here/results.md}
post_path=/client-logging/api/v1/post

require_tools nginx curl python3 openssl unshare
[[ $(id -u) -eq 0 ]] || { echo "run.sh: needs root for the private /opt" >&2; exit 1; }
[[ -x $bin_dir/vorlan-tail ]] || { echo "run.sh: $bin_dir/vorlan-tail not found" >&2; exit 1; }

bench_workdir vorlan-tail-bench

bash "$src/tools/make-test-ca.sh" "$work/ca" >/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# nginx answers every post "200 OK" and logs when each request completed, on which connection.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    log_format bench '\$msec \$connection';
    access_log $work/nginx/access.log bench buffer=256k flush=1s;
    keepalive_requests 10000000;
    keepalive_timeout 600s;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/ca/server.pem;
        ssl_certificate_key $work/ca/server.key;
        location = $post_path { return 200 "ok\n"; }
    }
}
EOF
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$work/ca/ca.pem" -X POST "https://127.0.0.1:$port$post_path" \
        && break
    sleep 0.05
done
url="https://127.0.0.1:$port$post_path"
sleep 1.5 # the probes' access-log entries are flushed before the log is emptied below

# The followed file, and one of the bodies vorlan-tail will post (they differ only in the
# line's numbers).
python3 - "$work" "$lines" <<'EOF'
import json, socket, sys
work, count = sys.argv[1], int(sys.argv[2])
host = socket.gethostname()
with open(f"{work}/auth.log", "w") as log:
    for i in range(1, count + 1):
        line = (f"Dec 17 03:04:05 web1 sshd[{i}]: Accepted publickey for root from 192.0.2.7 "
                f"port {40000 + i % 20000} ssh2: ED25519 SHA256:abcdefghijklmnopqrstuvwxyz{i}")
        log.write(line + "\n")
        if i == count // 2:
            with open(f"{work}/body.json", "w") as body:
                body.write('{"log":' + json.dumps(line) + ',"host":' + json.dumps(host) + '}')
EOF

mkdir -p "$work/opt/vorlan/etc"
cat >"$work/opt/vorlan/etc/vorlan.yaml" <<EOF
authentication:
  api_key: demo-key
  company_uuid: demo-company
tail:
  tail_file: $work/auth.log
  waldo_file: $work/waldo
  client_logging_url: $url
EOF

access_count() { wc -l <"$work/nginx/access.log" 2>/dev/null || echo 0; }
wait_for_requests() {
    local want=$1
    for _ in $(seq 6000); do
        [[ $(access_count) -ge $want ]] && return 0
        sleep 0.1
    done
    echo "run.sh: only $(access_count) of $want requests arrived" >&2
    exit 1
}

# vorlan-tail first, then its idle span, then curl.
: >"$work/nginx/access.log"
SSL_CERT_FILE="$work/ca/ca.pem" unshare --mount --propagation private \
    sh -c 'mount --bind "$1" /opt && exec "$2"' bench "$work/opt" "$bin_dir/vorlan-tail" \
    2>"$work/tail.err" &
tail_pid=$!
pids+=($tail_pid)
wait_for_requests "$lines"
sleep 1.5 # the access log flushes every second
cp "$work/nginx/access.log" "$work/tail-access.log"

sleep 6 # past the next flush tick, so the idle span starts after the last waldo write
stat_ticks() { awk '{print $14 + $15}' "/proc/$tail_pid/stat"; }
ticks_before=$(stat_ticks)
idle_start=$(date +%s.%N)
sleep "$idle_seconds"
ticks_after=$(stat_ticks)
idle_end=$(date +%s.%N)
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$tail_pid/status")
hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$tail_pid/status")
anon_kib=$(awk '/^RssAnon:/ {print $2}' "/proc/$tail_pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$tail_pid/status")
kill -TERM "$tail_pid"
wait "$tail_pid" || true

: >"$work/nginx/access.log"
# One operation over a URL range: curl sends the requests one after the other on one kept-alive
# connection. (A config file of one request per body joined by "next" would send the exact
# bodies, but curl 7.88 slows down with the number of operations, by about 25 times from 2000
# to 20000, which would measure its config handling rather than the posts.)
curl -sS -o /dev/null --cacert "$work/ca/ca.pem" -H "Api_key: demo-company:demo-key" \
    -H "Content-Type: application/json" -H "Accept:" --data-binary "@$work/body.json" \
    "$url?n=[1-$lines]"
wait_for_requests "$lines"
sleep 1.5
cp "$work/nginx/access.log" "$work/curl-access.log"

python3 - "$work" "$results" "$bin_dir" "$lines" "$ticks_before" "$ticks_after" \
    "$idle_start" "$idle_end" "$rss_kib" "$hwm_kib" "$anon_kib" "$threads" <<'EOF'
import os, platform, re, subprocess, sys, time
(work, results, bin_dir, lines, ticks_before, ticks_after, idle_start, idle_end, rss_kib,
 hwm_kib, anon_kib, threads) = sys.argv[1:]
lines = int(lines)

def rate(name):
    stamps, conns = [], set()
    with open(f"{work}/{name}-access.log") as log:
        for entry in log:
            msec, conn = entry.split()
            stamps.append(float(msec))
            conns.add(conn)
    span = stamps[-1] - stamps[0]
    return (len(stamps) - 1) / span, span, len(stamps), len(conns)

tail_rate, tail_span, tail_count, tail_conns = rate("tail")
curl_rate, curl_span, curl_count, curl_conns = rate("curl")
hz = os.sysconf("SC_CLK_TCK")
idle_ticks = int(ticks_after) - int(ticks_before)
idle_span = float(idle_end) - float(idle_start)

cpu = "unknown CPU"
with open("/proc/cpuinfo") as info:
    for entry in info:
        if entry.startswith("model name"):
            cpu = entry.split(":", 1)[1].strip()
            break
cache = subprocess.run(["grep", "-E", "^CMAKE_BUILD_TYPE|^VORLAN_SANITIZE",
                        os.path.join(bin_dir, "..", "CMakeCache.txt")],
                       capture_output=True, text=True).stdout
build = {m.group(1): m.group(2) for m in re.finditer(r"^(\w+):\w+=(.*)$", cache, re.M)}
curl_version = subprocess.run(["curl", "--version"], capture_output=True,
                              text=True).stdout.split()[1]
nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
ratio = tail_rate / curl_rate
block = f"""<!-- figures:begin (written by run.sh) -->
Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {cpu} ({os.cpu_count()} cores),
Linux {platform.release()}. vorlan-tail build: CMAKE_BUILD_TYPE
{build.get('CMAKE_BUILD_TYPE', '?')}, VORLAN_SANITIZE {build.get('VORLAN_SANITIZE') or '(none)'}.
Server: {nginx_version.replace('nginx version: ', '')} on 127.0.0.1, HTTPS (HTTP/1.1), answering
every post "200 OK". Client for comparison: curl {curl_version}, one process sending {lines}
posts one after the other on one connection ("<url>?n=[1-{lines}]"), with the same headers
and one of the shipped bodies.

Throughput, from nginx's completion times of the first and the last request:

| client | requests | connections | span (s) | requests per second |
|---|---|---|---|---|
| vorlan-tail (lines already in the file) | {tail_count} | {tail_conns} | {tail_span:.2f} | {tail_rate:.0f} |
| curl, URL range (same headers, a body of the same size) | {curl_count} | {curl_conns} | {curl_span:.2f} | {curl_rate:.0f} |

Target at least 0.9 × curl: **{ratio:.2f} ×, {'met' if ratio >= 0.9 else 'not met'}**.

Idle cost, {idle_span:.0f} s without a new line (after the last flush tick had written the
position): CPU time {idle_ticks} clock ticks ({idle_ticks * 1000 // hz} ms, {hz} ticks per second),
target none measurable: **{'met' if idle_ticks == 0 else 'not met'}**. RSS at the end
{int(rss_kib)} KiB (peak {int(hwm_kib)} KiB; anonymous memory {int(anon_kib)} KiB, the rest
mapped files and shared libraries), {threads} threads, target under 16 MiB:
**{'met' if int(rss_kib) < 16384 else 'not met'}**.
<!-- figures:end -->"""

try:
    with open(results) as f:
        old = f.read()
except FileNotFoundError:
    old = "# vorlan-tail: throughput and idle cost\n\n<!-- figures:begin -->\n<!-- figures:end -->\n"
new = re.sub(r"<!-- figures:begin.*?<!-- figures:end -->", lambda _: block, old, flags=re.S)
with open(results, "w") as f:
    f.write(new)
print(block)
EOF
