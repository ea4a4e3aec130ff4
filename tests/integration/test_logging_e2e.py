"""End to end with the shipper: vorlan-tail posts sshd lines over HTTPS to
vorlan-client-logging-proxy, which relays them to the development API. The API goes down for a
while and comes back on the same port: the relay's 502 answers make vorlan-tail retry, so every
line reaches the API exactly once and in order, and none is taken for delivered meanwhile."""

import json
import re
import socket
import time

import pytest

from test_logging_proxy import POST_PATH, Relay
from vorlan_testlib import TailProcess, can_use_private_opt, tail_config, wait_until

pytestmark = pytest.mark.skipif(
    not can_use_private_opt(),
    reason="needs root and unshare(1) to give vorlan-tail its fixed configuration path")

HOST = socket.gethostname()
OUTAGE_SECONDS = 5.0
RETRY_502 = re.compile(r"^Got '502 Bad Gateway' instead of '200 OK'\. Retry (\d+)/10\.\.\.\.\.$")


def sshd(number):
    return f"Dec 17 03:04:05 web1 sshd[{number}]: Accepted publickey for root from 192.0.2.7"


def record(text):
    return json.dumps({"log": text, "host": HOST}, separators=(",", ":"))


def posted(api):
    """Every body the API instance received, from its posts file (it may be stopped)."""
    return api.posts_file.read_text().splitlines() if api.posts_file.exists() else []


def test_lines_written_while_the_api_is_down_arrive_once_and_in_order(tmp_path, dev_api_factory,
                                                                     test_ca):
    api = dev_api_factory()
    relay = Relay.start(tmp_path, api.url, timeout=2, tls=(test_ca.cert, test_ca.key))
    tail = TailProcess(tmp_path / "tail", ca=test_ca)
    log = tmp_path / "auth.log"
    log.write_text("")
    tail.write_config(tail_config(log, tmp_path / "waldo",
                                  f"https://127.0.0.1:{relay.port}{POST_PATH}"))
    written = []

    def write(*numbers):
        with open(log, "a") as f:
            for number in numbers:
                f.write(sshd(number) + "\n")
                written.append(record(sshd(number)))

    try:
        tail.start()
        write(1, 2, 3)
        wait_until(lambda: posted(api) == written, timeout=10, message="the first three posts")

        api.stop()
        down_since = time.monotonic()
        write(4, 5)
        tail.wait_message(RETRY_502, timeout=10)
        write(6)
        time.sleep(max(0.0, down_since + OUTAGE_SECONDS - time.monotonic()))
        back = dev_api_factory(port=api.port)
        assert back.url == api.url
        write(7, 8)

        wait_until(lambda: len(posted(api)) + len(posted(back)) >= len(written), timeout=30,
                   message="every line at the API")
        time.sleep(0.5)  # a duplicate would show up by now
        assert posted(api) + posted(back) == written

        # While the API was down the relay answered 502 and nothing else, and the shipper saw
        # every one of those answers and retried.
        retries = [m for m in tail.messages() if RETRY_502.match(m)]
        assert retries, tail.messages()
        assert all(not m.startswith("Failed to post log") for m in tail.messages())
        access = relay.stdout().splitlines()
        statuses = [line.split("|")[1].strip() for line in access]
        assert statuses.count("502") == len(retries), access
        assert statuses.count("200") == len(written), access
        assert set(statuses) == {"200", "502"}, access
        assert relay.stderr().count("Can't build new proxy request [UpstreamClient::Send]\n") \
            == len(retries)
    finally:
        tail.kill()
        relay.stop()
