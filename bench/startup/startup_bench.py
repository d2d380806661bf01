#!/usr/bin/env python3
"""Whole-process benchmark of the program's start-up and idle footprint.

Measures, on a data folder with N registered servers (default 10, stopped):
  - the time from exec to the first answer of GET /api/app (median of several starts);
  - the resident memory of the idle program a few seconds after start (VmRSS and VmHWM);
  - the time from SIGINT to the exit right after the start line, while the start-up Java scan
    probes three Javas that each take a second to answer (as JVMs on a cold disk do).

Run against a Release build:  make build && python3 bench/startup/startup_bench.py build/quarvane
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

START = re.compile(rb"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)")


def make_servers(data, n):
    for i in range(n):
        d = os.path.join(data, "servers", f"S{i}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "server.properties"), "w") as f:
            f.write(f"server-port={30000 + i}\nlevel-name=world\n")
        with open(os.path.join(d, "eula.txt"), "w") as f:
            f.write("eula=true\n")
        doc = {
            "name": f"S{i}", "core": "vanilla", "mc": "1.20.1", "build": "",
            "javaMajor": 17, "javaPath": "/usr/bin/java", "xmxMb": 2048, "xmsMb": 1024,
            "launchTarget": "jar:server.jar", "policies": {"crashRestart": False},
            "createdAt": "2026-12-14T10:00:00Z",
        }
        with open(os.path.join(d, "instance.json"), "w") as f:
            json.dump(doc, f, indent=2)


def stub_server(data, name, stub_text):
    """Registers server `name` in the data folder whose "java" is the given script."""
    d = os.path.join(data, "servers", name)
    os.makedirs(d)
    stub = os.path.join(data, "java-stub")
    with open(stub, "w") as f:
        f.write(stub_text)
    os.chmod(stub, 0o755)
    open(os.path.join(d, "server.jar"), "w").close()
    with open(os.path.join(d, "eula.txt"), "w") as f:
        f.write("eula=true\n")
    with open(os.path.join(d, "server.properties"), "w") as f:
        f.write("server-port=0\n")
    with open(os.path.join(d, "instance.json"), "w") as f:
        json.dump({"name": name, "core": "vanilla", "mc": "1.20.1", "build": "",
                   "javaMajor": 17, "javaPath": stub, "xmxMb": 1024, "xmsMb": 512,
                   "launchTarget": "jar:server.jar", "policies": {"crashRestart": False},
                   "createdAt": "2026-12-14T10:00:00Z"}, f)


def start(binary, data):
    env = dict(os.environ, QUARVANE_DATA_DIR=data)
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "-nogui", "-port", "0"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    line = p.stdout.readline()
    m = START.search(line)
    if not m:
        p.kill()
        raise SystemExit("no start line: %r" % line)
    port, token = m.group(1).decode(), m.group(2).decode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/app", headers={"X-Token": token})
    while True:
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                body = json.load(r)
                break
        except OSError:
            time.sleep(0.002)
    elapsed = time.perf_counter() - t0
    assert body.get("ok"), body
    return p, elapsed, port, token


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_mib(pid):
    return status_kib(pid, "VmRSS") / 1024


def rss_after(pid):
    """The resident size 1, 5, 15, 30 and 60 s from now: [(seconds, MiB)]."""
    after = []
    for sec in range(1, 61):
        time.sleep(1)
        if sec in (1, 5, 15, 30, 60):
            after.append((sec, rss_mib(pid)))
    return after


SLOW_JAVA = "#!/bin/sh\nsleep 1\necho 'openjdk version \"17.0.8\"' >&2\n"


def stop_during_scan(binary, rounds):
    """SIGINT -> exit in ms, each on a fresh data folder right after the start line."""
    stubs = tempfile.mkdtemp(prefix="qv-slow-java-")
    dirs = []
    for i in range(3):
        d = os.path.join(stubs, str(i))
        os.makedirs(d)
        with open(os.path.join(d, "java"), "w") as f:
            f.write(SLOW_JAVA)
        os.chmod(os.path.join(d, "java"), 0o755)
        dirs.append(d)
    env = dict(os.environ, PATH=":".join(dirs + [os.environ.get("PATH", "")]))
    times = []
    try:
        for _ in range(rounds):
            data = tempfile.mkdtemp(prefix="qv-stop-bench-")
            p = subprocess.Popen([binary, "-nogui", "-port", "0"],
                                 env=dict(env, QUARVANE_DATA_DIR=data),
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if not START.search(p.stdout.readline()):
                p.kill()
                raise SystemExit("no start line")
            t0 = time.perf_counter()
            p.send_signal(signal.SIGINT)
            p.wait(timeout=60)
            times.append((time.perf_counter() - t0) * 1000)
            shutil.rmtree(data, ignore_errors=True)
    finally:
        shutil.rmtree(stubs, ignore_errors=True)
    return times


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/quarvane"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = int(os.environ.get("QV_BENCH_ROUNDS", "7"))
    data = tempfile.mkdtemp(prefix="qv-startup-bench-")
    try:
        make_servers(data, n)
        times = []
        for _ in range(rounds):
            p, elapsed, _, _ = start(binary, data)
            times.append(elapsed * 1000)
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)
        p, _, port, token = start(binary, data)
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/instances",
                                     headers={"X-Token": token})
        with urllib.request.urlopen(req, timeout=5) as r:
            listed = len(json.load(r)["data"])
        time.sleep(5)  # let the background Java scan and update check settle
        rss = status_kib(p.pid, "VmRSS")
        hwm = status_kib(p.pid, "VmHWM")
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=30)
        print(f"servers listed: {listed}")
        print(f"exec -> GET /api/app: median {statistics.median(times):.1f} ms, "
              f"min {min(times):.1f} ms, max {max(times):.1f} ms over {rounds} starts")
        print(f"idle resident memory: {rss / 1024:.1f} MiB (peak {hwm / 1024:.1f} MiB)")
        stops = stop_during_scan(binary, rounds)
        print(f"SIGINT -> exit during the Java scan: median {statistics.median(stops):.1f} ms, "
              f"min {min(stops):.1f} ms, max {max(stops):.1f} ms over {rounds} stops")
    finally:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
