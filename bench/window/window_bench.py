#!/usr/bin/env python3
"""Whole-process benchmark of the desktop window under Xvfb with openbox.

Measures, over several starts with a fresh data folder each:
  - the time from exec to the window showing the drawn page (the window is managed by the
    window manager and a screenshot of it holds more than a plain background);
  - the resident memory a few seconds later of the program and of the WebKit processes it
    started (web and network process).

Run against a Release build:  make build && python3 bench/window/window_bench.py build/quarvane [runs]
Needs the packages that scripts/setup installs (xvfb, openbox, wmctrl, imagemagick, dbus).
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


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


def colours(env, geo, shot):
    x, y, w, h = geo
    subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", shot], env=env,
                   capture_output=True)
    r = subprocess.run(["identify", "-format", "%k", shot], capture_output=True, text=True)
    return int(r.stdout or 0)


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
            shown = None
            shot = os.path.join(home, "shot.png")
            while time.monotonic() - t0 < 60:
                geo = window(env)
                if geo and colours(env, geo, shot) > 30:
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
            times.append(shown)
            print(f"run {i + 1}: exec to drawn window {shown * 1000:.0f} ms; RSS program {mem[-1][0] / 1024:.1f} MiB, "
                  f"WebKit processes {web / 1024:.1f} MiB ({', '.join(mem[-1][2])})" if shown else f"run {i + 1}: no window")
    finally:
        for pr in procs:
            pr.terminate()
    ok = [t for t in times if t]
    if ok:
        print(f"median exec to drawn window: {statistics.median(ok) * 1000:.0f} ms over {len(ok)} runs "
              f"(target 1500 ms); median RSS program {statistics.median(m[0] for m in mem) / 1024:.1f} MiB, "
              f"WebKit {statistics.median(m[1] for m in mem) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
