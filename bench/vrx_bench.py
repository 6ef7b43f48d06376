#!/usr/bin/env python3
"""Times vrx on a large generated tree: rebuild, listing, dry run, extraction.

Usage: bench/vrx_bench.py [--vrx build/vrx] [--files 100000] [--work DIR]

Prints, for each step, the wall time and the peak resident memory of the
vrx process (from getrusage of the finished child). Run it at two sizes to
see how the cost grows, e.g. --files 20000 and --files 100000.
"""

import argparse
import os
import random
import resource
import shutil
import subprocess
import tempfile
import time


def make_tree(root, files, seed=1):
    rng = random.Random(seed)
    words = [b"frame", b"angle", b"tint", b"shade", b"mesh", b"bone", b"light", b"track"]
    for i in range(files):
        folder = os.path.join(root, "d%03d" % (i % 300))
        os.makedirs(folder, exist_ok=True)
        size = rng.choice([0, 40, 300, 900, 2500, 9000, 40000])
        text = b" ".join(rng.choice(words) + b"%d" % rng.randrange(1000) for _ in range(size // 8 + 1))
        with open(os.path.join(folder, "r%06d.res" % i), "wb") as f:
            f.write(text[:size])


def timed(label, cmd, cwd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    proc = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit("%s failed: %s" % (label, proc.stderr.decode(errors="replace")))
    # ru_maxrss of children is the largest child so far; report it per step.
    print("%-10s %8.2f s   peak RSS %7.1f MiB   user %6.2f s  sys %6.2f s" % (
        label, elapsed, after.ru_maxrss / 1024.0,
        after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrx", default=os.path.join(os.path.dirname(__file__), "..", "build", "vrx"))
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    vrx = os.path.abspath(args.vrx)
    work = args.work or tempfile.mkdtemp(prefix="vrx-bench-")
    try:
        src = os.path.join(work, "src")
        print("generating %d files in %s" % (args.files, src))
        make_tree(src, args.files)
        out = os.path.join(work, "out")
        os.makedirs(out)
        timed("rebuild", [vrx, "-b", "bench.vrx", "src"], work)
        print("pack %.1f MiB, index %.1f MiB" % (
            os.path.getsize(os.path.join(work, "bench.vrx")) / 2**20,
            os.path.getsize(os.path.join(work, "bench.zdx")) / 2**20))
        timed("list", [vrx, "-l", "bench.zdx", "out"], work)
        timed("dry run", [vrx, "-0", "bench.zdx", "out"], work)
        timed("extract", [vrx, "bench.zdx", "out"], work)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
