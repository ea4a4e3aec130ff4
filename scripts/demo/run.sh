#!/usr/bin/env bash
# The demo itself (scripts/demo.sh builds first, then runs this): the four programs and the
# development Vorlan API on loopback, in a temporary folder removed at the end.
#
#   sudo scripts/demo/run.sh [BIN_DIR]      BIN_DIR defaults to build/bin
#
# It needs root: the proxies start as root and switch to the account "nobody", and vorlan-tail
# and vorlan-ssh run in private mount namespaces, so that their fixed paths
# (/opt/vorlan/etc/vorlan.yaml, the system-log socket) are the demo's own files and nothing on
# the machine changes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$src/build/bin}" && pwd)

demo_user=alice
machine_group=demo
company_uuid=4f6a2c1e-0d3b-4e5a-9c7d-de70de70de70
api_key=demo-api-key
other_credential=0badc0de-0000-4000-8000-000000000000:someone-elses-key
service_account=nobody
start_seconds=10
arrive_seconds=20

if [ "$(id -u)" -ne 0 ]; then
    echo "The demo starts services that switch accounts and uses private mount namespaces:" \
        "run it as root (sudo $0)." >&2
    exit 1
fi
for program in vorlan-ssh vorlan-proxy vorlan-client-logging-proxy vorlan-tail; do
    if [ ! -x "$bin/$program" ]; then
        echo "$bin/$program is missing: build first (scripts/demo.sh does)." >&2
        exit 1
    fi
done
for tool in python3 curl openssl ssh-keygen unshare; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing: run scripts/install-deps.sh." >&2
        exit 1
    fi
done
if ! id -u "$service_account" >/dev/null 2>&1 || [ ! -d /opt ]; then
    echo "The demo needs the account '$service_account' and the folder /opt." >&2
    exit 1
fi

tmp=$(mktemp -d /tmp/vorlan-demo.XXXXXX)
# The proxies read their files and write their cache as $service_account.
chmod 0755 "$tmp"
logs=$tmp/logs
mkdir "$logs"
pids=()
api_pid=

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { sed 's/^/     /'; }
note() { printf '   %s\n' "$*"; }

fail() {
    printf '\nDEMO FAILED: %s\n' "$*" >&2
    exit 1
}

stop_pid() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do
        stop_pid "$pid"
    done
    if [ "$status" -ne 0 ]; then
        echo >&2
        for log in "$logs"/*; do
            [ -s "$log" ] || continue
            echo "---- last lines of ${log##*/}" >&2
            tail -n 25 "$log" >&2
        done
    fi
    rm -rf "$tmp"
    if [ "$status" -eq 0 ]; then
        say "Done: every step worked. The temporary folder $tmp is removed."
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_until() {
    local deadline=$((SECONDS + $1)) what=$2
    shift 2
    until "$@"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            fail "timed out waiting for $what"
        fi
        sleep 0.1
    done
}

# listening NAME PID PORT: the process still runs and accepts connections on the port.
listening() {
    kill -0 "$2" 2>/dev/null || fail "$1 ended (see its log below)"
    (exec 3<>"/dev/tcp/127.0.0.1/$3") 2>/dev/null
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Runs a command in a private mount namespace in which the demo's folders stand in for /opt
# (so /opt/vorlan/etc/vorlan.yaml is the demo's file) and /run (so /var/run/syslog is the
# demo's system-log socket; a real /dev/log socket is covered by it too). exec'd all the way,
# so $! of a command started in the background is the program itself.
private_ns=(unshare --mount --propagation private sh -c '
set -e
mount --bind "$1" /opt
mount --bind "$2" /run
if [ -S /dev/log ]; then mount --bind "$2/syslog" /dev/log; fi
shift 2
exec "$@"' vorlan-demo "$tmp/opt" "$tmp/run")

start_api() {
    : >"$tmp/api.out"
    python3 "$src/tools/vorlan_api_dev.py" --host 127.0.0.1 --port "$1" \
        --data "$tmp/api-data.json" --posts "$tmp/api-posts.txt" \
        >"$tmp/api.out" 2>>"$logs/development-api.log" &
    api_pid=$!
    pids+=("$api_pid")
    wait_until "$start_seconds" "the development API to listen" \
        grep -q '^VORLAN-API LISTENING ' "$tmp/api.out"
    api_url=$(sed -n 's/^VORLAN-API LISTENING //p' "$tmp/api.out")
}

syslog_lines_seen=0
show_new_syslog_lines() {
    tail -n +"$((syslog_lines_seen + 1))" "$logs/syslog.log" | show
    syslog_lines_seen=$(wc -l <"$logs/syslog.log")
}

# run_key_command OUTPUT ARGS...: vorlan-ssh as sshd would run it, in the private namespace.
run_key_command() {
    local output=$1
    shift
    "${private_ns[@]}" "$bin/vorlan-ssh" "$@" >"$output" 2>>"$logs/vorlan-ssh.stderr.log"
}

say "Making a private test CA and a certificate for 127.0.0.1 (tools/make-test-ca.sh)"
bash "$src/tools/make-test-ca.sh" "$tmp/ca"
note "CA: $tmp/ca/ca.pem; server certificate: $tmp/ca/server.pem"

say "Making an ed25519 key for the demo user '$demo_user' with ssh-keygen"
ssh-keygen -q -t ed25519 -N '' -C "$demo_user@vorlan-demo" -f "$tmp/${demo_user}_ed25519"
public_key=$(cat "$tmp/${demo_user}_ed25519.pub")
fingerprint=$(ssh-keygen -l -f "$tmp/${demo_user}_ed25519.pub" | cut -d' ' -f2)
echo "$public_key" | show

say "Starting the development Vorlan API, which serves that key for $demo_user"
note "the credential it accepts: $company_uuid:$api_key"
cat >"$tmp/api-data.json" <<EOF
{"credentials": ["$company_uuid:$api_key"],
 "users": {"$demo_user": {"uid": 2001, "machine_groups": ["$machine_group"],
                          "keys": ["$public_key"]}}}
EOF
start_api 0
api_port=${api_url##*:}
note "listening at $api_url"

say "Starting vorlan-proxy (plain HTTP, running as '$service_account')"
note "its cache folder: $tmp/proxy-cache"
proxy_port=$(free_port)
install -d -o "$service_account" -m 0700 "$tmp/proxy-cache"
cat >"$tmp/vorlan-proxy.yaml" <<EOF
core:
  address: $api_url
  runas: $service_account
  connection_timeout: 3
proxy:
  http_listen: 127.0.0.1:$proxy_port
  http_mode: release
  cache_dir: $tmp/proxy-cache
EOF
"$bin/vorlan-proxy" -config "$tmp/vorlan-proxy.yaml" \
    >>"$logs/vorlan-proxy.stdout.log" 2>>"$logs/vorlan-proxy.log" &
proxy_pid=$!
pids+=("$proxy_pid")
wait_until "$start_seconds" "vorlan-proxy to listen" \
    listening vorlan-proxy "$proxy_pid" "$proxy_port"
note "listening at http://127.0.0.1:$proxy_port, relaying to $api_url"

say "Starting vorlan-client-logging-proxy (HTTPS, running as '$service_account')"
note "its certificate is signed by the test CA"
relay_port=$(free_port)
cat >"$tmp/vorlan-client-logging-proxy.yaml" <<EOF
core:
  address: $api_url
  runas: $service_account
  connection_timeout: 3
proxy:
  http_listen: "127.0.0.1:$relay_port"
  http_mode: release
  http_tls: true
  http_cert: $tmp/ca/server.pem
  http_key: $tmp/ca/server.key
EOF
"$bin/vorlan-client-logging-proxy" -config "$tmp/vorlan-client-logging-proxy.yaml" \
    >>"$logs/vorlan-client-logging-proxy.access.log" \
    2>>"$logs/vorlan-client-logging-proxy.log" &
relay_pid=$!
pids+=("$relay_pid")
wait_until "$start_seconds" "vorlan-client-logging-proxy to listen" \
    listening vorlan-client-logging-proxy "$relay_pid" "$relay_port"
note "listening at https://127.0.0.1:$relay_port, relaying to $api_url"

say "Writing /opt/vorlan/etc/vorlan.yaml, which vorlan-ssh and vorlan-tail share"
note "(the demo's copy $tmp/opt/vorlan/etc/vorlan.yaml stands in for it)"
mkdir -p "$tmp/opt/vorlan/etc" "$tmp/run"
chmod -R 0755 "$tmp/opt" "$tmp/run"
: >"$tmp/demo-auth.log"
vorlan_yaml() {
    cat <<EOF
system:
  machine_group: $machine_group
  # sshd would run vorlan-ssh as its AuthorizedKeysCommandUser; the demo runs it as root.
  run_as: root
  connection_timeout: 3
authentication:
  company_uuid: $1
  api_key: $2
urls:
  query_ssh_keys: http://127.0.0.1:$proxy_port/api/v1/ssh/query/
tail:
  tail_file: $tmp/demo-auth.log
  waldo_file: $tmp/vorlan-tail.waldo
  client_logging_url: https://127.0.0.1:$relay_port/client-logging/api/v1/post
EOF
}
vorlan_yaml "$company_uuid" "$api_key" >"$tmp/opt/vorlan/etc/vorlan.yaml"
vorlan_yaml "${other_credential%%:*}" "${other_credential#*:}" >"$tmp/other-credential.yaml"
sed -n '/^authentication:/,$p' "$tmp/opt/vorlan/etc/vorlan.yaml" | show

say "Starting vorlan-tail on the demo log $tmp/demo-auth.log"
note "it trusts the test CA through SSL_CERT_FILE"
"${private_ns[@]}" env SSL_CERT_FILE="$tmp/ca/ca.pem" "$bin/vorlan-tail" -debug \
    </dev/null >/dev/null 2>>"$logs/vorlan-tail.log" &
tail_pid=$!
pids+=("$tail_pid")
wait_until "$start_seconds" "vorlan-tail to read its waldo file" test -s "$tmp/vorlan-tail.waldo"
kill -0 "$tail_pid" 2>/dev/null || fail "vorlan-tail ended"
note "following; its position is kept in $tmp/vorlan-tail.waldo"

say "Starting a stand-in system log for vorlan-ssh (a socket at /var/run/syslog in its namespace)"
: >"$logs/syslog.log"
python3 "$here/syslog_sink.py" "$tmp/run/syslog" "$logs/syslog.log" &
pids+=("$!")
wait_until "$start_seconds" "the system-log socket" test -S "$tmp/run/syslog"

say "Asking for $demo_user's keys as sshd would: vorlan-ssh -user $demo_user -remote ..."
note "(vorlan-ssh -> vorlan-proxy -> development API; the remote text is the key's fingerprint)"
run_key_command "$tmp/keys-online.txt" -user "$demo_user" -remote "ssh-ed25519 $fingerprint"
note "key lines printed for sshd:"
show <"$tmp/keys-online.txt"
grep -qxF "$public_key" "$tmp/keys-online.txt" || fail "vorlan-ssh did not print the demo key"
wait_until 5 "vorlan-ssh's system-log lines" \
    grep -q "Got good API response for $demo_user" "$logs/syslog.log"
note "vorlan-ssh's system-log lines:"
show_new_syslog_lines
note "vorlan-proxy's log:"
show <"$logs/vorlan-proxy.log"

say "Stopping the development API: vorlan-proxy now answers from its cache"
stop_pid "$api_pid"
run_key_command "$tmp/keys-cached.txt" -user "$demo_user" -remote "ssh-ed25519 $fingerprint"
note "key lines printed for sshd, with the API down:"
show <"$tmp/keys-cached.txt"
cmp -s "$tmp/keys-online.txt" "$tmp/keys-cached.txt" ||
    fail "the keys from the cache differ from those the API served"
wait_until 5 "vorlan-ssh's system-log lines" \
    test "$(grep -c "Got good API response for $demo_user" "$logs/syslog.log")" -ge 2
note "vorlan-ssh's system-log lines:"
show_new_syslog_lines
note "vorlan-proxy's log:"
grep "Vorlan API unavailable, serving cache" "$logs/vorlan-proxy.log" | show ||
    fail "vorlan-proxy did not log that it served its cache"

say "A different credential is refused while the API is down"
note "curl -X POST -H 'API_KEY: $other_credential' \\"
note "     http://127.0.0.1:$proxy_port/api/v1/ssh/query/$demo_user/$machine_group"
status=$(curl -sS -o "$tmp/other.body" -w '%{http_code}' -X POST \
    -H "API_KEY: $other_credential" \
    "http://127.0.0.1:$proxy_port/api/v1/ssh/query/$demo_user/$machine_group")
{ echo "HTTP status $status"; cat "$tmp/other.body"; echo; } | show
[ "$status" = 401 ] || fail "expected status 401, got $status"
note "vorlan-ssh configured with that credential prints no key:"
run_key_command "$tmp/keys-other.txt" -config "$tmp/other-credential.yaml" -user "$demo_user"
[ ! -s "$tmp/keys-other.txt" ] || fail "vorlan-ssh printed keys for another credential"
wait_until 5 "vorlan-ssh's refusal in the system log" \
    grep -q "API returned unexpected status 401 for user $demo_user" "$logs/syslog.log"
show_new_syslog_lines

say "Starting the development API again on the same port ($api_port)"
start_api "$api_port"
note "listening at $api_url"

say "Appending an sshd line (and a cron line, which vorlan-tail skips) to the demo log"
stamp=$(date '+%b %e %H:%M:%S')
host=$(hostname)
sshd_line="$stamp $host sshd[4242]: Accepted publickey for $demo_user from 192.0.2.7"
sshd_line+=" port 52144 ssh2: ED25519 $fingerprint"
{
    echo "$stamp $host CRON[4100]: pam_unix(cron:session): session opened for user root(uid=0)"
    echo "$sshd_line"
} | tee -a "$tmp/demo-auth.log" | show
note "(vorlan-tail -> vorlan-client-logging-proxy over HTTPS -> development API)"
posts() { curl -sS "$api_url/_dev/posts"; }
arrived() { posts | grep -qF "Accepted publickey for $demo_user"; }
wait_until "$arrive_seconds" "the sshd line to reach the API" arrived
note "what the API received (GET $api_url/_dev/posts):"
posts | python3 -c '
import json, sys
for post in json.load(sys.stdin):
    print(json.dumps(json.loads(post), indent=2))' | show
posts | python3 -c '
import json, sys
records = [json.loads(post) for post in json.load(sys.stdin)]
assert records == [{"log": sys.argv[1], "host": sys.argv[2]}], records' "$sshd_line" "$host" ||
    fail "the API did not receive exactly the sshd line with the host name"
note "vorlan-tail's log:"
show <"$logs/vorlan-tail.log"
note "vorlan-client-logging-proxy's access log:"
show <"$logs/vorlan-client-logging-proxy.access.log"
