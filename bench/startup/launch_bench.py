#!/usr/bin/env python3
"""Whole-process benchmark of a server's start with a long class path, on a second disk.

A server adopted from another file system than the data folder (a tmpfs, /dev/shm by default),
started through an argument file (unix_args.txt, as Forge and NeoForge lay one out) that names
LIBS libraries of LIB_KIB KiB each beside the fake server's jar. Per start it measures:
  - the time from the start request to the JVM's first console line;
  - the time the start request itself takes to answer;
  - the bytes the start wrote into the data folder (the blocks of every file in it written since
    the start request, hard links to the server's own files aside: a start that copies its
    libraries shows here).

Each program given runs on a data folder and a server folder of its own; starts alternate
between them, round after round, so each sees the same disk and page-cache weather. Stopped
between starts.

  python3 bench/startup/launch_bench.py --jar build-test/tests/fixtures/fakeserver/fakeserver.jar \\
      old=/tmp/old/quarvane new=build-bench/quarvane

Skips (exit 0, with the reason) when the tmpfs is on the data folder's file system or missing.
With --same-disk the server is adopted from the data folder's own file system instead, where a
start may hard-link what it checked. With --classes N a class folder of N class files, in
packages four levels down, is on the class path too: a start makes it again file by file in its
launch folder (run it with --same-disk --libs 0, where the links are made).
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

START = re.compile(rb"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)")
JAVA_CANDIDATES = ["/usr/lib/jvm/java-17-openjdk-amd64/bin/java", "/usr/bin/java"]


def java_path():
    for c in [os.environ.get("QV_JAVA")] + JAVA_CANDIDATES:
        if c and os.path.exists(c):
            return os.path.realpath(c)
    raise SystemExit("no Java found (set QV_JAVA)")


def bytes_since(root, skip, since):
    """The blocks, in bytes, of the files below root (the folder `skip` aside) written since
    `since`; a hard link to a file of the server's shares that file's blocks and is not counted."""
    total = 0
    for dirpath, dirnames, filenames in os.walk(root):
        if os.path.realpath(dirpath) == skip:
            dirnames[:] = []
            continue
        for n in filenames:
            try:
                st = os.lstat(os.path.join(dirpath, n))
            except FileNotFoundError:
                continue
            if st.st_mtime >= since and st.st_nlink == 1:
                total += st.st_blocks * 512
    return total


def lay_classes(d, count):
    """A class folder of `count` small class files, 50 to a package four levels down, as a mod's
    classes unpacked lie; its name on the class path."""
    for i in range(count):
        pkg = os.path.join(d, "classes", "com", "example", f"mod{i // 500}", f"pkg{i // 50}")
        os.makedirs(pkg, exist_ok=True)
        with open(os.path.join(pkg, f"C{i}.class"), "wb") as f:
            f.write(b"\xca\xfe\xba\xbe" + os.urandom(2044))
    return "classes"


def lay_server(where, jar, libs, lib_kib, classes=0):
    d = tempfile.mkdtemp(prefix="qv-launch-bench-", dir=where)
    lib_dir = os.path.join(d, "libraries")
    os.makedirs(lib_dir)
    shutil.copyfile(jar, os.path.join(lib_dir, "fakeserver.jar"))
    # Incompressible and distinct, as real libraries are: a copy costs what it would there.
    names = ["libraries/fakeserver.jar"]
    if classes:
        names.append(lay_classes(d, classes))
    for i in range(libs):
        sub = os.path.join(lib_dir, "org", f"group{i % 30}", f"lib{i}", "1.0")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"lib{i}-1.0.jar"), "wb") as f:
            f.write(os.urandom(lib_kib * 1024))
        names.append(f"libraries/org/group{i % 30}/lib{i}/1.0/lib{i}-1.0.jar")
    with open(os.path.join(d, "unix_args.txt"), "w") as f:
        f.write("-cp " + ":".join(names) + "\nfakeserver.Main\n")
    with open(os.path.join(d, "eula.txt"), "w") as f:
        f.write("eula=true\n")
    with open(os.path.join(d, "server.properties"), "w") as f:
        f.write("server-port=0\nserver-ip=127.0.0.1\nonline-mode=false\n")
    with open(os.path.join(d, "instance.json"), "w") as f:
        json.dump({"name": "bench", "core": "forge", "mc": "1.20.1", "build": "47.2.0",
                   "javaMajor": 17, "javaPath": java_path(), "xmxMb": 512, "xmsMb": 0,
                   "launchTarget": "args:unix_args.txt", "policies": {"crashRestart": False},
                   "createdAt": "2026-12-14T10:00:00Z"}, f, indent=2)
    return d


class Program:
    def __init__(self, label, binary, server_dir):
        self.label = label
        self.home = tempfile.mkdtemp(prefix="qv-launch-bench-home-")
        self.data = os.path.join(self.home, "data")
        os.makedirs(self.data)
        self.server_dir = os.path.realpath(server_dir)
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"source": "auto", "onboarded": True, "tosAccepted": True,
                       "instanceDirs": [self.server_dir]}, f)
        env = dict(os.environ, QUARVANE_DATA_DIR=self.data, HOME=self.home,
                   XDG_CONFIG_HOME=os.path.join(self.home, "cfg"))
        self.proc = subprocess.Popen([binary, "-nogui", "-port", "0"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        m = START.search(self.proc.stdout.readline())
        if not m:
            self.proc.kill()
            raise SystemExit(f"{label}: no start line")
        self.base = f"http://127.0.0.1:{m.group(1).decode()}"
        self.token = m.group(2).decode()
        self.name = self.instance_name()

    def api(self, path, method="GET"):
        req = urllib.request.Request(self.base + path, method=method,
                                     headers={"X-Token": self.token})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.load(r)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def instance_name(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            _, j = self.api("/api/instances")
            for row in j.get("data") or []:
                return row["name"]
            time.sleep(0.05)
        raise SystemExit(f"{self.label}: the adopted server was not listed")

    def status(self):
        _, j = self.api("/api/instances")
        return next(r["status"] for r in j["data"] if r["name"] == self.name)

    def jvm_lines(self):
        """The JVM's console lines since the program's note of this start."""
        _, j = self.api(f"/api/instances/{self.name}/console/tail?lines=200")
        lines = [l.get("text", "") if isinstance(l, dict) else str(l)
                 for l in (j.get("data") or {}).get("lines", [])]
        at = max((i for i, l in enumerate(lines) if l.startswith("[Quarvane] 启动")), default=None)
        if at is None:
            return []
        return [l for l in lines[at + 1:] if not l.startswith("[Quarvane]")]

    def one_start(self):
        since = time.time() - 0.01
        t0 = time.perf_counter()
        code, j = self.api(f"/api/instances/{self.name}/start", method="POST")
        answered = time.perf_counter() - t0
        if code != 200:
            raise SystemExit(f"{self.label}: start refused: {j}")
        deadline = time.monotonic() + 120
        while not self.jvm_lines():
            if time.monotonic() > deadline:
                raise SystemExit(f"{self.label}: no console line from the JVM in 120 s")
            time.sleep(0.002)
        first = time.perf_counter() - t0
        written = bytes_since(self.data, self.server_dir, since)
        self.api(f"/api/instances/{self.name}/stop", method="POST")
        deadline = time.monotonic() + 120
        while self.status() != "stopped":
            if time.monotonic() > deadline:
                raise SystemExit(f"{self.label}: did not stop in 120 s")
            time.sleep(0.05)
        return first, answered, written

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+", help="LABEL=PATH of a built quarvane")
    ap.add_argument("--jar", required=True, help="the fake server's jar")
    ap.add_argument("--tmpfs", default="/dev/shm")
    ap.add_argument("--libs", type=int, default=300)
    ap.add_argument("--lib-kib", type=int, default=1024)
    ap.add_argument("--starts", type=int, default=5)
    ap.add_argument("--classes", type=int, default=0,
                    help="a class folder of this many class files on the class path too")
    ap.add_argument("--same-disk", action="store_true",
                    help="adopt the server from the data folder's own file system instead")
    a = ap.parse_args()
    if not os.path.isdir(a.tmpfs):
        print(f"skipped: no {a.tmpfs} to adopt the server from")
        return
    if a.same_disk:
        a.tmpfs = tempfile.gettempdir()
    elif os.stat(a.tmpfs).st_dev == os.stat(tempfile.gettempdir()).st_dev:
        print(f"skipped: {a.tmpfs} is on the data folder's file system")
        return
    progs, servers = [], []
    try:
        for spec in a.programs:
            label, binary = spec.split("=", 1)
            servers.append(lay_server(a.tmpfs, a.jar, a.libs, a.lib_kib, a.classes))
            progs.append(Program(label, binary, servers[-1]))
        got = {p.label: [] for p in progs}
        for r in range(a.starts):
            for p in progs:
                got[p.label].append(p.one_start())
                f, s, w = got[p.label][-1]
                print(f"{p.label} start {r + 1}: first line {f * 1000:.0f} ms, "
                      f"request {s * 1000:.0f} ms, wrote {w / 2**20:.1f} MiB", flush=True)
        for label, rows in got.items():
            print(f"{label}: median first line {statistics.median(x[0] for x in rows) * 1000:.0f} ms, "
                  f"request {statistics.median(x[1] for x in rows) * 1000:.0f} ms, "
                  f"wrote {statistics.median(x[2] for x in rows) / 2**20:.1f} MiB per start")
        if len(progs) == 2:
            a0, a1 = (statistics.median(x[0] for x in got[p.label]) for p in progs)
            print(f"{progs[1].label}/{progs[0].label} first line: {a1 / a0:.2f}x")
            r0, r1 = (statistics.median(x[1] for x in got[p.label]) for p in progs)
            print(f"{progs[1].label}/{progs[0].label} request: {r1 / r0:.2f}x")
    finally:
        for p in progs:
            p.close()
        for s in servers:
            shutil.rmtree(s, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
