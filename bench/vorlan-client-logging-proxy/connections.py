#!/usr/bin/env python3
"""Opens N keep-alive connections to the relay, relays one log post on each (so every
connection has been through the upstream client), then holds them all idle and prints the
relay's resident memory (VmRSS of PID) before and after, in KiB.

usage: connections.py HOST PORT PID [N]
"""

import socket
import sys
import time

BODY = b'{"log":"Dec 17 03:04:05 web1 sshd[812]: Accepted publickey for root","host":"web1"}'


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


def read_answer(sock):
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("the relay closed a connection")
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("the relay closed a connection")
        body += chunk
    status = head.split(b" ", 2)[1]
    if status != b"200":
        raise RuntimeError(f"answer {status.decode()}: {body!r}")


def main():
    host, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    request = (f"POST /client-logging/api/v1/post HTTP/1.1\r\nHost: {host}\r\n"
               f"API_KEY: demo-company:demo-key\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(BODY)}\r\n\r\n").encode() + BODY
    before = rss_kib(pid)
    sockets = []
    for _ in range(count):
        sock = socket.create_connection((host, port), timeout=30)
        sock.sendall(request)
        sockets.append(sock)
    for sock in sockets:
        read_answer(sock)
    time.sleep(1)
    after = rss_kib(pid)
    print(f"connections={count} rss_before_kib={before} rss_idle_kib={after}")
    for sock in sockets:
        sock.close()


if __name__ == "__main__":
    main()
