"""vorlan-proxy relaying its eight routes to the development API: the answers, the log lines in
order, the cache files (content, mode, untouched when they must be), and the cache fallback
while the API is down, slow or answering through a failing gateway."""

import hashlib
import http.client
import os
import re
import shutil
import socket
import time
from pathlib import Path

import pytest

from vorlan_testlib import ProxyProcess, free_port, http_raw, split_response, wait_until

CRED = "c0ffee00-0000-4000-8000-000000000001:s3cret:with:colons"
OTHER = "c0ffee00-0000-4000-8000-000000000002:other-key"
KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl alice"
DATA = {
    "credentials": [CRED, OTHER],
    "users": {"alice": {"uid": 2001, "gecos": "Alice", "machine_groups": ["web"],
                        "keys": [KEY], "id": "u-1"}},
    "groups": {"devs": {"gid": 3001, "members": ["alice"], "id": "g-1"}},
}
ALICE = "/api/v1/query/passwd/username/alice"
KEY_QUERY = "/api/v1/ssh/query/alice/web"

REQUEST_LOG = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)\] "
                         r"(\S+) (\S+) (\S*) (\d+) \S+$")
JSON_ERROR = "application/json; charset=utf-8"
UNAUTHORISED = b'{"error":"api authentication failure [Vorlan Proxy]"}'
NO_CACHE = b'{"error":"Can\'t pull data from proxy cache"}'
# The barrier request: an unknown path, answered by the frame on the same connection only once
# the previous request's after-answer cache write has finished.
SETTLE = "/_settle"


def sha(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def dead_address():
    return f"http://127.0.0.1:{free_port()}"


class Proxy(ProxyProcess):
    """A running vorlan-proxy with one kept-alive client connection."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.conn = None

    @classmethod
    def start(cls, directory, address, cache_dir=None, timeout=None, env=None):
        directory = Path(directory)
        if cache_dir is None:
            cache_dir = directory / f"cache-{len(list(directory.glob('cache-*'))) + 1}"
            cache_dir.mkdir(parents=True)
        return super().start(directory, address, cache_dir, timeout=timeout, env=env)

    def stop(self):
        if self.conn is not None:
            self.conn.close()
        return super().stop()

    # ---- requests ----

    def request(self, method, target, body=None, credential=CRED, headers=None):
        """One request on the kept-alive connection: (status, content type, body)."""
        all_headers = {} if credential is None else {"API_KEY": credential}
        all_headers.update(headers or {})
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
            try:
                self.conn.request(method, target, body=body, headers=all_headers)
                answer = self.conn.getresponse()
                data = answer.read()
                if answer.will_close:
                    self.conn.close()
                    self.conn = None
                return answer.status, answer.getheader("Content-Type"), data
            except (ConnectionError, http.client.RemoteDisconnected):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def settle(self):
        """Returns once everything the previous request on the connection did is logged."""
        status, _, _ = self.request("GET", SETTLE)
        assert status == 404

    # ---- paths ----

    @property
    def api_cache(self):
        return f"{self.cache_dir}/api.cache"

    def response_file(self, uri):
        return f"{self.cache_dir}/{sha(uri)}"

    def upstream_url(self, uri):
        return self.address + uri

    # ---- log ----

    def stderr(self):
        return self.stderr_text()

    def mark(self):
        return len(self.records())

    def lines_since(self, mark):
        """The messages since `mark`, request-log lines left out."""
        return [r for r in self.records()[mark:] if not REQUEST_LOG.match(r)]

    def request_log_since(self, mark):
        """(method, path, status) of the request-log lines since `mark`, barriers left out."""
        found = []
        for record in self.records()[mark:]:
            match = REQUEST_LOG.match(record)
            if match and match.group(2) != SETTLE:
                found.append((match.group(1), match.group(2), int(match.group(4))))
        return found


@pytest.fixture(name="proxies")
def fixture_proxies(tmp_path):
    """start(address, **Proxy.start options); stops them all after the test."""
    started = []

    def start(address, **options):
        proxy = Proxy.start(tmp_path, address, **options)
        started.append(proxy)
        return proxy

    yield start
    for proxy in started:
        proxy.stop()


@pytest.fixture(name="api")
def fixture_api(dev_api_factory):
    return dev_api_factory(data=DATA)


def mode_of(path):
    return os.stat(path).st_mode & 0o7777


def read(path):
    return Path(path).read_bytes()


def age(*paths):
    """Moves the files' modification time to 2000, so that a rewrite cannot go unseen."""
    for path in paths:
        os.utime(path, (946684800, 946684800))


def mtime_ns(path):
    return os.stat(path).st_mtime_ns


def seed(proxy, files):
    """Empties the cache directory and writes {name: bytes or "dir"} into it."""
    shutil.rmtree(proxy.cache_dir, ignore_errors=True)
    os.mkdir(proxy.cache_dir)
    for name, content in files.items():
        path = Path(proxy.cache_dir) / name
        if content == "dir":
            path.mkdir()
        else:
            path.write_bytes(content)
            os.chmod(path, 0o600)


# ---- Relaying and Write_Cache ----

def test_eight_routes_relay_and_other_methods_stay_unknown(api, proxies):
    proxy = proxies(api.url)
    routes = [
        ("POST", KEY_QUERY),
        ("GET", ALICE),
        ("GET", "/api/v1/query/passwd/uid/2001"),
        ("GET", "/api/v1/query/passwd/id/u-1"),
        ("GET", "/api/v1/query/group/gid/3001"),
        ("GET", "/api/v1/query/group/name/devs"),
        ("GET", "/api/v1/query/group/id/g-1"),
        ("GET", "/api/v1/query/vorlan/all_users"),
    ]
    for method, path in routes:
        _, _, _, direct = api.call(method, path, headers={"API_KEY": CRED})
        assert proxy.request(method, path) == (200, "application/json", direct), path
        assert api.requests(path)[-1]["method"] == method
        proxy.settle()
        assert read(proxy.response_file(path)) == direct

    mark = proxy.mark()
    assert proxy.request("GET", KEY_QUERY) == (404, "text/plain", b"404 page not found")
    assert proxy.request("PUT", ALICE, b"x")[0] == 404
    assert proxy.request("HEAD", ALICE)[0] == 404
    assert proxy.request("GET", "/api/v1/query/vorlan/all_users/")[0] == 301
    assert proxy.request("POST", KEY_QUERY + "/", b"{}")[0] == 307
    proxy.settle()
    assert proxy.lines_since(mark) == []
    assert [r[2] for r in proxy.request_log_since(mark)] == [404, 404, 404]


def test_write_cache_lines_files_and_the_request_sent_upstream(api, proxies):
    proxy = proxies(api.url)
    a_path, r_path = proxy.api_cache, proxy.response_file(ALICE)
    _, _, _, direct = api.call("GET", ALICE, headers={"API_KEY": CRED})

    # First relay into an empty directory: api.cache before the answer, the response file after.
    mark = proxy.mark()
    status, ctype, body = proxy.request(
        "GET", ALICE, credential=None,
        headers={"api_key": CRED, "Content-Type": "text/plain", "Accept": "text/html",
                 "X-Extra": "1", "Authorization": "Basic eA=="})
    assert (status, ctype, body) == (200, "application/json", direct)
    proxy.settle()
    records = [r for r in proxy.records()[mark:] if SETTLE not in r]
    assert records[:2] == [f"Proxied request: {api.url}{ALICE}",
                           f"No cache file, creating {a_path}"]
    assert REQUEST_LOG.match(records[2]) and " 200 " in records[2]
    assert records[3:] == [f"No cache file, creating {r_path}"]
    assert (read(a_path), mode_of(a_path)) == (sha(CRED).encode(), 0o600)
    assert (read(r_path), mode_of(r_path)) == (direct, 0o600)
    sent = api.requests(ALICE)[-1]
    assert sent["target"] == ALICE
    assert sent["headers"] == [["Host", f"127.0.0.1:{api.port}"], sent["headers"][1],
                               ["Accept-Encoding", "gzip"], ["API_KEY", CRED]]
    assert sent["headers"][1][0] == "User-Agent"

    # The same answer again: nothing written, not even touched.
    age(a_path, r_path)
    before = (mtime_ns(a_path), mtime_ns(r_path))
    mark = proxy.mark()
    assert proxy.request("GET", ALICE)[2] == direct
    proxy.settle()
    assert proxy.lines_since(mark) == [f"Proxied request: {api.url}{ALICE}"]
    assert (mtime_ns(a_path), mtime_ns(r_path)) == before

    # A different answer replaces the response file; the credential is unchanged.
    api.script(path=ALICE, body='{"name":"alice","uid":2002}')
    mark = proxy.mark()
    assert proxy.request("GET", ALICE)[2] == b'{"name":"alice","uid":2002}'
    proxy.settle()
    assert proxy.lines_since(mark) == [f"Proxied request: {api.url}{ALICE}",
                                       f"Cache {r_path} is stale, updating."]
    assert read(r_path) == b'{"name":"alice","uid":2002}'
    assert mtime_ns(a_path) == before[0]

    # Another credential succeeds: it becomes the last good one.
    mark = proxy.mark()
    proxy.request("GET", ALICE, credential=OTHER)
    proxy.settle()
    assert proxy.lines_since(mark) == [f"Proxied request: {api.url}{ALICE}",
                                       f"Cache {a_path} is stale, updating."]
    assert read(a_path) == sha(OTHER).encode()

    # A response file that cannot be read or replaced: logged, and the client still served.
    os.remove(r_path)
    os.makedirs(Path(r_path) / "inside")
    mark = proxy.mark()
    assert proxy.request("GET", ALICE, credential=OTHER)[:2] == (200, "application/json")
    proxy.settle()
    assert proxy.lines_since(mark) == [f"Proxied request: {api.url}{ALICE}",
                                       f"Cannot read {r_path}.",
                                       f"Cache {r_path} is stale, updating.",
                                       f"Cannot update {r_path}."]


def test_missing_cache_directory_never_changes_the_answer(api, proxies, tmp_path):
    proxy = proxies(api.url, cache_dir=tmp_path / "no-such-dir")
    a_path, r_path = proxy.api_cache, proxy.response_file(ALICE)
    _, _, _, direct = api.call("GET", ALICE, headers={"API_KEY": CRED})
    mark = proxy.mark()
    assert proxy.request("GET", ALICE) == (200, "application/json", direct)
    proxy.settle()
    assert proxy.lines_since(mark) == [
        f"Proxied request: {api.url}{ALICE}",
        f"No cache file, creating {a_path}", f"Can't create {a_path}",
        f"No cache file, creating {r_path}", f"Can't create {r_path}"]

    api.stop()
    mark = proxy.mark()
    assert proxy.request("GET", ALICE) == (401, JSON_ERROR, UNAUTHORISED)
    proxy.settle()
    assert proxy.lines_since(mark) == [f"Proxied request: {api.url}{ALICE}",
                                       f"Cannot find cache file {a_path}."]
    assert not os.path.exists(tmp_path / "no-such-dir")


def test_error_marker_bodies_are_relayed_and_refused(api, proxies):
    proxy = proxies(api.url)
    seed(proxy, {"api.cache": sha(OTHER).encode(), sha(ALICE): b"previous"})
    cases = [
        ("nested marker, status 200", 200, '{"users":[{"name":"x","error":"nested"}]}'),
        ("marker with status 404", 404, '{"error":"no such user"}\n'),
        ("marker with status 500", 500, 'x "error": y'),
    ]
    for name, status, text in cases:
        rule = api.script(path=ALICE, status=status, body=text)
        mark = proxy.mark()
        assert proxy.request("GET", ALICE) == (200, "application/json", text.encode()), name
        proxy.settle()
        assert proxy.lines_since(mark) == [
            f"Proxied request: {api.url}{ALICE}",
            f"Vorlan API returned an error, not caching: {text}"], name
        assert read(proxy.api_cache) == sha(OTHER).encode(), name
        assert read(proxy.response_file(ALICE)) == b"previous", name
        api.unscript(rule)


# ---- The two mended faults ----

def test_gateway_failures_fall_back_to_the_cache_and_change_nothing(api, proxies):
    proxy = proxies(api.url)
    good = proxy.request("GET", ALICE)[2]
    proxy.settle()
    a_path, r_path = proxy.api_cache, proxy.response_file(ALICE)
    age(a_path, r_path)
    before = (mtime_ns(a_path), mtime_ns(r_path))
    page = "<html><body><h1>502 Bad Gateway</h1></body></html>\n"
    for status in (502, 503, 504):
        api.script(path=ALICE, status=status, body=page, times=2,
                   headers=[["Content-Type", "text/html"]])
        mark = proxy.mark()
        assert proxy.request("GET", ALICE) == (200, "application/json", good), status
        proxy.settle()
        assert proxy.lines_since(mark) == [f"Proxied request: {api.url}{ALICE}",
                                           "Pulling authentication from cache.",
                                           f"Vorlan API unavailable, serving cache {r_path}"]
        # A credential that the API would accept is still not the last good one.
        assert proxy.request("GET", ALICE, credential=OTHER) == (401, JSON_ERROR, UNAUTHORISED)
        proxy.settle()
        assert (read(a_path), read(r_path)) == (sha(CRED).encode(), good)
        assert (mtime_ns(a_path), mtime_ns(r_path)) == before


def test_only_successful_answers_are_cached(api, proxies):
    cases = [
        ("404 without marker", 404, '{"detail":"gone"}', False),
        ("500 without marker", 500, '{"detail":"boom"}', False),
        ("401 without marker", 401, "denied", False),
        ("201 is a success", 201, '{"name":"alice"}', True),
        ("empty 200 body", 200, "", True),
    ]
    for name, status, text, cached in cases:
        proxy = proxies(api.url)
        rule = api.script(path=ALICE, status=status, body=text)
        mark = proxy.mark()
        assert proxy.request("GET", ALICE) == (200, "application/json", text.encode()), name
        proxy.settle()
        lines = [f"Proxied request: {api.url}{ALICE}"]
        if cached:
            lines += [f"No cache file, creating {proxy.api_cache}",
                      f"No cache file, creating {proxy.response_file(ALICE)}"]
            assert read(proxy.response_file(ALICE)) == text.encode(), name
        else:
            assert os.listdir(proxy.cache_dir) == [], name
        assert proxy.lines_since(mark) == lines, name
        assert proxy.request_log_since(mark) == [("GET", ALICE, 200)], name
        api.unscript(rule)
        proxy.stop()


# ---- The cache fallback ----

def test_fallback_answers_and_lines(proxies):
    proxy = proxies(dead_address())
    r_name = sha(ALICE)
    a_path, r_path = proxy.api_cache, proxy.response_file(ALICE)
    body = b'{"id":"u-1","name":"alice"}'
    good = sha(CRED).encode()
    pulling = "Pulling authentication from cache."
    cases = [
        ("api.cache missing", {r_name: body}, 401, JSON_ERROR, UNAUTHORISED,
         [f"Cannot find cache file {a_path}."]),
        ("api.cache unreadable", {"api.cache": "dir", r_name: body}, 401, JSON_ERROR,
         UNAUTHORISED, [f"Cannot read {a_path}."]),
        ("digest differs", {"api.cache": sha(OTHER).encode(), r_name: body}, 401, JSON_ERROR,
         UNAUTHORISED, []),
        ("api.cache with a line feed added", {"api.cache": good + b"\n", r_name: body}, 401,
         JSON_ERROR, UNAUTHORISED, []),
        ("response file missing", {"api.cache": good}, 502, JSON_ERROR, NO_CACHE,
         [pulling, f"Cannot find cache file {r_path}."]),
        ("response file unreadable", {"api.cache": good, r_name: "dir"}, 502, JSON_ERROR,
         NO_CACHE, [pulling, f"Cannot read {r_path}."]),
        ("served", {"api.cache": good, r_name: body}, 200, "application/json", body,
         [pulling, f"Vorlan API unavailable, serving cache {r_path}"]),
        ("empty file served", {"api.cache": good, r_name: b""}, 200, "application/json", b"",
         [pulling, f"Vorlan API unavailable, serving cache {r_path}"]),
    ]
    for name, files, status, ctype, want_body, lines in cases:
        seed(proxy, files)
        mark = proxy.mark()
        assert proxy.request("GET", ALICE) == (status, ctype, want_body), name
        proxy.settle()
        assert proxy.lines_since(mark) == [f"Proxied request: {proxy.address}{ALICE}"] + lines, \
            name
        assert proxy.request_log_since(mark) == [("GET", ALICE, status)], name
        assert sorted(os.listdir(proxy.cache_dir)) == sorted(files), name


def test_slow_headers_or_body_fall_back_within_the_time_out(api, proxies):
    proxy = proxies(api.url, timeout=1)
    good = proxy.request("GET", ALICE)[2]
    for name, rule in [("slow headers", {"body": "{}", "delay_headers": 3}),
                       ("slow body", {"body": "{}", "delay_body": 3}),
                       ("trickling body", {"body": "x" * 100, "trickle": 0.05})]:
        api.script(path=ALICE, times=1, **rule)
        started = time.monotonic()
        assert proxy.request("GET", ALICE) == (200, "application/json", good), name
        elapsed = time.monotonic() - started
        assert 0.9 < elapsed < 2.5, (name, elapsed)


def test_negative_time_out_means_the_default_five_seconds(api, proxies):
    proxy = proxies(api.url, timeout=-3)
    api.script(path=ALICE, delay_headers=8, times=1)
    started = time.monotonic()
    assert proxy.request("GET", ALICE) == (401, JSON_ERROR, UNAUTHORISED)
    assert 4.5 < time.monotonic() - started < 7


# ---- The request URI and the upstream request ----

def test_request_uri_query_strings_and_escapes(api, proxies):
    proxy = proxies(api.url)
    users = "/api/v1/query/vorlan/all_users"
    cases = [
        ("no query", users, users),
        ("bare question mark", users + "?", users + "?"),
        ("query escapes as sent", "/api/v1/query/passwd/uid/2001?x=%41%2f&y=a+b&&z=%e2%82%ac",
         "/api/v1/query/passwd/uid/2001?x=%41%2f&y=a+b&&z=%e2%82%ac"),
        ("path escape kept", "/api/v1/query/passwd/username/%61lice",
         "/api/v1/query/passwd/username/%61lice"),
    ]
    for name, target, uri in cases:
        mark = proxy.mark()
        status, _, body = proxy.request("GET", target)
        assert status == 200, name
        proxy.settle()
        assert api.requests()[-1]["target"] == uri, name
        assert proxy.lines_since(mark)[0] == f"Proxied request: {api.url}{uri}", name
        assert read(proxy.response_file(uri)) == body, name
    assert proxy.response_file(users) != proxy.response_file(users + "?")

    # Bytes that may not stand in a path are escaped again, in upper case.
    raw = http_raw(proxy.port, b"GET /api/v1/query/passwd/username/caf\xc3\xa9 HTTP/1.1\r\n"
                               b"Host: t\r\nAPI_KEY: " + CRED.encode() +
                   b"\r\nConnection: close\r\n\r\n")
    assert split_response(raw)[0] == "HTTP/1.1 200 OK"
    assert api.requests()[-1]["target"] == "/api/v1/query/passwd/username/caf%C3%A9"


def test_post_bodies_share_one_response_file(api, proxies):
    proxy = proxies(api.url)
    r_path = proxy.response_file(KEY_QUERY)
    want = f'{{"public_key":"{KEY}"}}\n'.encode()
    for number, body in enumerate([b'{"remote":"203.0.113.7"}', b'{"remote":"other"}', b""]):
        mark = proxy.mark()
        answer = proxy.request("POST", KEY_QUERY, body,
                               headers={"Content-Type": "application/json"})
        assert answer == (200, "application/json", want)
        proxy.settle()
        sent = api.requests(KEY_QUERY)[-1]
        assert (sent["method"], sent["body"]) == ("POST", body.decode())
        names = [name for name, _ in sent["headers"]]
        assert names == ["Host", "User-Agent", "Accept-Encoding", "API_KEY", "Content-Length"]
        assert dict(sent["headers"])["Content-Length"] == str(len(body))
        created = [f"No cache file, creating {proxy.api_cache}",
                   f"No cache file, creating {r_path}"]
        assert proxy.lines_since(mark)[1:] == (created if number == 0 else [])
    assert read(r_path) == want


def test_unreadable_request_body_is_a_500_and_nothing_goes_upstream(api, proxies):
    proxy = proxies(api.url)
    head = (f"POST {KEY_QUERY} HTTP/1.1\r\nHost: t\r\nAPI_KEY: {CRED}\r\n"
            "Content-Type: application/json\r\n")
    cases = [
        # Beyond the server's body limit, announced by its length.
        ("too large", (head + f"Content-Length: {1024 * 1024 + 1}\r\n\r\n").encode()),
        # The client stops sending half-way (its side of the connection shut).
        ("cut short", (head + "Content-Length: 100\r\n\r\n{\"remote\":").encode()),
    ]
    for name, data in cases:
        mark = proxy.mark()
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as sock:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            raw = b""
            while chunk := sock.recv(65536):
                raw += chunk
        status, headers, body = split_response(raw)
        assert status == "HTTP/1.1 500 Internal Server Error", name
        assert ("Content-Type", JSON_ERROR) in headers, name
        assert body == b'{"error":"failed to read request body"}', name
        wait_until(lambda: proxy.request_log_since(mark), message="the request-log line")
        assert proxy.request_log_since(mark) == [("POST", KEY_QUERY, 500)], name
        assert proxy.lines_since(mark) == [f"Proxied request: {api.url}{KEY_QUERY}"], name
    assert api.requests(KEY_QUERY) == []
    assert os.listdir(proxy.cache_dir) == []


def test_addresses_wrong_scheme_unparsable_and_trailing_slash(api, proxies):
    body = b'{"cached":true}'
    wrong = proxies(f"ftp://127.0.0.1:{api.port}")
    seed(wrong, {})
    assert wrong.request("GET", ALICE) == (401, JSON_ERROR, UNAUTHORISED)
    seed(wrong, {"api.cache": sha(CRED).encode(), sha(ALICE): body})
    assert wrong.request("GET", ALICE) == (200, "application/json", body)

    for address in ["vorlan-api.invalid", "http://vorlan api.invalid"]:
        bad = proxies(address)
        seed(bad, {"api.cache": sha(CRED).encode(), sha(ALICE): body})
        mark = bad.mark()
        assert bad.request("GET", ALICE) == (500, JSON_ERROR,
                                             b'{"error":"failed to build upstream request"}')
        bad.settle()
        assert bad.lines_since(mark) == [f"Proxied request: {address}{ALICE}"]
        assert bad.request_log_since(mark) == [("GET", ALICE, 500)]
        assert sorted(os.listdir(bad.cache_dir)) == sorted(["api.cache", sha(ALICE)])

    slash = proxies(api.url + "/")
    mark = slash.mark()
    assert slash.request("GET", ALICE)[0] == 200
    slash.settle()
    assert slash.lines_since(mark)[0] == f"Proxied request: {api.url}/{ALICE}"
    assert api.requests()[-1]["target"] == "/" + ALICE
    assert len(api.requests(ALICE)) == 0


def test_client_hanging_up_does_not_stop_the_relay_or_the_cache(api, proxies):
    proxy = proxies(api.url)
    r_path = proxy.response_file(ALICE)
    api.script(path=ALICE, delay_headers=1.0, body='{"late":true}', times=1)
    mark = proxy.mark()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=5) as sock:
        sock.sendall(f"GET {ALICE} HTTP/1.1\r\nHost: t\r\nAPI_KEY: {CRED}\r\n\r\n".encode())
        api.wait_requests(1, ALICE)
    assert not os.path.exists(r_path)
    wait_until(lambda: os.path.exists(r_path), timeout=5, message="the response file")
    assert proxy.lines_since(mark) == [f"Proxied request: {api.url}{ALICE}",
                                       f"No cache file, creating {proxy.api_cache}",
                                       f"No cache file, creating {r_path}"]
    assert read(r_path) == b'{"late":true}'
    assert read(proxy.api_cache) == sha(CRED).encode()
    assert proxy.request_log_since(mark) == [("GET", ALICE, 200)]


def test_tls_upstream_trusts_ssl_cert_file(dev_api_factory, proxies):
    api = dev_api_factory(tls=True, data=DATA)
    address = f"https://localhost:{api.port}"
    trusted = proxies(address, env={"SSL_CERT_FILE": str(api.ca.ca)})
    _, _, _, direct = api.call("GET", ALICE, headers={"API_KEY": CRED})
    assert trusted.request("GET", ALICE) == (200, "application/json", direct)
    seen = len(api.requests(ALICE))
    trusted.settle()
    assert read(trusted.response_file(ALICE)) == direct
    sent = api.requests(ALICE)[-1]
    assert sent["tls"] and ["API_KEY", CRED] in sent["headers"]

    # Without the test CA the certificate is not trusted: an outage, so the cache answers.
    untrusted = proxies(address, cache_dir=trusted.cache_dir)
    assert untrusted.request("GET", ALICE) == (200, "application/json", direct)
    assert len(api.requests(ALICE)) == seen
