"""vorlan-tail when its surroundings misbehave: a waldo file on a read-only file system, a log
that is deleted and created again and again while lines are written, a single 10 MB line, and
lines that are not valid UTF-8. What reaches the API is checked from the bytes it received."""

import base64
import codecs
import json
import os
import re
import signal
import socket
import threading
import time

import pytest

from vorlan_testlib import (TAIL_POST_PATH, TailProcess, can_use_private_opt, tail_config,
                            wait_until)

pytestmark = pytest.mark.skipif(
    not can_use_private_opt(),
    reason="needs root and unshare(1) to give vorlan-tail its fixed configuration path")

HOST = socket.gethostname()
SHUTDOWN = "Shutting down, flushing waldo position."
NUMBER = re.compile(r"sshd\[(\d+)\]")


def sshd(number, what="Connection closed by 192.0.2.7 port 52144"):
    return f"Dec 17 03:04:05 web1 sshd[{number}]: {what}"


def append(path, data):
    with open(path, "ab") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def posted_bodies(api):
    """The raw bodies of the log posts, in order."""
    return [base64.b64decode(r["body_b64"]) for r in api.requests(TAIL_POST_PATH)]


def posted_logs(api):
    """The "log" texts of the log posts, in order; each post must be a whole record."""
    logs = []
    for body in posted_bodies(api):
        record = json.loads(body.decode("utf-8"))
        assert record.keys() == {"log", "host"} and record["host"] == HOST, body[:200]
        logs.append(record["log"])
    return logs


def wait_logs(api, count, timeout=15.0):
    def enough():
        logs = posted_logs(api)
        return logs if len(logs) >= count else None
    return wait_until(enough, timeout, message=f"{count} post(s)")


def numbers(logs):
    found = []
    for text in logs:
        match = NUMBER.search(text)
        assert match, text[:200]
        found.append(int(match.group(1)))
    return found


@pytest.fixture(name="api")
def fixture_api(dev_api_factory, test_ca):
    return dev_api_factory(tls=test_ca)


@pytest.fixture(name="tails")
def fixture_tails(tmp_path, api, test_ca):
    """start(log, waldo, read_only=(), args=()) runs vorlan-tail posting to the API; all are
    killed afterwards."""
    started = []

    def start(log, waldo, read_only=(), args=()):
        tail = TailProcess(tmp_path / f"run-{len(started) + 1}", ca=test_ca, read_only=read_only)
        tail.write_config(tail_config(log, waldo, api.url + TAIL_POST_PATH))
        started.append(tail)
        return tail.start(*args)

    yield start
    for tail in started:
        tail.kill()


# ---- The waldo file on a read-only file system ----

def test_read_only_waldo_directory(api, tails, tmp_path):
    log = tmp_path / "auth.log"
    state = tmp_path / "state"
    state.mkdir()
    waldo = state / "waldo"
    failed_write = f"Can't update waldo {waldo} (Read-only file system)."

    # Lines are shipped; the first save at the 5-second tick fails, which ends the program
    # (under systemd it is started again and resumes from the last saved position).
    waldo.write_text("{0 0}")
    log.write_text(sshd(1) + "\n")
    tail = tails(log, waldo, read_only=[state])
    started = time.monotonic()
    assert wait_logs(api, 1) == [sshd(1)]
    append(log, sshd(2) + "\n")
    assert wait_logs(api, 2) == [sshd(1), sshd(2)]
    assert tail.wait(timeout=15) == 1
    assert time.monotonic() - started > 4.5
    assert tail.messages() == [failed_write]
    assert os.listdir(state) == ["waldo"] and waldo.read_text() == "{0 0}"

    # A stop before that tick: the failed save is not reported, and the stop is orderly.
    api.reset()
    tail = tails(log, waldo, read_only=[state])
    assert wait_logs(api, 2) == [sshd(1), sshd(2)]
    tail.send_signal(signal.SIGTERM)
    assert tail.wait() == 0
    assert tail.messages() == [SHUTDOWN]
    assert os.listdir(state) == ["waldo"] and waldo.read_text() == "{0 0}"

    # Without a waldo file to read, the start itself fails and nothing is shipped.
    waldo.unlink()
    api.reset()
    tail = tails(log, waldo, read_only=[state])
    assert tail.wait() == 1
    assert tail.messages() == [f"Can't write to waldo file {waldo}. (Read-only file system)"]
    assert posted_bodies(api) == []
    assert os.listdir(state) == []


# ---- The log deleted and created again while it is written ----

LINE_INTERVAL_SECONDS = 0.05
RECREATIONS = 6


class Writer:
    """Appends a line every LINE_INTERVAL_SECONDS from a thread: numbered sshd lines and, every
    fifth, one that the shipper leaves out. It opens the file for each line and never creates
    it, so every line lands in the file that was at the path at that moment."""

    def __init__(self, path):
        self.path = path
        self.next_number = 1
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        count = 0
        while not self._stop.is_set():
            count += 1
            if count % 5 == 0:
                text = f"Dec 17 03:04:05 web1 CRON[{count}]: (root) CMD (true)"
            else:
                text = sshd(self.next_number)
            while not self._stop.is_set():
                try:
                    with open(self.path, "r+b", buffering=0) as f:
                        f.seek(0, os.SEEK_END)
                        f.write(text.encode() + b"\n")
                    break
                except FileNotFoundError:
                    time.sleep(0.001)
            else:
                return
            if count % 5 != 0:
                self.next_number += 1
            time.sleep(LINE_INTERVAL_SECONDS)

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def written(self):
        return list(range(1, self.next_number))


def test_log_deleted_and_created_again_loses_nothing(api, tails, tmp_path):
    log = tmp_path / "logs" / "auth.log"
    log.parent.mkdir()
    log.write_text("")
    tail = tails(log, tmp_path / "waldo")
    writer = Writer(log).start()
    try:
        for cycle in range(1, RECREATIONS + 1):
            time.sleep(1.0)
            log.unlink()
            # Every line written to the deleted file is read before the follower moves on.
            with open(log, "xb"):
                pass
            tail.wait_message(f"Successfully reopened {log}", count=cycle)
        time.sleep(1.0)
    finally:
        writer.stop()
    want = writer.written()
    wait_until(lambda: numbers(posted_logs(api))[-1:] == want[-1:], timeout=20,
               message=f"line {want[-1]} posted")
    time.sleep(0.3)
    assert numbers(posted_logs(api)) == want
    assert len(want) > 60
    assert tail.messages().count(f"Re-opening moved/deleted file {log} ...") == RECREATIONS
    assert tail.running()


# ---- Lines that are hard to take ----

def test_ten_megabyte_line_is_posted_whole(api, tails, tmp_path):
    log = tmp_path / "auth.log"
    log.write_text("")
    tail = tails(log, tmp_path / "waldo")
    pattern = "Failed password for invalid user x from 192.0.2.7 port 52144 ssh2; "
    huge = sshd(1, pattern * (10 * 1024 * 1024 // len(pattern) + 1))
    append(log, huge + "\n" + sshd(2) + "\n")
    append(log, sshd(3) + "\n")
    logs = wait_logs(api, 3, timeout=60)
    assert len(logs) == 3 and logs[1:] == [sshd(2), sshd(3)]
    assert logs[0] == huge, f"{len(logs[0])} characters posted of {len(huge)}"
    assert tail.running()
    assert tail.messages() == []


def _one_replacement_per_byte(error):
    return "\ufffd", error.start + 1


codecs.register_error("vorlan-test-one-per-byte", _one_replacement_per_byte)

INVALID_UTF8_LINES = [
    b"web1 sshd[1]: lone continuation byte \x80 here",
    b"web1 sshd[2]: \xff\xfe bytes that never start a character",
    b"web1 sshd[3]: overlong slash \xc0\xaf and overlong NUL \xe0\x80\x80",
    b"web1 sshd[4]: encoded surrogate \xed\xa0\x80 half",
    b"web1 sshd[5]: beyond U+10FFFF \xf4\x90\x80\x80",
    b"\xe2\x82web1 sshd[6]: valid \xe2\x82\xac and \xf0\x9f\x94\x91 next to a cut \xc3",
    b"web1 sshd[7]: Invalid user j\xf6rg from 192.0.2.7 (Latin-1)",
    b"web1 sshd[8]: controls \x00\x01\x1b[0m\x7f, separators \xe2\x80\xa8\xe2\x80\xa9",
    b"web1 sshd[9]: cut at the very end \xe2\x82",
]


def test_invalid_utf8_lines_are_posted_as_valid_json(api, tails, tmp_path):
    log = tmp_path / "auth.log"
    log.write_bytes(b"".join(line + b"\n" for line in INVALID_UTF8_LINES))
    tail = tails(log, tmp_path / "waldo")
    # Each byte that is not part of a valid UTF-8 character stands as one U+FFFD.
    want = [line.decode("utf-8", "vorlan-test-one-per-byte") for line in INVALID_UTF8_LINES]
    assert wait_logs(api, len(want)) == want
    for body in posted_bodies(api):
        assert b"\xef\xbf\xbd" not in body, body  # written as the \ufffd escape
    append(log, sshd(10) + "\n")
    assert wait_logs(api, len(want) + 1)[-1] == sshd(10)
    assert tail.running()
