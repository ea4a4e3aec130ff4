"""vorlan-proxy when things go wrong around it: an API that flaps between good answers, dropped
connections, stalls, garbage and huge bodies while clients keep it busy; a cache directory that
cannot be written or is full; clients that are slow to send their heads or send nothing; and
ten thousand idle connections held open while other clients are served."""

import hashlib
import http.client
import os
import pwd
import re
import resource
import shutil
import socket
import tempfile
import threading
import time
from pathlib import Path

import pytest

from vorlan_testlib import ProxyProcess, can_use_mount_namespaces, free_port, wait_until

CRED = "c0ffee00-0000-4000-8000-0000000000fa:faults"
OTHER = "c0ffee00-0000-4000-8000-0000000000fb:other"
KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl alice"
DATA = {
    "credentials": [CRED, OTHER],
    "users": {"alice": {"uid": 2001, "gecos": "Alice", "machine_groups": ["web"],
                        "keys": [KEY], "id": "u-1"}},
}
ALICE = "/api/v1/query/passwd/username/alice"
UID = "/api/v1/query/passwd/uid/2001"
KEY_QUERY = "/api/v1/ssh/query/alice/web"
# The frame answers an unknown path itself, on the same connection, only once the previous
# request's after-answer cache write is done: a barrier for the log and the files.
SETTLE = "/_settle"
REQUEST_LOG = re.compile(r"^\[\d{4}-\d\d-\d\dT[^\]]+\] \S+ \S+ \S* \d+ \S+$")
SANITIZER_REPORT = re.compile(r"AddressSanitizer|LeakSanitizer|runtime error:|\[Recovery\]")


def sha(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def assert_healthy(proxy):
    assert proxy.running(), f"vorlan-proxy ended with {proxy.process.returncode}"
    report = SANITIZER_REPORT.search(proxy.stderr_text())
    assert report is None, proxy.stderr_text()[max(0, report.start() - 2000):][:8000]


class Client:
    """One kept-alive connection to a proxy."""

    def __init__(self, port, timeout=60):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def request(self, method, target, credential=CRED, body=None):
        """(status, content type, body)."""
        headers = {"API_KEY": credential} if credential else {}
        self.conn.request(method, target, body=body, headers=headers)
        answer = self.conn.getresponse()
        return answer.status, answer.getheader("Content-Type"), answer.read()

    def settle(self):
        assert self.request("GET", SETTLE)[0] == 404

    def close(self):
        self.conn.close()


def messages_since(proxy, mark):
    """The proxy's messages from number `mark` on, request-log lines left out."""
    return [r for r in proxy.records()[mark:] if not REQUEST_LOG.match(r)]


@pytest.fixture(name="api")
def fixture_api(dev_api_factory):
    return dev_api_factory(data=DATA)


@pytest.fixture(name="proxies")
def fixture_proxies(tmp_path):
    """start(address, cache_dir, **ProxyProcess.start options); stops them all afterwards."""
    started = []

    def start(address, cache_dir, **options):
        proxy = ProxyProcess.start(tmp_path / "proxies", address, cache_dir, **options)
        started.append(proxy)
        return proxy

    yield start
    for proxy in started:
        proxy.stop()


# ---- An API that flaps while clients keep the proxy busy ----

TIMEOUT = 2
# Beyond the time-out: a 10 MB answer through the sanitizers to a busy client on a loaded
# machine takes seconds. A proxy that waited for a stalled API would take a minute or more.
ANSWER_MARGIN = 15
STALL = 60
CLIENT_THREADS = 8
PHASE_SECONDS = 0.7
BIG = ('{"pad":"' + "x" * (10 * 1024 * 1024) + '"}').encode()
SERVER_ERROR = b'{"detail":"internal"}'
MARKED = b'{"error":"no such user"}\n'

NORMAL = ("normal answers", [])
CLOSE = ("connection closed without an answer", [{"close": True}])
# The phases of the storm, each as rules of the development API; normal answers between the
# faults put the good answers back into the cache.
PHASES = [
    CLOSE, NORMAL,
    ("headers stalled", [{"delay_headers": STALL}]), NORMAL,
    ("body stalled", [{"body": '{"late":true}', "delay_body": STALL}]), NORMAL,
    ("body trickled past the time-out", [{"body": "x" * 4000, "trickle": 0.01}]), NORMAL,
    ("not HTTP at all", [{"version": "SSH-2.0-OpenSSH_9.2p1\x00\xff", "reason": None}]), NORMAL,
    ("body cut short", [{"body": '{"cut":', "headers": [["Content-Length", "5000"]]}]), NORMAL,
    ("conflicting lengths", [{"body": '{"a":1}', "auto_headers": False,
                              "headers": [["Content-Length", "7"], ["Content-Length", "3"]]}]),
    NORMAL,
    ("gzip that is not", [{"body": "plain text", "headers": [["Content-Encoding", "gzip"]]}]),
    NORMAL,
    ("gateway failure", [{"status": 503, "body": "<html>503</html>"}]), NORMAL,
    ("server error without marker", [{"status": 500, "body": SERVER_ERROR.decode()}]), NORMAL,
    ("error marker", [{"body": MARKED.decode()}]), NORMAL,
    # The 10 MB answer is cached, then served from the cache while the API is gone.
    ("10 MB body", [{"path": ALICE, "body": BIG.decode()}]), CLOSE, NORMAL,
]
BIG_PHASE = "10 MB body"


def test_flapping_api_under_load(api, proxies, tmp_path):
    cache_dir = tmp_path / "cache"
    cache_dir.mkdir()
    proxy = proxies(api.url, cache_dir, timeout=TIMEOUT)
    routes = {ALICE: "GET", KEY_QUERY: "POST"}
    good = {uri: api.call(method, uri, headers={"API_KEY": CRED})[3]
            for uri, method in routes.items()}
    files = {uri: cache_dir / sha(uri) for uri in routes}
    # What a response file may hold at any moment: a good answer whole, nothing else.
    cacheable = {uri: {good[uri], BIG} if uri == ALICE else {good[uri]} for uri in routes}
    # What a client may get: a good answer (relayed or from the cache), or an answer that the
    # API gave and that is relayed but never cached.
    answerable = {uri: cacheable[uri] | {SERVER_ERROR, MARKED} for uri in routes}

    primer = Client(proxy.port)
    for uri, method in routes.items():
        assert primer.request(method, uri) == (200, "application/json", good[uri])
    primer.settle()
    primer.close()
    assert {uri: f.read_bytes() for uri, f in files.items()} == good

    problems = []
    labels = {good[ALICE]: "good", good[KEY_QUERY]: "good", BIG: "10 MB",
              SERVER_ERROR: "server error", MARKED: "error marker"}
    seen = {uri: dict.fromkeys(labels.values(), 0) for uri in routes}
    lock = threading.Lock()
    stop = threading.Event()

    def problem(*what):
        with lock:
            problems.append(what)

    def client_worker(number):
        client = Client(proxy.port)
        uris = list(routes)
        count = number
        try:
            while not stop.is_set():
                uri = uris[count % len(uris)]
                count += 1
                started = time.monotonic()
                try:
                    status, ctype, body = client.request(routes[uri], uri)
                except (OSError, http.client.HTTPException) as error:
                    problem("client", uri, repr(error))
                    client.close()
                    client = Client(proxy.port)
                    continue
                elapsed = time.monotonic() - started
                if (status, ctype) != (200, "application/json") or body not in answerable[uri]:
                    problem("answer", uri, status, ctype, len(body), body[:80])
                else:
                    with lock:
                        seen[uri][labels[body]] += 1
                if elapsed > TIMEOUT + ANSWER_MARGIN:
                    problem("slow", uri, elapsed)
        finally:
            client.close()

    def cache_sampler():
        while not stop.is_set():
            for uri, path in files.items():
                content = path.read_bytes()
                if content not in cacheable[uri]:
                    problem("response file", uri, len(content), content[:80])
            if (cache_dir / "api.cache").read_bytes() != sha(CRED).encode():
                problem("api.cache", (cache_dir / "api.cache").read_bytes())
            time.sleep(0.02)

    threads = [threading.Thread(target=client_worker, args=(n,)) for n in range(CLIENT_THREADS)]
    threads.append(threading.Thread(target=cache_sampler))
    for thread in threads:
        thread.start()
    try:
        for name, rules in PHASES:
            ids = [api.script(**rule) for rule in rules]
            time.sleep(PHASE_SECONDS)
            if name == BIG_PHASE:
                # Its write runs after the answers and takes a while (10 MB, synced).
                wait_until(lambda: files[ALICE].stat().st_size == len(BIG), timeout=30,
                           message="the 10 MB answer in the response file")
            for rule_id in ids:
                api.unscript(rule_id)
            assert proxy.running(), proxy.stderr_text()[-4000:]
    finally:
        stop.set()
        for thread in threads:
            thread.join(TIMEOUT + ANSWER_MARGIN + 30)

    assert_healthy(proxy)
    assert not problems, f"{len(problems)} problems, the first: {problems[:20]}"
    # Every kind of answer came up, and both files were served from, so the storm did what it
    # was meant to.
    assert seen[ALICE]["good"] and seen[ALICE]["10 MB"] and seen[KEY_QUERY]["good"], seen
    assert seen[ALICE]["server error"] + seen[KEY_QUERY]["server error"], seen
    assert seen[ALICE]["error marker"] + seen[KEY_QUERY]["error marker"], seen
    assert {f"Vorlan API unavailable, serving cache {f}" for f in files.values()} \
        <= set(proxy.records())

    # Once the writes after the last answers are done no temporary file is left, and the
    # cache takes the next good answer as before.
    wanted = sorted(["api.cache"] + [f.name for f in files.values()])
    wait_until(lambda: sorted(os.listdir(cache_dir)) == wanted, timeout=15,
               message=f"the cache directory to hold only {wanted}")
    after = Client(proxy.port)
    for uri, method in routes.items():
        assert after.request(method, uri) == (200, "application/json", good[uri])
    after.settle()
    after.close()
    assert {uri: f.read_bytes() for uri, f in files.items()} == good
    assert (cache_dir / "api.cache").read_bytes() == sha(CRED).encode()
    assert_healthy(proxy)


# ---- A cache directory that cannot be written ----

@pytest.fixture(name="service_user")
def fixture_service_user():
    """The account "nobody", to run the proxy as (root can write anywhere)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to start the proxy as another account")
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no account named nobody")


@pytest.fixture(name="open_dir")
def fixture_open_dir():
    """A folder that every account can reach (the test's own tmp_path is root's alone)."""
    directory = Path(tempfile.mkdtemp(prefix="vorlan-proxy-faults-"))
    os.chmod(directory, 0o755)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def test_unwritable_cache_directory(api, proxies, service_user, open_dir):
    cache_dir = open_dir / "cache"
    cache_dir.mkdir()
    os.chown(cache_dir, service_user.pw_uid, service_user.pw_gid)
    os.chmod(cache_dir, 0o500)
    proxy = proxies(api.url, cache_dir, runas="nobody")
    a_path, r_path = f"{cache_dir}/api.cache", f"{cache_dir}/{sha(ALICE)}"
    good = api.call("GET", ALICE, headers={"API_KEY": CRED})[3]
    client = Client(proxy.port)

    # Nothing there yet: each file is tried, fails, and the answer is relayed all the same.
    mark = len(proxy.records())
    assert client.request("GET", ALICE) == (200, "application/json", good)
    client.settle()
    assert messages_since(proxy, mark) == [
        f"Proxied request: {api.url}{ALICE}",
        f"No cache file, creating {a_path}", f"Can't create {a_path}",
        f"No cache file, creating {r_path}", f"Can't create {r_path}"]
    assert os.listdir(cache_dir) == []

    # Files the proxy wrote before the directory was closed stay as they were.
    for path, content in [(a_path, sha(OTHER).encode()), (r_path, b'{"old":true}')]:
        Path(path).write_bytes(content)
        os.chown(path, service_user.pw_uid, service_user.pw_gid)
        os.chmod(path, 0o600)
    mark = len(proxy.records())
    assert client.request("GET", ALICE) == (200, "application/json", good)
    client.settle()
    assert messages_since(proxy, mark) == [
        f"Proxied request: {api.url}{ALICE}",
        f"Cache {a_path} is stale, updating.", f"Cannot update {a_path}.",
        f"Cache {r_path} is stale, updating.", f"Cannot update {r_path}."]
    assert sorted(os.listdir(cache_dir)) == sorted(["api.cache", sha(ALICE)])
    assert Path(a_path).read_bytes() == sha(OTHER).encode()
    assert Path(r_path).read_bytes() == b'{"old":true}'

    # Reading still works: with the API gone, the credential on file is served the old answer.
    api.stop()
    assert client.request("GET", ALICE, credential=OTHER) == (200, "application/json",
                                                              b'{"old":true}')
    client.close()
    assert_healthy(proxy)


# ---- A full cache file system ----

# Run in a private mount namespace: a 64 KiB tmpfs over the mount point, holding the cache
# directory "cache". Only the wrapped program (and /proc/<pid>/root) sees it.
_SMALL_TMPFS_SCRIPT = r'''
set -e
mount -t tmpfs -o size=64k,mode=0755 vorlan-proxy-faults "$1"
mkdir "$1/cache"
shift
exec "$@"
'''


def test_full_cache_file_system(api, proxies, tmp_path):
    if not can_use_mount_namespaces():
        pytest.skip("needs root and unshare(1) for a private tmpfs")
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c", _SMALL_TMPFS_SCRIPT,
               "small-tmpfs", mount_point]
    cache_dir = mount_point / "cache"
    proxy = proxies(api.url, cache_dir, wrapper=wrapper)
    # The files as the proxy sees them.
    seen_dir = Path(f"/proc/{proxy.pid}/root{cache_dir}")
    a_path, r_path, r2_path = (f"{cache_dir}/api.cache", f"{cache_dir}/{sha(ALICE)}",
                               f"{cache_dir}/{sha(UID)}")
    good = api.call("GET", ALICE, headers={"API_KEY": CRED})[3]
    client = Client(proxy.port)

    mark = len(proxy.records())
    assert client.request("GET", ALICE) == (200, "application/json", good)
    client.settle()
    assert messages_since(proxy, mark)[1:] == [f"No cache file, creating {a_path}",
                                               f"No cache file, creating {r_path}"]
    assert (seen_dir / sha(ALICE)).read_bytes() == good
    assert not os.path.exists(r_path), "the tmpfs is visible outside the proxy's namespace"

    # An answer larger than the room left: relayed whole, and the file keeps its old content.
    large = ('{"pad":"' + "y" * (96 * 1024) + '"}').encode()
    api.script(body=large.decode())
    for uri, lines in [
            (ALICE, [f"Cache {r_path} is stale, updating.", f"Cannot update {r_path}."]),
            (UID, [f"No cache file, creating {r2_path}", f"Can't create {r2_path}"])]:
        mark = len(proxy.records())
        assert client.request("GET", uri) == (200, "application/json", large), uri
        client.settle()
        assert messages_since(proxy, mark) == [f"Proxied request: {api.url}{uri}"] + lines, uri
        assert sorted(os.listdir(seen_dir)) == sorted(["api.cache", sha(ALICE)]), uri
        assert (seen_dir / sha(ALICE)).read_bytes() == good, uri
    client.close()
    assert_healthy(proxy)


# ---- Slow and silent clients ----

HEAD_TIMEOUT = 10
IDLE_TIMEOUT = 60
# The server enforces its limits to within a quarter of a second; noticing the close here can
# take longer on a loaded machine.
CLOSE_MARGIN = 6


def closed_within(sock, deadline):
    """Reads until the peer closes or `deadline` (monotonic) passes; gives (closed at or None,
    bytes received)."""
    received = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None, received
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return None, received
        except ConnectionResetError:
            return time.monotonic(), received
        if not chunk:
            return time.monotonic(), received
        received += chunk


def test_slow_heads_are_dropped_and_idle_keep_alive_is_not(proxies, tmp_path):
    # An address nothing listens on: the requests here are answered by the proxy itself.
    proxy = proxies(f"http://127.0.0.1:{free_port()}", tmp_path)
    keep_alive = Client(proxy.port)
    assert keep_alive.request("GET", SETTLE)[0] == 404

    silent = socket.create_connection(("127.0.0.1", proxy.port))
    silent_since = time.monotonic()
    trickling = socket.create_connection(("127.0.0.1", proxy.port))
    trickle_since = time.monotonic()
    head = f"GET {ALICE} HTTP/1.1\r\nHost: t\r\nAPI_KEY: {CRED}\r\nX-Pad: ".encode()

    def trickle():
        # One byte every half second: always something new, never the end of the head. It
        # ends when the connection is gone.
        try:
            for index in range(4 * HEAD_TIMEOUT):
                trickling.sendall(head[index:index + 1] if index < len(head) else b"a")
                time.sleep(0.5)
        except OSError:
            pass

    sender = threading.Thread(target=trickle, daemon=True)
    sender.start()
    deadline = time.monotonic() + HEAD_TIMEOUT + CLOSE_MARGIN
    for name, sock, since in [("silent", silent, silent_since),
                              ("trickling", trickling, trickle_since)]:
        closed_at, received = closed_within(sock, deadline)
        assert closed_at is not None, f"{name} connection still open"
        assert received == b"", name
        assert HEAD_TIMEOUT - 0.5 <= closed_at - since, (name, closed_at - since)
        sock.close()

    # The kept-alive connection has waited as long, but between requests the longer limit
    # holds: it is still served.
    assert time.monotonic() - trickle_since > HEAD_TIMEOUT
    assert keep_alive.request("GET", SETTLE)[0] == 404
    keep_alive.close()
    assert_healthy(proxy)


@pytest.mark.skipif(not os.environ.get("VORLAN_SLOW_TESTS"),
                    reason="waits for the idle time-out (a minute); set VORLAN_SLOW_TESTS=1")
def test_idle_keep_alive_connection_is_closed_after_a_minute(proxies, tmp_path):
    proxy = proxies(f"http://127.0.0.1:{free_port()}", tmp_path)
    with socket.create_connection(("127.0.0.1", proxy.port)) as sock:
        sock.sendall(f"GET {SETTLE} HTTP/1.1\r\nHost: t\r\nAPI_KEY: {CRED}\r\n\r\n".encode())
        since = time.monotonic()
        closed_at, received = closed_within(sock, since + IDLE_TIMEOUT + CLOSE_MARGIN)
    assert received.startswith(b"HTTP/1.1 404 ")
    assert closed_at is not None and closed_at - since >= IDLE_TIMEOUT - 0.5, closed_at
    assert_healthy(proxy)


IDLE_CONNECTIONS = 10_000
# Each end of the connections lives in a process of its own (this one and the proxy, which
# inherits the limit): each needs a descriptor per connection and some room besides.
NOFILE_NEEDED = IDLE_CONNECTIONS + 2_000
NOFILE_WANTED = 25_000


@pytest.fixture(name="many_files")
def fixture_many_files():
    """Raises this process's descriptor limit (inherited by the programs it starts)."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    soft = NOFILE_WANTED
    if old[1] != resource.RLIM_INFINITY:
        soft = min(old[1], NOFILE_WANTED)
    if soft < NOFILE_NEEDED:
        pytest.skip(f"the descriptor limit cannot be raised to {NOFILE_NEEDED} (hard limit "
                    f"{old[1]})")
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, old[1]))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, old)


# Far more than the proxy uses of its own (a dozen), far fewer than the connections.
OWN_FDS = 100


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def read_answer(sock):
    """Reads one answer of the frame's own 404 (its body ends the answer)."""
    received = b""
    while not received.endswith(b"404 page not found"):
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"closed after {received!r}")
        received += chunk
    return received


def test_ten_thousand_idle_connections(api, proxies, tmp_path, many_files):
    del many_files
    cache_dir = tmp_path / "cache"
    cache_dir.mkdir()
    proxy = proxies(api.url, cache_dir)
    good = api.call("GET", ALICE, headers={"API_KEY": CRED})[3]
    # Answered by the proxy itself; the connection then waits, idle, for its next request.
    local = f"GET {SETTLE} HTTP/1.1\r\nHost: t\r\nAPI_KEY: {CRED}\r\n\r\n".encode()

    sockets = []
    try:
        for _ in range(IDLE_CONNECTIONS):
            sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
            sock.sendall(local)
            sockets.append(sock)
        for sock in sockets:
            assert read_answer(sock).startswith(b"HTTP/1.1 404 ")
        assert open_fds(proxy.pid) >= IDLE_CONNECTIONS

        # Other clients, on new connections, are answered as usual.
        for number in range(10):
            started = time.monotonic()
            client = Client(proxy.port, timeout=30)
            assert client.request("GET", ALICE) == (200, "application/json", good)
            client.close()
            assert time.monotonic() - started < 5, number

        # The idle ones are still served.
        for sock in sockets[::1000] + sockets[-1:]:
            sock.sendall(local)
            assert read_answer(sock).startswith(b"HTTP/1.1 404 ")
    finally:
        for sock in sockets:
            sock.close()
    wait_until(lambda: open_fds(proxy.pid) < OWN_FDS, timeout=10,
               message="the proxy to release the connections")
    assert_healthy(proxy)
