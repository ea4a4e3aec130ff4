# shellcheck shell=bash
# Helpers shared by the benchmark scripts; source it after `set -euo pipefail`.
# Needs python3 (free ports and the port probe) and, for the nginx helpers, nginx.

# A loopback port that was free a moment ago.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_port PORT: waits up to 10 s for something to listen on 127.0.0.1:PORT; ends the script
# when nothing does.
wait_port() {
    for _ in $(seq 100); do
        if python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" \
            2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "port $1 never opened" >&2
    exit 1
}

# nginx_write_conf DIR PORT SERVER_BODY [HTTP_EXTRA] [WORKERS]: an nginx configuration of its
# own in DIR/nginx.conf, with its pid file, logs and temporary folders under DIR and one server
# on 127.0.0.1:PORT whose body is SERVER_BODY; HTTP_EXTRA goes into the http block. Never the
# system's nginx.
nginx_write_conf() {
    local dir=$1 user=
    [ "$(id -u)" = 0 ] && user="user root;"
    mkdir -p "$dir/logs"
    cat >"$dir/nginx.conf" <<CONF
worker_processes ${5:-auto};
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
$user
events { worker_connections 8192; }
http {
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    keepalive_requests 1000000;
    ${4:-}
    server {
        listen 127.0.0.1:$2 backlog=4096;
        $3
    }
}
CONF
}

# nginx_start DIR: starts the nginx of DIR/nginx.conf in the background; its pid is left in
# nginx_pid (a variable, so that the caller can wait for it).
nginx_start() {
    nginx -p "$1" -c "$1/nginx.conf" &
    # shellcheck disable=SC2034  # read by the caller
    nginx_pid=$!
}

# vorlan_proxy_start BIN_DIR WORK API_ADDRESS: starts BIN_DIR/vorlan-proxy in the background
# with a configuration of its own in WORK (release mode, cache in WORK/cache, running as the
# current user, standard error in WORK/proxy.log) on a free port; sets proxy_port and
# proxy_pid. Does not wait for it to listen.
vorlan_proxy_start() {
    local bin=$1 dir=$2
    proxy_port=$(free_port)
    mkdir -p "$dir/cache"
    cat >"$dir/vorlan-proxy.yaml" <<YAML
core:
  address: $3
  runas: $(id -un)
proxy:
  http_listen: 127.0.0.1:$proxy_port
  http_mode: release
  cache_dir: $dir/cache
YAML
    "$bin/vorlan-proxy" -config "$dir/vorlan-proxy.yaml" 2>"$dir/proxy.log" &
    # shellcheck disable=SC2034  # read by the caller
    proxy_pid=$!
}

# require_tools TOOL...: ends the script, naming the first tool that is not installed.
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
    done
}

# bench_workdir PREFIX: a new temporary folder in `work` and an empty `pids`; when the script
# ends, every process in pids is killed and waited for and the folder is removed.
bench_workdir() {
    work=$(mktemp -d "/tmp/$1.XXXXXX")
    pids=()
    trap bench_cleanup EXIT
}

bench_cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
