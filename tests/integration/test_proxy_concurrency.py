"""vorlan-proxy under concurrent load on one cache file: many parallel requests for one URI
while the API alternates two large bodies (so the response file is rewritten again and again),
and a second proxy on the same cache directory, whose API is down, serving that URI from the
cache at the same time. Every answer must be one of the two bodies whole: a torn or partial
file would show as a mix or a truncation."""

import hashlib
import http.client
import os
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from vorlan_testlib import binary, free_port, wait_until

CRED = "c0ffee00-0000-4000-8000-0000000000c0:concurrency"
URI = "/api/v1/query/vorlan/all_users"
BODY_SIZE = 256 * 1024
BODIES = [('{"which":"A","pad":"' + "a" * BODY_SIZE + '"}').encode(),
          ('{"which":"B","pad":"' + "b" * (BODY_SIZE - 1000) + '","tail":"B"}').encode()]
RELAY_THREADS = 8
REQUESTS_PER_THREAD = 200
FALLBACK_THREADS = 2


def start_proxy(directory, name, address, cache_dir):
    port = free_port()
    config = Path(directory) / f"{name}.yaml"
    config.write_text(f"core:\n  address: '{address}'\n  runas: root\n"
                      f"proxy:\n  http_listen: 127.0.0.1:{port}\n  http_mode: release\n"
                      f"  cache_dir: '{cache_dir}'\n")
    err = open(Path(directory) / f"{name}.err", "wb")
    process = subprocess.Popen([str(binary("vorlan-proxy")), "-config", str(config)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    err.close()

    def listening():
        assert process.poll() is None, f"{name} exited with {process.returncode}"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False

    wait_until(listening, timeout=10, message=f"{name} to listen")
    return process, port


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture(name="setup")
def fixture_setup(tmp_path, dev_api_factory):
    api = dev_api_factory(data={"credentials": [CRED]})
    api.script(path=URI, bodies=[body.decode() for body in BODIES])
    cache_dir = tmp_path / "cache"
    cache_dir.mkdir()
    relay = start_proxy(tmp_path, "relay", api.url, cache_dir)
    fallback = start_proxy(tmp_path, "fallback", f"http://127.0.0.1:{free_port()}", cache_dir)
    yield api, relay[1], fallback[1], cache_dir
    stop(relay[0])
    stop(fallback[0])


def get(conn):
    conn.request("GET", URI, headers={"API_KEY": CRED})
    answer = conn.getresponse()
    return answer.status, answer.read()


def test_every_answer_is_one_whole_body(setup):
    api, relay_port, fallback_port, cache_dir = setup
    response_file = cache_dir / hashlib.sha256(URI.encode()).hexdigest()
    conn = http.client.HTTPConnection("127.0.0.1", relay_port, timeout=30)
    assert get(conn) == (200, BODIES[0])
    conn.close()
    wait_until(response_file.exists, message="the first response file")

    problems = []
    relayed = [0, 0]
    served = [0, 0]
    lock = threading.Lock()
    relays_done = threading.Event()

    def check(status, body, counts, where):
        with lock:
            if status == 200 and body in BODIES:
                counts[BODIES.index(body)] += 1
            else:
                problems.append((where, status, len(body), body[:40], body[-40:]))

    def relay_worker():
        conn = http.client.HTTPConnection("127.0.0.1", relay_port, timeout=30)
        try:
            for _ in range(REQUESTS_PER_THREAD):
                check(*get(conn), relayed, "relay")
        finally:
            conn.close()

    def fallback_worker():
        conn = http.client.HTTPConnection("127.0.0.1", fallback_port, timeout=30)
        try:
            while not relays_done.is_set():
                check(*get(conn), served, "fallback")
        finally:
            conn.close()

    relay_threads = [threading.Thread(target=relay_worker) for _ in range(RELAY_THREADS)]
    readers = [threading.Thread(target=fallback_worker) for _ in range(FALLBACK_THREADS)]
    for thread in readers + relay_threads:
        thread.start()
    for thread in relay_threads:
        thread.join()
    relays_done.set()
    for thread in readers:
        thread.join()

    assert problems == []
    assert sum(relayed) == RELAY_THREADS * REQUESTS_PER_THREAD
    assert min(relayed) > 0
    # The readers saw the file while it was being replaced, and saw both contents.
    assert min(served) > 0, served
    # The last writes run after their answers; once they are done no temporary file is left.
    wanted = sorted(["api.cache", response_file.name])
    wait_until(lambda: sorted(os.listdir(cache_dir)) == wanted, timeout=10,
               message=f"the cache directory to hold only {wanted}")
    assert response_file.read_bytes() in BODIES
    assert len(api.requests(URI)) == 1 + RELAY_THREADS * REQUESTS_PER_THREAD
