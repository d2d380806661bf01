#!/usr/bin/env python3
"""A server's start with a large tree, old build beside new, measured in turn.

  python3 bench/startup/trust_start_bench.py --jar build-test/tests/fixtures/fakeserver/fakeserver.jar \\
      old=/tmp/old/quarvane new=build-bench/quarvane [--sizes 40000,200000] [--modes 0644,0664]

Each program runs on a data folder of its own with one server (the fake server as its jar)
whose world holds SIZE files at MODE (folders of 100, two levels deep; 0664 in the group of the
user running this, as a umask of 002 leaves them). Starts alternate between the programs, round
after round, each stopped before the next; per start it measures:
  - how long the start request takes to answer (the walk of the folder and of the Java's home,
    then the JVM's launch);
  - the slowest answer of GET /api/instances asked over and over while that start runs: what a
    walk holds up besides its own start;
then the system calls of one start (on every thread of the program: the kernel's count with
perf, else strace -c -f), per tree entry. Printed old beside new with new/old. A program whose start took longer than --slow
seconds is not asked again for that tree (the old one at 0664 can take minutes).
"""
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from door_bench import Program as DoorProgram  # noqa: E402
from launch_bench import java_path  # noqa: E402
from trees import lay_tree, tree_arguments  # noqa: E402


def lay_data(data, jar, size, mode):
    d = os.path.join(data, "servers", "S")
    os.makedirs(d)
    shutil.copyfile(jar, os.path.join(d, "server.jar"))
    with open(os.path.join(d, "eula.txt"), "w") as f:
        f.write("eula=true\n")
    with open(os.path.join(d, "server.properties"), "w") as f:
        f.write("server-port=0\nserver-ip=127.0.0.1\nlevel-name=world\nonline-mode=false\n")
    with open(os.path.join(d, "instance.json"), "w") as f:
        json.dump({"name": "S", "core": "vanilla", "mc": "1.20.1", "build": "", "javaMajor": 17,
                   "javaPath": java_path(), "xmxMb": 256, "xmsMb": 0,
                   "launchTarget": "jar:server.jar", "policies": {"crashRestart": False},
                   "createdAt": "2026-12-14T10:00:00Z"}, f, indent=2)
    lay_tree(os.path.join(d, "world"), size, mode, ".mca")


class Program(DoorProgram):
    """A program as the door benchmark starts one, asked with any method."""

    def call(self, method, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        try:
            c.request(method, path, headers={"X-Token": self.token})
            r = c.getresponse()
            return r.status, json.loads(r.read() or b"null")
        finally:
            c.close()

    def status(self):
        _, body = self.call("GET", "/api/instances")
        return next(r["status"] for r in body["data"] if r["name"] == "S")

    def wait_status(self, want, limit=120):
        end = time.time() + limit
        while self.status() != want:
            if time.time() > end:
                raise SystemExit(f"{self.binary}: S never {want}")
            time.sleep(0.05)

    def start(self):
        """(ms the start request took, slowest GET /api/instances meanwhile in ms)."""
        done = threading.Event()
        slowest = [0.0]

        def list_meanwhile():
            while not done.is_set():
                t0 = time.perf_counter()
                self.call("GET", "/api/instances")
                slowest[0] = max(slowest[0], (time.perf_counter() - t0) * 1000)

        t = threading.Thread(target=list_meanwhile)
        t0 = time.perf_counter()
        t.start()
        status, body = self.call("POST", "/api/instances/S/start")
        ms = (time.perf_counter() - t0) * 1000
        done.set()
        t.join()
        if status != 200:
            raise SystemExit(f"{self.binary}: the start answered {status}: {body}")
        self.wait_status("running")
        self.call("POST", "/api/instances/S/stop")
        self.wait_status("stopped")
        return ms, slowest[0]

    def counted(self, counter, out):
        """What `counter` (attached to every thread of the program, writing to `out`) counts
        during one start, up to its answer."""
        s = subprocess.Popen(counter, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached once it has stopped every thread once
        self.call("POST", "/api/instances/S/start")
        s.send_signal(signal.SIGINT)
        s.wait(timeout=60)
        self.wait_status("running")
        self.call("POST", "/api/instances/S/stop")
        self.wait_status("stopped")
        if not os.path.exists(out):
            return None
        with open(out) as f:
            text = f.read()
        os.remove(out)
        return text

    def syscalls(self):
        """System calls of one start (all threads), up to its answer: strace's count, or the
        kernel's own where perf is there (strace leaves out the calls it has no name for, such
        as getxattrat on Debian 12's strace)."""
        out = os.path.join(self.data, "..", "count.txt")
        if shutil.which("perf"):
            text = self.counted(["perf", "stat", "-x,", "-o", out, "-e", "raw_syscalls:sys_enter",
                                 "-p", str(self.p.pid)], out)
            for line in (text or "").splitlines():
                if "raw_syscalls:sys_enter" in line and line.split(",")[0].isdigit():
                    return int(line.split(",")[0])
        text = self.counted(["strace", "-qq", "-f", "-c", "-o", out, "-p", str(self.p.pid)], out)
        total = [line for line in (text or "").splitlines() if line.rstrip().endswith("total")]
        return int(total[-1].split()[3]) if total else None

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=60)


def main():
    a, bins, sizes, modes = tree_arguments(
        lambda ap: ap.add_argument("--jar", required=True, help="the fake server's jar"))
    for size in sizes:
        for mode in modes:
            scratch = tempfile.mkdtemp(prefix="qv-trust-start-")
            progs = {}
            try:
                for k in bins:
                    data = os.path.join(scratch, k)
                    lay_data(data, a.jar, size, mode)
                for k, b in bins.items():
                    progs[k] = Program(b, os.path.join(scratch, k))
                starts = {k: [] for k in bins}
                lists = {k: [] for k in bins}
                for _ in range(a.rounds):
                    for k, p in progs.items():
                        if starts[k] and starts[k][-1] > a.slow * 1000:
                            continue
                        ms, slowest = p.start()
                        starts[k].append(ms)
                        lists[k].append(slowest)
                what = f"start with {size} tree files at {mode:04o}"
                med = {k: statistics.median(v) for k, v in starts.items()}
                lst = {k: statistics.median(v) for k, v in lists.items()}
                print(f"{what}: answered old {med['old']:.0f} ms, new {med['new']:.0f} ms, "
                      f"new/old {med['new'] / med['old']:.3f}x "
                      f"({len(starts['old'])} and {len(starts['new'])} starts)", flush=True)
                print(f"{what}: slowest GET /api/instances meanwhile old {lst['old']:.0f} ms, "
                      f"new {lst['new']:.0f} ms", flush=True)
                calls = {}
                for k, p in progs.items():
                    if med[k] > a.slow * 1000:
                        continue
                    calls[k] = p.syscalls()
                line = ", ".join(f"{k} {c} ({c / size:.2f} per file)" for k, c in calls.items() if c)
                print(f"{what}: system calls of the start: {line or 'strace could not attach'}",
                      flush=True)
            finally:
                for p in progs.values():
                    p.stop()
                shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
