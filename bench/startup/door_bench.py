#!/usr/bin/env python3
"""What the server folders' door costs, old build beside new, measured in turn.

  python3 bench/startup/door_bench.py OLD_BINARY NEW_BINARY [all|list|mods|start]

Both builds run on data folders made alike (one program per data folder) and are asked in
turn, round after round, so that each sees the same disk and load:
  - list:  GET /api/instances with 50 and with 200 servers (median of 41 answers each) and the
           system calls one listing makes (strace -c on every thread of the program, the fewest
           of three; idle threads add a few);
  - mods:  GET /api/instances/{name}/mods of a server with 300 jars, read once before so the
           jars' records are cached (median of 41 answers) and the system calls of one;
  - start: exec to the first answer of GET /api/app with 200 servers (median of 11 starts) and
           how many times each server folder is opened by its path during a start.
Each figure is printed old beside new with new/old. strace comes from Debian (apt-get install
strace). Run against Release builds of both (make build).
"""
import http.client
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
import zipfile

START = re.compile(rb"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)")
ROUNDS = int(os.environ.get("QV_BENCH_ROUNDS", "41"))
STARTS = int(os.environ.get("QV_BENCH_STARTS", "11"))


def make_server(data, name, core="vanilla", port=30000):
    d = os.path.join(data, "servers", name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "server.properties"), "w") as f:
        f.write(f"#Minecraft server properties\nmotd=A server called {name}\nmax-players=20\n"
                f"server-port={port}\nlevel-name=world\nonline-mode=true\n")
    with open(os.path.join(d, "eula.txt"), "w") as f:
        f.write("eula=true\n")
    with open(os.path.join(d, "instance.json"), "w") as f:
        json.dump({"name": name, "core": core, "mc": "1.20.1", "build": "", "javaMajor": 17,
                   "javaPath": "/usr/bin/java", "xmxMb": 2048, "xmsMb": 1024,
                   "launchTarget": "jar:server.jar", "policies": {"crashRestart": False},
                   "createdAt": "2026-12-14T10:00:00Z"}, f, indent=2)
    return d


def make_servers(data, n):
    for i in range(n):
        make_server(data, f"S{i}", port=30000 + i)


def make_mods(data, jars):
    d = make_server(data, "Modded", core="fabric", port=29999)
    mods = os.path.join(d, "mods")
    os.makedirs(mods)
    for i in range(jars):
        with zipfile.ZipFile(os.path.join(mods, f"mod-{i:03d}.jar"), "w") as z:
            z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
            z.writestr("fabric.mod.json", json.dumps(
                {"schemaVersion": 1, "id": f"mod{i}", "version": "1.0.0", "name": f"Mod {i}",
                 "depends": {"fabricloader": ">=0.14", "java": ">=17"}}))


class Program:
    def __init__(self, binary, data):
        self.binary, self.data = binary, data
        t0 = time.perf_counter()
        self.p = subprocess.Popen([binary, "-nogui", "-port", "0"],
                                  env=dict(os.environ, QUARVANE_DATA_DIR=data),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        m = START.search(self.p.stdout.readline())
        if not m:
            self.p.kill()
            raise SystemExit(f"{binary}: no start line")
        self.port, self.token = int(m.group(1)), m.group(2).decode()
        self.conn = None
        while True:
            try:
                self.get("/api/app")
                break
            except OSError:
                self.conn = None
                time.sleep(0.002)
        self.started_ms = (time.perf_counter() - t0) * 1000

    def get(self, path):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        self.conn.request("GET", path, headers={"X-Token": self.token})
        r = self.conn.getresponse()
        body = json.loads(r.read())
        if not body.get("ok"):
            raise SystemExit(f"{path}: {body}")
        return body["data"]

    def timed(self, path):
        t0 = time.perf_counter()
        self.get(path)
        return (time.perf_counter() - t0) * 1000

    def syscalls(self, path, tries=3):
        """The fewest system calls one answer took over `tries` (all threads, strace -c)."""
        best = None
        for _ in range(tries):
            out = os.path.join(self.data, "strace.txt")
            # -f on a process attaches to every thread it has and every one it starts.
            s = subprocess.Popen(["strace", "-qq", "-f", "-c", "-o", out, "-p", str(self.p.pid)],
                                 stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # strace is attached once it has stopped every thread once
            self.get(path)
            s.send_signal(signal.SIGINT)
            s.wait(timeout=30)
            if not os.path.exists(out):
                print(f"strace could not attach to the program (exit {s.returncode}): "
                      "no system call count", flush=True)
                return None
            with open(out) as f:
                total = [line for line in f if line.rstrip().endswith("total")]
            # "% time  seconds  usecs/call  calls  [errors]  total"
            calls = int(total[-1].split()[3]) if total else 0
            best = calls if best is None else min(best, calls)
        return best

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=60)


def report(what, old, new, unit, fmt="{:.2f}"):
    if old is None or new is None:
        return
    ratio = new / old if old else float("nan")
    print(f"{what}: old {fmt.format(old)} {unit}, new {fmt.format(new)} {unit}, "
          f"new/old {ratio:.2f}x", flush=True)


def alternate(progs, path, rounds):
    times = {k: [] for k in progs}
    for _ in range(rounds):
        for k, p in progs.items():
            times[k].append(p.timed(path))
    return {k: statistics.median(v) for k, v in times.items()}


def twin_data(builder):
    """Two data folders made alike, one per build."""
    out = {}
    for k in ("old", "new"):
        d = tempfile.mkdtemp(prefix=f"qv-door-bench-{k}-")
        builder(d)
        out[k] = d
    return out


def bench_list(bins):
    for n in (50, 200):
        datas = twin_data(lambda d: make_servers(d, n))
        progs = {}
        try:
            progs = {k: Program(bins[k], datas[k]) for k in ("old", "new")}
            for p in progs.values():
                assert len(p.get("/api/instances")) == n
            med = alternate(progs, "/api/instances", ROUNDS)
            report(f"GET /api/instances, {n} servers, median of {ROUNDS}", med["old"], med["new"],
                   "ms")
            calls = {k: p.syscalls("/api/instances") for k, p in progs.items()}
            report(f"GET /api/instances, {n} servers, system calls", calls["old"], calls["new"],
                   "", "{}")
        finally:
            for p in progs.values():
                p.stop()
            for d in datas.values():
                shutil.rmtree(d, ignore_errors=True)


def bench_mods(bins):
    datas = twin_data(lambda d: make_mods(d, 300))
    progs = {}
    path = "/api/instances/Modded/mods"
    try:
        progs = {k: Program(bins[k], datas[k]) for k in ("old", "new")}
        for p in progs.values():
            assert p.get(path)["count"] == 300  # and the records are cached from here on
        med = alternate(progs, path, ROUNDS)
        report(f"mods list, 300 jars, median of {ROUNDS}", med["old"], med["new"], "ms")
        calls = {k: p.syscalls(path) for k, p in progs.items()}
        report("mods list, 300 jars, system calls", calls["old"], calls["new"], "", "{}")
    finally:
        for p in progs.values():
            p.stop()
        for d in datas.values():
            shutil.rmtree(d, ignore_errors=True)


def folder_opens(binary, data, n):
    """Opens of the server folders by their paths during one start, per server."""
    log = os.path.join(data, "opens.txt")
    s = subprocess.Popen(["strace", "-qq", "-f", "-e", "trace=open,openat,openat2", "-o", log,
                          binary, "-nogui", "-port", "0"],
                         env=dict(os.environ, QUARVANE_DATA_DIR=data), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    m = START.search(s.stdout.readline())
    if not m:
        s.kill()
        raise SystemExit(f"{binary}: no start line under strace")
    conn = http.client.HTTPConnection("127.0.0.1", int(m.group(1)), timeout=60)
    conn.request("GET", "/api/app", headers={"X-Token": m.group(2).decode()})
    conn.getresponse().read()
    # The program, not strace, is told to quit.
    with open(f"/proc/{s.pid}/task/{s.pid}/children") as f:
        for pid in f.read().split():
            os.kill(int(pid), signal.SIGTERM)
    s.wait(timeout=120)
    servers = os.path.join(os.path.realpath(data), "servers")
    folder = re.compile(r'"' + re.escape(servers) + r'/S\d+/?"')
    with open(log) as f:
        count = sum(1 for line in f if folder.search(line) and "= -1" not in line)
    return count / n


def bench_start(bins):
    n = 200
    datas = twin_data(lambda d: make_servers(d, n))
    try:
        times = {"old": [], "new": []}
        for _ in range(STARTS):
            for k in ("old", "new"):
                p = Program(bins[k], datas[k])
                times[k].append(p.started_ms)
                p.stop()
        report(f"start with {n} servers (exec -> GET /api/app), median of {STARTS}",
               statistics.median(times["old"]), statistics.median(times["new"]), "ms", "{:.1f}")
        opens = {k: folder_opens(bins[k], datas[k], n) for k in ("old", "new")}
        report(f"start with {n} servers, opens of each server folder by its path", opens["old"],
               opens["new"], "", "{:.1f}")
    finally:
        for d in datas.values():
            shutil.rmtree(d, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    bins = {"old": sys.argv[1], "new": sys.argv[2]}
    what = sys.argv[3] if len(sys.argv) > 3 else "all"
    if shutil.which("strace") is None:
        raise SystemExit("strace is missing: apt-get install strace")
    if what in ("all", "list"):
        bench_list(bins)
    if what in ("all", "mods"):
        bench_mods(bins)
    if what in ("all", "start"):
        bench_start(bins)


if __name__ == "__main__":
    main()
