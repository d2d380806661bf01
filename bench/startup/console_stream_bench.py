#!/usr/bin/env python3
"""Whole-process benchmark of console streams: a server printing RATE lines per second (1,000
by default; RATE=100000 for a flood) to STREAMS open console streams (20 by default). Reports the
median and 99th-percentile line latency (print to arrival), how many lines any reader lost, and
the program's CPU time per line printed.

Run against a Release build:  make build && python3 bench/startup/console_stream_bench.py build/quarvane
(STREAMS=200 in the environment for 200 streams; READER=build/bench/web/console_reader to read
with the one-thread C++ reader instead of a Python thread per stream, which cannot keep up with
200 streams).
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from startup_bench import start, stub_server  # noqa: E402

STREAMS = int(os.environ.get("STREAMS", "20"))  # STREAMS=200 for the many-viewers figure
RATE = int(os.environ.get("RATE", "1000"))
SECONDS = int(os.environ.get("SECONDS", "10"))

# Stands in for java: prints "Done" and then numbered lines stamped with the wall clock, written
# every 10 ms in one piece, as a logging server's buffered output arrives.
STUB = r'''#!/usr/bin/env python3
import sys, time
out = sys.stdout
out.write("[00:00:00] [Server thread/INFO]: Done (0.100s)! For help, type \"help\"\n")
out.flush()
total, rate = %d, %d
n, t0 = 0, time.time()
while n < total:
    due = min(total, int((time.time() - t0) * rate) + 1)
    now = time.time()
    parts = []
    while n < due:
        n += 1
        parts.append("[12:00:00] [Server thread/INFO]: BENCH %%d %%.6f\n" %% (n, now))
    out.write("".join(parts))
    out.flush()
    time.sleep(0.01)
sys.stdin.readline()
''' % (RATE * SECONDS, RATE)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reader(port, token, results, ready):
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall(f"GET /api/instances/B/console HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              f"X-Token: {token}\r\nAccept: text/event-stream\r\n\r\n".encode())
    ready.set()
    buf = b""
    seen, lat = set(), []
    s.settimeout(SECONDS + 10)
    try:
        while len(seen) < RATE * SECONDS:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if not line.startswith(b"data: "):
                    continue
                text = json.loads(line[6:])
                if "BENCH " in text:
                    _, n, ts = text[text.index("BENCH "):].split()
                    seen.add(int(n))
                    lat.append((time.time() - float(ts)) * 1000)
    except OSError:
        pass
    results.append((seen, lat))


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/quarvane"
    data = tempfile.mkdtemp(prefix="qv-console-bench-")
    try:
        stub_server(data, "B", STUB)
        p, _, port, token = start(binary, data)
        if os.environ.get("READER"):
            r = subprocess.Popen([os.environ["READER"], str(port), token, "B", str(STREAMS),
                                  str(RATE * SECONDS), str(SECONDS + 30)],
                                 stdout=subprocess.PIPE, text=True)
            assert r.stdout.readline().strip() == "ready"
            time.sleep(0.5)
            req = urllib.request.Request(f"http://127.0.0.1:{port}/api/instances/B/start",
                                         data=b"{}", headers={"X-Token": token,
                                                              "Content-Type": "application/json"})
            cpu0 = cpu_seconds(p.pid)
            with urllib.request.urlopen(req, timeout=10) as resp:
                assert json.load(resp).get("ok")
            print(r.stdout.read(), end="")
            print(f"program CPU per line printed: "
                  f"{(cpu_seconds(p.pid) - cpu0) / (RATE * SECONDS) * 1e6:.2f} us "
                  f"({STREAMS} streams, {RATE} lines/s)")
            r.wait()
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=40)
            return
        results, threads = [], []
        for _ in range(STREAMS):
            ready = threading.Event()
            t = threading.Thread(target=reader, args=(port, token, results, ready))
            t.start()
            ready.wait()
            threads.append(t)
        time.sleep(0.5)
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/instances/B/start", data=b"{}",
                                     headers={"X-Token": token,
                                              "Content-Type": "application/json"})
        cpu0 = cpu_seconds(p.pid)
        with urllib.request.urlopen(req, timeout=10) as r:
            assert json.load(r).get("ok")
        for t in threads:
            t.join()
        cpu = cpu_seconds(p.pid) - cpu0
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=40)
        all_lat = [x for _, lat in results for x in lat]
        lost = [RATE * SECONDS - len(seen) for seen, _ in results]
        all_lat.sort()
        print(f"streams: {len(results)}, lines per stream: {RATE * SECONDS}, lost per stream: "
              f"max {max(lost)}")
        print(f"latency: median {statistics.median(all_lat):.2f} ms, "
              f"p99 {all_lat[int(len(all_lat) * 0.99)]:.2f} ms, max {all_lat[-1]:.2f} ms")
        print(f"program CPU per line printed: {cpu / (RATE * SECONDS) * 1e6:.2f} us "
              f"({STREAMS} streams, {RATE} lines/s)")
    finally:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
