"""Both proxies under concurrent load.

vorlan-proxy on one cache file: many parallel requests for one URI while the API alternates two
large bodies (so the response file is rewritten again and again), and a second proxy on the same
cache directory, whose API is down, serving that URI from the cache at the same time. Every
answer must be one of the two bodies whole: a torn or partial file would show as a mix or a
truncation.

vorlan-client-logging-proxy with many kept-alive clients posting at once, accepted and refused
credentials mixed: every answer must be the one the same request gets alone, every accepted
record must reach the API exactly once, and the access log and the request log must hold one
whole line per request.

Both also run against the ThreadSanitizer build in CI (scripts/test.sh)."""

import hashlib
import http.client
import os
import re
import socket
import subprocess
import threading
from collections import Counter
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

LOG_PROXY = "vorlan-client-logging-proxy"
POST_PATH = "/client-logging/api/v1/post"
LOG_CREDENTIAL = "demo-company:demo-key"
POSTERS = 16
POSTS_PER_POSTER = 200
# What one poster sends, in turn: mostly records the API takes, then a request without a
# credential (refused by the relay itself), one the API refuses, and an unknown path.
POST_KINDS = ["record"] * 7 + ["no credential", "refused", "unknown path"]
# The two lines each request leaves, without colours (standard output is a file).
ARRIVAL_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[-0-9T:+Z]+\] "
                          r"POST (\S+) 127\.0\.0\.1")
ACCESS_LINE = re.compile(r"\[VORLAN-HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| "
                         r"+\S+ \| +127\.0\.0\.1 \| POST +\"(\S+)\"")


def start_program(directory, program, name, address, proxy_extra=""):
    """Starts `program` on a free port with standard output and error in <name>.out and
    <name>.err; returns (process, port) once it listens."""
    port = free_port()
    config = Path(directory) / f"{name}.yaml"
    config.write_text(f"core:\n  address: '{address}'\n  runas: root\n"
                      f"proxy:\n  http_listen: 127.0.0.1:{port}\n  http_mode: release\n"
                      + proxy_extra)
    with open(Path(directory) / f"{name}.out", "wb") as out, \
            open(Path(directory) / f"{name}.err", "wb") as err:
        process = subprocess.Popen([str(binary(program)), "-config", str(config)],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def listening():
        assert process.poll() is None, f"{name} exited with {process.returncode}"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False

    wait_until(listening, timeout=10, message=f"{name} to listen")
    return process, port


def start_proxy(directory, name, address, cache_dir):
    return start_program(directory, "vorlan-proxy", name, address,
                         f"  cache_dir: '{cache_dir}'\n")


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


def send_post(conn, kind, record):
    """One request of the given kind on a kept-alive connection: (status, content type, body,
    whether the server announced it would close)."""
    path = "/client-logging/api/v1/unknown" if kind == "unknown path" else POST_PATH
    headers = {"no credential": {}, "refused": {"API_KEY": "demo-company:wrong"}}.get(
        kind, {"API_KEY": LOG_CREDENTIAL})
    conn.request("POST", path, body=record, headers=headers)
    answer = conn.getresponse()
    return answer.status, answer.getheader("Content-Type"), answer.read(), answer.will_close


def test_logging_proxy_under_many_kept_alive_posters(tmp_path, dev_api):
    process, port = start_program(tmp_path, LOG_PROXY, "logproxy", dev_api.url)
    out_path, err_path = tmp_path / "logproxy.out", tmp_path / "logproxy.err"
    try:
        # Each kind's answer when it is alone; under load every answer must be the same.
        alone = {}
        for kind in dict.fromkeys(POST_KINDS):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            alone[kind] = send_post(conn, kind, b'{"log":"alone","host":"h"}')
            conn.close()
        assert alone["record"][:3] == (200, "application/json", b'{"status":"ok"}')
        # No two kinds are answered alike, so an answer meant for another request would show.
        assert len({answer[:3] for answer in alone.values()}) == len(alone), alone
        wait_until(lambda: len(out_path.read_bytes().splitlines()) == len(alone), timeout=10,
                   message="the access-log lines of the single requests")
        dev_api.reset()
        out_before = len(out_path.read_bytes())
        err_before = len(err_path.read_bytes())

        problems = []
        sent = Counter()
        records = []
        lock = threading.Lock()

        def poster(number):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            try:
                for i in range(POSTS_PER_POSTER):
                    kind = POST_KINDS[i % len(POST_KINDS)]
                    record = f'{{"log":"poster {number} line {i}","host":"h{number}"}}'
                    answer = send_post(conn, kind, record.encode())
                    with lock:
                        sent[kind] += 1
                        if kind == "record":
                            records.append(record)
                        if answer != alone[kind]:
                            problems.append((number, i, kind, answer))
            except (OSError, http.client.HTTPException) as error:
                with lock:
                    problems.append((number, "connection", repr(error)))
            finally:
                conn.close()

        threads = [threading.Thread(target=poster, args=(n,)) for n in range(POSTERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert problems == []
        total = POSTERS * POSTS_PER_POSTER
        assert sum(sent.values()) == total

        # Every record the API took arrived once, whole; the refused ones were sent too.
        assert sorted(dev_api.posts()) == sorted(records)
        upstream = dev_api.requests(POST_PATH)
        assert len(upstream) == sent["record"] + sent["refused"]
        # Kept-alive upstream connections: far fewer than requests.
        assert len({request["conn"] for request in upstream}) <= total // 10

        # One whole access-log line per request, after its answer; nothing else.
        def access_lines():
            lines = out_path.read_bytes()[out_before:].decode(errors="replace").splitlines()
            return lines if len(lines) >= total else None

        lines = wait_until(access_lines, timeout=10, message=f"{total} access-log lines")
        matches = [ACCESS_LINE.fullmatch(line) for line in lines]
        assert [line for line, match in zip(lines, matches) if not match] == []
        statuses = Counter((int(m.group(1)), m.group(2)) for m in matches)
        wanted = Counter()
        for kind, count in sent.items():
            path = "/client-logging/api/v1/unknown" if kind == "unknown path" else POST_PATH
            wanted[(alone[kind][0], path)] += count
        assert statuses == wanted

        # One whole request-log line per request on standard error, and no other message.
        errors = err_path.read_bytes()[err_before:].decode(errors="replace").splitlines()
        assert [line for line in errors if not ARRIVAL_LINE.fullmatch(line)] == []
        assert len(errors) == total
    finally:
        stop(process)
