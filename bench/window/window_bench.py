#!/usr/bin/env python3
"""Whole-process benchmark of the desktop window under Xvfb with openbox.

Measures, over several starts with a fresh data folder each:
  - the time from exec to the window showing the page: the window is managed by the window
    manager and a screenshot of it holds more than the plain background colour (where
    animations are on, a first start opens with the page's start animation);
  - the time from exec to the full page: more than 30 colours (text, icons, the frame). The
    benchmark turns GTK's animations off, which the page takes as reduced motion, so the two
    mostly agree here;
  - the resident memory a few seconds later of the program and of the WebKit processes it
    started (web and network process).

Run against a Release build:  make build && python3 bench/window/window_bench.py build/quarvane [runs]
Needs the packages that scripts/setup installs (xvfb, openbox, wmctrl, dbus, python3-gi); it runs
itself with the system's python3, which has GDK's bindings, to read the screen quickly.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import gi
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise
gi.require_version("Gdk", "3.0")


def start_x():
    n = next(i for i in range(90, 400) if not os.path.exists(f"/tmp/.X{i}-lock"))
    display = f":{n}"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=display)
    for _ in range(200):
        if subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0:
            break
        time.sleep(0.05)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if subprocess.run(["wmctrl", "-m"], env=env, capture_output=True).returncode == 0:
            break
        time.sleep(0.05)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    return env | {"DBUS_SESSION_BUS_ADDRESS": address, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11"}, [bus, wm, xvfb]


def window(env):
    out = subprocess.run(["wmctrl", "-lGx"], env=env, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) > 6 and f[6] == "quarvane.Quarvane":
            return [int(x) for x in f[2:6]]
    return None


_gdk = None


def colours(env, geo, shot=None):
    """Distinct colours in the window's area of the screen (sampled), read straight from the X
    server: a screenshot through ImageMagick takes longer than what it is meant to time."""
    global _gdk
    if _gdk is None:
        os.environ["DISPLAY"] = env["DISPLAY"]
        from gi.repository import Gdk
        Gdk.init([])
        _gdk = Gdk
    x, y, w, h = geo
    pb = _gdk.pixbuf_get_from_window(_gdk.get_default_root_window(), x, y, w, h)
    if pb is None:
        return 0
    data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
    seen = set()
    for row in range(0, pb.get_height(), 3):
        line = data[row * stride:row * stride + pb.get_width() * n]
        for i in range(0, len(line), n * 3):
            seen.add(line[i:i + 3])
    if shot:
        pb.savev(shot, "png", [], [])
    return len(seen)


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rfind(")") + 2:].split()[1])
            if ppid == pid:
                with open(f"/proc/{p}/comm") as f:
                    out.append((int(p), f.read().strip()))
        except (OSError, ValueError):
            pass
    return out


def main():
    prog = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/quarvane")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    env, procs = start_x()
    times, mem = [], []
    try:
        for i in range(runs):
            home = tempfile.mkdtemp(prefix="qv-winbench-")
            cfg = os.path.join(home, "cfg", "gtk-3.0")
            os.makedirs(cfg)
            with open(os.path.join(cfg, "settings.ini"), "w") as f:
                f.write("[Settings]\ngtk-enable-animations=0\n")
            penv = env | {"QUARVANE_DATA_DIR": os.path.join(home, "data"), "HOME": home,
                          "XDG_CONFIG_HOME": os.path.join(home, "cfg"), "XDG_DATA_HOME": os.path.join(home, "share")}
            t0 = time.monotonic()
            p = subprocess.Popen([prog, "-port", "0"], env=penv, stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, "err"), "w"))
            shown = painted = None
            while time.monotonic() - t0 < 60:
                geo = window(env)
                n = colours(env, geo) if geo else 0
                if n > 2 and painted is None:
                    painted = time.monotonic() - t0
                if n > 30:
                    shown = time.monotonic() - t0
                    break
                time.sleep(0.02)
            time.sleep(3)
            kids = children(p.pid)
            web = sum(rss_kb(k) for k, name in kids if name.startswith("WebKit"))
            mem.append((rss_kb(p.pid), web, [name for _, name in kids]))
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
            if not shown:
                print(open(os.path.join(home, "err")).read()[-2000:])
            shutil.rmtree(home, ignore_errors=True)
            times.append((painted, shown))
            print(f"run {i + 1}: exec to the page in the window {painted * 1000:.0f} ms, full page "
                  f"{shown * 1000:.0f} ms; RSS program {mem[-1][0] / 1024:.1f} MiB, "
                  f"WebKit processes {web / 1024:.1f} MiB ({', '.join(mem[-1][2])})" if shown else f"run {i + 1}: no window")
    finally:
        for pr in procs:
            pr.terminate()
    ok = [t for t in times if t[1]]
    if ok:
        print(f"median exec to the page in the window: {statistics.median(t[0] for t in ok) * 1000:.0f} ms "
              f"(target 1500 ms), full page {statistics.median(t[1] for t in ok) * 1000:.0f} ms, "
              f"over {len(ok)} runs; median RSS program {statistics.median(m[0] for m in mem) / 1024:.1f} MiB, "
              f"WebKit {statistics.median(m[1] for m in mem) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
