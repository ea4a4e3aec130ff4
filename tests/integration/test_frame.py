"""The proxies' service frame on the real binaries: vorlan-proxy (which has no routes yet, so
every request is an unknown path) and frame_test_server (the same frame with test-only routes:
GET /panic throws, GET /credential/:name shows the stored credential, POST /echo echoes the
body)."""

import http.client
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from vorlan_testlib import (ServerProcess, binary, free_port, http_raw, split_response,
                            wait_until)

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
RFC3339 = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)"
DURATION = r"(?:\d+(?:\.\d+)?(?:ns|µs|ms|s)|(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?s)"
ACCESS_TIME = r"\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d"
CREDENTIAL = "c0ffee00-0000-4000-8000-000000000001:secret"
SERVICE_ACCOUNT = "vorlan-frame-test"
USAGE_TAIL = "  -config string\n    \tConfiguration file to use\n"


def request_line(method, path, status, client=r"127\.0\.0\.1"):
    """The pattern of one request-log line (after the chain) on standard error."""
    return re.compile(rf"^{LOG_PREFIX}\[{RFC3339}\] {method} {re.escape(path)} {client} "
                      rf"{status} {DURATION}$", re.M)


@pytest.fixture(name="shared_dir")
def fixture_shared_dir():
    """A folder every user may read, for configurations used by unprivileged processes."""
    directory = Path(tempfile.mkdtemp(prefix="vorlan-frame-"))
    os.chmod(directory, 0o755)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def write_config(directory, listen, mode="release", runas="root", tls=None, extra_proxy="",
                 name="proxy.yaml"):
    """Writes a readable configuration file; tls is None or (cert, key)."""
    lines = ["core:", "  address: http://127.0.0.1:9", f"  runas: {runas}", "proxy:",
             f"  http_listen: '{listen}'", f"  http_mode: {mode}",
             f"  cache_dir: {directory}/cache"]
    if tls:
        lines += ["  http_tls: true", f"  http_cert: {tls[0]}", f"  http_key: {tls[1]}"]
    path = Path(directory) / name
    path.write_text("\n".join(lines) + "\n" + extra_proxy)
    os.chmod(path, 0o644)
    return path


class Server(ServerProcess):
    """A started proxy process with its standard output and error in files."""

    @classmethod
    def start(cls, program, config, directory, port, env=None, wrapper=(), wait=True,
              extra_args=()):
        return cls.launch([*wrapper, program, "-config", config, *extra_args], directory, "run",
                          port, env=env, wait=wait)

    def wait_exit(self, timeout=10):
        return self.process.wait(timeout)

    def request(self, method, path, headers=None, body=None, ssl_context=None):
        """One request on a fresh connection: (status, headers dict, body)."""
        if ssl_context is None:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        else:
            conn = http.client.HTTPSConnection("localhost", self.port, timeout=10,
                                               context=ssl_context)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            answer = conn.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            conn.close()

    def wait_stderr(self, pattern, timeout=5):
        return wait_until(lambda: re.search(pattern, self.stderr()), timeout,
                          message=f"{pattern!r} on standard error")



@pytest.fixture(name="start")
def fixture_start(tmp_path):
    """start(program_name, config, port, **Server.start options); stops them all at the end."""
    started = []

    def start(name, config, port, directory=None, **options):
        server = Server.start(binary(name), config, directory or tmp_path, port, **options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


# ---- Command line and start-up ----

def test_command_line_errors_end_before_any_file_is_read(tmp_path):
    program = binary("vorlan-proxy")
    missing = tmp_path / "missing.yaml"
    cases = [
        (["-bogus", "-config", str(missing)], 2, "flag provided but not defined: -bogus\n"),
        (["-config"], 2, "flag needs an argument: -config\n"),
        (["-h"], 0, ""),
        (["--help"], 0, ""),
    ]
    for args, want_status, want_first in cases:
        result = subprocess.run([str(program), *args], capture_output=True, text=True, timeout=10)
        assert result.returncode == want_status, args
        assert result.stdout == ""
        assert result.stderr == f"{want_first}Usage of {program}:\n{USAGE_TAIL}", args


def test_missing_or_broken_configuration_is_fatal(tmp_path):
    program = binary("vorlan-proxy")
    missing = tmp_path / "missing.yaml"
    bad_mode = write_config(tmp_path, ":1", mode="Release", name="bad-mode.yaml")
    cases = [
        (["-config", str(missing)], str(missing), f"Cannot open '{missing}' YAML file.\n"),
        ([f"--config={bad_mode}"], str(bad_mode),
         "Invalid 'http_mode' :  Release.  Valid 'http_modes' are 'release', 'debug' and "
         "'test'\n"),
    ]
    for args, path, message in cases:
        result = subprocess.run([str(program), *args], capture_output=True, text=True, timeout=10)
        assert result.returncode == 1
        assert re.fullmatch(rf"{LOG_PREFIX}Using configuration file - {re.escape(path)}\n"
                            rf"{LOG_PREFIX}{re.escape(message)}", result.stderr), result.stderr


def test_default_configuration_path(tmp_path):
    default = Path("/opt/vorlan/etc/vorlan-proxy.yaml")
    if default.exists():
        pytest.skip("a real configuration is installed")
    result = subprocess.run([str(binary("vorlan-proxy"))], capture_output=True, text=True,
                            timeout=10)
    assert result.returncode == 1
    assert f"Using configuration file - {default}\n" in result.stderr
    assert f"Cannot open '{default}' YAML file.\n" in result.stderr


def test_release_mode_start_up_lines(tmp_path, start):
    port = free_port()
    config = write_config(tmp_path, f"127.0.0.1:{port}")
    server = start("vorlan-proxy", config, port)
    assert re.fullmatch(rf"{LOG_PREFIX}Using configuration file - {re.escape(str(config))}\n"
                        rf"{LOG_PREFIX}Setting VorlanHTTP to \"release\" mode\.\n"
                        rf"{LOG_PREFIX}Listening for unencrypted traffic on 127\.0\.0\.1:{port}\.\n",
                        server.stderr()), server.stderr()
    assert server.stdout() == ""


def test_debug_mode_diagnostics_on_standard_output(tmp_path, start):
    port = free_port()
    config = write_config(tmp_path, f"127.0.0.1:{port}", mode="debug",
                          extra_proxy="  trusted_proxies: [0.0.0.0/0, '::/0']\n")
    server = start("frame_test_server", config, port)
    lines = server.stdout().splitlines()
    assert lines[0].startswith("[VORLAN-HTTP-debug] [WARNING] Debug mode is on")
    assert lines[1:4] == [
        "[VORLAN-HTTP-debug] route GET /panic => panic (4 handlers in its chain)",
        "[VORLAN-HTTP-debug] route GET /credential/:name => credential (4 handlers in its chain)",
        "[VORLAN-HTTP-debug] route POST /echo => echo (4 handlers in its chain)",
    ]
    assert lines[4].startswith("[VORLAN-HTTP-debug] [WARNING] Every peer is trusted")
    assert lines[5] == f"[VORLAN-HTTP-debug] Serving HTTP on 127.0.0.1:{port}"
    assert len(lines) == 6
    assert 'Setting VorlanHTTP to "debug" mode.' in server.stderr()


def test_bind_failures(tmp_path):
    program = binary("vorlan-proxy")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        for listen in [f"127.0.0.1:{port}", "no-port-here", "256.1.1.1:80"]:
            config = write_config(tmp_path, listen, name="bind.yaml")
            result = subprocess.run([str(program), "-config", str(config)], capture_output=True,
                                    text=True, timeout=20)
            assert result.returncode == 1, listen
            assert re.search(rf"{LOG_PREFIX}Listening for unencrypted traffic on "
                             rf"{re.escape(listen)}\.\n{LOG_PREFIX}Cannot bind to "
                             rf"{re.escape(listen)}\n$", result.stderr), result.stderr


def test_debug_mode_bind_failure_shows_the_reason(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        listen = f"127.0.0.1:{taken.getsockname()[1]}"
        config = write_config(tmp_path, listen, mode="debug")
        result = subprocess.run([str(binary("vorlan-proxy")), "-config", str(config)],
                                capture_output=True, text=True, timeout=20)
    assert result.returncode == 1
    assert "[VORLAN-HTTP-debug] [ERROR] cannot listen on " in result.stderr
    assert result.stderr.endswith(f"Cannot bind to {listen}\n")


# ---- Answers and request-log lines ----

def test_unknown_paths_get_401_or_404_and_a_request_log_line(tmp_path, start):
    port = free_port()
    server = start("vorlan-proxy", write_config(tmp_path, f"127.0.0.1:{port}"), port)

    status, headers, body = server.request("GET", "/api/v1/query/vorlan/all_users")
    assert (status, body) == (401, b'{"error":"api authentication failed"}')
    assert headers["Content-Type"] == "application/json; charset=utf-8"

    # The key-query route exists for POST only: another method gets the unknown-path answer.
    status, headers, body = server.request("GET", "/api/v1/ssh/query/alice/web?x=1",
                                           {"api_key": CREDENTIAL})
    assert (status, body) == (404, b"404 page not found")
    assert headers["Content-Type"] == "text/plain"
    assert headers["Content-Length"] == "18"

    for value in ["no-colon", ""]:
        status, _, body = server.request("GET", "/x", {"API_KEY": value})
        assert (status, body) == (401, b'{"error":"api authentication failed"}')
    status, _, _ = server.request("GET", "/x", {"Api_Key": ":"})
    assert status == 404
    # Forwarding headers count only from trusted proxies, and none is configured.
    status, _, _ = server.request("GET", "/fwd", {"API_KEY": ":", "X-Forwarded-For": "203.0.113.7"})
    assert status == 404

    text = server.wait_stderr(request_line("GET", "/fwd", 404)).string
    assert request_line("GET", "/api/v1/query/vorlan/all_users", 401).search(text)
    assert request_line("GET", "/api/v1/ssh/query/alice/web", 404).search(text)
    assert len(request_line("GET", "/x", 401).findall(text)) == 2
    assert request_line("GET", "/x", 404).search(text)
    assert "203.0.113.7" not in text


def test_head_keep_alive_and_malformed_targets(tmp_path, start):
    port = free_port()
    server = start("vorlan-proxy", write_config(tmp_path, f"127.0.0.1:{port}"), port)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        for method in ["HEAD", "GET"]:
            sock.sendall(f"{method} /k HTTP/1.1\r\nHost: t\r\nAPI_KEY: a:b\r\n\r\n".encode())
            answer = http.client.HTTPResponse(sock, method=method)
            answer.begin()
            assert answer.status == 404
            assert answer.getheader("Content-Length") == "18"
            assert answer.read() == (b"" if method == "HEAD" else b"404 page not found")

    raw = http_raw(port, b"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n")
    status, headers, body = split_response(raw)
    assert status == "HTTP/1.1 400 Bad Request"
    assert ("Connection", "close") in headers
    time.sleep(0.2)
    assert "/%zz" not in server.stderr() and " 400 " not in server.stderr()


def test_trailer_fields_after_a_chunked_body_are_ignored(tmp_path, start):
    # Trailers arrive after the head has been handed to the handlers; keeping them once
    # corrupted the stored head (found by fuzzing; an ASan build shows any regression).
    port = free_port()
    server = start("vorlan-proxy", write_config(tmp_path, f"127.0.0.1:{port}"), port)
    trailer = b"X-Trailer: " + b"v" * 4096 + b"\r\n"
    raw = http_raw(port, b"POST /x HTTP/1.1\r\nHost: t\r\nAPI_KEY: a:b\r\nConnection: close\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n0\r\n" + trailer + b"\r\n")
    status, _, body = split_response(raw)
    assert status == "HTTP/1.1 404 Not Found" and body == b"404 page not found"
    assert server.wait_stderr(request_line("POST", "/x", 404))


def test_trusted_proxy_forwarded_address(tmp_path, start):
    port = free_port()
    config = write_config(tmp_path, f"127.0.0.1:{port}",
                          extra_proxy="  trusted_proxies: [127.0.0.0/8]\n")
    server = start("vorlan-proxy", config, port)
    server.request("GET", "/a", {"X-Forwarded-For": "203.0.113.7, 127.0.0.2"})
    server.request("GET", "/b", {"X-Forwarded-For": "unknown", "X-Real-IP": "198.51.100.4"})
    server.wait_stderr(request_line("GET", "/a", 401, client=r"203\.0\.113\.7"))
    server.wait_stderr(request_line("GET", "/b", 401, client=r"198\.51\.100\.4"))


# ---- Redirects and recovery (test routes) ----

def test_trailing_slash_redirects_write_no_request_log_line(tmp_path, start):
    port = free_port()
    server = start("frame_test_server", write_config(tmp_path, f"127.0.0.1:{port}"), port)
    before = server.stderr()

    status, headers, body = server.request("GET", "/credential/alice/?q=%41&b")
    assert status == 301
    assert headers["Location"] == "/credential/alice?q=%41&b"
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert body == b'<a href="/credential/alice?q=%41&amp;b">Moved Permanently</a>.\n\n'

    status, headers, body = server.request("POST", "/echo/", {"X-Forwarded-Prefix": "/base//x"})
    assert (status, headers["Location"], body) == (307, "/base/x/echo", b"")

    # An empty parameter at the end matches nothing, so this is an unknown path.
    status, _, _ = server.request("GET", "/credential/", {"API_KEY": CREDENTIAL})
    assert status == 404

    status, _, body = server.request("GET", "/credential/alice", {"API_KEY": CREDENTIAL})
    assert (status, body) == (200, CREDENTIAL.replace(":", "|", 1).encode())
    text = server.wait_stderr(request_line("GET", "/credential/alice", 200)).string
    added = text[len(before):]
    assert len(added.splitlines()) == 2, added
    assert request_line("GET", "/credential/", 404).search(added)


def test_exception_in_a_handler_gives_500_and_a_report(tmp_path, start):
    port = free_port()
    server = start("frame_test_server", write_config(tmp_path, f"127.0.0.1:{port}"), port)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        for path, want_status in [("/panic", 500), ("/credential/x", 200)]:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nAPI_KEY: {CREDENTIAL}\r\n\r\n"
                         .encode())
            answer = http.client.HTTPResponse(sock)
            answer.begin()
            assert answer.status == want_status
            body = answer.read()
            if want_status == 500:
                assert body == b""
                assert answer.getheader("Content-Length") == "0"

    text = server.wait_stderr(request_line("GET", "/credential/x", 200)).string
    assert re.search(rf"\n\n\x1b\[31m{LOG_PREFIX}\[Recovery\] {ACCESS_TIME} panic recovered:\n"
                     r"test panic from the handler\nexception of type std::runtime_error\n"
                     r"\x1b\[0m\n", text), text
    assert "GET /panic" not in text  # no request-log line, and no head outside debug mode
    assert CREDENTIAL not in text
    assert server.process.poll() is None


def test_debug_recovery_report_masks_the_credential(tmp_path, start):
    port = free_port()
    server = start("frame_test_server",
                   write_config(tmp_path, f"127.0.0.1:{port}", mode="debug"), port)
    status, _, _ = server.request("GET", "/panic", {"API_KEY": CREDENTIAL,
                                                    "Authorization": "Basic c2VjcmV0"})
    assert status == 500
    text = server.wait_stderr(r"panic recovered").string
    assert re.search(r"panic recovered:\nGET /panic HTTP/1\.1\r\n.*API_KEY: \*\r\n"
                     r"Authorization: \*.*\ntest panic from the handler\n", text, re.S), text
    assert "secret" not in text and "c2VjcmV0" not in text


# ---- Limits ----

def test_limits(tmp_path, start):
    port = free_port()
    server = start("frame_test_server", write_config(tmp_path, f"127.0.0.1:{port}"), port,
                   env={"VORLAN_FRAME_TEST_HEAD_TIMEOUT": "1",
                        "VORLAN_FRAME_TEST_IDLE_TIMEOUT": "2"})

    big_header = b"GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n"
    status, headers, body = split_response(http_raw(port, big_header))
    assert status == "HTTP/1.1 431 Request Header Fields Too Large"
    assert ("Connection", "close") in headers
    assert body == b"431 Request Header Fields Too Large"

    one_mib = 1024 * 1024
    status, _, body = server.request("POST", "/echo", {"API_KEY": "a:b"}, b"x" * one_mib)
    assert (status, len(body)) == (200, one_mib)
    status, headers, body = server.request("POST", "/echo", {"API_KEY": "a:b"},
                                           b"x" * (one_mib + 1))
    assert (status, body) == (200, b'{"error":"the request body is larger than 1048576 bytes"}')
    assert headers["Connection"] == "close"

    # A head that never finishes is dropped after the head time-out, without an answer.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET /slow HTTP/1.1\r\nHost: t\r\n")
        started = time.monotonic()
        assert sock.recv(100) == b""
        assert 0.5 < time.monotonic() - started < 5

    # An idle kept-alive connection is closed after the idle time-out.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET /i HTTP/1.1\r\nHost: t\r\n\r\n")
        answer = http.client.HTTPResponse(sock)
        answer.begin()
        answer.read()
        started = time.monotonic()
        assert sock.recv(100) == b""
        assert 1.5 < time.monotonic() - started < 6


# ---- TLS ----

def test_tls(tmp_path, start, test_ca):
    port = free_port()
    config = write_config(tmp_path, f"127.0.0.1:{port}", tls=(test_ca.cert, test_ca.key))
    server = start("vorlan-proxy", config, port)
    status, headers, body = server.request("GET", "/x", ssl_context=test_ca.client_context())
    assert (status, body) == (401, b'{"error":"api authentication failed"}')
    assert f"Listening for TLS traffic on 127.0.0.1:{port}." in server.stderr()
    server.wait_stderr(request_line("GET", "/x", 401))

    # Plain HTTP on the TLS port gets no answer.
    assert http_raw(port, b"GET /x HTTP/1.1\r\nHost: t\r\n\r\n", timeout=3)[:5] != b"HTTP/"


def test_tls_start_failures(tmp_path, test_ca):
    listen = f"127.0.0.1:{free_port()}"
    missing = tmp_path / "missing.key"
    wrong_key = tmp_path / "other.key"
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-out", str(wrong_key)], check=True,
                   capture_output=True)
    for cert, key in [(test_ca.cert, missing), (tmp_path / "none.pem", test_ca.key),
                      (test_ca.cert, wrong_key)]:
        config = write_config(tmp_path, listen, tls=(cert, key), name="tls.yaml")
        result = subprocess.run([str(binary("vorlan-proxy")), "-config", str(config)],
                                capture_output=True, text=True, timeout=20)
        assert result.returncode == 1
        assert re.search(rf"{LOG_PREFIX}Listening for TLS traffic on {re.escape(listen)}\.\n"
                         rf"{LOG_PREFIX}Cannot bind to {re.escape(listen)} or cannot open "
                         rf"{re.escape(str(cert))} or {re.escape(str(key))}\.\n$",
                         result.stderr), result.stderr


# ---- The client-logging proxy's settings on the same frame ----

def test_client_logging_form(tmp_path, start):
    port = free_port()
    server = start("frame_test_server", write_config(tmp_path, f"127.0.0.1:{port}"), port,
                   env={"VORLAN_FRAME_TEST_FORM": "client-logging", "TERM": "xterm"})
    assert server.stderr().splitlines()[0].endswith(
        f"* Using configuration file - {tmp_path / 'proxy.yaml'}")

    status, _, _ = server.request("GET", "/credential/x?q=1", {"API_KEY": "a:b:c"})
    assert status == 401
    status, _, body = server.request("GET", "/credential/x", {"API_KEY": "a:b"})
    assert (status, body) == (200, b"a|b")
    status, _, _ = server.request("GET", "/panic", {"API_KEY": "a:b"})
    assert status == 500

    def access_lines():
        lines = server.stdout().splitlines()
        return lines if len(lines) >= 3 else None

    lines = wait_until(access_lines)
    # Standard output is a file, so no colours.
    for line, status, path in zip(lines, [401, 200, 500],
                                  ['"/credential/x?q=1"', '"/credential/x"', '"/panic"']):
        assert re.fullmatch(rf"\[VORLAN-HTTP\] {ACCESS_TIME} \| {status} \| {{0,7}}{DURATION} "
                            rf"\|       127\.0\.0\.1 \| GET      {re.escape(path)}", line), line
    arrival = re.compile(rf"^{LOG_PREFIX}\[{RFC3339}\] GET /credential/x 127\.0\.0\.1$", re.M)
    assert len(arrival.findall(server.stderr())) == 2


# ---- Privilege drop (root only) ----

def _account(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        return None


@pytest.fixture(name="service_account", scope="module")
def fixture_service_account():
    """A system account made for this module and removed afterwards."""
    if os.geteuid() != 0 or not shutil.which("useradd") or not shutil.which("setpriv"):
        pytest.skip("needs root, useradd and setpriv")
    if _account(SERVICE_ACCOUNT):
        subprocess.run(["userdel", SERVICE_ACCOUNT], check=False, capture_output=True)
    subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                    "--shell", "/usr/sbin/nologin", "--user-group", SERVICE_ACCOUNT],
                   check=True, capture_output=True)
    try:
        yield _account(SERVICE_ACCOUNT)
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


def as_user(account, *extra):
    return ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups",
            *extra, "--"]


def test_root_drops_to_the_service_user(shared_dir, start, service_account):
    port = free_port()
    config = write_config(shared_dir, f"127.0.0.1:{port}", runas=SERVICE_ACCOUNT)
    # Start with a supplementary group, which must not survive the drop.
    server = start("vorlan-proxy", config, port, directory=shared_dir,
                   wrapper=["setpriv", "--groups=4,27", "--"])
    ids = proc_ids(server.process.pid)
    assert ids["Uid"] == [service_account.pw_uid] * 4
    assert ids["Gid"] == [service_account.pw_gid] * 4
    assert ids["Groups"] == []
    assert server.request("GET", "/x")[0] == 401


def test_set_user_id_start_does_not_keep_root(shared_dir, start, service_account):
    port = free_port()
    config = write_config(shared_dir, f"127.0.0.1:{port}", runas=SERVICE_ACCOUNT)
    server = start("vorlan-proxy", config, port, directory=shared_dir,
                   wrapper=["setpriv", f"--ruid={service_account.pw_uid}", "--euid=0", "--"])
    assert proc_ids(server.process.pid)["Uid"] == [service_account.pw_uid] * 4


def test_started_as_the_service_user_keeps_its_ids(shared_dir, start, service_account):
    port = free_port()
    config = write_config(shared_dir, f"127.0.0.1:{port}", runas=SERVICE_ACCOUNT)
    server = start("vorlan-proxy", config, port, directory=shared_dir,
                   wrapper=as_user(service_account))
    ids = proc_ids(server.process.pid)
    assert ids["Uid"] == [service_account.pw_uid] * 4
    assert ids["Gid"] == [service_account.pw_gid] * 4
    assert server.request("GET", "/x")[0] == 401


def test_started_as_another_user_or_without_early_return(shared_dir, service_account):
    nobody = _account("nobody")
    if nobody is None:
        pytest.skip("no nobody account")
    config = write_config(shared_dir, f"127.0.0.1:{free_port()}", runas=SERVICE_ACCOUNT)
    cases = [
        (binary("vorlan-proxy"), as_user(nobody), {}),
        # The client-logging settings always set the ids, so even the service user fails.
        (binary("frame_test_server"), as_user(service_account),
         {"VORLAN_FRAME_TEST_FORM": "client-logging"}),
    ]
    for program, wrapper, env in cases:
        result = subprocess.run([*wrapper, str(program), "-config", str(config)],
                                capture_output=True, text=True, timeout=20,
                                env={**os.environ, **env})
        assert result.returncode == 1, result.stderr
        assert re.search(rf"{LOG_PREFIX}Failed to unset supplementary group IDs: "
                         rf"operation not permitted\n$", result.stderr), result.stderr


def test_unknown_service_user(tmp_path):
    config = write_config(tmp_path, f"127.0.0.1:{free_port()}", runas="no-such-user-here")
    result = subprocess.run([str(binary("vorlan-proxy")), "-config", str(config)],
                            capture_output=True, text=True, timeout=20)
    assert result.returncode == 1
    assert result.stderr.endswith("Cannot find user 'no-such-user-here' in /etc/passwd\n")


def test_service_user_cannot_read_the_key_or_bind_a_low_port(shared_dir, service_account,
                                                             test_ca):
    private_key = shared_dir / "root-only.key"
    shutil.copy(test_ca.key, private_key)
    os.chmod(private_key, 0o600)
    listen = f"127.0.0.1:{free_port()}"
    config = write_config(shared_dir, listen, runas=SERVICE_ACCOUNT,
                          tls=(test_ca.cert, private_key), name="tls.yaml")
    result = subprocess.run([str(binary("vorlan-proxy")), "-config", str(config)],
                            capture_output=True, text=True, timeout=20)
    assert result.returncode == 1
    assert re.search(rf"Listening for TLS traffic on {re.escape(listen)}\.\n{LOG_PREFIX}"
                     rf"Cannot bind to {re.escape(listen)} or cannot open "
                     rf"{re.escape(str(test_ca.cert))} or {re.escape(str(private_key))}\.\n$",
                     result.stderr), result.stderr

    config = write_config(shared_dir, "127.0.0.1:81", runas=SERVICE_ACCOUNT, name="low.yaml")
    result = subprocess.run([str(binary("vorlan-proxy")), "-config", str(config)],
                            capture_output=True, text=True, timeout=20)
    assert result.returncode == 1
    assert result.stderr.endswith("Cannot bind to 127.0.0.1:81\n")
