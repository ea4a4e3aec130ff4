"""The development Vorlan API itself: what every other integration test stands on."""

import gzip
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import time

import pytest

from vorlan_testlib import DevApi, http_raw, make_test_ca, source_dir, split_response, wait_until

CREDENTIAL = "c0ffee00-0000-4000-8000-000000000001:secret"
ALICE_KEYS = [
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g a@x",
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAICAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g a@y",
]
DATA = {
    "credentials": [CREDENTIAL],
    "users": {
        "alice": {"uid": 2001, "gecos": "Alice", "machine_groups": ["web"], "keys": ALICE_KEYS},
        "bob": {"uid": 2002, "gid": 100, "shell": "/bin/sh", "machine_groups": ["db"]},
    },
    "groups": {"devs": {"gid": 3001, "members": ["alice", "bob"]}},
}
ALICE_ENTRY = {"id": "2001", "name": "alice", "passwd": "x", "uid": 2001, "gid": 2001,
               "gecos": "Alice", "home": "/home/alice", "shell": "/bin/bash"}
BOB_ENTRY = {"id": "2002", "name": "bob", "passwd": "x", "uid": 2002, "gid": 100,
             "gecos": "", "home": "/home/bob", "shell": "/bin/sh"}


def exchange(sock, data):
    """Sends one request on an open connection and reads exactly one answer from it."""
    sock.sendall(data)
    answer = http.client.HTTPResponse(sock)
    answer.begin()
    return answer.status, answer.getheaders(), answer.read()


def timed_receive(port, data, timeout=5.0):
    """Sends `data` and returns [(seconds since sending, bytes), ...] until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout) as sock:
        start = time.monotonic()
        sock.sendall(data)
        chunks = []
        while chunk := sock.recv(65536):
            chunks.append((time.monotonic() - start, chunk))
        return chunks


def get_close(path):
    return f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode()


def test_default_routes_answer_from_the_data(dev_api_factory):
    api = dev_api_factory(data=DATA)
    key_lines = "".join(json.dumps({"public_key": k}, separators=(",", ":")) + "\n"
                        for k in ALICE_KEYS)
    no_user = '{"error":"no such user"}\n'
    auth_failed = '{"error":"api authentication failed"}'
    good = {"API_KEY": CREDENTIAL}
    cases = [
        ("keys of alice", "POST", "/api/v1/ssh/query/alice/web", good, 200, key_lines),
        ("header name in lower case", "POST", "/api/v1/ssh/query/alice/web",
         {"api_key": CREDENTIAL}, 200, key_lines),
        ("user without keys", "POST", "/api/v1/ssh/query/bob/db", good, 200, ""),
        ("user not in that group", "POST", "/api/v1/ssh/query/alice/db", good, 200, no_user),
        ("unknown user", "POST", "/api/v1/ssh/query/carol/web", good, 200, no_user),
        ("wrong credential", "POST", "/api/v1/ssh/query/alice/web",
         {"API_KEY": CREDENTIAL + "x"}, 401, auth_failed),
        ("no credential", "POST", "/api/v1/ssh/query/alice/web", {}, 401, auth_failed),
        ("the demo credential is not built in with data", "POST",
         "/api/v1/ssh/query/alice/web", {"API_KEY": "demo-company:demo-key"}, 401, auth_failed),
        ("GET on the key query", "GET", "/api/v1/ssh/query/alice/web", good, 404,
         '{"error":"not found"}'),
        ("passwd by name", "GET", "/api/v1/query/passwd/username/alice", good, 200, ALICE_ENTRY),
        ("passwd by uid", "GET", "/api/v1/query/passwd/uid/2002?x=1", good, 200, BOB_ENTRY),
        ("passwd by id", "GET", "/api/v1/query/passwd/id/2001", good, 200, ALICE_ENTRY),
        ("unknown uid", "GET", "/api/v1/query/passwd/uid/9", good, 404,
         '{"error":"no such user"}'),
        ("lookup without credential", "GET", "/api/v1/query/passwd/uid/2001", {}, 401,
         auth_failed),
        ("group by name", "GET", "/api/v1/query/group/name/devs", good, 200,
         {"id": "3001", "name": "devs", "passwd": "x", "gid": 3001,
          "members": ["alice", "bob"]}),
        ("unknown gid", "GET", "/api/v1/query/group/gid/1", good, 404,
         '{"error":"no such group"}'),
        ("all users", "GET", "/api/v1/query/vorlan/all_users", good, 200,
         [ALICE_ENTRY, BOB_ENTRY]),
        ("unknown path", "GET", "/api/v2/nothing", good, 404, '{"error":"not found"}'),
    ]
    for name, method, path, headers, want_status, want_body in cases:
        status, _, answer_headers, body = api.call(method, path, b"" if method == "POST" else None,
                                                   headers)
        got = json.loads(body) if isinstance(want_body, (dict, list)) else body.decode()
        assert (status, got) == (want_status, want_body), name
        assert dict(answer_headers)["Content-Type"] == "application/json", name


def test_status_line_and_headers_are_written_as_scripted(dev_api):
    cases = [
        ("own reason", {"reason": "Fine"}, b"HTTP/1.1 200 Fine\r\n"),
        ("empty reason keeps the blank", {"reason": ""}, b"HTTP/1.1 200 \r\n"),
        ("null reason drops the blank", {"reason": None}, b"HTTP/1.1 200\r\n"),
        ("standard reason", {"status": 502}, b"HTTP/1.1 502 Bad Gateway\r\n"),
        ("other protocol version", {"version": "HTTP/1.0"}, b"HTTP/1.0 200 OK\r\n"),
        ("headers exactly as given", {"headers": [["x-Odd-CASE", "a  b"], ["X-Two", "1"]]},
         b"HTTP/1.1 200 OK\r\nx-Odd-CASE: a  b\r\nX-Two: 1\r\nContent-Type: application/json"
         b"\r\n"),
        ("only the given headers", {"auto_headers": False, "headers": [["A", "b"]], "body": "z"},
         b"HTTP/1.1 200 OK\r\nA: b\r\n\r\nz"),
    ]
    for index, (name, rule, want_prefix) in enumerate(cases):
        dev_api.script(path=f"/s{index}", **rule)
        raw = http_raw(dev_api.port, get_close(f"/s{index}"))
        assert raw.startswith(want_prefix), f"{name}: {raw!r}"


def test_body_framing_and_connection_end(dev_api):
    wait = 0.6
    cases = [
        # name, rule, method, wanted end of the answer, whether the server closes by itself
        ("cut-off body", {"headers": [["Content-Length", "100"]], "body": "short"}, "GET",
         b"Connection: close\r\n\r\nshort", True),
        ("close-delimited body", {"auto_headers": False, "body": "z"}, "GET", b"OK\r\n\r\nz",
         True),
        ("chunked body", {"headers": [["Transfer-Encoding", "chunked"]], "body": "hi"}, "GET",
         b"chunked\r\nContent-Type: application/json\r\n\r\n2\r\nhi\r\n0\r\n\r\n", False),
        ("HEAD answer", {"body": "abc"}, "HEAD", b"Content-Length: 3\r\n\r\n", False),
    ]
    for index, (name, rule, method, want_end, closes) in enumerate(cases):
        dev_api.script(path=f"/f{index}", **rule)
        started = time.monotonic()
        raw = http_raw(dev_api.port, f"{method} /f{index} HTTP/1.1\r\nHost: t\r\n\r\n".encode(),
                       timeout=wait)
        closed_early = time.monotonic() - started < wait * 0.8
        assert raw.endswith(want_end), f"{name}: {raw!r}"
        assert closed_early == closes, name


def test_requests_are_recorded_as_sent(dev_api):
    with socket.create_connection(("127.0.0.1", dev_api.port), 5) as sock:
        first = (b"POST /a%2fb/../c?x=%41&y HTTP/1.1\r\nHost: h\r\nAPI_KEY: k:v\r\n"
                 b"x-lower: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"3\r\n{\"a\r\n4;ext=1\r\n\":1}\r\n0\r\n\r\n")
        second = b"PUT /b? HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n\xffok"
        assert exchange(sock, first)[0] == 404
        assert exchange(sock, second)[0] == 404
    raw = http_raw(dev_api.port, b"GET /c HTTP/1.0\r\n\r\n")
    assert raw.startswith(b"HTTP/1.1 404 Not Found\r\n")

    records = dev_api.requests()
    assert [(r["method"], r["target"], r["path"], r["query"], r["version"]) for r in records] == [
        ("POST", "/a%2fb/../c?x=%41&y", "/a%2fb/../c", "x=%41&y", "HTTP/1.1"),
        ("PUT", "/b?", "/b", "", "HTTP/1.1"),
        ("GET", "/c", "/c", None, "HTTP/1.0"),
    ]
    assert records[0]["headers"] == [["Host", "h"], ["API_KEY", "k:v"], ["x-lower", "1"],
                                     ["Transfer-Encoding", "chunked"]]
    assert records[0]["body"] == '{"a":1}'
    assert records[1]["body_b64"] == "/29r" and records[1]["body"] == "\ufffdok"
    assert records[0]["conn"] == records[1]["conn"] != records[2]["conn"]
    assert not any(r["tls"] for r in records)


def test_gzip_bodies_times_and_rule_order(dev_api):
    dev_api.script(path="/t", body="old")
    dev_api.script(path="/t", bodies=["a", "b"], times=3)
    assert [dev_api.call("GET", "/t")[3] for _ in range(4)] == [b"a", b"b", b"a", b"old"]

    dev_api.script(path="/t", close=True, times=1)
    assert http_raw(dev_api.port, get_close("/t")) == b""
    assert dev_api.call("GET", "/t")[3] == b"old"

    dev_api.script(path="/z", gzip=True, body="packed " * 20)
    status, _, headers, body = dev_api.call("GET", "/z")
    assert dict(headers)["Content-Encoding"] == "gzip"
    assert gzip.decompress(body) == b"packed " * 20

    with pytest.raises(RuntimeError, match="unknown rule field: bodys"):
        dev_api.script(path="/t", bodys=["typo"])
    dev_api.reset()
    assert dev_api.call("GET", "/t")[0] == 404
    assert [r["path"] for r in dev_api.requests()] == ["/t"]


def test_delays_and_trickle(dev_api):
    cases = [
        # name, rule, head arrives within (min, max) seconds, body complete after min seconds
        ("delayed head", {"delay_headers": 0.4, "body": "x"}, (0.35, 2.0), 0.35),
        ("delayed body", {"delay_body": 0.4, "body": "x"}, (0.0, 0.3), 0.35),
        ("trickled body", {"trickle": 0.1, "body": "abcde"}, (0.0, 0.3), 0.35),
    ]
    for index, (name, rule, (head_min, head_max), body_min) in enumerate(cases):
        dev_api.script(path=f"/d{index}", **rule)
        chunks = timed_receive(dev_api.port, get_close(f"/d{index}"))
        head_at = chunks[0][0]
        assert head_min <= head_at <= head_max, f"{name}: head after {head_at:.2f} s"
        assert chunks[-1][0] >= body_min, f"{name}: body complete after {chunks[-1][0]:.2f} s"
        assert split_response(b"".join(c for _, c in chunks))[2] == rule["body"].encode(), name
    assert len(chunks) >= 4, "trickled bytes arrived together"


def test_redirect_chains(dev_api):
    dev_api.script(method="POST", path="/r", redirects=3, redirect_status=307, body="done")
    dev_api.script(method="POST", path="/s", redirects=2, redirect_status=303, body="seen")

    def step(conn, method, target):
        conn.request(method, target, body=b"{}")
        answer = conn.getresponse()
        return answer.status, answer.getheader("Location"), answer.read()

    # Two chains interleaved on two connections: the hop value alone carries the state.
    one, two = dev_api.connection(), dev_api.connection()
    targets = {one: "/r", two: "/r"}
    for hop in (1, 2, 3):
        for conn in (one, two):
            assert step(conn, "POST", targets[conn]) == (307, f"/r?hop={hop}", b"")
            targets[conn] = f"/r?hop={hop}"
    assert step(one, "POST", targets[one]) == (200, None, b"done")
    assert step(two, "POST", targets[two]) == (200, None, b"done")

    # A 303 turns the POST into a GET, which still follows the chain.
    assert step(one, "POST", "/s") == (303, "/s?hop=1", b"")
    assert step(one, "GET", "/s?hop=1") == (303, "/s?hop=2", b"")
    assert step(one, "GET", "/s?hop=2") == (200, None, b"seen")
    assert [r["method"] for r in dev_api.requests("/s")] == ["POST", "GET", "GET"]
    one.close()
    two.close()


def test_forward_proxy_stand_in(dev_api):
    raw = http_raw(dev_api.port, b"GET http://vorlan.example:8080/api/v1/query/vorlan/all_users"
                   b"?q=%41 HTTP/1.1\r\nHost: vorlan.example:8080\r\n"
                   b"API_KEY: demo-company:demo-key\r\nConnection: close\r\n\r\n")
    assert split_response(raw)[0] == "HTTP/1.1 200 OK" and split_response(raw)[2] == b"[]"

    started = time.monotonic()
    raw = http_raw(dev_api.port, b"CONNECT vorlan.example:443 HTTP/1.1\r\n"
                   b"Host: vorlan.example:443\r\n\r\n")
    assert raw.startswith(b"HTTP/1.1 403 Forbidden\r\n")
    assert time.monotonic() - started < 2, "CONNECT answer was not followed by a close"

    records = dev_api.requests()
    assert [(r["method"], r["target"], r["path"], r["query"]) for r in records] == [
        ("GET", "http://vorlan.example:8080/api/v1/query/vorlan/all_users?q=%41",
         "/api/v1/query/vorlan/all_users", "q=%41"),
        ("CONNECT", "vorlan.example:443", "", None),
    ]


def test_tls_with_the_test_ca(dev_api_factory, test_ca):
    api = dev_api_factory(tls=test_ca)
    assert api.url.startswith("https://127.0.0.1:")
    for host in ("127.0.0.1", "localhost"):
        conn = http.client.HTTPSConnection(host, api.port, timeout=5,
                                           context=test_ca.client_context())
        conn.request("POST", "/client-logging/api/v1/post", body=b"{}",
                     headers={"API_KEY": "demo-company:demo-key"})
        answer = conn.getresponse()
        assert (answer.status, answer.read()) == (200, b'{"status":"ok"}'), host
        assert conn.sock.selected_alpn_protocol() == "http/1.1"
        conn.close()
    assert [r["tls"] for r in api.requests()] == [True, True]

    with pytest.raises(ssl.SSLCertVerificationError):
        http_raw(api.port, get_close("/"), ssl_context=ssl.create_default_context())

    before = {p.name: p.read_bytes() for p in test_ca.dir.iterdir()}
    make_test_ca(test_ca.dir)
    assert {p.name: p.read_bytes() for p in test_ca.dir.iterdir()} == before


def test_log_posts_are_kept_and_written(dev_api):
    bodies = ['{"log":"sshd[1]: a","host":"h"}', '{"log":"sshd[2]: b"}']
    for body in bodies:
        raw = http_raw(dev_api.port, (
            f"POST /client-logging/api/v1/post HTTP/1.1\r\nHost: h\r\n"
            f"Api_key: demo-company:demo-key\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode())
        assert raw.startswith(b"HTTP/1.1 200 OK\r\n")
    assert dev_api.call("POST", "/client-logging/api/v1/post", b"x")[0] == 401

    assert dev_api.posts() == bodies
    assert dev_api.posts_file.read_text() == "".join(b + "\n" for b in bodies)
    dev_api.reset()
    assert dev_api.posts() == [] and dev_api.posts_file.read_text() == ""


def test_stops_on_sigterm_and_with_its_parent(tmp_path):
    with DevApi.start(tmp_path) as api:
        assert api.stop() == 0

    # An intermediate process starts the API and dies; the API must not outlive it.
    launcher = (
        "import subprocess, sys\n"
        "p = subprocess.Popen([sys.executable, sys.argv[1]], stdout=subprocess.PIPE,"
        " stderr=subprocess.DEVNULL)\n"
        "print(p.pid, p.stdout.readline().decode().strip(), flush=True)\n")
    out = subprocess.run([sys.executable, "-c", launcher,
                          str(source_dir() / "tools" / "vorlan_api_dev.py")],
                         capture_output=True, timeout=10, check=True).stdout.decode()
    pid, listening = out.split(" ", 1)
    assert listening.startswith("VORLAN-API LISTENING http://127.0.0.1:")

    def gone():
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except FileNotFoundError:
            return True

    try:
        wait_until(gone, timeout=5, message=f"orphaned development API {pid} to stop")
    finally:
        if not gone():
            os.kill(int(pid), signal.SIGKILL)
