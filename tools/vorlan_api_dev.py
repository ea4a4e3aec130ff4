#!/usr/bin/env python3
"""Development Vorlan API: a local stand-in for the central account-and-key service.

It serves the routes that the Vorlan programs call, records every request byte for byte, and
can be scripted at run time to answer in odd ways (status lines, slow bodies, redirects,
dropped connections), so that integration tests see exactly what went over the wire.
Python 3 standard library only.

Start-up
  When it listens it prints exactly one line to stdout, "VORLAN-API LISTENING <url>", e.g.
  "VORLAN-API LISTENING http://127.0.0.1:40123" ("[::1]" for an IPv6 host), and writes nothing
  else to stdout. Request logging goes to stderr. SIGTERM or SIGINT stop it with status 0, and
  so does the death of the thread that started it (PR_SET_PDEATHSIG). Exit status 2 for a bad
  command line, 1 when the data file, the certificate or the listening address is unusable.

Data file (--data, JSON)
  {"credentials": ["<uuid>:<key>", ...],
   "users": {"alice": {"uid": 2001, "gid": 2001, "gecos": "Alice", "home": "/home/alice",
                       "shell": "/bin/bash", "machine_groups": ["web"],
                       "keys": ["ssh-ed25519 AAAA... alice@demo"], "id": "u-1"}},
   "groups": {"devs": {"gid": 3001, "members": ["alice"], "id": "g-1"}}}
  Only "uid" (users) and "gid" (groups) are required. Defaults: gid = uid, gecos "", home
  /home/<name>, shell /bin/bash, no machine groups, no keys, no members; "id" defaults to the
  uid or gid written in decimal. Without --data the only credential is "demo-company:demo-key"
  and there are no users or groups.

Default routes (the API). The credential is the value of the first header whose name equals
API_KEY without regard to case; it must be one of the data's credentials exactly. A known path
with a bad or missing credential gets 401 {"error":"api authentication failed"}. An unknown path
or a known path with another method gets 404 {"error":"not found"} without a credential check.
All answers have Content-Type "application/json" and a Content-Length. Path segments are
percent-decoded before they are looked up; the query string is ignored.
  POST /api/v1/ssh/query/<user>/<machine_group>
      200, one line {"public_key":"<key>"} per key of the user, each ended by a line feed (an
      empty body when the user has no keys); a user that is unknown or not in that machine
      group: 200 with {"error":"no such user"} and a line feed.
  GET /api/v1/query/passwd/username/<name>, /passwd/uid/<uid>, /passwd/id/<id>
      200 {"id","name","passwd":"x","uid","gid","gecos","home","shell"}; else 404
      {"error":"no such user"}.
  GET /api/v1/query/group/gid/<gid>, /group/name/<name>, /group/id/<id>
      200 {"id","name","passwd":"x","gid","members"}; else 404 {"error":"no such group"}.
  GET /api/v1/query/vorlan/all_users
      200, a JSON array of the passwd objects, in the data file's order.
  POST /client-logging/api/v1/post
      The body is kept in memory and appended to the --posts file followed by one line feed
      (a body that holds line feeds spans several lines of the file). 200 "OK" {"status":"ok"}.

Forward-proxy stand-in
  A request in absolute form ("GET http://host:port/path?q HTTP/1.1") is recorded as it came
  and answered as if its path and query had come in origin form. CONNECT is recorded and
  answered "HTTP/1.1 403 Forbidden", then the connection is closed; only a rule whose method
  is "CONNECT" (not "*") can answer a CONNECT instead, and the connection still closes after.

Test control (no credential; these requests are not recorded)
  POST /_dev/script         body: a rule (below); answer {"id": n}; 400 {"error": ...} for a
                            malformed rule or an unknown field.
  DELETE /_dev/script/<n>   removes rule n: {"deleted": true}, or 404.
  POST /_dev/reset          clears the rules, the recorded requests and the posts (in memory;
                            the --posts file is truncated too). The data stays.
  POST /_dev/data           replaces the data with the body (the data-file format).
  GET /_dev/requests        JSON array of every other request, in arrival order, each
                            {"method", "target" (raw, as sent), "path" (raw, without the query),
                            "query" (text after the first "?", "" for a bare "?", null without
                            "?"), "version", "headers" ([[name, value], ...], case and order as
                            sent), "body_b64", "body" (UTF-8 with replacement), "conn" (TCP
                            connection id, from 1), "tls", "time" (Unix time when the request
                            had been read)}. Target, path and header texts are decoded as UTF-8
                            with replacement; "path" is "" for CONNECT.
  GET /_dev/posts           JSON array of the log-post bodies (text).

Rules: tried newest first, before the default routes. All fields are optional:
  method          "GET", "POST", ... or "*" (default) for any method but CONNECT.
  path            exact match on the raw path without the query; default: any path.
  status          default 200.
  reason          written verbatim: "" gives "HTTP/1.1 200 ", null gives "HTTP/1.1 200".
                  Default: the standard phrase, or "" for a code that has none.
  version         the status line's protocol text, default "HTTP/1.1".
  headers         [[name, value], ...], written first and exactly as given.
  body | body_b64 | bodies
                  the body as text, as base64, or a list of texts used in turn (cycling).
  gzip            true: the body is gzip-coded and "Content-Encoding: gzip" added.
  delay_headers   seconds before anything is sent.
  delay_body      seconds between the head and the body.
  trickle         seconds between single body bytes.
  redirects       N: N redirects in a row before the final answer. A request on the rule's
                  path without a "hop" query parameter is sent to "<path>?hop=1", one with
                  hop=k (k < N) to "<path>?hop=k+1"; hop=N gets the final answer. The Location
                  is relative and drops the original query. Requests that carry a hop value
                  match the rule whatever their method, so a 303 chain that turns a POST into a
                  GET keeps going. The chain state lives in the hop value alone, so concurrent
                  chains work.
  redirect_status 301, 302 (default), 303, 307 or 308.
  hop_delay       seconds before each redirect answer (the final answer uses delay_headers).
  close           true: the connection is closed without an answer (after delay_headers).
  times           the rule is used for at most n final answers, then dropped; redirect hops
                  do not use it up. Default: unlimited.
  auto_headers    false: send only the rule's headers. Default true, which adds after them
                  "Content-Type: application/json", "Content-Length" and "Content-Encoding:
                  gzip", each unless the rule names it, and "Connection: close" when closing.
  A rule's Transfer-Encoding header that names chunked makes the body go out chunked (one
  chunk per byte when trickling). A rule's Content-Length that differs from the body's length,
  or a body without any length or chunked framing, makes the server close the connection after
  the body, so a test can send a cut-off or close-delimited answer.

Connections: one thread each, HTTP/1.1 keep-alive (HTTP/1.0 requests get keep-alive only when
they ask for it), request bodies read by Content-Length or chunked coding, "Expect:
100-continue" answered with "HTTP/1.1 100 Continue" before the body is read. HEAD, 1xx, 204
and 304 answers carry no body. With --tls-cert and --tls-key every connection is TLS,
HTTP/1.1 only (ALPN "http/1.1").
"""

import argparse
import base64
import ctypes
import gzip
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus

MAX_HEAD_BYTES = 1 << 20
RECV_CHUNK_BYTES = 1 << 16
IDLE_TIMEOUT_SECONDS = 600.0
TLS_CLOSE_TIMEOUT_SECONDS = 1.0
LISTEN_BACKLOG = 128
PR_SET_PDEATHSIG = 1

DEFAULT_CREDENTIAL = "demo-company:demo-key"
CREDENTIAL_HEADER = "api_key"
CONTROL_PREFIX = "/_dev/"
KEY_QUERY_PREFIX = "/api/v1/ssh/query/"
LOOKUP_PREFIX = "/api/v1/query/"
LOG_POST_PATH = "/client-logging/api/v1/post"
JSON_TYPE = "application/json"
REDIRECT_STATUSES = (301, 302, 303, 307, 308)
BODYLESS_STATUSES = (204, 304)

RULE_FIELDS = {
    "method", "path", "status", "reason", "version", "headers", "body", "body_b64", "bodies",
    "gzip", "delay_headers", "delay_body", "trickle", "redirects", "redirect_status",
    "hop_delay", "close", "times", "auto_headers",
}

_log_lock = threading.Lock()


def log(message):
    stamp = time.strftime("%Y/%m/%d %H:%M:%S")
    with _log_lock:
        sys.stderr.write(f"{stamp} vorlan-api: {message}\n")
        sys.stderr.flush()


def compact_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def error_body(message):
    return compact_json({"error": message}).encode()


def standard_reason(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""


class PeerClosed(Exception):
    """The peer ended the connection."""


class ProtocolError(Exception):
    """The peer sent bytes that do not form an HTTP/1.x request."""


class Reader:
    """Buffered reads from a socket; every read is bounded."""

    def __init__(self, sock):
        self._sock = sock
        self._buf = bytearray()

    def _fill(self):
        chunk = self._sock.recv(RECV_CHUNK_BYTES)
        if not chunk:
            raise PeerClosed()
        self._buf += chunk

    def readline(self, limit):
        start = 0
        while True:
            end = self._buf.find(b"\n", start)
            if end >= 0:
                if end + 1 > limit:
                    raise ProtocolError("request head too large")
                line = bytes(self._buf[: end + 1])
                del self._buf[: end + 1]
                return line
            if len(self._buf) > limit:
                raise ProtocolError("request head too large")
            start = len(self._buf)
            self._fill()

    def read_exact(self, count):
        while len(self._buf) < count:
            self._fill()
        data = bytes(self._buf[:count])
        del self._buf[:count]
        return data


class Request:
    def __init__(self, method, target, version, headers, conn, tls):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.body = b""
        self.conn = conn
        self.tls = tls
        self.path, self.query = split_target(method, target)
        self.time = 0.0

    def header(self, name):
        wanted = name.lower()
        for key, value in self.headers:
            if key.lower() == wanted:
                return value
        return None

    def header_values(self, name):
        wanted = name.lower()
        return [value for key, value in self.headers if key.lower() == wanted]

    def keep_alive(self):
        tokens = {t.strip().lower() for v in self.header_values("connection") for t in v.split(",")}
        if self.version == "HTTP/1.0":
            return "keep-alive" in tokens
        return "close" not in tokens

    def record(self):
        return {
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "query": self.query,
            "version": self.version,
            "headers": [[k, v] for k, v in self.headers],
            "body_b64": base64.b64encode(self.body).decode(),
            "body": self.body.decode("utf-8", "replace"),
            "conn": self.conn,
            "tls": self.tls,
            "time": self.time,
        }


def split_target(method, target):
    """Splits a request target into its raw path and query (None when there is no "?")."""
    if method == "CONNECT":
        return "", None
    rest = target
    if not target.startswith("/") and "://" in target:
        after = target.split("://", 1)[1]
        cut = [i for i in (after.find("/"), after.find("?")) if i >= 0]
        rest = after[min(cut):] if cut else ""
        if not rest.startswith("/"):
            rest = "/" + rest
    path, sep, query = rest.partition("?")
    return path, (query if sep else None)


def read_request(reader, sock, conn_id, tls):
    head_bytes = 0
    while True:
        line = reader.readline(MAX_HEAD_BYTES - head_bytes)
        head_bytes += len(line)
        if line.strip(b"\r\n"):
            break
    parts = line.rstrip(b"\r\n").decode("utf-8", "replace").split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1.") or not parts[0] or not parts[1]:
        raise ProtocolError("malformed request line")
    headers = []
    while True:
        line = reader.readline(MAX_HEAD_BYTES - head_bytes)
        head_bytes += len(line)
        text = line.removesuffix(b"\n").removesuffix(b"\r")
        if not text:
            break
        if text[:1] in (b" ", b"\t") and headers:
            folded = text.strip(b" \t").decode("utf-8", "replace")
            headers[-1] = (headers[-1][0], f"{headers[-1][1]} {folded}")
            continue
        name, sep, value = text.partition(b":")
        if not sep or not name:
            raise ProtocolError("malformed header line")
        headers.append((name.decode("utf-8", "replace"),
                        value.strip(b" \t").decode("utf-8", "replace")))
    request = Request(parts[0], parts[1], parts[2], headers, conn_id, tls)
    request.body = read_body(request, reader, sock)
    request.time = time.time()
    return request


def read_body(request, reader, sock):
    codings = ",".join(request.header_values("transfer-encoding")).lower()
    chunked = codings.split(",")[-1].strip() == "chunked"
    lengths = {v.strip() for v in request.header_values("content-length")}
    if not chunked and len(lengths) > 1:
        raise ProtocolError("conflicting Content-Length headers")
    length = 0
    if not chunked and lengths:
        text = lengths.pop()
        if not text.isdigit():
            raise ProtocolError("malformed Content-Length")
        length = int(text)
    expect = (request.header("expect") or "").lower()
    if expect == "100-continue" and request.version == "HTTP/1.1" and (chunked or length > 0):
        sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    if chunked:
        return read_chunked(reader)
    return reader.read_exact(length)


def read_chunked(reader):
    body = bytearray()
    while True:
        size_line = reader.readline(MAX_HEAD_BYTES).split(b";", 1)[0].strip()
        try:
            size = int(size_line, 16)
        except ValueError as error:
            raise ProtocolError("malformed chunk size") from error
        if size == 0:
            break
        body += reader.read_exact(size)
        if reader.readline(2).strip(b"\r\n"):
            raise ProtocolError("chunk not followed by CRLF")
    trailer_bytes = 0
    while True:
        line = reader.readline(MAX_HEAD_BYTES - trailer_bytes)
        trailer_bytes += len(line)
        if not line.strip(b"\r\n"):
            return bytes(body)


class Response:
    """One answer as it goes on the wire; see the module text for the framing rules."""

    def __init__(self, status, body=b"", reason=..., headers=None, version="HTTP/1.1",
                 auto_headers=True, content_type=JSON_TYPE):
        self.status = status
        self.reason = standard_reason(status) if reason is ... else reason
        self.version = version
        self.headers = list(headers or [])
        self.body = body
        self.auto_headers = auto_headers
        self.content_type = content_type
        self.gzip = False
        self.delay_headers = 0.0
        self.delay_body = 0.0
        self.trickle = 0.0
        self.close_after = False
        self.drop = False


class Rule:
    def __init__(self, rule_id, rule_fields):
        unknown = set(rule_fields) - RULE_FIELDS
        if unknown:
            raise ValueError(f"unknown rule field: {sorted(unknown)[0]}")
        self.id = rule_id
        self.method = field(rule_fields, "method", str, "*")
        self.path = field(rule_fields, "path", str, None)
        self.status = field(rule_fields, "status", int, 200)
        if not 100 <= self.status <= 999:
            raise ValueError("status must lie in 100..999")
        self.reason = rule_fields.get("reason", ...)
        if self.reason is not ... and self.reason is not None and not isinstance(self.reason, str):
            raise ValueError("reason must be text or null")
        self.version = field(rule_fields, "version", str, "HTTP/1.1")
        self.headers = field(rule_fields, "headers", list, [])
        if not all(isinstance(h, list) and len(h) == 2 and all(isinstance(x, str) for x in h)
                   for h in self.headers):
            raise ValueError("headers must be a list of [name, value] texts")
        given = [k for k in ("body", "body_b64", "bodies") if k in rule_fields]
        if len(given) > 1:
            raise ValueError("give only one of body, body_b64, bodies")
        self.bodies = [b""]
        if "body" in rule_fields:
            self.bodies = [field(rule_fields, "body", str, "").encode()]
        elif "body_b64" in rule_fields:
            self.bodies = [base64.b64decode(field(rule_fields, "body_b64", str, ""), validate=True)]
        elif "bodies" in rule_fields:
            texts = field(rule_fields, "bodies", list, [])
            if not texts or not all(isinstance(t, str) for t in texts):
                raise ValueError("bodies must be a non-empty list of texts")
            self.bodies = [t.encode() for t in texts]
        self.next_body = 0
        self.gzip = field(rule_fields, "gzip", bool, False)
        self.delay_headers = seconds(rule_fields, "delay_headers")
        self.delay_body = seconds(rule_fields, "delay_body")
        self.trickle = seconds(rule_fields, "trickle")
        self.hop_delay = seconds(rule_fields, "hop_delay")
        self.redirects = field(rule_fields, "redirects", int, 0)
        self.redirect_status = field(rule_fields, "redirect_status", int, 302)
        if self.redirects < 0 or self.redirect_status not in REDIRECT_STATUSES:
            raise ValueError(
                "redirects must be >= 0 and redirect_status one of 301 302 303 307 308")
        self.close = field(rule_fields, "close", bool, False)
        self.times = field(rule_fields, "times", int, None)
        if self.times is not None and self.times < 1:
            raise ValueError("times must be >= 1")
        self.auto_headers = field(rule_fields, "auto_headers", bool, True)

    def matches(self, request, hop):
        if self.path is not None and self.path != request.path:
            return False
        if request.method == "CONNECT":
            return self.method == "CONNECT"
        if self.redirects and hop is not None:
            return True
        return self.method in ("*", request.method)

    def final_response(self, body):
        response = Response(self.status, body, self.reason, self.headers, self.version,
                            self.auto_headers)
        response.gzip = self.gzip
        response.delay_headers = self.delay_headers
        response.delay_body = self.delay_body
        response.trickle = self.trickle
        response.drop = self.close
        return response

    def redirect_response(self, request, hop):
        response = Response(self.redirect_status, b"",
                            headers=[("Location", f"{request.path}?hop={hop}")])
        response.content_type = None
        response.delay_headers = self.hop_delay
        return response


def field(rule_fields, name, kind, default):
    value = rule_fields.get(name, default)
    if value is default:
        return value
    if kind is int and isinstance(value, bool) or not isinstance(value, kind):
        raise ValueError(f"{name} must be of type {kind.__name__}")
    return value


def seconds(rule_fields, name):
    value = rule_fields.get(name, 0)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
        raise ValueError(f"{name} must be a number of seconds >= 0")
    return float(value)


def hop_of(query):
    if query is None:
        return None
    for part in query.split("&"):
        name, _, value = part.partition("=")
        if name == "hop" and value.isdigit():
            return int(value)
    return None


class Directory:
    """The accounts, groups and credentials that the API answers from."""

    def __init__(self, credentials, users, groups):
        self.credentials = credentials
        self.users = users
        self.groups = groups

    @classmethod
    def demo(cls):
        return cls({DEFAULT_CREDENTIAL}, {}, {})

    @classmethod
    def from_json(cls, obj):
        if not isinstance(obj, dict):
            raise ValueError("the data must be a JSON object")
        credentials = obj.get("credentials", [])
        if not isinstance(credentials, list) or not all(isinstance(c, str) for c in credentials):
            raise ValueError("credentials must be a list of texts")
        users = {}
        for name, rule_fields in dict_of(obj, "users").items():
            uid = number(rule_fields, "uid", f"user {name}")
            users[name] = {
                "id": str(rule_fields.get("id", uid)),
                "name": name,
                "passwd": "x",
                "uid": uid,
                "gid": number(rule_fields, "gid", f"user {name}", uid),
                "gecos": text(rule_fields, "gecos", f"user {name}", ""),
                "home": text(rule_fields, "home", f"user {name}", f"/home/{name}"),
                "shell": text(rule_fields, "shell", f"user {name}", "/bin/bash"),
                "machine_groups": texts(rule_fields, "machine_groups", f"user {name}"),
                "keys": texts(rule_fields, "keys", f"user {name}"),
            }
        groups = {}
        for name, rule_fields in dict_of(obj, "groups").items():
            gid = number(rule_fields, "gid", f"group {name}")
            groups[name] = {
                "id": str(rule_fields.get("id", gid)),
                "name": name,
                "passwd": "x",
                "gid": gid,
                "members": texts(rule_fields, "members", f"group {name}"),
            }
        return cls(set(credentials), users, groups)

    @staticmethod
    def passwd_entry(user):
        names = ("id", "name", "passwd", "uid", "gid", "gecos", "home", "shell")
        return {k: user[k] for k in names}

    def find_user(self, kind, value):
        for user in self.users.values():
            if (kind == "username" and user["name"] == value
                    or kind == "uid" and str(user["uid"]) == value
                    or kind == "id" and user["id"] == value):
                return self.passwd_entry(user)
        return None

    def find_group(self, kind, value):
        for group in self.groups.values():
            if (kind == "name" and group["name"] == value
                    or kind == "gid" and str(group["gid"]) == value
                    or kind == "id" and group["id"] == value):
                return dict(group)
        return None


def dict_of(obj, name):
    value = obj.get(name, {})
    if not isinstance(value, dict) or not all(isinstance(v, dict) for v in value.values()):
        raise ValueError(f"{name} must map names to objects")
    return value


def number(rule_fields, name, owner, default=None):
    value = rule_fields.get(name, default)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{owner}: {name} must be a whole number")
    return value


def text(rule_fields, name, owner, default):
    value = rule_fields.get(name, default)
    if not isinstance(value, str):
        raise ValueError(f"{owner}: {name} must be text")
    return value


def texts(rule_fields, name, owner):
    value = rule_fields.get(name, [])
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise ValueError(f"{owner}: {name} must be a list of texts")
    return value


class State:
    """Everything shared between connections, behind one lock."""

    def __init__(self, directory, posts_path):
        self.lock = threading.Lock()
        self.directory = directory
        self.posts_path = posts_path
        self.rules = []
        self.next_rule_id = 1
        self.requests = []
        self.posts = []
        self.next_conn_id = 1

    def new_conn_id(self):
        with self.lock:
            conn_id = self.next_conn_id
            self.next_conn_id += 1
            return conn_id

    def add_rule(self, rule_fields):
        if not isinstance(rule_fields, dict):
            raise ValueError("a rule must be a JSON object")
        with self.lock:
            rule = Rule(self.next_rule_id, rule_fields)
            self.next_rule_id += 1
            self.rules.append(rule)
            return rule.id

    def remove_rule(self, rule_id):
        with self.lock:
            kept = [r for r in self.rules if r.id != rule_id]
            removed = len(kept) != len(self.rules)
            self.rules = kept
            return removed

    def scripted_response(self, request):
        """The newest matching rule's answer, or None; uses up one of the rule's times."""
        hop = hop_of(request.query)
        with self.lock:
            for rule in reversed(self.rules):
                if not rule.matches(request, hop):
                    continue
                if rule.redirects and (hop or 0) < rule.redirects:
                    return rule.redirect_response(request, (hop or 0) + 1)
                body = rule.bodies[rule.next_body % len(rule.bodies)]
                rule.next_body += 1
                if rule.times is not None:
                    rule.times -= 1
                    if rule.times == 0:
                        self.rules.remove(rule)
                return rule.final_response(body)
        return None

    def record(self, request):
        with self.lock:
            self.requests.append(request.record())

    def add_post(self, body):
        with self.lock:
            self.posts.append(body.decode("utf-8", "replace"))
            if self.posts_path:
                with open(self.posts_path, "ab") as posts_file:
                    posts_file.write(body + b"\n")

    def reset(self):
        with self.lock:
            self.rules = []
            self.requests = []
            self.posts = []
            if self.posts_path:
                open(self.posts_path, "wb").close()

    def snapshot(self, what):
        with self.lock:
            return list(getattr(self, what))


class Api:
    def __init__(self, state):
        self.state = state

    def handle(self, request):
        if request.method != "CONNECT" and request.path.startswith(CONTROL_PREFIX):
            return self.control(request)
        self.state.record(request)
        response = self.state.scripted_response(request)
        if response is None and request.method == "CONNECT":
            response = Response(403, content_type=None)
        if response is None:
            response = self.default_route(request)
        if request.method == "CONNECT":
            response.close_after = True
        return response

    def control(self, request):
        path, method = request.path, request.method
        try:
            if path == "/_dev/script" and method == "POST":
                return json_response(200, {"id": self.state.add_rule(json.loads(request.body))})
            if path.startswith("/_dev/script/") and method == "DELETE":
                rule_id = path.removeprefix("/_dev/script/")
                if rule_id.isdigit() and self.state.remove_rule(int(rule_id)):
                    return json_response(200, {"deleted": True})
                return Response(404, error_body("no such rule"))
            if path == "/_dev/reset" and method == "POST":
                self.state.reset()
                return json_response(200, {"status": "ok"})
            if path == "/_dev/data" and method == "POST":
                directory = Directory.from_json(json.loads(request.body))
                with self.state.lock:
                    self.state.directory = directory
                return json_response(200, {"status": "ok"})
            if path == "/_dev/requests" and method == "GET":
                return json_response(200, self.state.snapshot("requests"))
            if path == "/_dev/posts" and method == "GET":
                return json_response(200, self.state.snapshot("posts"))
        except (ValueError, TypeError) as error:
            return Response(400, error_body(str(error)))
        return Response(404, error_body("unknown control request"))

    def default_route(self, request):
        path, method = request.path, request.method
        with self.state.lock:
            directory = self.state.directory
        if path.startswith(KEY_QUERY_PREFIX) and method == "POST":
            segments = path.removeprefix(KEY_QUERY_PREFIX).split("/")
            if len(segments) == 2 and all(segments):
                if not self.authorised(request, directory):
                    return auth_failure()
                return key_query(directory, *map(urllib.parse.unquote, segments))
        if path.startswith(LOOKUP_PREFIX) and method == "GET":
            segments = path.removeprefix(LOOKUP_PREFIX).split("/")
            answer = lookup(directory, segments)
            if answer is not None:
                return answer if self.authorised(request, directory) else auth_failure()
        if path == LOG_POST_PATH and method == "POST":
            if not self.authorised(request, directory):
                return auth_failure()
            self.state.add_post(request.body)
            return json_response(200, {"status": "ok"})
        return Response(404, error_body("not found"))

    @staticmethod
    def authorised(request, directory):
        return request.header(CREDENTIAL_HEADER) in directory.credentials


def json_response(status, value):
    return Response(status, compact_json(value).encode())


def auth_failure():
    return Response(401, error_body("api authentication failed"))


def key_query(directory, name, machine_group):
    user = directory.users.get(name)
    if user is None or machine_group not in user["machine_groups"]:
        return Response(200, error_body("no such user") + b"\n")
    lines = [compact_json({"public_key": key}) + "\n" for key in user["keys"]]
    return Response(200, "".join(lines).encode())


def lookup(directory, segments):
    """Answers a passwd, group or user-list path; None when the path is none of them."""
    if segments == ["vorlan", "all_users"]:
        entries = [directory.passwd_entry(u) for u in directory.users.values()]
        return json_response(200, entries)
    if len(segments) != 3 or not segments[2]:
        return None
    table, kind, value = segments[0], segments[1], urllib.parse.unquote(segments[2])
    if table == "passwd" and kind in ("username", "uid", "id"):
        entry = directory.find_user(kind, value)
        return json_response(200, entry) if entry else Response(404, error_body("no such user"))
    if table == "group" and kind in ("gid", "name", "id"):
        entry = directory.find_group(kind, value)
        return json_response(200, entry) if entry else Response(404, error_body("no such group"))
    return None


def write_response(sock, request, response):
    """Sends one answer; returns whether the connection may carry another request."""
    if response.delay_headers:
        time.sleep(response.delay_headers)
    if response.drop:
        return False
    headers = list(response.headers)
    named = {name.lower(): value for name, value in headers}
    body = gzip.compress(response.body, mtime=0) if response.gzip else response.body
    bodyless = (request.method == "HEAD" or 100 <= response.status < 200
                or response.status in BODYLESS_STATUSES)
    chunked = "chunked" in named.get("transfer-encoding", "").lower()
    declared = named.get("content-length")
    keep_alive = request.keep_alive() and not response.close_after
    if "close" in named.get("connection", "").lower():
        keep_alive = False
    if response.auto_headers:
        if response.content_type and "content-type" not in named:
            headers.append(("Content-Type", response.content_type))
        if response.gzip and "content-encoding" not in named:
            headers.append(("Content-Encoding", "gzip"))
        if declared is None and not chunked and response.status not in BODYLESS_STATUSES \
                and not 100 <= response.status < 200:
            declared = str(len(body))
            headers.append(("Content-Length", declared))
    if not bodyless and not chunked and declared != str(len(body)):
        keep_alive = False
    if response.auto_headers and "connection" not in named:
        if not keep_alive:
            headers.append(("Connection", "close"))
        elif request.version == "HTTP/1.0":
            headers.append(("Connection", "keep-alive"))
    status_line = f"{response.version} {response.status}"
    if response.reason is not None:
        status_line += f" {response.reason}"
    head = status_line + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    if bodyless:
        sock.sendall(head.encode())
        return keep_alive
    pieces = [body[i:i + 1] for i in range(len(body))] if response.trickle else [body]
    if chunked:
        pieces = [b"%x\r\n%s\r\n" % (len(p), p) for p in pieces if p] + [b"0\r\n\r\n"]
    if response.delay_body or response.trickle or not pieces:
        sock.sendall(head.encode())
    else:
        # Head and body in one write: two small writes on a kept-alive connection would wait
        # for the peer's delayed ACK (about 40 ms each answer).
        pieces[0] = head.encode() + pieces[0]
    if response.delay_body:
        time.sleep(response.delay_body)
    for index, piece in enumerate(pieces):
        if index and response.trickle:
            time.sleep(response.trickle)
        if piece:
            sock.sendall(piece)
    return keep_alive


class Server:
    def __init__(self, listener, api, tls_context):
        self.listener = listener
        self.api = api
        self.tls_context = tls_context

    def serve_forever(self):
        while True:
            sock, address = self.listener.accept()
            conn_id = self.api.state.new_conn_id()
            threading.Thread(target=self.serve_connection, args=(sock, conn_id, address),
                             daemon=True).start()

    def serve_connection(self, sock, conn_id, address):
        try:
            sock.settimeout(IDLE_TIMEOUT_SECONDS)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls_context is not None:
                try:
                    sock = self.tls_context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as error:
                    log(f"[{conn_id}] TLS handshake with {address[0]} failed: {error}")
                    return
            self.serve_requests(sock, conn_id)
        except (PeerClosed, socket.timeout):
            pass
        except OSError as error:
            log(f"[{conn_id}] connection error: {error}")
        finally:
            close_quietly(sock)

    def serve_requests(self, sock, conn_id):
        reader = Reader(sock)
        tls = self.tls_context is not None
        while True:
            try:
                request = read_request(reader, sock, conn_id, tls)
            except ProtocolError as error:
                log(f"[{conn_id}] bad request: {error}")
                bad = Request("GET", "/", "HTTP/1.1", [("Connection", "close")], conn_id, tls)
                write_response(sock, bad, Response(400, error_body(str(error))))
                return
            response = self.api.handle(request)
            keep_alive = write_response(sock, request, response)
            outcome = "closed without answer" if response.drop else str(response.status)
            log(f"[{conn_id}] {request.method} {request.target} {request.version} -> {outcome}")
            if not keep_alive:
                return


def close_quietly(sock):
    try:
        if isinstance(sock, ssl.SSLSocket):
            # close_notify marks the end of a close-delimited body; without it TLS clients
            # report a truncated answer.
            sock.settimeout(TLS_CLOSE_TIMEOUT_SECONDS)
            sock = sock.unwrap()
        sock.shutdown(socket.SHUT_RDWR)
    except (OSError, ValueError):
        pass
    sock.close()


def make_listener(host, port):
    family, kind, proto, _, address = socket.getaddrinfo(
        host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
    listener = socket.socket(family, kind, proto)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(address)
    listener.listen(LISTEN_BACKLOG)
    return listener


def make_tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def die_with_parent():
    """Asks the kernel for SIGTERM when the starting thread ends, so no test leaves us behind."""
    parent = os.getppid()
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_PDEATHSIG, ctypes.c_ulong(signal.SIGTERM), 0, 0, 0) != 0:
            log(f"prctl(PR_SET_PDEATHSIG) failed: {os.strerror(ctypes.get_errno())}")
    except (OSError, AttributeError) as error:
        log(f"prctl unavailable: {error}")
    # The parent may have gone before the request took effect.
    if os.getppid() != parent:
        sys.exit(0)


def stop_on_signal(signum, frame):
    del frame
    log(f"stopping on signal {signal.Signals(signum).name}")
    # A hard exit: connection threads may sit in blocking calls that would stall shutdown.
    os._exit(0)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="vorlan_api_dev.py", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port, 0 for any free one (0)")
    parser.add_argument("--data", help="JSON data file: credentials, users, groups")
    parser.add_argument("--posts", help="file that each log-post body is appended to")
    parser.add_argument("--tls-cert", help="PEM certificate chain; serve TLS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    args = parser.parse_args(argv)
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    return args


def main(argv=None):
    args = parse_args(argv)
    die_with_parent()
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGINT, stop_on_signal)
    directory = Directory.demo()
    try:
        if args.data:
            with open(args.data, "rb") as data_file:
                directory = Directory.from_json(json.load(data_file))
        if args.posts:
            open(args.posts, "ab").close()
        tls_context = make_tls_context(args.tls_cert, args.tls_key) if args.tls_cert else None
        listener = make_listener(args.host, args.port)
    except (OSError, ValueError, ssl.SSLError) as error:
        log(f"cannot start: {error}")
        return 1
    scheme = "https" if tls_context else "http"
    host = f"[{args.host}]" if ":" in args.host else args.host
    port = listener.getsockname()[1]
    sys.stdout.write(f"VORLAN-API LISTENING {scheme}://{host}:{port}\n")
    sys.stdout.flush()
    log(f"listening on {scheme}://{host}:{port}")
    try:
        Server(listener, Api(State(directory, args.posts)), tls_context).serve_forever()
    finally:
        listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
