#!/usr/bin/env python3
"""Stands in for the system log of the demo: binds a Unix datagram socket and appends every
message it receives, as one line, to a file, so that the demo can show what vorlan-ssh logs.

usage: syslog_sink.py SOCKET_PATH OUTPUT_FILE     (stops on SIGTERM or SIGINT)
"""

import os
import signal
import socket
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    path, output = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    # vorlan-ssh runs as the account of its configuration, which need not be ours.
    os.chmod(path, 0o666)
    with open(output, "a", encoding="utf-8", errors="replace") as sink:
        try:
            while True:
                datagram = sock.recv(1 << 16)
                text = datagram.decode("utf-8", errors="replace").rstrip("\n")
                sink.write(text.replace("\n", "\\n") + "\n")
                sink.flush()
        except KeyboardInterrupt:
            pass
        finally:
            sock.close()
            os.unlink(path)


if __name__ == "__main__":
    main()
