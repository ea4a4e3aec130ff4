"""vorlan-ssh as sshd runs it: the real binary against the development API, with its system log
captured through a private mount namespace, checking exit status, standard output byte for
byte, the request on the wire and every system-log line."""

import base64
import json
import os
import random
import re
import subprocess
import time

import pytest

from vorlan_testlib import (PrivateSyslog, binary, can_use_mount_namespaces,
                            parse_syslog_datagram)

CREDENTIAL = "c0ffee00-0000-4000-8000-000000000001:secret"
KEY_PATH = "/api/v1/ssh/query/alice/web"
RUN_TIMEOUT_SECONDS = 30

# Key texts with crafted key data: two valid Ed25519 keys, one with a byte after its last
# field, and an RSA key with exponent 2.
KEY_A = ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"
         " alice@laptop")
KEY_B = ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9A"
         " alice@desk")
KEY_TRAILING_BYTE = ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx"
                     "wdHh8gAA== x")
KEY_RSA_EXPONENT_2 = (
    "ssh-rsa AAAAB3NzaC1yc2EAAAABAgAAAIEAxVpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWl"
    "paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa"
    "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWls= bad-exponent")
OPTIONS_KEY = 'from="10.0.0.0/8,192.168.1.1",command="echo \\"hi\\"" ' + KEY_A

NO_REMOTE = "No 'remote' string for user 'alice."
GOOD = "Got good API response for alice. Parsing keys"
NO_KEY = "Warning: No key found for user alice"
REJECTED = "Rejecting malformed public key for user alice"
PARSE_ERROR = "Error parsing JSON from API.  Reading cache for alice"
NO_ANSWER = "Unable to parse keys from HttpClient::Send()"
BODY_FAILED = "Unable to read body from API request. Using cache for alice"

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "

needs_namespaces = pytest.mark.skipif(
    not can_use_mount_namespaces(),
    reason="needs root and unshare(1) to give vorlan-ssh a private syslog socket")


def key_line(text):
    return json.dumps({"public_key": text})


def usage(program):
    return (f"Usage of {program}:\n"
            "  -config string\n    \tConfiguration file.\n"
            "  -remote string\n    \tRemote data.\n"
            "  -user string\n    \tSystem username to query.\n"
            "  -version\n    \tPrint version and exit.\n")


def clean_env():
    """The environment without proxy settings, so that the machine's own never apply."""
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def write_config(path, api_url, run_as="root", timeout=None):
    uuid, key = CREDENTIAL.split(":")
    text = (f"system:\n  machine_group: web\n  run_as: {run_as}\n"
            + (f"  connection_timeout: {timeout}\n" if timeout is not None else "")
            + f"authentication:\n  api_key: {key}\n  company_uuid: {uuid}\n"
            + f"urls:\n  query_ssh_keys: {api_url}/api/v1/ssh/query/\n")
    path.write_text(text)
    return path


def seconds_of_day(clock):
    hours, minutes, seconds = (int(part) for part in clock.split(":"))
    return hours * 3600 + minutes * 60 + seconds


class Run:
    def __init__(self, completed, pid, syslog_lines, seconds):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.pid = pid
        self.syslog = syslog_lines
        self.seconds = seconds


def run_plain(args):
    """The binary outside any namespace (for runs that must not reach the system log)."""
    command = [str(binary("vorlan-ssh")), *args]
    completed = subprocess.run(command, capture_output=True, timeout=RUN_TIMEOUT_SECONDS,
                               env=clean_env(), check=False)
    return completed


def run_ssh(syslog, args, stdout=subprocess.PIPE):
    """Runs vorlan-ssh with `args` under `syslog` and returns a Run whose .syslog holds the
    message texts (prefix checked and removed). Every datagram must carry priority 38, the tag
    vorlan-ssh, the process's pid, a time stamp that agrees with the log line's own prefix,
    and exactly one final line feed."""
    syslog.clear()
    command = syslog.command([binary("vorlan-ssh"), *args])
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE, env=clean_env())
    out, err = process.communicate(timeout=RUN_TIMEOUT_SECONDS)
    seconds = time.monotonic() - start
    completed = subprocess.CompletedProcess(command, process.returncode, out, err)
    lines = []
    for datagram in syslog.datagrams():
        parsed = parse_syslog_datagram(datagram)
        assert parsed, f"not a syslog frame: {datagram[:200]!r}"
        priority, stamp, tag, pid, text = parsed
        assert (priority, tag, pid) == (38, "vorlan-ssh", process.pid), datagram[:200]
        assert text.endswith("\n") and not text.endswith("\n\n"), datagram[:200]
        assert re.match(LOG_PREFIX, text), datagram[:200]
        # The frame's time and the log line's own time are read microseconds apart.
        assert abs(seconds_of_day(stamp[-8:]) - seconds_of_day(text[11:19])) % 86399 <= 1, \
            (stamp, text[:20])
        lines.append(text[20:-1])
    return Run(completed, process.pid, lines, seconds)


@pytest.fixture(name="syslog")
def fixture_syslog(tmp_path):
    if not can_use_mount_namespaces():
        pytest.skip("needs root and unshare(1) to give vorlan-ssh a private syslog socket")
    with PrivateSyslog(tmp_path / "syslog") as capture:
        yield capture


@pytest.fixture(name="api")
def fixture_api(dev_api_factory):
    return dev_api_factory(data={"credentials": [CREDENTIAL]})


@pytest.fixture(name="config")
def fixture_config(tmp_path, api):
    return write_config(tmp_path / "vorlan.yaml", api.url)


# ---- Command line ----

def test_version_needs_nothing_else():
    for args in (["-version"], ["--version"], ["-version=true", "-user", "alice"],
                 ["-config", "/nonexistent", "-version"]):
        completed = run_plain(args)
        assert completed.returncode == 0, args
        assert re.fullmatch(rb"vorlan-ssh \S+\n", completed.stdout), completed.stdout
        assert completed.stderr == b"", args


@needs_namespaces
def test_version_without_any_syslog_socket(tmp_path):
    with PrivateSyslog(tmp_path / "none", present=False) as syslog:
        completed = subprocess.run(syslog.command([binary("vorlan-ssh"), "-version"]),
                                   capture_output=True, timeout=RUN_TIMEOUT_SECONDS, check=False)
    assert completed.returncode == 0
    assert re.fullmatch(rb"vorlan-ssh \S+\n", completed.stdout)


def test_help_and_command_line_errors():
    program = str(binary("vorlan-ssh"))
    cases = [
        (["-h"], 0, ""),
        (["-help", "-user", "alice"], 0, ""),
        (["-bogus"], 2, "flag provided but not defined: -bogus\n"),
        (["-user"], 2, "flag needs an argument: -user\n"),
        (["-version=maybe"], 2, 'invalid boolean value "maybe" for -version: parse error\n'),
        (["---user", "alice"], 2, "bad flag syntax: ---user\n"),
    ]
    for args, status, first_line in cases:
        completed = run_plain(args)
        assert completed.returncode == status, args
        assert completed.stdout == b"", args
        assert completed.stderr.decode() == first_line + usage(program), args


# ---- Start-up failures and the system log ----

@needs_namespaces
def test_no_syslog_socket(tmp_path, api, config):
    cases = (["-user", "alice", "-config", str(config)],
             ["-user", "alice", "-config", str(tmp_path / "never-opened.yaml")],
             [])
    for number, args in enumerate(cases):
        with PrivateSyslog(tmp_path / f"none-{number}", present=False) as syslog:
            completed = subprocess.run(syslog.command([binary("vorlan-ssh"), *args]),
                                       capture_output=True, timeout=RUN_TIMEOUT_SECONDS,
                                       env=clean_env(), check=False)
        assert completed.returncode == 1, args
        assert completed.stdout == b""
        assert re.fullmatch(LOG_PREFIX + r"Unable to open syslog: Unix syslog delivery error\n",
                            completed.stderr.decode()), completed.stderr
    assert api.requests() == []


def test_startup_failures(tmp_path, syslog, api):
    good = write_config(tmp_path / "good.yaml", api.url)
    broken = tmp_path / "broken.yaml"
    broken.write_text("system: [unclosed\n")
    incomplete = tmp_path / "incomplete.yaml"
    incomplete.write_text("System:\n  run_as: root\n")
    other_user = write_config(tmp_path / "other.yaml", api.url, run_as="keys")
    missing = tmp_path / "missing.yaml"
    default_path = "/opt/vorlan/etc/vorlan.yaml"
    cases = [
        (["-config", str(missing)], "No username specified!"),
        (["alice", "-user", "alice", "-config", str(good)], "No username specified!"),
        (["-user", "alice", "-config", str(missing)], f"Cannot open '{missing}' YAML file."),
        (["-user", "alice", "-config", str(broken)], f"Cannot parse '{broken}'."),
        (["-user", "alice", "-config", str(incomplete)],
         f"'api_key' key not found in {incomplete}."),
        (["-user", "alice", "-config", str(other_user)],
         "User root does not match expected user keys"),
    ]
    if not os.path.exists(default_path):
        cases.append((["-user", "alice", "-config="], f"Cannot open '{default_path}' YAML file."))
    for args, message in cases:
        run = run_ssh(syslog, args)
        assert (run.status, run.stdout, run.stderr) == (1, b"", b""), args
        assert run.syslog == [message], args
    assert api.requests() == []


def test_successful_run_logs_and_prints(syslog, api, config):
    api.script(path=KEY_PATH, body=key_line(KEY_A) + "\n")
    run = run_ssh(syslog, ["-user", "alice", "-config", str(config)])
    assert (run.status, run.stderr) == (0, b"")
    assert run.stdout == (KEY_A + "\n").encode()
    assert run.syslog == [NO_REMOTE, GOOD]


# ---- The request ----

def test_request_on_the_wire(syslog, api, config):
    api.script(path=KEY_PATH, body="")
    with_remote = run_ssh(syslog, ["-user", "alice", "-remote", 'a"b<', "-config", str(config)])
    assert with_remote.syslog == ["Sending user 'alice' remote string: a\"b<", GOOD]
    without = run_ssh(syslog, ["-config", str(config), "-user", "alice"])
    assert without.syslog == [NO_REMOTE, GOOD]

    first, second = api.requests()
    assert base64.b64decode(first["body_b64"]) == b'{"remote":"a\\"b\\u003c"}'
    assert second["body_b64"] == ""
    for request, length in ((first, "23"), (second, "0")):
        assert request["method"] == "POST"
        assert request["target"] == KEY_PATH
        headers = dict(request["headers"])
        assert headers["API_KEY"] == CREDENTIAL
        assert headers["Content-Length"] == length
        assert "gzip" in headers["Accept-Encoding"]
        assert headers["Host"] == f"127.0.0.1:{api.port}"
        assert "User-Agent" in headers
        names = {name.lower() for name in headers}
        assert not names & {"content-type", "accept", "expect", "transfer-encoding"}, names


def test_invalid_user_name_sends_nothing(syslog, api, config):
    for user in ("Alice", "1alice", "-x", "alice smith", "alice\n", "a" * 33):
        run = run_ssh(syslog, ["-config", str(config), "-user=" + user])
        assert (run.status, run.stdout) == (0, b""), user
        # The name's own line feed ends the log line; the logger adds none.
        assert run.syslog == ["Invalid username rejected: " + user.rstrip("\n")], user
    assert api.requests() == []


# ---- Key output ----

KEY_OUTPUT_CASES = [
    # name, status, body, stdout, log lines after the "Got good" line (None: status failure)
    ("two keys", 200, f"{key_line(KEY_A)}\n{key_line(KEY_B)}\n", [KEY_A, KEY_B], []),
    ("{} after a key", 200, f"{key_line(KEY_A)}\n{{}}\n", [KEY_A], [NO_KEY]),
    ("error line in the middle", 200,
     f'{key_line(KEY_A)}\n{{"error":"account locked"}}\n{key_line(KEY_B)}\n', [KEY_A],
     ["API returned error for alice: account locked"]),
    ("CR LF lines", 200, f"{key_line(KEY_A)}\r\n{key_line(KEY_B)}\r\n", [KEY_A, KEY_B], []),
    ("Public_Key spelling", 200, json.dumps({"Public_Key": KEY_B}), [KEY_B], []),
    ("array line", 200, f"[]\n{key_line(KEY_A)}\n", [], [PARSE_ERROR]),
    ("string line", 200, f'"{KEY_A}"\n', [], [PARSE_ERROR]),
    ("lone carriage return", 200, f"{key_line(KEY_A)}\n\r\n{key_line(KEY_B)}\n", [KEY_A],
     [PARSE_ERROR]),
    ("key with options", 200, key_line(OPTIONS_KEY) + "\n", [OPTIONS_KEY], []),
    ("type word of another algorithm", 200, key_line("ssh-rsa" + KEY_A[11:]),
     ["ssh-rsa" + KEY_A[11:]], []),
    ("bad keys rejected, the next still read", 200,
     f"{key_line(KEY_TRAILING_BYTE)}\n{key_line(KEY_RSA_EXPONENT_2)}\n{key_line(KEY_B)}\n",
     [KEY_B], [REJECTED, REJECTED]),
    # sshd would read the second line, which was never checked.
    ("key text holding a line feed", 200,
     key_line(KEY_A + "\ncommand=\"/bin/sh\" " + KEY_B) + "\n", [], [REJECTED]),
    ("empty body", 200, "", [], []),
    ("status 401", 401, key_line(KEY_A), [], None),
    ("status 204", 204, "", [], None),
]


@pytest.mark.parametrize("name,status,body,want_keys,want_log", KEY_OUTPUT_CASES,
                         ids=[case[0] for case in KEY_OUTPUT_CASES])
def test_key_output(syslog, api, config, name, status, body, want_keys, want_log):
    del name
    api.script(path=KEY_PATH, status=status, body=body)
    run = run_ssh(syslog, ["-user", "alice", "-config", str(config)])
    assert (run.status, run.stderr) == (0, b"")
    assert run.stdout == "".join(key + "\n" for key in want_keys).encode()
    if want_log is None:
        assert run.syslog == [NO_REMOTE, f"API returned unexpected status {status} for user alice"]
    else:
        assert run.syslog == [NO_REMOTE, GOOD, *want_log]


# ---- Hostile answers ----

def garbage():
    return random.Random(20240101).randbytes(256 * 1024)


HOSTILE_CASES = [
    # name, rule fields, stdout, log lines after "No 'remote' string" (None: not checked)
    ("huge line", {"body": "x" * (8 << 20)}, b"", [GOOD, PARSE_ERROR]),
    ("huge key text", {"body": key_line(KEY_A + " " + "c" * (8 << 20))},
     (KEY_A + " " + "c" * (8 << 20) + "\n").encode(), [GOOD]),
    # The error line is far above a datagram's limit: it is lost, nothing else happens.
    ("huge error text", {"body": json.dumps({"error": "e" * (4 << 20)})}, b"", [GOOD]),
    ("binary garbage", {"body_b64": base64.b64encode(garbage()).decode()}, b"", None),
    ("deeply nested array", {"body": "[" * 100000 + "]" * 100000}, b"", [GOOD, PARSE_ERROR]),
    ("deeply nested ignored field",
     {"body": '{"x":' + "[" * 100000 + "]" * 100000 + "}"}, b"", [GOOD, PARSE_ERROR]),
    ("deeply nested unclosed", {"body": '{"x":' * 100000}, b"", [GOOD, PARSE_ERROR]),
    ("invalid UTF-8 in the comment becomes U+FFFD",
     {"body_b64": base64.b64encode(b'{"public_key":"' + KEY_A.encode()
                                   + b' \xff\xc3("}\n').decode()},
     (KEY_A + " \ufffd\ufffd(\n").encode(), [GOOD]),
    ("invalid UTF-8 in the key data",
     {"body_b64": base64.b64encode(b'{"public_key":"ssh-ed25519 AAAA\xff\xfe"}').decode()},
     b"", [GOOD, REJECTED]),
    ("invalid UTF-8 outside strings",
     {"body_b64": base64.b64encode(b"\xff" + key_line(KEY_A).encode()).decode()},
     b"", [GOOD, PARSE_ERROR]),
    ("NUL bytes", {"body_b64": base64.b64encode(b"\0" * 1000).decode()}, b"",
     [GOOD, PARSE_ERROR]),
    ("endless trickling body", {"body": key_line(KEY_A) * 100, "trickle": 0.05}, b"",
     [BODY_FAILED]),
    ("answer that never comes", {"body": key_line(KEY_A), "delay_headers": 20}, b"",
     [NO_ANSWER]),
    ("gzip bomb-ish body", {"body": "\n" * (16 << 20), "gzip": True}, b"", [GOOD]),
]


@pytest.mark.parametrize("name,rule,want_stdout,want_log", HOSTILE_CASES,
                         ids=[case[0] for case in HOSTILE_CASES])
def test_hostile_answers(tmp_path, syslog, api, name, rule, want_stdout, want_log):
    del name
    config = write_config(tmp_path / "vorlan.yaml", api.url, timeout=1)
    api.script(path=KEY_PATH, **rule)
    run = run_ssh(syslog, ["-user", "alice", "-config", str(config)])
    assert (run.status, run.stderr) == (0, b"")
    assert run.stdout == want_stdout
    if want_log is not None:
        assert run.syslog == [NO_REMOTE, *want_log]
    assert run.syslog[:1] == [NO_REMOTE]
    # The one-second time-out bounds every case, hostile server or not.
    assert run.seconds < 10


def test_closed_stdout_is_no_failure(syslog, api, config):
    api.script(path=KEY_PATH, body=(key_line(KEY_A) + "\n") * 5000)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = run_ssh(syslog, ["-user", "alice", "-config", str(config)], stdout=write_end)
    finally:
        os.close(write_end)
    assert (run.status, run.stderr) == (0, b"")
    assert run.syslog == [NO_REMOTE, GOOD]
