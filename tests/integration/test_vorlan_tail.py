"""vorlan-tail as it runs on a server: the real binary, its configuration at the fixed path
(through a private mount namespace), posting over HTTPS to the development API with a test CA.
Checks what reaches the API byte for byte, the waldo file, the log lines and the exit status."""

import json
import os
import re
import signal
import socket
import time

import pytest

from vorlan_testlib import (TAIL_POST_PATH, TailProcess, can_use_private_opt, tail_config,
                            wait_until)

pytestmark = pytest.mark.skipif(
    not can_use_private_opt(),
    reason="needs root and unshare(1) to give vorlan-tail its fixed configuration path")

CONFIG_PATH = "/opt/vorlan/etc/vorlan.yaml"
CREDENTIAL = "demo-company:demo-key"
HOST = socket.gethostname()
SHUTDOWN = "Shutting down, flushing waldo position."
TRANSPORT_FAILURE = re.compile(r"^\| Failed to make HTTP request \(.+\)\. Waiting to retry\.\.\.\.$")


def record(text):
    """The posted body for a line, with the record escapes this test's texts need."""
    def string(value):
        return (json.dumps(value).replace("<", "\\u003c").replace(">", "\\u003e")
                .replace("&", "\\u0026"))
    return '{"log":' + string(text) + ',"host":' + string(HOST) + "}"


def append(path, data):
    with open(path, "ab") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def sshd(number, what="Accepted publickey for root from 192.0.2.7 port 52144 ssh2"):
    return f"Dec 17 03:04:05 web1 sshd[{number}]: {what}"


class Setup:
    def __init__(self, tmp_path, api, ca):
        self.api = api
        self.log = tmp_path / "auth.log"
        self.waldo = tmp_path / "waldo"
        self.tail = TailProcess(tmp_path / "run", ca=ca)
        self.configure(api.url + TAIL_POST_PATH)

    def configure(self, url):
        self.tail.write_config(tail_config(self.log, self.waldo, url))

    def wait_posts(self, count, timeout=10.0):
        def enough():
            posts = self.api.posts()
            return posts if len(posts) >= count else None
        return wait_until(enough, timeout, message=f"{count} post(s)")

    def waldo_text(self):
        return self.waldo.read_text() if self.waldo.exists() else None

    def position(self):
        """The position text of the end of the followed file."""
        return "{%d 0}" % self.log.stat().st_size


@pytest.fixture(name="env")
def fixture_env(tmp_path, dev_api_factory, test_ca):
    env = Setup(tmp_path, dev_api_factory(tls=test_ca), test_ca)
    yield env
    env.tail.kill()


def test_sshd_lines_are_posted_in_order_with_exact_body_and_headers(env):
    env.log.write_text("")
    env.tail.start()
    lines = [
        sshd(812),
        "Dec 17 03:04:05 web1 kernel: audit: type=1105 exe=\"/usr/sbin/sshd\"",
        "Dec 17 03:04:05 web1 audit[77]: USER_LOGIN exe=\"/usr/sbin/sshd\"",
        "Dec 17 03:04:05 web1 SSHD[1]: capitals only",
        "Dec 17 03:04:05 web1 sudo: root : TTY=pts/0",
        sshd(813, "Connection closed by a<b&c>d port\t52144\r"),
        "Dec 17 03:04:05 web1 xaudit[1]: sshd[814]: no blank before audit",
    ]
    append(env.log, "".join(line + "\n" for line in lines))
    want = [record(lines[0]), record(lines[5]), record(lines[6])]
    assert env.wait_posts(3) == want

    requests = env.api.requests(TAIL_POST_PATH)
    assert len(requests) == 3
    for request in requests:
        assert request["method"] == "POST"
        names = [name for name, _ in request["headers"]]
        headers = dict(request["headers"])
        assert headers["Api_key"] == CREDENTIAL
        assert "API_KEY" not in names
        assert headers["Content-Type"] == "application/json"
        assert request["tls"]
    assert len({request["conn"] for request in requests}) == 1  # one kept-alive connection

    # A last line without its line feed goes out as it is; its rest becomes a line of its own.
    append(env.log, "web1 sshd[815]: first half")
    assert env.wait_posts(4)[3] == record("web1 sshd[815]: first half")
    append(env.log, " and sshd second half\n")
    assert env.wait_posts(5)[4] == record(" and sshd second half")
    assert env.tail.running()
    assert env.tail.messages() == []


def test_position_is_saved_every_five_seconds_and_at_sigterm(env):
    env.log.write_text("")
    env.tail.start()
    wait_until(lambda: env.waldo_text() == "{0 0}", message="the waldo file created")
    assert env.waldo.stat().st_mode & 0o7777 == 0o600

    # A line that is not posted still moves the saved position on at the next tick.
    append(env.log, "Dec 17 web1 cron[1]: nothing for us\n")
    appended = time.monotonic()
    wait_until(lambda: env.waldo_text() == env.position(), timeout=8,
               message="the position of the filtered line")
    assert time.monotonic() - appended < 5.5
    ticked = time.monotonic()

    # The next tick has nothing new, so it leaves the file alone, time stamp included.
    os.utime(env.waldo, (1_000_000_000, 1_000_000_000))
    time.sleep(max(0.0, ticked + 5.5 - time.monotonic()))
    assert env.waldo.stat().st_mtime == 1_000_000_000

    # Well before the tick after that, a line and then SIGTERM: the stop saves it.
    append(env.log, sshd(1) + "\n")
    env.wait_posts(1)
    env.tail.send_signal(signal.SIGTERM)
    assert env.tail.wait() == 0
    assert time.monotonic() - ticked < 9.5, "the stop did not come before the next tick"
    assert env.waldo_text() == env.position()
    assert env.tail.messages() == [SHUTDOWN]


def test_restart_resumes_after_the_saved_position(env):
    first = sshd(1)
    env.log.write_text(first + "\n")
    env.tail.start()
    assert env.wait_posts(1) == [record(first)]
    env.tail.send_signal(signal.SIGTERM)
    assert env.tail.wait() == 0
    saved = env.position()
    assert env.waldo_text() == saved
    assert all(not m.startswith("Caught") and not m.startswith("|") for m in env.tail.messages())

    env.api.reset()
    second = sshd(2, "Connection closed by 192.0.2.7 port 52144")
    append(env.log, second + "\n")
    env.tail.start("-debug")
    assert env.wait_posts(1) == [record(second)]
    offset = saved[1:-3]
    env.tail.wait_message(f"| {env.position()}|1| {second}")
    time.sleep(0.3)
    assert env.api.posts() == [record(second)]  # the first line was not posted again
    env.tail.send_signal(signal.SIGINT)
    assert env.tail.wait() == 0
    messages = env.tail.messages()
    assert messages[:6] == [
        f"| Tail File: {env.log}",
        f"| Data: {saved}",
        f"| Waldo Split: {offset}",
        f"| Pre-Position: {offset}",
        f"| Position: {offset}",
        f"| {env.position()}|1| {second}",
    ]
    assert messages[6] == "Caught SIGINT"


def test_status_other_than_200_ok_is_retried_with_growing_waits(env):
    # The whole schedule (11 attempts, 362 s of waiting) is checked with injected sleeps in the
    # unit tests; here the first waits are measured on the real program.
    env.api.script(path=TAIL_POST_PATH, status=201)
    env.log.write_text("")
    env.tail.start()
    append(env.log, sshd(1) + "\n")
    env.tail.wait_message("Got '201 Created' instead of '200 OK'. Retry 2/10.....", timeout=10)
    requests = env.api.wait_requests(3, TAIL_POST_PATH, timeout=5)
    gaps = [later["time"] - earlier["time"] for earlier, later in zip(requests, requests[1:])]
    assert 1.9 < gaps[0] < 2.6 and 3.9 < gaps[1] < 4.6, gaps
    assert env.tail.messages()[:3] == [
        "Got '201 Created' instead of '200 OK'. Retry 1/10.....",
        "Got '201 Created' instead of '200 OK'. Retry 2/10.....",
        "Got '201 Created' instead of '200 OK'. Retry 3/10.....",
    ]


def test_sigterm_abandons_a_hanging_post_and_later_attempts_fail_at_once(env):
    env.api.script(path=TAIL_POST_PATH, delay_headers=60)
    env.log.write_text("")
    env.tail.start("-debug")
    append(env.log, sshd(1) + "\n")
    env.api.wait_requests(1, TAIL_POST_PATH)
    time.sleep(0.2)
    signalled = time.monotonic()
    env.tail.send_signal(signal.SIGTERM)
    env.tail.wait_message(TRANSPORT_FAILURE, timeout=5)
    assert time.monotonic() - signalled < 1.0, "the post in flight was not abandoned at once"

    # A second signal changes nothing; the pause and the waits still run.
    env.tail.send_signal(signal.SIGTERM)
    env.tail.send_signal(signal.SIGINT)
    env.tail.wait_message("Got 'Connection Error' instead of '200 OK'. Retry 1/10.....",
                          timeout=5)
    assert 1.8 < time.monotonic() - signalled < 3.0
    env.tail.wait_message(TRANSPORT_FAILURE, count=2, timeout=5)
    assert 3.8 < time.monotonic() - signalled < 5.0
    assert env.tail.running()
    assert len(env.api.requests(TAIL_POST_PATH)) == 1  # later attempts never connected
    messages = env.tail.messages()
    assert messages.count("Caught SIGTERM") == 1 and "Caught SIGINT" not in messages


@pytest.mark.skipif(not os.environ.get("VORLAN_SLOW_TESTS"),
                    reason="waits the whole retry schedule (about 6.5 minutes); "
                           "set VORLAN_SLOW_TESTS=1")
def test_sigterm_during_retries_ends_after_the_schedule_with_the_position_saved(env):
    env.configure(f"https://127.0.0.1:{_closed_port()}{TAIL_POST_PATH}")
    env.log.write_text("")
    env.tail.start()
    append(env.log, sshd(1) + "\n")
    env.tail.wait_message(TRANSPORT_FAILURE)
    env.tail.send_signal(signal.SIGTERM)
    assert env.tail.wait(timeout=420) == 0
    messages = env.tail.messages()
    assert messages[-2:] == [f"Failed to post log after 10 retries, discarding: {sshd(1)}",
                             SHUTDOWN]
    assert sum(bool(TRANSPORT_FAILURE.match(m)) for m in messages) == 11
    assert env.waldo_text() == env.position()


def _closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_missing_tail_file_is_waited_for(env):
    env.tail.start()
    env.tail.wait_message(f"Waiting for {env.log} to appear...")
    time.sleep(0.3)
    assert env.tail.running()
    env.log.write_text(sshd(1) + "\n")
    assert env.wait_posts(1) == [record(sshd(1))]


@pytest.mark.parametrize("case", ["socket", "negative offset"])
def test_follower_giving_up_ends_the_program_quietly(env, case):
    if case == "socket":
        # It exists, but open(2) refuses a socket, whoever asks.
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(env.log))
        env.waldo.write_text("{0 0}")
    else:
        env.log.write_text(sshd(1) + "\n")
        env.waldo.write_text("{-5 0}")
    before = env.waldo.read_text()
    os.utime(env.waldo, (1_000_000_000, 1_000_000_000))
    started = time.monotonic()
    env.tail.start()
    assert env.tail.wait(timeout=5) == 0
    assert time.monotonic() - started < 3
    assert env.waldo.read_text() == before
    assert env.waldo.stat().st_mtime == 1_000_000_000
    assert SHUTDOWN not in env.tail.messages()
    assert env.api.posts() == []


def test_start_up_failures(env):
    url = env.api.url + TAIL_POST_PATH
    cases = [
        ("no configuration file", None, None, f"Cannot open '{CONFIG_PATH}' YAML file."),
        ("plain http", tail_config(env.log, env.waldo, "http://127.0.0.1:1/p"), None,
         f"'client_logging_url' must use HTTPS (got \"http://127.0.0.1:1/p\") in {CONFIG_PATH}"),
        ("missing key", "tail:\n  tail_file: x\n", None,
         f"'api_key' key not found in {CONFIG_PATH}"),
        ("corrupt waldo", tail_config(env.log, env.waldo, url), "{}",
         'Waldo file is corrupt (too short): "{}"'),
        ("bad waldo number", tail_config(env.log, env.waldo, url), "{12a 0}",
         'Waldo file has invalid position "12a": invalid syntax'),
        ("unwritable waldo", tail_config(env.log, env.waldo / "w", url), None,
         f"Can't write to waldo file {env.waldo / 'w'}. (Not a directory)"),
    ]
    env.log.write_text("")
    for name, config, waldo, want in cases:
        config_path = env.tail.opt.config_path("vorlan.yaml")
        if config is None:
            config_path.unlink(missing_ok=True)
        else:
            config_path.write_text(config)
        if env.waldo.exists():
            env.waldo.unlink()
        if waldo is not None:
            env.waldo.write_text(waldo)
        if name == "unwritable waldo":
            env.waldo.write_text("a plain file")
        status, messages = env.tail.run()
        assert (name, status, messages) == (name, 1, [want])
        if waldo is None and name != "unwritable waldo":
            assert not env.waldo.exists(), name  # a bad configuration never touches it


def test_command_line(env):
    assert env.tail.start("-help").wait() == 0
    assert env.tail.stderr_text().endswith(":\n  -debug\n    \tDebug option\n")
    assert env.tail.start("-nope").wait() == 2
    assert "-debug\n    \tDebug option" in env.tail.stderr_text()
