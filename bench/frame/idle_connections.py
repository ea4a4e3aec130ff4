#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, sends one request on each and reads its answer,
then holds them all idle and prints the server's resident memory (VmRSS of PID) in KiB.

usage: idle_connections.py HOST PORT PID [N]
"""

import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


def main():
    host, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    request = f"GET /api/v1/query/vorlan/all_users HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    before = rss_kib(pid)
    sockets = []
    for _ in range(count):
        sock = socket.create_connection((host, port), timeout=10)
        sock.sendall(request)
        sockets.append(sock)
    for sock in sockets:
        answer = b""
        while b"\r\n\r\n" not in answer or not answer.endswith(b"}"):
            chunk = sock.recv(4096)
            if not chunk:
                raise RuntimeError("server closed a connection")
            answer += chunk
    time.sleep(1)
    after = rss_kib(pid)
    print(f"connections={count} rss_before_kib={before} rss_idle_kib={after}")
    for sock in sockets:
        sock.close()


if __name__ == "__main__":
    main()
