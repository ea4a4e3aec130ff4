#!/usr/bin/env bash
# One key lookup of vorlan-ssh, measured side by side with curl sending the same request to the
# same server: median wall time (hyperfine) and peak RSS (/usr/bin/time). Also measured: both
# programs' start-up alone (-version / --version), to show what a lookup costs beyond it.
# Builds nothing: it measures the programs in BIN_DIR (use a non-sanitized release build).
#
# Usage: bench/vorlan-ssh/run.sh BIN_DIR [RUNS]        RUNS defaults to 200
# Writes the figures into bench/vorlan-ssh/results.md (between its figure markers; the notes
# around them are kept), or into $RESULTS when set. Never fails on the figures themselves.
#
# vorlan-ssh logs only to the fixed syslog paths. As root, both commands run in a private mount
# namespace where a fresh folder is bound over /run, so /var/run/syslog is a datagram socket of
# this script; the real /run and /dev/log are never touched. Without root, /dev/log must be
# a working syslog socket and the lookups' lines go to the system log.
set -euo pipefail

bin_dir=$(realpath "${1:?usage: run.sh BIN_DIR [RUNS]}")
runs=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$here/../lib.sh"
results=${RESULTS:-$here/results.md}
rss_runs=30
credential="c0ffee00-0000-4000-8000-0000000000be:bench-secret"

require_tools hyperfine curl python3
# GNU time (Debian package "time"), not the shell keyword.
if [[ ! -x /usr/bin/time ]]; then
    echo "run.sh: /usr/bin/time is missing (apt-get install time)" >&2
    exit 1
fi
[[ -x $bin_dir/vorlan-ssh ]] || { echo "run.sh: $bin_dir/vorlan-ssh not found" >&2; exit 1; }

bench_workdir vorlan-ssh-bench

cat >"$work/data.json" <<EOF
{"credentials": ["$credential"],
 "users": {"alice": {"uid": 2001, "machine_groups": ["web"], "keys": [
   "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g alice@laptop",
   "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9A alice@desk"]}}}
EOF

# The development API on a free port; its first line on stdout names the URL.
mkfifo "$work/api.out"
python3 "$src/tools/vorlan_api_dev.py" --host 127.0.0.1 --port 0 --data "$work/data.json" \
    >"$work/api.out" 2>"$work/api.err" &
pids+=($!)
exec {api_fd}<"$work/api.out"
read -r -t 15 -u "$api_fd" listening || { cat "$work/api.err" >&2; exit 1; }
url=${listening#VORLAN-API LISTENING }
# The API's request log would otherwise fill the disk-backed file during the runs.
: >"$work/api.err"

uuid=${credential%%:*}
cat >"$work/vorlan.yaml" <<EOF
system:
  machine_group: web
  run_as: $(id -un)
authentication:
  api_key: ${credential#*:}
  company_uuid: $uuid
urls:
  query_ssh_keys: $url/api/v1/ssh/query/
EOF

# A datagram socket that drains whatever vorlan-ssh logs.
mkdir -m 0755 "$work/run"
python3 - "$work/run/syslog" <<'EOF' &
import os, socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
while True:
    sock.recv(1 << 20)
EOF
pids+=($!)
for _ in $(seq 100); do [[ -S $work/run/syslog ]] && break; sleep 0.05; done

ssh_cmd="$bin_dir/vorlan-ssh -config $work/vorlan.yaml -user alice"
curl_cmd="curl -s -X POST -H 'API_KEY: $credential' $url/api/v1/ssh/query/alice/web"

# Runs inside the namespace (or directly without root).
cat >"$work/measure.sh" <<EOF
set -euo pipefail
if [[ \$(id -u) -eq 0 ]]; then
    mount --bind "$work/run" /run
    if [[ -e /dev/log ]]; then mount --bind "$work/run/syslog" /dev/log; fi
fi
keys=\$($ssh_cmd)
[[ \$(printf '%s\n' "\$keys" | wc -l) -eq 2 ]] || { echo "vorlan-ssh printed: \$keys" >&2; exit 1; }
[[ \$($curl_cmd | wc -l) -eq 2 ]] || { echo "curl got no keys" >&2; exit 1; }
hyperfine -N --style basic --warmup 20 --runs $runs --export-json "$work/lookup.json" \
    -n vorlan-ssh "$ssh_cmd" -n curl "$curl_cmd" >"$work/lookup.txt"
hyperfine -N --style basic --warmup 20 --runs $runs --export-json "$work/startup.json" \
    -n "vorlan-ssh -version" "$bin_dir/vorlan-ssh -version" -n "curl --version" "curl --version" \
    >"$work/startup.txt"
for i in \$(seq $rss_runs); do
    /usr/bin/time -f %M -a -o "$work/rss-ssh" $ssh_cmd >/dev/null
    /usr/bin/time -f %M -a -o "$work/rss-curl" $curl_cmd >/dev/null
done
EOF
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null; then
    unshare --mount --propagation private bash "$work/measure.sh"
    syslog_note="private mount namespace, /var/run/syslog bound to a draining datagram socket"
else
    [[ -S /dev/log ]] || { echo "run.sh: not root and no /dev/log socket" >&2; exit 1; }
    bash "$work/measure.sh"
    syslog_note="the system's /dev/log"
fi

python3 - "$work" "$results" "$bin_dir" "$runs" "$rss_runs" "$syslog_note" <<'EOF'
import json, os, platform, re, statistics, subprocess, sys, time
work, results, bin_dir, runs, rss_runs, syslog_note = sys.argv[1:]

def timings(name):
    with open(os.path.join(work, name)) as f:
        return {r["command"]: r for r in json.load(f)["results"]}

def rss(name):
    with open(os.path.join(work, name)) as f:
        values = [int(line) for line in f if line.strip().isdigit()]
    return statistics.median(values), max(values)

def cache_value(key):
    try:
        with open(os.path.join(bin_dir, "..", "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip() or "(none)"
    except OSError:
        pass
    return "unknown"

def cpu():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()

lookup, startup = timings("lookup.json"), timings("startup.json")
ms = lambda r, k: r[k] * 1000
ssh, curl = lookup["vorlan-ssh"], lookup["curl"]
ssh_rss, curl_rss = rss("rss-ssh"), rss("rss-curl")
ratio = ssh["median"] / curl["median"]
time_ok, rss_ok = ratio <= 1.2, ssh_rss[0] <= curl_rss[0]

rows = []
for label, r in (("vorlan-ssh -user alice", ssh), ("curl -s -X POST ... (same request)", curl),
                 ("vorlan-ssh -version (start-up only)", startup["vorlan-ssh -version"]),
                 ("curl --version (start-up only)", startup["curl --version"])):
    rows.append(f"| {label} | {ms(r, 'median'):.2f} | {ms(r, 'mean'):.2f} ± {ms(r, 'stddev'):.2f}"
                f" | {ms(r, 'min'):.2f} | {ms(r, 'max'):.2f} |")
size = os.path.getsize(os.path.join(bin_dir, "vorlan-ssh"))
libs = subprocess.run(["ldd", os.path.join(bin_dir, "vorlan-ssh")], capture_output=True,
                      text=True).stdout.count("=>")
curl_version = subprocess.run(["curl", "--version"], capture_output=True,
                              text=True).stdout.splitlines()[0]
figures = f"""<!-- figures:begin (written by run.sh) -->
Measured {time.strftime('%Y-%m-%d %H:%M %Z')} on {cpu()} ({os.cpu_count()} cores),
{platform.system()} {platform.release()}. vorlan-ssh build: CMAKE_BUILD_TYPE
{cache_value('CMAKE_BUILD_TYPE')}, VORLAN_SANITIZE {cache_value('VORLAN_SANITIZE')};
binary {size / 1e6:.1f} MB, {libs} shared libraries. {curl_version.split(' (')[0]}.
Server: tools/vorlan_api_dev.py on 127.0.0.1 answering two keys. System log: {syslog_note}.
Wall time by hyperfine (-N, 20 warm-up runs, {runs} runs each), in ms:

| command | median | mean ± σ | min | max |
|---|---|---|---|---|
{chr(10).join(rows)}

Peak RSS by /usr/bin/time -f %M over {rss_runs} runs each, in KiB:

| command | median | max |
|---|---|---|
| vorlan-ssh -user alice | {ssh_rss[0]:.0f} | {ssh_rss[1]} |
| curl -s -X POST ... | {curl_rss[0]:.0f} | {curl_rss[1]} |

Targets: median wall time at most 1.2 × curl's:
**{ratio:.2f} ×, {'met' if time_ok else 'not met'}**;
peak RSS at most curl's: **{ssh_rss[0] / curl_rss[0]:.2f} ×, {'met' if rss_ok else 'not met'}**.
<!-- figures:end -->"""

text = ""
if os.path.exists(results):
    with open(results) as f:
        text = f.read()
pattern = re.compile(r"<!-- figures:begin.*?<!-- figures:end -->", re.DOTALL)
if pattern.search(text):
    text = pattern.sub(lambda _: figures, text)
else:
    text = "# vorlan-ssh: one key lookup against curl\n\n" + figures + "\n" + text
with open(results, "w") as f:
    f.write(text)
print(figures)
EOF
