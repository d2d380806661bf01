#!/usr/bin/env python3
"""The program's start against what its data folder holds, old build beside new, in turn.

Every program given runs on a data folder of its own with the same content; starts alternate
between them, round after round, so each sees the same disk and page-cache weather. Per start it
measures the time from exec to the first answer of GET /api/app. The data folder holds SERVERS
registered servers (200 by default) and, case by case:
  - nothing else;
  - 100,000 files in backups/ (0644): the bound of a start that does not grow with the folder;
  - FILES files in backups/ (200,000 by default), 0644, and the same made 0664 (what umask 002
    gives on Debian and Ubuntu);
  - STALE launch folders earlier runs left in cache/launch (10,000 by default), each as a start
    leaves one, laid again before every start (the start or the cleaning after it takes them).

  make bench   # or a Release build with -DQV_BENCH=ON
  python3 bench/startup/datafolder_bench.py old=/tmp/old/quarvane new=build-bench/quarvane

QV_BENCH_ROUNDS sets the rounds per case (5 by default); CASES=empty,backups100k,... picks cases.
"""
import os
import shutil
import signal
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from startup_bench import make_servers, start  # noqa: E402

SERVERS = int(os.environ.get("SERVERS", "200"))
FILES = int(os.environ.get("FILES", "200000"))
STALE = int(os.environ.get("STALE", "10000"))
ROUNDS = int(os.environ.get("QV_BENCH_ROUNDS", "5"))


def backups(data, n, mode):
    """n files spread over the servers' backup folders, made with `mode`."""
    per = max(1, n // SERVERS)
    made = 0
    old = os.umask(0o777 & ~mode)
    try:
        for i in range(SERVERS):
            d = os.path.join(data, "backups", f"S{i}")
            os.makedirs(d, exist_ok=True)
            for j in range(per):
                if made == n:
                    return
                fd = os.open(os.path.join(d, f"20240101-000000.{j:09d}.zip"),
                             os.O_WRONLY | os.O_CREAT, 0o666)
                os.close(fd)
                made += 1
    finally:
        os.umask(old)


def stale_names():
    chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    out = []
    for i in range(STALE):
        n, k = "", i
        for _ in range(6):
            n += chars[k % len(chars)]
            k //= len(chars)
        out.append("run-" + n)
    return out


def lay_stale(data):
    """The launch folders an earlier run left, each with the hard-linked jar a start puts there;
    only the ones gone since the last start are made again."""
    launch = os.path.join(data, "cache", "launch")
    os.makedirs(launch, exist_ok=True)
    jar = os.path.join(data, "stale-source.jar")
    if not os.path.exists(jar):
        with open(jar, "w") as f:
            f.write("x")
    have = set(os.listdir(launch))
    for n in stale_names():
        if n in have:
            continue
        os.makedirs(os.path.join(launch, n, "libraries"))
        os.link(jar, os.path.join(launch, n, "libraries", "server.jar"))


CASES = {
    "empty": ("200 servers", lambda d: None, None),
    "backups100k": ("200 servers, 100,000 files in backups/ (0644)",
                    lambda d: backups(d, 100000, 0o644), None),
    "backups0644": (f"200 servers, {FILES:,} files in backups/ (0644)",
                    lambda d: backups(d, FILES, 0o644), None),
    "backups0664": (f"200 servers, {FILES:,} files in backups/ (0664)",
                    lambda d: backups(d, FILES, 0o664), None),
    "stale": (f"200 servers, {STALE:,} stale launch folders", None, lay_stale),
}


def main():
    progs = []
    for a in sys.argv[1:]:
        name, _, binary = a.partition("=")
        progs.append((name, os.path.abspath(binary)))
    if not progs:
        raise SystemExit(__doc__)
    wanted = os.environ.get("CASES", ",".join(CASES)).split(",")
    results = {}
    for case in wanted:
        title, lay_once, lay_each = CASES[case]
        dirs = {}
        try:
            for name, _ in progs:
                data = tempfile.mkdtemp(prefix=f"qv-datafolder-bench-{name}-")
                make_servers(data, SERVERS)
                if lay_once:
                    lay_once(data)
                dirs[name] = data
            times = {name: [] for name, _ in progs}
            for _ in range(ROUNDS):
                for name, binary in progs:
                    if lay_each:
                        lay_each(dirs[name])
                    p, elapsed, _, _ = start(binary, dirs[name])
                    times[name].append(elapsed * 1000)
                    p.send_signal(signal.SIGTERM)
                    p.wait(timeout=600)
            results[case] = times
            print(title)
            for name, _ in progs:
                t = times[name]
                print(f"  {name}: exec -> GET /api/app median {statistics.median(t):.1f} ms "
                      f"(min {min(t):.1f}, max {max(t):.1f}, {len(t)} starts)")
            sys.stdout.flush()
        finally:
            for d in dirs.values():
                shutil.rmtree(d, ignore_errors=True)
    if "empty" in results and "backups100k" in results:
        for name, _ in progs:
            ratio = statistics.median(results["backups100k"][name]) / statistics.median(
                results["empty"][name])
            print(f"{name}: 100,000 files in backups/ against none: {ratio:.2f}x")


if __name__ == "__main__":
    main()
