#!/usr/bin/env python3
"""What walking a tree under the trust rule costs per entry, old build beside new, in turn.

  python3 bench/trust/trust_walk_compare.py old=OLD/trust_walk_bench new=NEW/trust_walk_bench \\
      [--sizes 40000,200000] [--modes 0644,0664] [--rounds 5]

For each size and mode a tree is laid once: folders of 100 files two levels deep, the files at
the mode (0664 as a umask of 002 leaves them, in the group of the user running this, with
folders at 0775), the way a world or a modded server's libraries lie. Each build then walks it
(trust_walk_bench --walk, CheckTree as a start does) in turn, round after round, so each sees
the same disk and page cache; then once more under strace -c -f for the system calls it makes,
per entry, and those that failed (with perf, when there, for the calls strace cannot name).
Printed old beside new with new/old. A build whose walk of a
tree took longer than --slow seconds is not asked again for that tree (the old one at 0664 can
take minutes).

Run as the user whose files they are (root here): a group is the owner's own only when it is
theirs alone. Use Release builds of both (cmake -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from trees import lay_tree, tree_arguments  # noqa: E402


def walk(binary, tree):
    out = subprocess.run([binary, "--walk", tree, "1"], capture_output=True, text=True, check=True)
    # "walk <entries> <ms> <µs per entry>[ refused]"
    parts = out.stdout.split()
    return int(parts[1]), float(parts[2]), "refused" in parts


def syscalls(binary, tree, scratch):
    """(calls, failed calls, [(name, calls, errors)] of the busiest) of one walk of `tree`."""
    out = os.path.join(scratch, "strace.txt")
    subprocess.run(["strace", "-qq", "-f", "-c", "-o", out, binary, "--walk", tree, "1"],
                   capture_output=True, check=True)
    rows = []
    with open(out) as f:
        for line in f:
            cols = line.split()
            if len(cols) < 5 or not cols[0][0].isdigit():
                continue
            # "% time  seconds  usecs/call  calls  [errors]  name"
            errors = int(cols[4]) if len(cols) == 6 else 0
            rows.append((cols[-1], int(cols[3]), errors))
    total = next((r for r in rows if r[0] == "total"), ("total", 0, 0))
    busiest = sorted((r for r in rows if r[0] != "total"), key=lambda r: -r[1])[:6]
    # strace leaves out of its count the calls it has no name for (getxattrat, Linux 6.13, on
    # Debian 12's strace); the kernel's own count of entries into system calls has them.
    unnamed = 0
    if shutil.which("perf"):
        out = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", binary,
                              "--walk", tree, "1"], capture_output=True, text=True)
        for line in out.stderr.splitlines():
            if line.endswith("raw_syscalls:sys_enter") or "raw_syscalls:sys_enter," in line:
                counted = line.split(",")[0]
                if counted.isdigit() and int(counted) > total[1]:
                    unnamed = int(counted) - total[1]
    if unnamed:
        busiest.append(("unnamed (getxattrat; failures not counted)", unnamed, 0))
    return total[1] + unnamed, total[2], busiest


def main():
    a, bins, sizes, modes = tree_arguments()
    if shutil.which("strace") is None:
        raise SystemExit("strace is missing (apt-get install strace)")
    for size in sizes:
        for mode in modes:
            scratch = tempfile.mkdtemp(prefix="qv-walk-compare-")
            try:
                tree = os.path.join(scratch, "tree")
                lay_tree(tree, size, mode)
                times = {k: [] for k in bins}
                entries, refused = 0, {}
                for _ in range(a.rounds):
                    for k, b in bins.items():
                        if times[k] and times[k][-1] > a.slow * 1000:
                            continue
                        entries, ms, refused[k] = walk(b, tree)
                        times[k].append(ms)
                med = {k: statistics.median(v) for k, v in times.items()}
                what = f"{entries} entries, files {mode:04o}"
                note = "".join(f" ({k} refused it)" for k, r in refused.items() if r)
                print(f"{what}: walk old {med['old']:.1f} ms, new {med['new']:.1f} ms, "
                      f"new/old {med['new'] / med['old']:.3f}x "
                      f"({len(times['old'])} and {len(times['new'])} runs){note}", flush=True)
                print(f"{what}: per entry old {med['old'] * 1000 / entries:.2f} µs, "
                      f"new {med['new'] * 1000 / entries:.2f} µs", flush=True)
                for k, b in bins.items():
                    if k == "old" and med["old"] > a.slow * 1000:
                        print(f"{what}: {k} not traced (a walk took over {a.slow:.0f} s)")
                        continue
                    calls, failed, busiest = syscalls(b, tree, scratch)
                    top = ", ".join(f"{n} {c}" + (f" ({e} failed)" if e else "")
                                    for n, c, e in busiest)
                    print(f"{what}: {k} system calls {calls} ({calls / entries:.2f} per entry, "
                          f"{failed} failed): {top}", flush=True)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
