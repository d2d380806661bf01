#!/usr/bin/env python3
"""Whole-process benchmarks of the web server's connection handling, against one or two builds
side by side:

  rps     GET /api/app with 50 keep-alive clients for 5 s: requests per second
  idle    5,000 idle connections: /api/app latency while they are open, threads, resident memory
  bodies  100 parallel 8 MiB PUT /api/config bodies: answers and peak resident memory

Run:  python3 bench/startup/http_load_bench.py MODE build/quarvane [other/quarvane]
"""
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from startup_bench import start, status_kib  # noqa: E402

CLIENTS = 50
SECONDS = 5


def read_reply(s, buf):
    """Reads one reply with a Content-Length from the socket; returns (status, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(buf) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed")
        buf += chunk
    return int(head.split(b" ", 2)[1]), buf[length:]


def client(port, token, until, out):
    s = socket.create_connection(("127.0.0.1", int(port)))
    req = (f"GET /api/app HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Token: {token}\r\n\r\n").encode()
    n, buf = 0, b""
    while time.time() < until:
        s.sendall(req)
        st, buf = read_reply(s, buf)
        assert st == 200, st
        n += 1
    out.put(n)


def rps(binary):
    data = tempfile.mkdtemp(prefix="qv-http-bench-")
    try:
        p, _, port, token = start(binary, data)
        q = multiprocessing.Queue()
        until = time.time() + SECONDS
        procs = [multiprocessing.Process(target=client, args=(port, token, until, q))
                 for _ in range(CLIENTS)]
        for pr in procs:
            pr.start()
        total = sum(q.get() for _ in procs)
        for pr in procs:
            pr.join()
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=40)
        return total / SECONDS
    finally:
        shutil.rmtree(data, ignore_errors=True)


def app_ms(port, token):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    s.sendall(f"GET /api/app HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Token: {token}\r\n"
              "Connection: close\r\n\r\n".encode())
    st, _ = read_reply(s, b"")
    s.close()
    return st, (time.perf_counter() - t0) * 1000


def idle(binary, count=5000):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    data = tempfile.mkdtemp(prefix="qv-http-bench-")
    try:
        p, _, port, token = start(binary, data)
        threads0 = status_kib(p.pid, "Threads")
        conns = []
        for _ in range(count):
            try:
                conns.append(socket.create_connection(("127.0.0.1", int(port)), timeout=5))
            except OSError:
                break
        time.sleep(1)
        alive = p.poll() is None
        lat = []
        for _ in range(20):
            try:
                st, ms = app_ms(port, token)
                lat.append(ms if st == 200 else float("inf"))
            except OSError:
                lat.append(float("inf"))
        threads = status_kib(p.pid, "Threads") if alive else 0
        rss = status_kib(p.pid, "VmRSS") / 1024 if alive else 0
        for c in conns:
            c.close()
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=40)
        return (f"{len(conns)} connections, program alive: {alive}, /api/app median "
                f"{statistics.median(lat):.1f} ms (max {max(lat):.1f}), threads {threads0} -> "
                f"{threads}, resident {rss:.0f} MiB")
    finally:
        shutil.rmtree(data, ignore_errors=True)


def put_body(port, token, body, results):
    try:
        s = socket.create_connection(("127.0.0.1", int(port)), timeout=120)
        s.sendall(f"PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Token: {token}\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                  "Connection: close\r\n\r\n".encode())
        s.sendall(body)
        st, _ = read_reply(s, b"")
        results.append(st)
    except OSError as e:
        results.append(str(e))


def bodies(binary, count=100, size=8 << 20):
    data = tempfile.mkdtemp(prefix="qv-http-bench-")
    try:
        p, _, port, token = start(binary, data)
        rss0 = status_kib(p.pid, "VmRSS") / 1024
        pad = size - 40
        body = b'{"chromeColor":"' + b"a" * pad + b'"}'
        results, threads = [], []
        peak = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                if p.poll() is not None:
                    return
                peak[0] = max(peak[0], status_kib(p.pid, "VmRSS") / 1024)
                time.sleep(0.05)

        w = threading.Thread(target=watch)
        w.start()
        t0 = time.time()
        for _ in range(count):
            t = threading.Thread(target=put_body, args=(port, token, body, results))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        done.set()
        w.join()
        took = time.time() - t0
        alive = p.poll() is None
        if alive:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=40)
        statuses = {}
        for r in results:
            statuses[r] = statuses.get(r, 0) + 1
        return (f"{count} x {size >> 20} MiB: answers {statuses}, {took:.1f} s, resident "
                f"{rss0:.0f} -> peak {peak[0]:.0f} MiB, alive {alive}")
    finally:
        shutil.rmtree(data, ignore_errors=True)


def main():
    mode = sys.argv[1]
    for binary in sys.argv[2:]:
        if mode == "rps":
            print(f"{binary}: {rps(binary):.0f} requests/s with {CLIENTS} keep-alive clients")
        elif mode == "idle":
            print(f"{binary}: {idle(binary)}")
        elif mode == "bodies":
            print(f"{binary}: {bodies(binary)}")


if __name__ == "__main__":
    main()
