"""Trees of many files, laid the way a world or a modded server's libraries lie, for the
benchmarks of what walking them costs."""
import argparse
import os


def lay_tree(root, size, mode, suffix=""):
    """`size` files at `mode` below `root`, in folders of 100 two levels deep. Files at 0664 are
    what a umask of 002 leaves, in the group of the user running this; their folders are 0775."""
    folder_mode = 0o775 if mode & 0o020 else 0o755
    os.makedirs(root, exist_ok=True)
    for i in range(size):
        d = os.path.join(root, f"d{i // 10000}", f"e{(i // 100) % 100}")
        if i % 100 == 0:
            os.makedirs(d, exist_ok=True)
            os.chmod(d, folder_mode)
            os.chmod(os.path.dirname(d), folder_mode)
        fd = os.open(os.path.join(d, f"f{i}{suffix}"), os.O_CREAT | os.O_WRONLY, mode)
        os.fchmod(fd, mode)
        os.close(fd)
    os.chmod(root, folder_mode)


def tree_arguments(more=None):
    """The arguments both walk benchmarks take: two builds (old=PATH new=PATH), the sizes and
    modes of the trees, rounds, and how slow a build may be before it is not asked again.
    `more(parser)` adds others. Returns (args, {"old": path, "new": path}, sizes, modes)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs=2, help="old=PATH new=PATH")
    ap.add_argument("--sizes", default="40000,200000")
    ap.add_argument("--modes", default="0644,0664")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--slow", type=float, default=60.0)
    if more:
        more(ap)
    a = ap.parse_args()
    bins = dict(b.split("=", 1) for b in a.builds)
    sizes = [int(s) for s in a.sizes.split(",")]
    modes = [int(m, 8) for m in a.modes.split(",")]
    return a, bins, sizes, modes
