#!/usr/bin/env python3
"""Whole-process benchmark of console streams that never read: STREAMS (200) event streams of
one server's console are opened and then left unread while the server floods LINES (100,000)
lines. Reports the program's resident memory when idle, at its peak during the flood, and for
60 seconds after the streams close.

Run against a Release build:  make build && python3 bench/startup/stalled_streams_bench.py build/quarvane
"""
import json
import os
import shutil
import socket
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from startup_bench import rss_after, rss_mib, start, stub_server  # noqa: E402

STREAMS = int(os.environ.get("STREAMS", "200"))
LINES = int(os.environ.get("LINES", "100000"))

# Stands in for java: "Done", then the flood once asked for on standard input.
STUB = r'''#!/usr/bin/env python3
import sys
out = sys.stdout
out.write("[00:00:00] [Server thread/INFO]: Done (0.100s)! For help, type \"help\"\n")
out.flush()
for cmd in sys.stdin:
    if cmd.startswith("flood"):
        n = int(cmd.split()[1])
        for k in range(0, n, 1000):
            out.write("".join("[12:00:00] [Server thread/INFO]: Flood line %d of %d with some text\n"
                              % (i, n) for i in range(k, min(n, k + 1000))))
        out.flush()
    if cmd.startswith("stop"):
        break
'''


def call(port, token, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(),
                                 headers={"X-Token": token, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/quarvane"
    data = tempfile.mkdtemp(prefix="qv-stalled-bench-")
    try:
        stub_server(data, "B", STUB)
        p, _, port, token = start(binary, data)
        assert call(port, token, "/api/instances/B/start", {}).get("ok")
        time.sleep(2)
        idle = rss_mib(p.pid)
        socks = []
        for _ in range(STREAMS):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", int(port)))
            s.sendall(f"GET /api/instances/B/console HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      f"X-Token: {token}\r\n\r\n".encode())
            socks.append(s)
        time.sleep(1)
        assert call(port, token, "/api/instances/B/command", {"cmd": f"flood {LINES}"}).get("ok")
        peak = idle
        t_end = time.time() + 15
        while time.time() < t_end:
            peak = max(peak, rss_mib(p.pid))
            time.sleep(0.1)
        for s in socks:
            s.close()
        after = rss_after(p.pid)
        print(f"{STREAMS} stalled streams, {LINES} lines: idle {idle:.1f} MiB, peak {peak:.1f} MiB")
        print("after the streams closed: " + ", ".join(f"{s} s {m:.1f} MiB" for s, m in after))
        call(port, token, "/api/instances/B/command", {"cmd": "stop"})
        p.terminate()
        p.wait(timeout=40)
    finally:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
