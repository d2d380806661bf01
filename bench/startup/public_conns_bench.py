#!/usr/bin/env python3
"""Whole-process benchmark of connections that only ask for the page's files: CONNS (10,050)
connections from loopback each send `GET /` and then ask for a missing font every 4 s, for
SECONDS (25) seconds, reopened when the program closes them. Meanwhile the owner's GET /api/app
(with the token, on a new connection each time) is timed. Reports the program's resident memory
when idle, at its peak during the flood, and for 60 seconds after the connections close, with the
owner's slowest answer and how many of the owner's calls failed.

Run against a Release build:  make build && python3 bench/startup/public_conns_bench.py build/quarvane
(the process raises its own open-file limit to the hard one; CONNS needs that many descriptors)
"""
import os
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from startup_bench import rss_after, rss_mib, start  # noqa: E402

CONNS = int(os.environ.get("CONNS", "10050"))
SECONDS = float(os.environ.get("SECONDS", "25"))


def owner_calls(port, token, stop, out):
    """The owner's page call, again and again until stop is set: (slowest seconds, failures)."""
    slowest, failed, calls = 0.0, 0, 0
    while not stop.is_set():
        t0 = time.perf_counter()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/app", headers={"X-Token": token})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                r.read()
        except OSError:
            failed += 1
        calls += 1
        slowest = max(slowest, time.perf_counter() - t0)
        time.sleep(0.2)
    out.extend([slowest, failed, calls])


def flood(port, pid):
    """Keeps CONNS connections asking for the page's files; returns (peak MiB, connections made)."""
    sel = selectors.DefaultSelector()
    host = f"Host: 127.0.0.1:{port}\r\n"
    made = 0
    conns = {}

    def open_one(i):
        nonlocal made
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        made += 1
        conns[s] = [i, False, time.time() + 4]
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, i)

    for i in range(CONNS):
        open_one(i)
    peak = rss_mib(pid)
    end = time.time() + SECONDS
    last_rss = 0.0
    while time.time() < end:
        for key, ev in sel.select(timeout=0.2):
            s = key.fileobj
            st = conns[s]
            if ev & selectors.EVENT_WRITE and not st[1]:
                try:
                    s.send(f"GET / HTTP/1.1\r\n{host}\r\n".encode())
                    st[1] = True
                    sel.modify(s, selectors.EVENT_READ, key.data)
                except OSError:
                    pass
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                del conns[s]
                open_one(st[0])
        now = time.time()
        for s, st in list(conns.items()):
            if st[1] and now >= st[2]:
                st[2] = now + 4
                try:
                    s.send(f"GET /fonts/missing-{st[0]}.woff2 HTTP/1.1\r\n{host}\r\n".encode())
                except OSError:
                    pass
        if now - last_rss > 0.2:
            last_rss = now
            peak = max(peak, rss_mib(pid))
    for s in list(conns):
        sel.unregister(s)
        s.close()
    return peak, made


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/quarvane"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    data = tempfile.mkdtemp(prefix="qv-public-conns-bench-")
    try:
        p, _, port, token = start(binary, data)
        port = int(port)
        time.sleep(3)
        idle = rss_mib(p.pid)
        stop = threading.Event()
        owner = []
        t = threading.Thread(target=owner_calls, args=(port, token, stop, owner))
        t.start()
        peak, made = flood(port, p.pid)
        stop.set()
        t.join()
        after = rss_after(p.pid)
        print(f"{CONNS} connections asking for the page's files for {SECONDS:.0f} s "
              f"({made} opened): idle {idle:.1f} MiB, peak {peak:.1f} MiB")
        print("after they closed: " + ", ".join(f"{s} s {m:.1f} MiB" for s, m in after))
        left = after[-1][1] - idle
        print(f"60 s after: {left:.1f} MiB above idle "
              f"({'within' if left <= 20 else 'over'} the 20 MiB allowed)")
        print(f"owner's GET /api/app during the flood: {owner[2]} calls, slowest {owner[0]:.2f} s, "
              f"{owner[1]} failed")
        p.terminate()
        p.wait(timeout=40)
    finally:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
