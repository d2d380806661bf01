#!/usr/bin/env python3
"""Whole-process benchmark of the server-archive import against `unzip -q`, side by side.

Builds a server archive of about 1 GiB (a vanilla server jar, a world of region files and many
small files), uploads it to the built program and times the import's unpacking step: from the
moment the upload is answered (the import task then runs) to the task's log line "解压了 N 个
文件", polling the task every 20 ms. The program's resident memory is sampled meanwhile. Then
`unzip -q` unpacks the same archive into a fresh folder on the same disk. The rounds alternate.

Exits 1 when the program's best round reaches less than 0.8x the speed of unzip's best round,
or when its resident memory grew by 64 MiB or more while unpacking.

Run against a Release build:
    make build && python3 bench/import/import_bench.py build/quarvane [--mib 1024] [--rounds 2]
QV_BENCH_DIR chooses the disk (default: the system's temporary folder).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

START = re.compile(rb"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)")
MIB = 1024 * 1024


def make_archive(path, total_mib):
    """A server archive: ~85% region files (half random, half zeros), the rest small files."""
    jar = os.path.join(os.path.dirname(path), "server.jar")
    with zipfile.ZipFile(jar, "w") as z:
        z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: net.minecraft.bundler.Main\r\n")
        z.writestr("META-INF/versions.list", "abc\t1.20.1\tversions/1.20.1/server-1.20.1.jar\n")
    region = 4 * MIB
    regions = max(1, int(total_mib * MIB * 0.85) // region)
    small_bytes = total_mib * MIB - regions * region
    small = max(1, small_bytes // 4096)
    total = 0
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.write(jar, "server.jar")
        z.writestr("server.properties", "server-port=25565\nlevel-name=world\n")
        z.writestr("eula.txt", "eula=true\n")
        for i in range(regions):
            data = os.urandom(region // 2) + bytes(region // 2)
            z.writestr("world/region/r.%d.%d.mca" % (i // 32, i % 32), data)
            total += len(data)
        line = b"entity-data key=value 0123456789 abcdefghijklmnopqrstuvwxyz\n"
        for i in range(small):
            data = (line * (4096 // len(line) + 1))[: 1024 + (i * 997) % 6144] + os.urandom(64)
            z.writestr("world/data/d%d/f%d.dat" % (i // 1000, i), data)
            total += len(data)
    os.remove(jar)
    return total, regions + small + 3


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Program:
    def __init__(self, binary, work):
        self.data = os.path.join(work, "data")
        os.makedirs(self.data)
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"source": "official", "onboarded": True, "tosAccepted": True}, f)
        env = dict(os.environ, QUARVANE_DATA_DIR=self.data, XDG_CONFIG_HOME=os.path.join(work, "xdg"))
        self.proc = subprocess.Popen([binary, "-nogui", "-port", "0"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for line in self.proc.stdout:
            m = START.search(line)
            if m:
                self.port, self.token = int(m.group(1)), m.group(2).decode()
                return
        raise SystemExit("the program did not start")

    def call(self, method, path):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method,
                                     headers={"X-Token": self.token}, data=b"{}" if method == "POST" else None)
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.load(r)["data"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def program_round(prog, archive, name):
    before = rss_kib(prog.proc.pid)
    out = subprocess.run(["curl", "-sS", "-H", "X-Token: " + prog.token, "-F", "file=@" + archive,
                          "-F", "name=" + name, "-F", "eula=true", "-F", "port=25565",
                          "http://127.0.0.1:%d/api/import/modpack" % prog.port],
                         check=True, capture_output=True).stdout
    task = json.loads(out)["data"]["taskId"]
    t0 = time.monotonic()
    peak = before
    while True:
        peak = max(peak, rss_kib(prog.proc.pid))
        t = prog.call("GET", "/api/tasks/" + task)
        if any("解压了" in line for line in t.get("log", [])):
            took = time.monotonic() - t0
            break
        if t.get("ended"):
            raise SystemExit("the import ended before unpacking: %s" % t.get("error"))
        time.sleep(0.02)
    # The rest of the import is not measured; its folder goes away with the cancel.
    prog.call("POST", "/api/tasks/%s/cancel" % task)
    while not prog.call("GET", "/api/tasks/" + task).get("ended"):
        time.sleep(0.1)
    return took, (peak - before) / 1024.0


def unzip_round(archive, work):
    out = os.path.join(work, "unzipped")
    shutil.rmtree(out, ignore_errors=True)
    t0 = time.monotonic()
    subprocess.run(["unzip", "-q", archive, "-d", out], check=True)
    took = time.monotonic() - t0
    shutil.rmtree(out, ignore_errors=True)
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qv-import-bench-", dir=os.environ.get("QV_BENCH_DIR"))
    prog = None
    try:
        archive = os.path.join(work, "bench server.zip")
        total, files = make_archive(archive, a.mib)
        print("archive: %.0f MiB on disk, %.0f MiB in %d files" %
              (os.path.getsize(archive) / MIB, total / MIB, files))
        prog = Program(os.path.abspath(a.binary), work)
        best_prog, best_unzip, grew = 1e9, 1e9, 0.0
        for r in range(a.rounds):
            took, mem = program_round(prog, archive, "bench%d" % r)
            ref = unzip_round(archive, work)
            best_prog, best_unzip, grew = min(best_prog, took), min(best_unzip, ref), max(grew, mem)
            print("round %d: program %.2f s (%.0f MiB/s, +%.1f MiB resident), unzip -q %.2f s (%.0f MiB/s)" %
                  (r + 1, took, total / MIB / took, mem, ref, total / MIB / ref))
        ratio = best_unzip / best_prog
        print("best: program %.2f s, unzip -q %.2f s, speed ratio %.2f (need >= 0.80), memory growth %.1f MiB (need < 64)" %
              (best_prog, best_unzip, ratio, grew))
        return 0 if ratio >= 0.8 and grew < 64 else 1
    finally:
        if prog:
            prog.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
