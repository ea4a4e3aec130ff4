"""Real rotation, nothing lost: vorlan-tail follows a file that a steady writer appends numbered
sshd lines to, while Debian's logrotate rotates it, and every line must reach the API exactly
once and in order. Then the shipper is killed with SIGKILL mid-stream and restarted: nothing
may be lost, and only the lines after the last saved position may come twice.

The writer opens the file for every line (as a logger that reopens its file would) and never
creates it, so after a rename each line lands either in the renamed file, which the follower
reads to its end before it moves on, or in the new one.

What copytruncate can still lose, by its nature: logrotate copies the file and then truncates
it, and a line appended between the copy and the truncate is in neither the copy nor the live
file. A line appended before the truncate that the follower had not yet read is gone from the
live file too. So around each copytruncate rotation the writer pauses until the shipper has
posted everything and the follower has reported the truncation; outside that window every line
must arrive exactly once."""

import re
import signal
import subprocess
import threading
import time

import pytest

from vorlan_testlib import (TAIL_POST_PATH, TailProcess, can_use_private_opt, tail_config,
                            wait_until)

pytestmark = [
    pytest.mark.skipif(not can_use_private_opt(),
                       reason="needs root and unshare(1) to give vorlan-tail its fixed "
                              "configuration path"),
    pytest.mark.skipif(subprocess.run(["sh", "-c", "command -v logrotate"],
                                      capture_output=True).returncode != 0,
                       reason="logrotate is not installed (scripts/install-deps.sh)"),
]

# The development API answers a kept-alive connection in about 45 ms, so the writer stays well
# below that rate: a shipper that fell more than one rotation behind would miss a whole file.
LINE_INTERVAL_SECONDS = 0.05
NUMBER = re.compile(r'sshd\[(\d+)\]')
LOGROTATE = "/usr/sbin/logrotate"


class Writer:
    """Appends one line every LINE_INTERVAL_SECONDS from a thread: numbered sshd lines, and
    every fifth line one that the shipper filters out. pause()/resume() hold it between lines."""

    def __init__(self, path, first=1):
        self.path = path
        self.next_number = first
        self.lines = []  # every line written, in order (texts without line feed)
        self._stop = threading.Event()
        self._running = threading.Event()
        self._running.set()
        self._idle = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _write(self, text):
        while True:
            try:
                # No O_CREAT: logrotate creates the new file; until then the line waits.
                with open(self.path, "r+b", buffering=0) as f:
                    f.seek(0, 2)
                    f.write(text.encode() + b"\n")
                return
            except FileNotFoundError:
                time.sleep(0.001)

    def _run(self):
        count = 0
        while not self._stop.is_set():
            if not self._running.is_set():
                self._idle.set()
                self._running.wait(0.05)
                continue
            self._idle.clear()
            count += 1
            if count % 5 == 0:
                text = f"Dec 17 03:04:05 web1 CRON[{count}]: (root) CMD (true)"
            else:
                number = self.next_number
                self.next_number += 1
                text = f"Dec 17 03:04:05 web1 sshd[{number}]: Connection closed by 192.0.2.7"
            self._write(text)
            self.lines.append(text)
            time.sleep(LINE_INTERVAL_SECONDS)

    def pause(self):
        self._running.clear()
        wait_until(self._idle.is_set, 5, message="the writer to pause")

    def resume(self):
        self._running.set()

    def stop(self):
        self._stop.set()
        self._running.set()
        self._thread.join(5)

    def written(self):
        """The numbers written so far."""
        return list(range(1, self.next_number))


def numbers(posts):
    found = []
    for body in posts:
        match = NUMBER.search(body)
        assert match, body
        found.append(int(match.group(1)))
    return found


@pytest.fixture(name="setup")
def fixture_setup(tmp_path, dev_api_factory, test_ca):
    api = dev_api_factory(tls=test_ca)
    log = tmp_path / "logs" / "auth.log"
    log.parent.mkdir()
    log.write_text("")
    waldo = tmp_path / "waldo"
    tail = TailProcess(tmp_path / "run", ca=test_ca)
    tail.write_config(tail_config(log, waldo, api.url + TAIL_POST_PATH))
    writers = []
    yield api, log, waldo, tail, writers
    for writer in writers:
        writer.stop()
    tail.kill()


def logrotate(tmp_path, log, mode):
    config = tmp_path / f"logrotate-{mode}.conf"
    config.write_text(f"{log} {{\n    rotate 50\n    {mode}\n    missingok\n    nocompress\n}}\n")
    subprocess.run([LOGROTATE, "-f", "-s", str(tmp_path / "logrotate.state"), str(config)],
                   check=True, capture_output=True, timeout=30)


def wait_posted_up_to(api, last_number, timeout=15):
    """Waits until the line numbered `last_number` has been posted; returns all posts."""
    def done():
        posts = api.posts()
        return posts if posts and numbers(posts)[-1] >= last_number else None
    return wait_until(done, timeout, message=f"line {last_number} posted")


def wait_all_posted(api, writer, timeout=15):
    return wait_posted_up_to(api, writer.next_number - 1, timeout)


def test_rotation_loses_nothing(setup, tmp_path):
    api, log, _, tail, writers = setup
    tail.start()
    writer = Writer(log).start()
    writers.append(writer)

    # create: rename the file away and create a new one, while the writer keeps writing.
    for rotation in range(1, 5):
        time.sleep(1.5)
        logrotate(tmp_path, log, "create 0640")
        tail.wait_message(f"Successfully reopened {log}", count=rotation)
    time.sleep(1.0)

    # copytruncate: only outside the window that it can lose by design (see the top).
    for rotation in range(1, 4):
        writer.pause()
        wait_all_posted(api, writer)
        logrotate(tmp_path, log, "copytruncate")
        tail.wait_message(f"Successfully reopened truncated {log}", count=rotation)
        writer.resume()
        time.sleep(1.0)

    writer.stop()
    wait_all_posted(api, writer)
    time.sleep(0.5)
    posted = numbers(api.posts())
    assert posted == writer.written()
    assert len(posted) > 100
    messages = tail.messages()
    assert messages.count(f"Re-opening moved/deleted file {log} ...") == 4
    assert messages.count(f"Re-opening truncated file {log} ...") == 3
    assert tail.running()


def test_kill_9_and_restart_loses_nothing(setup):
    api, log, waldo, tail, writers = setup
    tail.start()
    writer = Writer(log).start()
    writers.append(writer)
    time.sleep(7.0)  # at least one flush tick saves a position
    tail.kill()
    first_run = numbers(api.posts())
    time.sleep(1.0)  # lines keep coming while the shipper is down

    saved = int(waldo.read_text()[1:].split(" ")[0])
    assert saved > 0
    content = log.read_bytes()
    assert content[saved - 1:saved] == b"\n"
    resume_at = numbers([line.decode() for line in content[saved:].split(b"\n")
                         if NUMBER.search(line.decode())][:1])[0]

    api.reset()
    tail.start()
    time.sleep(2.0)
    writer.stop()
    want = writer.written()
    second_run = numbers(wait_all_posted(api, writer))

    # The first run posted a prefix; the second starts exactly after the saved position, so
    # only lines between that position and the kill come twice.
    assert first_run == want[:len(first_run)]
    assert second_run == want[resume_at - 1:]
    assert resume_at <= len(first_run) + 1, "a line was skipped"
    duplicated = len(first_run) - (resume_at - 1)
    assert duplicated <= 6 / LINE_INTERVAL_SECONDS, "more came twice than a flush interval holds"
