"""Trees of many files, laid the way a world or a modded server's libraries lie, for the
benchmarks of what walking them costs."""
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
