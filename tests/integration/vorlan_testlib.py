"""Helpers for the integration tests: the development Vorlan API, test certificates, the built
programs, polling and raw HTTP.

Environment:
  VORLAN_SOURCE_DIR  the source tree (default: two folders above this file)
  VORLAN_BIN_DIR     the built programs (default: <source tree>/build/bin)
"""

import atexit
import http.client
import itertools
import json
import os
import re
import selectors
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

START_TIMEOUT_SECONDS = 10.0
STOP_TIMEOUT_SECONDS = 5.0
CONTROL_TIMEOUT_SECONDS = 10.0
LISTENING_PREFIX = "VORLAN-API LISTENING "


def source_dir():
    """The source tree: $VORLAN_SOURCE_DIR, else the tree that holds this file."""
    env = os.environ.get("VORLAN_SOURCE_DIR")
    return Path(env) if env else Path(__file__).resolve().parents[2]


def bin_dir():
    """Where the built programs are: $VORLAN_BIN_DIR, else <source tree>/build/bin."""
    env = os.environ.get("VORLAN_BIN_DIR")
    return Path(env) if env else source_dir() / "build" / "bin"


def binary(name):
    """Path of a built program; skips the calling test when it has not been built."""
    path = bin_dir() / name
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} has not been built")
    return path


def free_port(host="127.0.0.1"):
    """A port that was free a moment ago (another process may take it before you bind)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def terminate(process):
    """SIGTERM, then SIGKILL after STOP_TIMEOUT_SECONDS; waits for the process to end."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_until(predicate, timeout=5.0, interval=0.02, message=None):
    """Polls predicate() until it returns something truthy and returns that value.

    Raises AssertionError naming `message` (or the predicate) when the timeout passes.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            what = message or getattr(predicate, "__name__", "condition")
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def http_raw(port, data, host="127.0.0.1", ssl_context=None, server_hostname=None, timeout=5.0):
    """Sends raw request bytes and returns every byte the server sends until it closes.

    Ask for "Connection: close" (or use HTTP/1.0) or this waits for the timeout; on timeout it
    returns what had arrived.
    """
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect((host, port))
        if ssl_context is not None:
            sock = ssl_context.wrap_socket(sock, server_hostname=server_hostname or host)
        sock.sendall(data)
        received = bytearray()
        while True:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            received += chunk
        return bytes(received)
    finally:
        sock.close()


def split_response(raw):
    """Splits raw answer bytes into (status line, [(name, value), ...], body); no de-chunking."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if line]
    return lines[0], headers, body


class CaFiles:
    """A private test CA and a localhost server certificate (see tools/make-test-ca.sh)."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.ca = self.dir / "ca.pem"
        self.cert = self.dir / "server.pem"
        self.key = self.dir / "server.key"

    def client_context(self):
        """An SSL client context that trusts only the test CA."""
        context = ssl.create_default_context(cafile=str(self.ca))
        context.set_alpn_protocols(["http/1.1"])
        return context


def make_test_ca(directory):
    """Runs tools/make-test-ca.sh into `directory` and returns its files."""
    script = source_dir() / "tools" / "make-test-ca.sh"
    subprocess.run(["bash", str(script), str(directory)], check=True, capture_output=True)
    return CaFiles(directory)


_shared_ca = None


def shared_test_ca():
    """One test CA per test process, in a world-readable folder removed at exit."""
    global _shared_ca
    if _shared_ca is None:
        directory = tempfile.mkdtemp(prefix="vorlan-test-ca-")
        os.chmod(directory, 0o755)
        atexit.register(shutil.rmtree, directory, True)
        _shared_ca = make_test_ca(directory)
    return _shared_ca


_instance_numbers = itertools.count(1)


class DevApi:
    """A running tools/vorlan_api_dev.py. Start it with DevApi.start(...).

    Attributes: url ("http://127.0.0.1:PORT"), scheme, host, port, posts_file, stderr_path,
    ca (CaFiles or None for plain HTTP).
    """

    def __init__(self, process, url, ca, posts_file, stderr_path):
        self.process = process
        self.url = url
        self.scheme, rest = url.split("://", 1)
        host, _, port = rest.rpartition(":")
        self.host = host.strip("[]")
        self.port = int(port)
        self.ca = ca
        self.posts_file = posts_file
        self.stderr_path = stderr_path

    @classmethod
    def start(cls, tmp_path, tls=False, data=None, host="127.0.0.1", port=0, extra_args=()):
        """Starts the development API and waits until it listens.

        tls: False, True (the shared test CA) or a CaFiles. data: None (the built-in demo
        credential "demo-company:demo-key", no users), a dict written to a file, or a path.
        Log posts go to <tmp_path>/dev-api-N.posts. Raises RuntimeError when it does not
        come up; its stderr is in the message.
        """
        number = next(_instance_numbers)
        tmp_path = Path(tmp_path)
        tmp_path.mkdir(parents=True, exist_ok=True)
        posts_file = tmp_path / f"dev-api-{number}.posts"
        stderr_path = tmp_path / f"dev-api-{number}.stderr"
        command = [sys.executable, str(source_dir() / "tools" / "vorlan_api_dev.py"),
                   "--host", host, "--port", str(port), "--posts", str(posts_file)]
        if data is not None:
            if isinstance(data, dict):
                data_path = tmp_path / f"dev-api-{number}.json"
                data_path.write_text(json.dumps(data))
                data = data_path
            command += ["--data", str(data)]
        ca = None
        if tls:
            ca = tls if isinstance(tls, CaFiles) else shared_test_ca()
            command += ["--tls-cert", str(ca.cert), "--tls-key", str(ca.key)]
        command += list(extra_args)
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=stderr)
        line = _read_first_line(process, START_TIMEOUT_SECONDS)
        if not line.startswith(LISTENING_PREFIX):
            process.kill()
            process.wait()
            raise RuntimeError(f"development API did not start (stdout {line!r}):\n"
                               + stderr_path.read_text(errors="replace"))
        return cls(process, line[len(LISTENING_PREFIX):].strip(), ca, posts_file, stderr_path)

    def ssl_context(self):
        """A client context trusting the test CA, or None for plain HTTP."""
        return self.ca.client_context() if self.ca else None

    def connection(self, timeout=CONTROL_TIMEOUT_SECONDS):
        """A new http.client connection to the API (HTTPS with the test CA when TLS is on)."""
        if self.scheme == "https":
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout,
                                               context=self.ssl_context())
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def call(self, method, path, body=None, headers=None, timeout=CONTROL_TIMEOUT_SECONDS):
        """One request on a fresh connection; returns (status, reason, headers, body bytes)."""
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            answer = conn.getresponse()
            return answer.status, answer.reason, answer.getheaders(), answer.read()
        finally:
            conn.close()

    def _control(self, method, path, value=None):
        body = None if value is None else json.dumps(value).encode()
        status, _, _, answer = self.call(method, path, body,
                                         {"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"{method} {path} answered {status}: {answer!r}")
        return json.loads(answer)

    def script(self, **rule):
        """Adds a rule (fields as in tools/vorlan_api_dev.py --help); returns its id."""
        return self._control("POST", "/_dev/script", rule)["id"]

    def unscript(self, rule_id):
        """Removes one rule."""
        self._control("DELETE", f"/_dev/script/{rule_id}")

    def set_data(self, data):
        """Replaces the users, groups and credentials."""
        self._control("POST", "/_dev/data", data)

    def requests(self, path=None):
        """The recorded requests (dicts), optionally only those with this path."""
        records = self._control("GET", "/_dev/requests")
        return [r for r in records if path is None or r["path"] == path]

    def wait_requests(self, count, path=None, timeout=5.0):
        """Waits until at least `count` requests (with this path) were recorded; returns them."""
        def enough():
            found = self.requests(path)
            return found if len(found) >= count else None

        return wait_until(enough, timeout, message=f"{count} request(s) to {path or 'any path'}")

    def posts(self):
        """The log-post bodies received, as text."""
        return self._control("GET", "/_dev/posts")

    def reset(self):
        """Clears the rules, the recorded requests and the posts."""
        self._control("POST", "/_dev/reset")

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace")

    def stop(self):
        """Stops the process (SIGTERM, then SIGKILL) and returns its exit status."""
        terminate(self.process)
        if self.process.stdout:
            self.process.stdout.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _read_first_line(process, timeout):
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout):
            return ""
    return process.stdout.readline().decode(errors="replace")


# ---- A private system log for commands that write to the fixed syslog paths ----

_PRIVATE_SYSLOG_SCRIPT = r'''
set -e
mount --bind "$1" /run
if [ -e /dev/log ]; then mount --bind "$2" /dev/log; fi
shift 2
exec "$@"
'''

SYSLOG_FRAME = re.compile(
    rb"<(\d+)>((?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d "
    rb"[0-2]\d:[0-5]\d:[0-6]\d) ([^\[\] ]+)\[(\d+)\]: (.*)", re.DOTALL)


def can_use_mount_namespaces():
    """Whether this process may run commands in a private mount namespace (root with
    unshare(1) available)."""
    return os.geteuid() == 0 and shutil.which("unshare") is not None


class PrivateSyslog:
    """A datagram socket that stands in for the local system log of the commands wrapped by
    command(): they run in a private mount namespace in which a fresh folder is bound over /run
    (so /var/run/syslog is this socket) and, when /dev/log exists, this socket (or, with
    present=False, an empty plain file) is bound over /dev/log. The real paths are never
    touched. Needs root; see can_use_mount_namespaces().

    The socket and its folder are open to every user, so that commands running under another
    account can log. Datagrams are collected by a thread, so senders never block on a full
    queue. Use as a context manager or call close().
    """

    def __init__(self, directory, present=True):
        directory = Path(directory)
        self.run_dir = directory / "run"
        self.run_dir.mkdir(parents=True)
        os.chmod(self.run_dir, 0o755)
        self.path = self.run_dir / "syslog"
        self._datagrams = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._sock = None
        self._thread = None
        if present:
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
            self._sock.bind(str(self.path))
            os.chmod(self.path, 0o666)
            self._sock.setblocking(False)
            self._thread = threading.Thread(target=self._collect, daemon=True)
            self._thread.start()
            self.dev_log_source = self.path
        else:
            self.dev_log_source = directory / "not-a-socket"
            self.dev_log_source.touch()

    def command(self, argv):
        """`argv` wrapped so that it runs in the private namespace (exec'd, so its pid is the
        pid of the process started with the returned command)."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                _PRIVATE_SYSLOG_SCRIPT, "private-syslog", str(self.run_dir),
                str(self.dev_log_source), *[str(arg) for arg in argv]]

    def _drain_locked(self):
        while True:
            try:
                self._datagrams.append(self._sock.recv(1 << 22))
            except BlockingIOError:
                return

    def _collect(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self._sock, selectors.EVENT_READ)
            while not self._stop.is_set():
                if selector.select(0.05):
                    with self._lock:
                        self._drain_locked()

    def datagrams(self):
        """Every datagram received so far, in order (bytes)."""
        if self._sock is None:
            return []
        with self._lock:
            self._drain_locked()
            return list(self._datagrams)

    def clear(self):
        with self._lock:
            if self._sock is not None:
                self._drain_locked()
            self._datagrams.clear()

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self._sock is not None:
            self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def parse_syslog_datagram(datagram):
    """Splits "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT" into (pri, stamp, tag, pid, text) with
    the texts decoded as UTF-8 with replacement; None when it is not framed that way."""
    match = SYSLOG_FRAME.fullmatch(datagram)
    if not match:
        return None
    return (int(match.group(1)), match.group(2).decode(), match.group(3).decode(),
            int(match.group(4)), match.group(5).decode(errors="replace"))


# ---- A private /opt for programs whose configuration path is fixed ----

_PRIVATE_OPT_SCRIPT = r'''
set -e
mount --bind "$1" /opt
shift
while [ "$1" != "--" ]; do
    mount --bind "$1" "$1"
    mount -o remount,bind,ro "$1"
    shift
done
shift
exec "$@"
'''


def can_use_private_opt():
    """Whether PrivateOpt can work here: mount namespaces (root, unshare(1)) and an /opt to
    bind over."""
    return can_use_mount_namespaces() and os.path.isdir("/opt")


class PrivateOpt:
    """A folder that stands in for /opt for the commands wrapped by command(): they run in a
    private mount namespace in which the folder is bound over /opt, so that a program reading
    /opt/vorlan/etc/<name> reads config_path(<name>). The real /opt is never touched, and
    nothing of it is visible to the wrapped command. Needs root; see can_use_private_opt().

    read_only: folders that the wrapped command sees read-only (bound over themselves), so
    that writing there fails even for root."""

    def __init__(self, directory, read_only=()):
        self.root = Path(directory) / "opt"
        self.etc = self.root / "vorlan" / "etc"
        self.etc.mkdir(parents=True)
        os.chmod(self.root, 0o755)
        self.read_only = [str(path) for path in read_only]

    def config_path(self, name):
        """Where /opt/vorlan/etc/<name> comes from."""
        return self.etc / name

    def write_config(self, name, text):
        self.config_path(name).write_text(text)

    def command(self, argv):
        """`argv` wrapped so that it runs with the private /opt (exec'd, so its pid is the pid
        of the process started with the returned command)."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                _PRIVATE_OPT_SCRIPT, "private-opt", str(self.root), *self.read_only, "--",
                *[str(arg) for arg in argv]]


# ---- vorlan-tail with its configuration at the fixed path ----

LOG_PREFIX = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
TAIL_POST_PATH = "/client-logging/api/v1/post"
DEV_API_CREDENTIAL = ("demo-company", "demo-key")


def tail_config(tail_file, waldo_file, url, credential=DEV_API_CREDENTIAL):
    """The YAML text of a vorlan-tail configuration."""
    return (f"authentication:\n  api_key: {credential[1]}\n  company_uuid: {credential[0]}\n"
            f"tail:\n  tail_file: {tail_file}\n  waldo_file: {waldo_file}\n"
            f"  client_logging_url: {url}\n")


class TailProcess:
    """Runs vorlan-tail in a PrivateOpt whose vorlan.yaml the caller writes (write_config()),
    with SSL_CERT_FILE pointing at a test CA. Each start() writes standard error to a file of
    its own; messages() gives that run's log lines without their date-and-time prefix.
    read_only: folders the program sees read-only (see PrivateOpt)."""

    def __init__(self, directory, ca=None, read_only=()):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.opt = PrivateOpt(self.dir, read_only)
        self.ca = ca
        self.process = None
        self.stderr_path = None
        self._runs = 0

    def write_config(self, text):
        self.opt.write_config("vorlan.yaml", text)

    def start(self, *args):
        """Starts the program with `args` (e.g. "-debug"); returns self."""
        assert self.process is None or self.process.poll() is not None, "already running"
        self._runs += 1
        self.stderr_path = self.dir / f"vorlan-tail-{self._runs}.stderr"
        env = dict(os.environ)
        for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                     "all_proxy", "SSL_CERT_DIR"):
            env.pop(name, None)
        if self.ca is not None:
            env["SSL_CERT_FILE"] = str(self.ca.ca)
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                self.opt.command([binary("vorlan-tail"), *args]), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=stderr, env=env)
        return self

    def run(self, *args, timeout=10.0):
        """Starts the program and waits for it to end; returns (exit status, messages)."""
        self.start(*args)
        return self.wait(timeout), self.messages()

    @property
    def pid(self):
        return self.process.pid

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path else ""

    def messages(self):
        """This run's log lines, each without its date-and-time prefix (which is checked)."""
        lines = []
        for line in self.stderr_text().split("\n"):
            if not line:
                continue
            match = LOG_PREFIX.match(line)
            assert match, f"log line without the date-and-time prefix: {line!r}"
            lines.append(line[match.end():])
        return lines

    def wait_message(self, wanted, timeout=10.0, count=1):
        """Waits until `count` messages equal `wanted` (a text) or match it (a compiled regular
        expression); returns the messages of the run so far."""
        def matches(message):
            if isinstance(wanted, str):
                return message == wanted
            return wanted.search(message) is not None

        def enough():
            messages = self.messages()
            return messages if sum(map(matches, messages)) >= count else None

        return wait_until(enough, timeout, message=f"{count} x log line {wanted!r}")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def send_signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout=10.0):
        """Waits for the end of the run and returns its exit status."""
        return self.process.wait(timeout)

    def kill(self):
        """SIGKILL (if still running) and reap."""
        if self.running():
            self.process.kill()
        if self.process is not None:
            self.process.wait()


# ---- vorlan-proxy with a configuration written for it ----

# The date-and-time prefix at the start of any line of a log.
LOG_PREFIX_MULTILINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)
_PROXY_ENV_DROPPED = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ssl_cert_file",
                      "ssl_cert_dir")


class ServerProcess:
    """A server program started on a loopback port, with its standard output and error in
    files (read as bytes: text mode would turn the CR LF of a request head into LF)."""

    def __init__(self, process, port, out_path, err_path):
        self.process = process
        self.port = port
        self.out_path = out_path
        self.err_path = err_path

    @classmethod
    def launch(cls, argv, directory, stem, port, env=None, wait=True):
        """Runs `argv` with its output in <directory>/<stem>-N.out and .err and this process's
        environment plus `env`; waits until it listens on `port` unless told not to."""
        directory = Path(directory)
        number = len(list(directory.glob(f"{stem}-*.err"))) + 1
        out_path = directory / f"{stem}-{number}.out"
        err_path = directory / f"{stem}-{number}.err"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen([str(arg) for arg in argv], stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, env={**os.environ, **(env or {})})
        server = cls(process, port, out_path, err_path)
        if wait:
            server.wait_listening()
        return server

    def stdout(self):
        return self.out_path.read_bytes().decode(errors="replace")

    def stderr(self):
        return self.err_path.read_bytes().decode(errors="replace")

    def wait_listening(self):
        def ready():
            if self.process.poll() is not None:
                raise AssertionError(f"exited with {self.process.returncode}:\n{self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                return False

        wait_until(ready, timeout=10, message=f"{self.process.args[0]} to listen")

    def stop(self):
        """SIGTERM (SIGKILL after STOP_TIMEOUT_SECONDS); returns the exit status."""
        terminate(self.process)
        return self.process.returncode


class ProxyProcess:
    """A vorlan-proxy started by ProxyProcess.start() on a free loopback port.

    Attributes: process, port, address (the API address it relays to), cache_dir (text),
    config_path, stderr_path. Use as a context manager or call stop().
    """

    def __init__(self, process, port, address, cache_dir, config_path, stderr_path):
        self.process = process
        self.port = port
        self.address = address
        self.cache_dir = str(cache_dir)
        self.config_path = config_path
        self.stderr_path = stderr_path

    @classmethod
    def start(cls, directory, address, cache_dir, timeout=None, runas="root", wrapper=(),
              env=None):
        """Writes <directory>/proxy-N.yaml (release mode, `connection_timeout` only when
        `timeout` is given), starts the program with standard error in <directory>/proxy-N.err
        and waits until it listens. `wrapper` is a command put in front of the program (it must
        end by exec'ing its arguments). The proxy and CA variables of this process's
        environment are left out; `env` adds to what remains."""
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        number = len(list(directory.glob("proxy-*.yaml"))) + 1
        port = free_port()
        lines = ["core:", f"  address: '{address}'", f"  runas: {runas}"]
        if timeout is not None:
            lines.append(f"  connection_timeout: {timeout}")
        lines += ["proxy:", f"  http_listen: 127.0.0.1:{port}", "  http_mode: release",
                  f"  cache_dir: '{cache_dir}'"]
        config_path = directory / f"proxy-{number}.yaml"
        config_path.write_text("\n".join(lines) + "\n")
        stderr_path = directory / f"proxy-{number}.err"
        full_env = {k: v for k, v in os.environ.items() if k.lower() not in _PROXY_ENV_DROPPED}
        full_env.update(env or {})
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen(
                [*[str(arg) for arg in wrapper], str(binary("vorlan-proxy")), "-config",
                 str(config_path)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr, env=full_env)
        proxy = cls(process, port, address, cache_dir, config_path, stderr_path)
        try:
            wait_until(proxy._listening, timeout=START_TIMEOUT_SECONDS,
                       message="vorlan-proxy to listen")
        except BaseException:
            proxy.stop()
            raise
        return proxy

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError(f"vorlan-proxy exited with {self.process.returncode}:\n"
                                 + self.stderr_text())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def stderr_text(self):
        return self.stderr_path.read_bytes().decode(errors="replace")

    def records(self):
        """Every logged message without its date-and-time prefix and final line feed (a
        message may span lines: a refused body is logged whole)."""
        parts = LOG_PREFIX_MULTILINE.split(self.stderr_text())
        return [part[:-1] if part.endswith("\n") else part for part in parts[1:]]

    def stop(self):
        """SIGTERM (SIGKILL after STOP_TIMEOUT_SECONDS); returns the exit status."""
        terminate(self.process)
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

