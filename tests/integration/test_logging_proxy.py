"""vorlan-client-logging-proxy on the real binary against the development API: the status of
every failure (none of them 200, so the shipper retries), what reaches the API byte for byte,
the request-log and access-log lines, start-up, and the privilege drop."""

import base64
import http.client
import os
import pty
import pwd
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from collections import namedtuple
from pathlib import Path

import pytest

from vorlan_testlib import ServerProcess, binary, free_port, split_response, wait_until

PROGRAM = "vorlan-client-logging-proxy"
POST_PATH = "/client-logging/api/v1/post"
CREDENTIAL = "demo-company:demo-key"
RECORD = b'{"log":"Dec 17 03:04:05 web1 sshd[812]: Accepted publickey","host":"web1"}'
SERVICE_ACCOUNT = "vorlan-logproxy-test"

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
RFC3339 = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)"
DURATION = r"(?:\d+(?:\.\d+)?(?:ns|µs|ms|s)|(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?s)"
ACCESS_TIME = r"\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d"
# Without colours: tag, time, status (3), latency (8), client (15), method (7), quoted path.
ACCESS_LINE = re.compile(r"\[VORLAN-HTTP\] (" + ACCESS_TIME + r") \| (.{3,}?) \| (.{8,}?) \| "
                         r"(.{15,}?) \| (.{7,}?)  (\".*\")")
ESC = "\x1b"
RESET = ESC + "[0m"

JSON_ERROR = "application/json; charset=utf-8"
RELAYED = "application/json"


def error_body(message):
    return ('{"error":"%s"}' % message).encode()


def arrival_line(path=POST_PATH, client=r"127\.0\.0\.1"):
    """The request-log line written when a request arrives."""
    return re.compile(rf"^{LOG_PREFIX}\[{RFC3339}\] POST {re.escape(path)} {client}$", re.M)


def write_config(directory, listen, address, runas="root", timeout=None, tls=None, extra="",
                 name="relay.yaml"):
    """A readable configuration file for the relay; tls is None or (cert, key)."""
    lines = ["core:", f"  address: '{address}'", f"  runas: {runas}"]
    if timeout is not None:
        lines.append(f"  connection_timeout: {timeout}")
    lines += ["proxy:", f"  http_listen: '{listen}'", "  http_mode: release"]
    if tls:
        lines += ["  http_tls: true", f"  http_cert: {tls[0]}", f"  http_key: {tls[1]}"]
    path = Path(directory) / name
    path.write_text("\n".join(lines) + "\n" + extra)
    os.chmod(path, 0o644)
    return path


class Relay(ServerProcess):
    """A running relay with its standard output and error in files."""

    @classmethod
    def start(cls, directory, address, timeout=None, tls=None, extra="", wrapper=(), env=None,
              runas="root"):
        directory = Path(directory)
        port = free_port()
        number = len(list(directory.glob("relay-*.err"))) + 1
        config = write_config(directory, f"127.0.0.1:{port}", address, runas=runas,
                              timeout=timeout, tls=tls, extra=extra, name=f"relay-{number}.yaml")
        return cls.launch([*wrapper, binary(PROGRAM), "-config", config], directory, "relay",
                          port, env=env)

    def post(self, body=RECORD, headers=None, path=POST_PATH, ssl_context=None):
        """One POST on a fresh connection: (status, headers dict, body)."""
        if ssl_context is None:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        else:
            conn = http.client.HTTPSConnection("localhost", self.port, timeout=20,
                                               context=ssl_context)
        try:
            conn.request("POST", path, body=body,
                         headers={"API_KEY": CREDENTIAL} if headers is None else headers)
            answer = conn.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            conn.close()

    def raw(self, head, body=b"", half_close=False):
        """Sends `head` and `body` as they are (closing the sending side after them when
        `half_close`); returns (status code, headers dict, body) of the answer."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.sendall(head + body)
            if half_close:
                sock.shutdown(socket.SHUT_WR)
            received = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
        status, headers, answer_body = split_response(received)
        return int(status.split()[1]), dict(headers), answer_body



@pytest.fixture(name="relays")
def fixture_relays(tmp_path):
    """start(address, **Relay.start options); stops every relay at the end."""
    started = []

    def start(address, directory=None, **options):
        relay = Relay.start(directory or tmp_path, address, **options)
        started.append(relay)
        return relay

    yield start
    for relay in started:
        relay.stop()


# ---- The failure table ----

def _too_large(relay):
    # Announced beyond the limit: the answer comes before any body byte is sent.
    return relay.raw(f"POST {POST_PATH} HTTP/1.1\r\nHost: t\r\nAPI_KEY: {CREDENTIAL}\r\n"
                     "Content-Length: 1048577\r\nExpect: 100-continue\r\n\r\n".encode())


def _cut_off(relay):
    return relay.raw(f"POST {POST_PATH} HTTP/1.1\r\nHost: t\r\nAPI_KEY: {CREDENTIAL}\r\n"
                     "Content-Length: 100\r\n\r\n".encode(), b'{"log":"ssh', half_close=True)


Row = namedtuple("Row", "name relay send script status content_type body log upstream_calls")


def test_every_failure_has_its_own_status(tmp_path, relays, dev_api):
    relay = relays(dev_api.url, timeout=1)
    no_scheme = relays(f"127.0.0.1:{dev_api.port}")
    # A port that was free a moment ago: nothing listens there.
    unreachable = relays(f"http://127.0.0.1:{free_port()}", timeout=1)
    api_401 = b'{"error":"api authentication failed"}'
    rows = [
        Row("API took the record", relay, Relay.post, None, 200, RELAYED, b'{"status":"ok"}', None, 1),
        Row("no API_KEY", relay, lambda r: r.post(headers={}), None, 401, JSON_ERROR,
            error_body("api authentication failed"), None, 0),
        Row("no colon", relay, lambda r: r.post(headers={"API_KEY": "demo-company"}), None, 401,
            JSON_ERROR, error_body("api authentication failed"), None, 0),
        Row("two colons", relay, lambda r: r.post(headers={"API_KEY": "demo:company:key"}),
            None, 401, JSON_ERROR, error_body("api authentication failed"), None, 0),
        Row("body over the limit", relay, _too_large, None, 400, JSON_ERROR,
            error_body("Error processing POST JSON data"),
            "Can't process JSON data from client.", 0),
        Row("body cut off", relay, _cut_off, None, 400, JSON_ERROR,
            error_body("Error processing POST JSON data"),
            "Can't process JSON data from client.", 0),
        Row("address cannot be built", no_scheme, Relay.post, None, 500, JSON_ERROR,
            error_body("Can't build new proxy request"),
            "Can't build new proxy request [HttpRequest]", 0),
        Row("API unreachable", unreachable, Relay.post, None, 502, JSON_ERROR,
            error_body("Can't build new proxy request"),
            "Can't build new proxy request [UpstreamClient::Send]", 0),
        Row("API too slow", relay, Relay.post, {"path": POST_PATH, "delay_headers": 3}, 502,
            JSON_ERROR, error_body("Can't build new proxy request"),
            "Can't build new proxy request [UpstreamClient::Send]", 1),
        Row("API body cut off", relay, Relay.post,
            {"path": POST_PATH, "headers": [["Content-Length", "100"]], "body": '{"sta'}, 502,
            JSON_ERROR, error_body("Read data from proxy request"),
            "Can't read body [ReadBody]", 1),
        Row("API refuses the credential", relay,
            lambda r: r.post(headers={"API_KEY": "demo-company:wrong"}), None, 401, RELAYED,
            api_401, None, 1),
        Row("API fails", relay, Relay.post, {"path": POST_PATH, "status": 500,
                                        "body": '{"error":"database down"}'},
            500, RELAYED, b'{"error":"database down"}', None, 1),
        Row("API takes it with another 2xx", relay, Relay.post,
            {"path": POST_PATH, "status": 202, "body": "{}"}, 202, RELAYED, b"{}", None, 1),
    ]
    for row in rows:
        dev_api.reset()
        if row.script:
            dev_api.script(**row.script)
        before = row.relay.stderr()
        started = time.monotonic()
        status, headers, body = row.send(row.relay)
        elapsed = time.monotonic() - started
        assert (status, headers.get("Content-Type"), body) == \
            (row.status, row.content_type, row.body), row.name
        added = row.relay.stderr()[len(before):]
        messages = [line for line in added.splitlines() if not arrival_line().search(line)]
        want = [] if row.log is None else [row.log]
        assert [re.sub(rf"^{LOG_PREFIX}", "", line) for line in messages] == want, row.name
        assert len(dev_api.requests(POST_PATH)) == row.upstream_calls, row.name
        # One second of connection_timeout bounds every upstream failure.
        assert elapsed < 2.5, (row.name, elapsed)


def test_what_reaches_the_api(tmp_path, relays, dev_api):
    relay = relays(dev_api.url)
    body = b'{"log":"sshd \xff\x00 \\"q\\"","host":"h"}'
    status, _, _ = relay.post(body=body, path=POST_PATH + "?token=%41&x",
                              headers={"Api_Key": CREDENTIAL, "Content-Type": "text/plain",
                                       "X-Custom": "1", "Authorization": "Basic eA=="})
    assert status == 200
    status, _, _ = relay.post(body=b"")
    assert status == 200

    first, empty = dev_api.requests(POST_PATH)
    assert first["method"] == "POST"
    assert first["target"] == POST_PATH  # the query string stays behind
    assert first["query"] is None
    assert base64.b64decode(first["body_b64"]) == body
    # The credential under exactly that name, and none of the client's own headers.
    names = [name for name, _ in first["headers"]]
    assert ["API_KEY", CREDENTIAL] in first["headers"]
    assert [name for name in names if name.lower() == "api_key"] == ["API_KEY"]
    assert not {name.lower() for name in names} & {"x-custom", "authorization", "content-type"}

    assert empty["method"] == "POST"
    assert empty["body_b64"] == ""
    assert ["Content-Length", "0"] in empty["headers"]
    assert dev_api.posts() == [body.decode(errors="replace"), ""]


def test_connections_to_the_api_are_reused(tmp_path, relays, dev_api):
    relay = relays(dev_api.url)
    for _ in range(10):
        assert relay.post()[0] == 200
    # Each event loop keeps its own pool (one loop per core): at most one connection per loop,
    # where ten new connections would mean no reuse at all.
    connections = {record["conn"] for record in dev_api.requests(POST_PATH)}
    assert 1 <= len(connections) <= min(os.cpu_count(), 9)


# ---- Request-log and access-log lines ----

def test_request_log_on_arrival_then_access_log_after_the_answer(tmp_path, relays, dev_api):
    relay = relays(dev_api.url)
    dev_api.script(path=POST_PATH, delay_headers=1.5, body='{"status":"ok"}')
    result = {}
    thread = threading.Thread(target=lambda: result.update(answer=relay.post()))
    thread.start()
    # While the API holds the answer, the arrival line is there and the access line is not.
    wait_until(lambda: arrival_line().search(relay.stderr()), timeout=1.2,
               message="the request-log line on arrival")
    assert relay.stdout() == ""
    thread.join(10)
    assert result["answer"][0] == 200
    line = wait_until(lambda: relay.stdout(), timeout=2).rstrip("\n")
    match = ACCESS_LINE.fullmatch(line)
    assert match, line
    # Above a second the latency is cut to a multiple of 10 ms.
    latency = re.fullmatch(r" *(\d+(?:\.\d{1,2})?)s", match.group(3))
    assert latency and float(latency.group(1)) >= 1.5, match.group(3)


def test_access_log_layout_without_a_terminal(tmp_path, relays, dev_api):
    relay = relays(dev_api.url, extra="  trusted_proxies: [127.0.0.0/8]\n")
    relay.post(path=POST_PATH + "?a=%22b&c")
    relay.post(headers={"X-Forwarded-For": "2001:db8:0:0:1:2:3:4"})
    relay.post(headers={"X-Real-IP": "10.1.2.3"})
    relay.post(path="/x%22y%5Cz%C3%A9%01")
    lines = wait_until(lambda: (lambda ls: ls if len(ls) >= 4 else None)(
        relay.stdout().splitlines()), timeout=3)
    assert len(lines) == 4
    want = [
        ("200", "127.0.0.1", "POST", '"/client-logging/api/v1/post?a=%22b&c"'),
        ("401", "2001:db8:0:0:1:2:3:4", "POST", f'"{POST_PATH}"'),
        ("401", "10.1.2.3", "POST", f'"{POST_PATH}"'),
        ("404", "127.0.0.1", "POST", '"/x\\"y\\\\zé\\x01"'),
    ]
    for line, (status, client, method, path) in zip(lines, want):
        match = ACCESS_LINE.fullmatch(line)
        assert match, line
        assert match.group(2) == status
        latency = match.group(3)
        assert re.fullmatch(DURATION, latency.strip()), line
        assert len(latency) == max(8, len(latency.strip())), line
        # Widths count characters ("µ" is one), and a longer address is not cut.
        assert match.group(4) == client.rjust(15), line
        assert match.group(5) == method.ljust(7), line
        assert match.group(6) == path, line
        # Above a millisecond the latency is cut to a multiple of 10 µs.
        if latency.strip().endswith("ms"):
            assert re.fullmatch(r"\d+(\.\d{1,2})?ms", latency.strip()), line
    assert len(arrival_line().findall(relay.stderr())) == 1
    assert arrival_line(client=r"2001:db8:0:0:1:2:3:4").search(relay.stderr())


def _start_on_pty(tmp_path, address, term):
    """Starts the relay with standard output on a pseudo-terminal; returns (relay, master)."""
    master, slave = pty.openpty()
    port = free_port()
    config = write_config(tmp_path, f"127.0.0.1:{port}", address, name=f"pty-{term}.yaml")
    err_path = tmp_path / f"pty-{term}.err"
    with open(err_path, "wb") as err:
        process = subprocess.Popen([str(binary(PROGRAM)), "-config", str(config)],
                                   stdin=subprocess.DEVNULL, stdout=slave, stderr=err,
                                   env={**os.environ, "TERM": term})
    os.close(slave)
    relay = Relay(process, port, None, err_path)
    relay.wait_listening()
    return relay, master


def _read_pty_line(master, timeout=5.0):
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        left = deadline - time.monotonic()
        assert left > 0, f"no line on the terminal: {data!r}"
        if select.select([master], [], [], left)[0]:
            data += os.read(master, 4096)
    return data.decode().rstrip("\r\n")


def test_access_log_colours_only_on_a_terminal_without_term_dumb(tmp_path, dev_api):
    cases = [
        ("xterm", POST_PATH, {"API_KEY": CREDENTIAL}, 200, ESC + "[97;42m", ESC + "[97;46m"),
        ("xterm", "/unknown", {}, 401, ESC + "[90;43m", ESC + "[97;46m"),
        ("dumb", POST_PATH, {"API_KEY": CREDENTIAL}, 200, "", ""),
    ]
    for term in ("xterm", "dumb"):
        relay, master = _start_on_pty(tmp_path, dev_api.url, term)
        try:
            for case_term, path, headers, status, status_colour, method_colour in cases:
                if case_term != term:
                    continue
                assert relay.post(path=path, headers=headers)[0] == status
                line = _read_pty_line(master)
                reset = RESET if status_colour else ""
                assert re.fullmatch(
                    rf"\[VORLAN-HTTP\] {ACCESS_TIME} \|{re.escape(status_colour)} {status} "
                    rf"{re.escape(reset)}\|(?:{re.escape(ESC)}\[[0-9;]+m)? {{0,7}}{DURATION} "
                    rf"{re.escape(reset)}\|       127\.0\.0\.1 \|{re.escape(method_colour)} "
                    rf"POST    {re.escape(reset)} \"{re.escape(path)}\"", line), (term, line)
                if term == "xterm":
                    # The latency carries one of the latency colours; which one depends on how
                    # busy the machine is (the table itself is checked by the unit tests).
                    assert re.search(
                        rf"{re.escape(RESET)}\|{re.escape(ESC)}\[(90;47|97;42|97;46|97;44|90;43|97;45|97;41)m ",
                        line), line
                else:
                    assert ESC not in line
        finally:
            relay.stop()
            os.close(master)


# ---- Start-up ----

def test_start_up_lines_and_tls(tmp_path, relays, dev_api, test_ca):
    relay = relays(dev_api.url, tls=(test_ca.cert, test_ca.key),
                   extra="  cache_dir: /nonexistent\n")
    lines = relay.stderr().splitlines()
    assert re.fullmatch(rf"{LOG_PREFIX}\* Using configuration file - .*/relay-1\.yaml", lines[0])
    assert lines[1:] and lines[1].endswith('Setting VorlanHTTP to "release" mode.')
    assert lines[2].endswith(f"Listening for TLS traffic on 127.0.0.1:{relay.port}.")
    status, headers, body = relay.post(ssl_context=test_ca.client_context())
    assert (status, headers["Content-Type"], body) == (200, RELAYED, b'{"status":"ok"}')

    listen = f"127.0.0.1:{free_port()}"
    missing = tmp_path / "missing.key"
    config = write_config(tmp_path, listen, dev_api.url, tls=(test_ca.cert, missing),
                          name="bad-tls.yaml")
    result = subprocess.run([str(binary(PROGRAM)), "-config", str(config)],
                            capture_output=True, text=True, timeout=20)
    assert result.returncode == 1
    assert re.search(rf"{LOG_PREFIX}Listening for TLS traffic on {re.escape(listen)}\.\n"
                     rf"{LOG_PREFIX}Cannot bind it {re.escape(listen)} or cannot open "
                     rf"{re.escape(str(test_ca.cert))} or {re.escape(str(missing))}\.\n$",
                     result.stderr), result.stderr


def test_default_configuration_path():
    default = Path("/opt/vorlan/etc/vorlan-client-logging-proxy.yaml")
    if default.exists():
        pytest.skip("a real configuration is installed")
    result = subprocess.run([str(binary(PROGRAM))], capture_output=True, text=True, timeout=10)
    assert result.returncode == 1
    assert re.fullmatch(rf"{LOG_PREFIX}\* Using configuration file - {re.escape(str(default))}\n"
                        rf"{LOG_PREFIX}Cannot open '{re.escape(str(default))}' YAML file\.\n",
                        result.stderr), result.stderr


# ---- Privilege drop (root only) ----

@pytest.fixture(name="shared_dir")
def fixture_shared_dir():
    """A folder every user may read, for files used after the privilege drop."""
    directory = Path(tempfile.mkdtemp(prefix="vorlan-logproxy-"))
    os.chmod(directory, 0o755)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(name="service_account", scope="module")
def fixture_service_account():
    """A system account made for this module and removed afterwards."""
    if os.geteuid() != 0 or not shutil.which("useradd") or not shutil.which("setpriv"):
        pytest.skip("needs root, useradd and setpriv")
    subprocess.run(["userdel", SERVICE_ACCOUNT], check=False, capture_output=True)
    subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                    "--shell", "/usr/sbin/nologin", "--user-group", SERVICE_ACCOUNT],
                   check=True, capture_output=True)
    try:
        yield pwd.getpwnam(SERVICE_ACCOUNT)
    finally:
        subprocess.run(["userdel", SERVICE_ACCOUNT], check=False, capture_output=True)


def proc_ids(pid):
    """The Uid, Gid and Groups lines of /proc/<pid>/status as lists of numbers."""
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("Uid", "Gid", "Groups"):
            fields[key] = [int(part) for part in value.split()]
    return fields


def test_root_drops_to_the_service_user(shared_dir, relays, dev_api, service_account):
    # Started with supplementary groups, which must not survive the drop.
    relay = relays(dev_api.url, directory=shared_dir, runas=SERVICE_ACCOUNT,
                   wrapper=["setpriv", "--groups=4,27", "--"])
    ids = proc_ids(relay.process.pid)
    assert ids["Uid"] == [service_account.pw_uid] * 4
    assert ids["Gid"] == [service_account.pw_gid] * 4
    assert ids["Groups"] == []
    for task in Path(f"/proc/{relay.process.pid}/task").iterdir():
        assert proc_ids(f"{relay.process.pid}/task/{task.name}")["Uid"] == \
            [service_account.pw_uid] * 4
    assert relay.post()[0] == 200


def test_started_as_the_service_user_stops(shared_dir, dev_api, service_account):
    config = write_config(shared_dir, f"127.0.0.1:{free_port()}", dev_api.url,
                          runas=SERVICE_ACCOUNT)
    account = service_account
    result = subprocess.run(
        ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups",
         "--", str(binary(PROGRAM)), "-config", str(config)],
        capture_output=True, text=True, timeout=20)
    assert result.returncode == 1, result.stderr
    assert re.search(rf"\n{LOG_PREFIX}Failed to unset supplementary group IDs: "
                     rf"operation not permitted\n$", result.stderr), result.stderr
