#!/usr/bin/env python3
"""Whole-process benchmark of large downloads and of the page's script on a kept connection.

  downloads   a background picture (/bg/big.png) and a toolbox download (a cached mod pack),
              SIZE_MIB (200) MiB each, asked for by CONNS (20) connections that never read
              (half with the run token, half with a session logged in from another loopback
              address, each half split between the two files; receive buffers of 4 KiB so the
              program's side holds what is unread). Reports the program's resident memory idle,
              at its peak while they wait and 5 s after they close; then the time of one whole
              download of each file read as fast as it comes, and whether its SHA-256 is the
              file's.
  appjs       ROUNDS (2000) GET /app.js one after another on one kept-alive connection from
              loopback; reports the median and mean time to the last byte.
  all         both.

Run against a Release build:
  python3 bench/startup/downloads_bench.py all build-bench/quarvane
Two builds in turn (before and after), e.g.:
  bench/common/alternate.sh 8 'before=python3 bench/startup/downloads_bench.py appjs /tmp/old/quarvane' \
      'after=python3 bench/startup/downloads_bench.py appjs build-bench/quarvane'
"""
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import startup_bench  # noqa: E402
from startup_bench import rss_mib  # noqa: E402

SIZE_MIB = int(os.environ.get("SIZE_MIB", "200"))
CONNS = int(os.environ.get("CONNS", "20"))
ROUNDS = int(os.environ.get("ROUNDS", "2000"))
PASSWORD = b"bench-s3cret"
DOWNLOAD_ID = "0123456789abcdef01234567"


def lay_files(data):
    """The picture and the cached mod pack (the same pseudo-random bytes); their SHA-256."""
    block = hashlib.sha256(b"seed").digest() * (1 << 15)  # 1 MiB
    digest = hashlib.sha256()
    os.makedirs(os.path.join(data, "bg"))
    cache = os.path.join(data, "cache", "toolbox", "downloads")
    os.makedirs(cache)
    pic = os.path.join(data, "bg", "big.png")
    with open(pic, "wb") as f:
        for i in range(SIZE_MIB):
            piece = i.to_bytes(8, "little") + block[8:]
            digest.update(piece)
            f.write(piece)
    shutil.copyfile(pic, os.path.join(cache, DOWNLOAD_ID + ".bin"))
    with open(os.path.join(cache, DOWNLOAD_ID + ".meta.json"), "w") as f:
        json.dump({"id": DOWNLOAD_ID, "fileName": "pack.mrpack", "path": "", "size": SIZE_MIB << 20,
                   "sha1": "", "at": "2026-01-01T00:00:00Z"}, f)
    return digest.hexdigest()


def start(binary, data):
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"source": "auto", "onboarded": True, "tosAccepted": True,
                   "accessPasswordHash": hashlib.sha256(PASSWORD).hexdigest()}, f)
    p, _, port, token = startup_bench.start(binary, data)
    return p, int(port), token


def stop(p):
    p.terminate()
    try:
        p.wait(60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def login(port):
    """A session of another device (a loopback address that is not 127.0.0.1)."""
    c = http.client.HTTPConnection("127.0.0.1", port, source_address=("127.0.7.7", 0))
    c.request("POST", "/api/login", json.dumps({"password": PASSWORD.decode()}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    c.close()
    cookie = r.getheader("Set-Cookie")
    if r.status != 200 or not cookie:
        raise SystemExit(f"no session: {r.status}")
    return cookie.split(";")[0]


def request(path, auth):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}\r\n".encode()


def paths():
    return ["/bg/big.png", f"/api/toolbox/mrpack/download/{DOWNLOAD_ID}"]


def stalled(port, token, cookie):
    conns = []
    for i in range(CONNS):
        auth = f"X-Token: {token}\r\n" if i % 2 == 0 else f"Cookie: {cookie}\r\n"
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(request(paths()[(i // 2) % 2], auth))
        conns.append(s)
    for s in conns:  # each answer has begun
        s.settimeout(30)
        s.recv(1)
    return conns


def whole(port, path, auth):
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.perf_counter()
    s.sendall(request(path, auth))
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    digest = hashlib.sha256(rest)
    got = len(rest)
    chunk = bytearray(1 << 20)
    view = memoryview(chunk)
    while got < length:
        k = s.recv_into(view)
        if not k:
            break
        digest.update(view[:k])
        got += k
    took = time.perf_counter() - t0
    s.close()
    return took, got, digest.hexdigest(), head.split(b"\r\n", 1)[0].decode()


def downloads(binary):
    data = tempfile.mkdtemp(prefix="qv-dl-bench-")
    try:
        want = lay_files(data)
        p, port, token = start(binary, data)
        try:
            cookie = login(port)
            time.sleep(2)
            idle = rss_mib(p.pid)
            for path, auth in zip(paths(), [f"X-Token: {token}\r\n", f"Cookie: {cookie}\r\n"]):
                took, got, digest, status = whole(port, path, auth)
                print(f"download {path}: {status}, {got >> 20} MiB in {took * 1000:.0f} ms "
                      f"({got / took / (1 << 20):.0f} MiB/s), sha256 "
                      f"{'matches' if digest == want and got == SIZE_MIB << 20 else 'DIFFERS'}",
                      flush=True)
            conns = stalled(port, token, cookie)
            peak = rss_mib(p.pid)
            for _ in range(20):
                time.sleep(0.1)
                peak = max(peak, rss_mib(p.pid))
            for s in conns:
                s.close()
            time.sleep(5)
            after = rss_mib(p.pid)
            print(f"memory: idle {idle:.0f} MiB, {CONNS} stalled on {SIZE_MIB} MiB downloads "
                  f"peak {peak:.0f} MiB (+{peak - idle:.0f}), 5 s after they closed {after:.0f} MiB",
                  flush=True)
        finally:
            stop(p)
    finally:
        shutil.rmtree(data, ignore_errors=True)


def appjs(binary):
    data = tempfile.mkdtemp(prefix="qv-appjs-bench-")
    try:
        p, port, _ = start(binary, data)
        try:
            c = http.client.HTTPConnection("127.0.0.1", port)
            times = []
            for i in range(ROUNDS + 50):
                t0 = time.perf_counter()
                c.request("GET", "/app.js")
                r = c.getresponse()
                r.read()
                if r.status != 200:
                    raise SystemExit(f"/app.js answered {r.status}")
                if i >= 50:  # the first ones warm up
                    times.append(time.perf_counter() - t0)
            c.close()
            print(f"/app.js kept alive: median {statistics.median(times) * 1000:.3f} ms, "
                  f"mean {statistics.mean(times) * 1000:.3f} ms over {ROUNDS}", flush=True)
        finally:
            stop(p)
    finally:
        shutil.rmtree(data, ignore_errors=True)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("downloads", "appjs", "all"):
        raise SystemExit(__doc__)
    mode, binary = sys.argv[1], sys.argv[2]
    if mode in ("downloads", "all"):
        downloads(binary)
    if mode in ("appjs", "all"):
        appjs(binary)


if __name__ == "__main__":
    main()
