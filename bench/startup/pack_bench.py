#!/usr/bin/env python3
"""Whole-process benchmark of the memory a client mod pack takes while it is built.

A fabric server whose mods folder holds FILES (4) pseudo-random jars of SIZE_MIB (50) MiB each,
none known to Modrinth (every address is routed to a closed loopback port, so the lookup fails
at once and all jars go into the pack whole): ROUNDS (3) builds through
POST /api/toolbox/mrpack/build, one after another. Reports the program's resident memory idle,
its peak while each build runs (sampled every 10 ms, and the kernel's high-water mark), the
build's time, and whether the SHA-1 the answer gives is the cached file's.

Run against a Release build:
  python3 bench/startup/pack_bench.py build-bench/quarvane
Two builds in turn (before and after), e.g.:
  bench/common/alternate.sh 2 'before=python3 bench/startup/pack_bench.py /tmp/old/quarvane' \
      'after=python3 bench/startup/pack_bench.py build-bench/quarvane'
"""
import hashlib
import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import startup_bench  # noqa: E402
from startup_bench import rss_mib, status_kib  # noqa: E402
from downloads_bench import stop  # noqa: E402

SIZE_MIB = int(os.environ.get("SIZE_MIB", "50"))
FILES = int(os.environ.get("FILES", "4"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))


def lay_server(data):
    d = os.path.join(data, "servers", "B")
    os.makedirs(os.path.join(d, "mods"))
    with open(os.path.join(d, "eula.txt"), "w") as f:
        f.write("eula=true\n")
    with open(os.path.join(d, "server.properties"), "w") as f:
        f.write("server-port=0\n")
    with open(os.path.join(d, "instance.json"), "w") as f:
        json.dump({"name": "B", "core": "fabric", "mc": "1.20.1", "build": "0.15.11",
                   "javaMajor": 17, "javaPath": "/usr/bin/java", "xmxMb": 1024, "xmsMb": 0,
                   "launchTarget": "jar:server.jar", "policies": {"crashRestart": False},
                   "createdAt": "2026-12-14T10:00:00Z"}, f)
    open(os.path.join(d, "server.jar"), "w").close()
    for i in range(FILES):
        with open(os.path.join(d, "mods", f"big-{i}.jar"), "wb") as f:
            for _ in range(SIZE_MIB):
                f.write(os.urandom(1 << 20))
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"source": "auto", "onboarded": True, "tosAccepted": True}, f)


def build(port, token):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("POST", "/api/toolbox/mrpack/build", json.dumps({"inst": "B"}),
              {"Content-Type": "application/json", "X-Token": token})
    r = c.getresponse()
    body = json.loads(r.read())
    c.close()
    if r.status != 200:
        raise SystemExit(f"build answered {r.status}: {body}")
    return body["data"]


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    data = tempfile.mkdtemp(prefix="qv-pack-bench-")
    # Nothing leaves the machine: every host and port goes to a closed loopback port.
    os.environ["QUARVANE_CONNECT_TO"] = "::127.0.0.1:1"
    try:
        lay_server(data)
        p, _, port, token = startup_bench.start(binary, data)
        try:
            time.sleep(2)
            idle = rss_mib(p.pid)
            print(f"idle {idle:.0f} MiB, high-water mark {status_kib(p.pid, 'VmHWM') / 1024:.0f} MiB, "
                  f"overrides {FILES} x {SIZE_MIB} MiB", flush=True)
            for i in range(ROUNDS):
                out = {}
                t = threading.Thread(target=lambda: out.update(build(port, token)))
                t0 = time.perf_counter()
                t.start()
                peak = rss_mib(p.pid)
                while t.is_alive():
                    peak = max(peak, rss_mib(p.pid))
                    time.sleep(0.01)
                took = time.perf_counter() - t0
                t.join()
                path = os.path.join(data, "cache", "toolbox", "downloads", out["downloadId"] + ".bin")
                with open(path, "rb") as f:
                    sha1 = hashlib.file_digest(f, "sha1").hexdigest()
                print(f"build {i + 1}: {out['size'] >> 20} MiB pack in {took:.1f} s, peak {peak:.0f} MiB "
                      f"(+{peak - idle:.0f}), high-water mark {status_kib(p.pid, 'VmHWM') / 1024:.0f} MiB, "
                      f"sha1 {'matches' if sha1 == out['sha1'] else 'DIFFERS'}", flush=True)
        finally:
            stop(p)
    finally:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
