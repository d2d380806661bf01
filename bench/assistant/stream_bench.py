#!/usr/bin/env python3
"""Whole-process benchmark of the assistant's streaming: a model provider on loopback streams an
answer piece by piece, each piece stamped with the wall clock when it is written; a reader of the
session's event stream (what the page's EventSource reads) takes the time each "delta" event
arrives. Reports the median and 99th-percentile latency from the provider's write to the event.

Run against a Release build:  make build && python3 bench/assistant/stream_bench.py build/quarvane
(TURNS and PIECES in the environment change the amount: 5 turns of 200 pieces by default).
"""
import http.client
import http.server
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "startup"))
from startup_bench import start  # noqa: E402

TURNS = int(os.environ.get("TURNS", "5"))
PIECES = int(os.environ.get("PIECES", "200"))
GAP = 0.01


class Provider(http.server.BaseHTTPRequestHandler):
    """Chat completions in the OpenAI form: one streamed answer of PIECES stamped pieces."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = json.dumps({"data": [{"id": "bench-model"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()

        def event(obj):
            self.wfile.write(b"data: " + json.dumps(obj).encode() + b"\n\n")
            self.wfile.flush()

        for i in range(PIECES):
            event({"choices": [{"delta": {"content": "<%d %.6f>" % (i, time.time())}}]})
            time.sleep(GAP)
        event({"choices": [{"delta": {}, "finish_reason": "stop"}]})
        event({"choices": [], "usage": {"prompt_tokens": 10, "completion_tokens": PIECES}})
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True


def api(port, token, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"X-Token": token, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        out = json.load(r)
    assert out.get("ok"), out
    return out["data"]


def reader(port, token, sid, lat, ready, done):
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=120)
    conn.request("GET", f"/api/assistant/sessions/{sid}/events?token={token}",
                 headers={"Accept": "text/event-stream"})
    resp = conn.getresponse()
    assert resp.status == 200, resp.status
    ready.set()
    while not done.is_set():
        line = resp.readline()
        if not line:
            break
        now = time.time()
        if not line.startswith(b"data: "):
            continue
        ev = json.loads(line[6:])
        if ev.get("type") != "delta":
            continue
        for part in ev["text"].split(">"):
            if part.startswith("<"):
                lat.append((now - float(part[1:].split()[1])) * 1000)
    conn.close()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/quarvane"
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Provider)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    data = tempfile.mkdtemp(prefix="qv-assistant-bench-")
    try:
        p, _, port, token = start(binary, data)
        api(port, token, "PUT", "/api/ai/provider",
            {"preset": "custom", "protocol": "openai",
             "baseUrl": f"http://127.0.0.1:{srv.server_address[1]}/v1", "model": "bench-model"})
        sid = api(port, token, "POST", "/api/assistant/sessions", {"inst": ""})["id"]
        lat, ready, done = [], threading.Event(), threading.Event()
        t = threading.Thread(target=reader, args=(port, token, sid, lat, ready, done))
        t.start()
        ready.wait()
        time.sleep(0.3)
        for n in range(TURNS):
            api(port, token, "POST", f"/api/assistant/sessions/{sid}/messages",
                {"text": f"第 {n + 1} 次"})
            deadline = time.time() + PIECES * GAP * 5 + 30
            while time.time() < deadline:
                if not api(port, token, "GET", f"/api/assistant/sessions/{sid}")["busy"]:
                    break
                time.sleep(0.05)
        time.sleep(0.3)
        done.set()
        # ending the program closes the stream, which lets the reader go
        p.send_signal(signal.SIGTERM)
        t.join()
        p.wait(timeout=40)
        lat.sort()
        print(f"pieces: {len(lat)} of {TURNS * PIECES}")
        print(f"latency: median {statistics.median(lat):.2f} ms, "
              f"p99 {lat[int(len(lat) * 0.99)]:.2f} ms, max {lat[-1]:.2f} ms")
    finally:
        srv.shutdown()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
