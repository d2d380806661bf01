#!/usr/bin/env python3
"""Whole-process benchmark of callers without the run token that ask for the page's files, while
the owner's GET /api/app and PUT /api/config (run token, a new connection each time) are timed:

  unread      CONNS (10,050) connections from loopback each send `GET /app.js` once and never
              read (their receive buffers left as the system makes them);
  pipelined   the same with 20 requests for the largest page file sent at once on each;
  reconnect   the program limited to NOFILE (256) open files; CLIENTS (400) connections ask for the page,
              read it whole, close and connect again at once, for SECONDS;

and, with "-lan" after the mode (unread-lan, pipelined-lan, reconnect-lan), the same from
addresses of the LAN (a network namespace on a veth; needs root) with LAN mode on: LAN_ADDRS
(210) addresses for the unread ones, 8 for reconnect.

PROGRAM_CPUS=0,1 pins the program to those cores (as CI's two cores).

Reports the program's resident memory when idle, at its peak and for 60 s after the connections
close (the unread modes), how many connections were made, and the owner's answers: how many, the
median and the slowest, and how many failed or took over 1 s.

Run against a Release build:  make bench && python3 bench/startup/page_floods_bench.py MODE build-bench/quarvane
(the process raises its own open-file limit to the hard one; the unread modes need CONNS
descriptors on each side)
"""
import hashlib
import json
import os
import re
import resource
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from startup_bench import rss_after, rss_mib  # noqa: E402

CONNS = int(os.environ.get("CONNS", "10050"))
CLIENTS = int(os.environ.get("CLIENTS", "400"))
NOFILE = int(os.environ.get("NOFILE", "256"))
SECONDS = float(os.environ.get("SECONDS", "20"))
LAN_ADDRS = int(os.environ.get("LAN_ADDRS", "210"))
UI = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                  "src", "web", "ui")
START = re.compile(rb"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)")
NET = "10.78.%d." % (os.getpid() % 250)


def largest_page_file():
    best = max((os.path.getsize(os.path.join(d, f)), os.path.relpath(os.path.join(d, f), UI))
               for d, _, fs in os.walk(UI) for f in fs if not f.startswith("."))
    return "/" + best[1]


def raise_nofile():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- the parts that run in a process of their own (in a namespace when the mode needs one) ----

def connect(args, i):
    """A connection being made without waiting, from the i-th of the given addresses (if any);
    None when the system refused it at once."""
    addrs = args.get("from") or [None]
    s = socket.socket()
    if addrs[i % len(addrs)]:
        s.bind((addrs[i % len(addrs)], 0))
    s.setblocking(False)
    try:
        s.connect((args["host"], args["port"]))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return None
    return s


def hold_unread(args):
    """Opens the connections, sends each its requests once, tells it is done on stdout and holds
    them until stdin ends; the answers are never read."""
    raise_nofile()
    conns = [s for s in (connect(args, i) for i in range(args["conns"])) if s]
    made = 0
    sel = selectors.DefaultSelector()
    for s in conns:
        sel.register(s, selectors.EVENT_WRITE)
    req = args["request"].encode()
    left = len(conns)
    end = time.time() + 60
    while left and time.time() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            sel.unregister(s)
            left -= 1
            try:
                s.send(req)
                made += 1
            except OSError:
                pass
    print(json.dumps({"made": made}), flush=True)
    sys.stdin.read()
    for s in conns:
        s.close()


def reconnect(args):
    """CLIENTS connections that each ask for the page, read the whole answer, close and connect
    again at once, until stdin ends; prints how many answers came."""
    raise_nofile()
    sel = selectors.DefaultSelector()
    req = f"GET / HTTP/1.1\r\nHost: {args['host']}:{args['port']}\r\n\r\n".encode()
    done = [0, 0]  # answers, connections refused or reset
    turn = [0]

    def one():
        turn[0] += 1
        s = connect(args, turn[0])
        if not s:
            done[1] += 1
            return
        sel.register(s, selectors.EVENT_WRITE, [b"", None])

    for _ in range(args["clients"]):
        one()
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    while not stop.is_set():
        for key, ev in sel.select(timeout=0.2):
            s, st = key.fileobj, key.data
            if ev & selectors.EVENT_WRITE:
                try:
                    s.send(req)
                    sel.modify(s, selectors.EVENT_READ, st)
                    continue
                except OSError:
                    data = b""
            else:
                try:
                    data = s.recv(1 << 20)
                except OSError:
                    data = b""
            whole = False
            if data:
                st[0] += data
                if st[1] is None and b"\r\n\r\n" in st[0]:
                    head, _, _ = st[0].partition(b"\r\n\r\n")
                    m = re.search(rb"(?i)content-length: *(\d+)", head)
                    st[1] = len(head) + 4 + (int(m.group(1)) if m else 0)
                whole = st[1] is not None and len(st[0]) >= st[1]
                if not whole:
                    continue
            sel.unregister(s)
            s.close()
            done[0 if whole else 1] += 1
            one()
    print(json.dumps({"answers": done[0], "cut": done[1]}), flush=True)


def owner(args):
    """The owner's two calls, one after the other on new connections, until stdin ends."""
    times, connects, failed, why = [], [], 0, []
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    calls = [("GET", "/api/app", b""), ("PUT", "/api/config", b'{"backupKeep": 7}')]
    while not stop.is_set():
        for method, path, body in calls:
            t0 = time.perf_counter()
            ok = False
            try:
                s = socket.create_connection(("127.0.0.1", args["port"]), timeout=30)
                connects.append(time.perf_counter() - t0)
                s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{args['port']}\r\n"
                          f"X-Token: {args['token']}\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
                got = b""
                while True:
                    k = s.recv(65536)
                    if not k:
                        break
                    got += k
                s.close()
                ok = got.startswith(b"HTTP/1.1 200")
                if not ok:
                    why.append(f"{method} {path}: {got[:12]!r}")
            except OSError as e:
                why.append(f"{method} {path}: {e}")
            times.append(time.perf_counter() - t0)
            failed += 0 if ok else 1
        time.sleep(0.1)
    print(json.dumps({"times": times, "connects": connects, "failed": failed, "why": why[:3]}),
          flush=True)


# ---- the orchestration ----

def ip(*a, stdin=None):
    subprocess.run(["ip", *a], check=True, input=stdin, text=True, capture_output=True)


def part(name, args, ns=None):
    argv = ([] if ns is None else ["ip", "netns", "exec", ns]) + [
        sys.executable, os.path.abspath(__file__), "--part", name, json.dumps(args)]
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def finish(p):
    out, _ = p.communicate("", timeout=120)
    return json.loads(out.strip().splitlines()[-1])


def start(binary, data, wrap, lan):
    with open(os.path.join(data, "config.json"), "w") as f:
        cfg = {"source": "auto", "onboarded": True, "tosAccepted": True}
        if lan:
            cfg.update(listenLan=True, accessPasswordHash=hashlib.sha256(b"bench").hexdigest())
        json.dump(cfg, f)
    env = dict(os.environ, QUARVANE_DATA_DIR=data, HOME=data)
    p = subprocess.Popen(wrap + [binary, "-nogui", "-port", "0"], env=env, stdout=subprocess.PIPE,
                         stderr=open(os.path.join(data, "stderr.txt"), "w"))
    m = START.search(p.stdout.readline())
    if not m:
        p.kill()
        raise SystemExit("no start line")
    return p, int(m.group(1)), m.group(2).decode()


def owner_report(o):
    t = sorted(o["times"])
    late = sum(1 for x in t if x > 1)
    return (f"owner: {len(t)} calls, median {statistics.median(t) * 1000:.0f} ms, slowest "
            f"{t[-1] * 1000:.0f} ms (connecting took {max(o['connects'] or [0]) * 1000:.0f} ms at "
            f"most), {late} over 1 s, {o['failed']} failed"
            + (f" ({'; '.join(o['why'])})" if o["why"] else ""))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--part":
        {"hold": hold_unread, "reconnect": reconnect, "owner": owner}[sys.argv[2]](
            json.loads(sys.argv[3]))
        return
    mode = sys.argv[1]
    binary = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build-bench/quarvane")
    raise_nofile()
    lan = mode.endswith("-lan")
    kind = mode.removesuffix("-lan")
    ns_srv, ns_cli = f"qvb{os.getpid()}s", f"qvb{os.getpid()}c"
    data = tempfile.mkdtemp(prefix="qv-page-floods-bench-")
    wrap, made_ns, addrs = [], False, None
    try:
        if lan:
            addrs = [NET + str(i) for i in range(2, 2 + (8 if kind == "reconnect" else LAN_ADDRS))]
            ip("netns", "add", ns_srv)
            ip("netns", "add", ns_cli)
            made_ns = True
            ip("-n", ns_srv, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", ns_cli)
            ip("-n", ns_srv, "addr", "add", NET + "1/24", "dev", "v0")
            ip("-n", ns_cli, "-batch", "-", stdin="".join(f"addr add {a}/24 dev v1\n" for a in addrs))
            for ns, dev in ((ns_srv, "v0"), (ns_srv, "lo"), (ns_cli, "v1"), (ns_cli, "lo")):
                ip("-n", ns, "link", "set", dev, "up")
            wrap = ["ip", "netns", "exec", ns_srv]
        if kind == "reconnect":
            wrap += ["prlimit", f"--nofile={NOFILE}"]
        # PROGRAM_CPUS=0,1 runs the program on those cores only, as CI's two do.
        if os.environ.get("PROGRAM_CPUS"):
            wrap += ["taskset", "-c", os.environ["PROGRAM_CPUS"]]
        p, port, token = start(binary, data, wrap, lan)
        time.sleep(3)
        idle = rss_mib(p.pid)
        host = NET + "1" if lan else "127.0.0.1"
        own = part("owner", {"port": port, "token": token}, ns_srv if lan else None)
        if kind == "reconnect":
            flood = part("reconnect", {"host": host, "port": port, "clients": CLIENTS,
                                       "from": addrs}, ns_cli if lan else None)
            time.sleep(SECONDS)
            seen = finish(flood)
            o = finish(own)
            print(f"{mode}: {CLIENTS} connections reading the page and connecting again at once, "
                  f"{NOFILE} open files, {SECONDS:.0f} s: {seen['answers'] / SECONDS:.0f} answers a "
                  f"second, {seen['cut']} cut")
            print(owner_report(o))
        else:
            path = "/app.js" if kind != "pipelined" else largest_page_file()
            one = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n"
            flood = part("hold", {"host": host, "port": port, "conns": CONNS,
                                  "request": one * (20 if kind == "pipelined" else 1),
                                  "from": addrs}, ns_cli if lan else None)
            made = json.loads(flood.stdout.readline())["made"]
            peak = idle
            end = time.time() + SECONDS
            while time.time() < end:
                peak = max(peak, rss_mib(p.pid))
                time.sleep(0.2)
            flood.stdin.close()
            flood.wait(timeout=60)
            after = rss_after(p.pid)
            o = finish(own)
            print(f"{mode}: {CONNS} connections asking for {path}"
                  f"{' 20 times' if kind == 'pipelined' else ''}, never reading ({made} sent): "
                  f"idle {idle:.1f} MiB, peak {peak:.1f} MiB (+{peak - idle:.1f})")
            print("after they closed: " + ", ".join(f"{s} s {m:.1f} MiB" for s, m in after)
                  + f" ({after[-1][1] - idle:+.1f} MiB at 60 s)")
            print(owner_report(o))
        p.terminate()
        p.wait(timeout=40)
        if os.environ.get("SHOW_LOG"):
            with open(os.path.join(data, "stderr.txt"), errors="replace") as f:
                print("".join(f.readlines()[-15:]))
    finally:
        if made_ns:
            for ns in (ns_srv, ns_cli):
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
