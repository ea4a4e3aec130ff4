#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, sends one request on each and reads its whole
answer (so every connection has been through the server's full path), then holds them all idle
and prints the server's resident memory (VmRSS of PID) before and after, in KiB.

usage: held_connections.py HOST PORT PID [N] [--status CODE] [--method M] [--path P]
                           [--header "Name: value"]... [--body TEXT]
"""

import argparse
import socket
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


def recv_more(sock, data):
    chunk = sock.recv(4096)
    if not chunk:
        raise RuntimeError("the server closed a connection")
    return data + chunk


def read_answer(sock, want_status):
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer = recv_more(sock, answer)
    head, _, body = answer.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body = recv_more(sock, body)
    status = int(head.split(b" ", 2)[1])
    if want_status is not None and status != want_status:
        raise RuntimeError(f"answer {status}: {body!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("pid", type=int)
    parser.add_argument("count", type=int, nargs="?", default=1000)
    parser.add_argument("--status", type=int, help="the status every answer must have")
    parser.add_argument("--method", default="GET")
    parser.add_argument("--path", default="/")
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--body", default="")
    args = parser.parse_args()

    body = args.body.encode()
    head = [f"{args.method} {args.path} HTTP/1.1", f"Host: {args.host}", *args.header]
    if body:
        head.append(f"Content-Length: {len(body)}")
    request = ("\r\n".join(head) + "\r\n\r\n").encode() + body
    before = rss_kib(args.pid)
    sockets = []
    for _ in range(args.count):
        sock = socket.create_connection((args.host, args.port), timeout=30)
        sock.sendall(request)
        sockets.append(sock)
    for sock in sockets:
        read_answer(sock, args.status)
    time.sleep(1)
    after = rss_kib(args.pid)
    print(f"connections={args.count} rss_before_kib={before} rss_idle_kib={after}")
    for sock in sockets:
        sock.close()


if __name__ == "__main__":
    main()
