#!/usr/bin/env python3
"""Times vrxpatch patching staged files into a large index.

Usage: bench/vrxpatch_bench.py [--vrx build/vrx] [--vrxpatch build/vrxpatch]
                               [--staged 2000] [--entries 100000] [--work DIR]
                               [--threads N] [--against-list]

Runs twice: at half the given sizes and at the full sizes. For each run it
prints the wall time and the peak resident memory of the finished run (from
getrusage of the children: vrxpatch and the vrx children it waited for, of
which vrxpatch is the largest), then how the cost grew between the two.
Half of the staged files replace old entries, half are new. --threads N
sets VRX_THREADS, the number of child vrx runs at once (1: one by one);
without it vrxpatch takes one per core.

--against-list instead weighs vrxpatch's cost over the index against a
listing: on one pair of --entries entries with --staged files staged (one of
them an old name in another letter case), the wall time and peak resident
memory of "vrx -l", then of vrxpatch --dry-run, the patch run and --undo,
each process on its own (a peak counts the ~15 MiB of the Python process
it was started from).
"""

import argparse
import multiprocessing
import os
import random
import resource
import shutil
import struct
import subprocess
import tempfile
import time

RECORD = 520


def mask(name):
    units = name.encode("utf-16-le")
    out = bytearray()
    for i in range(0, len(units), 2):
        out += struct.pack("<H", struct.unpack_from("<H", units, i)[0] ^ 0xAA)
    return bytes(out) + b"\xaa\x00"


def old_name(i):
    return "d%03d\\r%06d.res" % (i % 300, i)


def make_game(root, entries, staged, seed=1, other_case=False):
    """A pair of entries one-chunk resources and staged files under ICLO_TMP;
    with other_case, the last new one is an old name in upper case."""
    rng = random.Random(seed)
    os.makedirs(root)
    index = bytearray(struct.pack("<6I", 1, 512, entries, 0, entries, 0))
    for i in range(entries):
        index += mask(old_name(i)) + struct.pack("<III3Q", 300, i, 1, 0, 0, 0)
    index += b"\xff" * 210000
    with open(os.path.join(root, "ResBank.zdx"), "wb") as f:
        f.write(index)
    # vrxpatch reads only the pack's length; a sparse file of it will do.
    with open(os.path.join(root, "ResBank.vrx"), "wb") as f:
        f.truncate(entries * RECORD)
    replaced = rng.sample(range(entries), staged // 2)
    names = [old_name(i) for i in replaced]
    names += ["new\\n%03d\\f%06d.res" % (i % 50, i) for i in range(staged - len(names))]
    if other_case:
        names[-1] = old_name(rng.choice(sorted(set(range(entries)) - set(replaced)))).upper()
    for name in names:
        path = os.path.join(root, "ICLO_TMP", *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = rng.choice([40, 300, 900, 2500, 9000])
        with open(path, "wb") as f:
            f.write(rng.randbytes(size // 2) + bytes(size - size // 2))


def timed_patch(vrxpatch, vrx, root, entries, staged, threads=None):
    env = dict(os.environ, PATH=os.path.dirname(vrx) + os.pathsep + os.environ.get("PATH", ""))
    if threads is not None:
        env["VRX_THREADS"] = str(threads)
    start = time.monotonic()
    proc = subprocess.run([vrxpatch], cwd=root, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit("vrxpatch failed: %r" % proc.stdout[-500:])
    with open(os.path.join(root, "ResBank.zdx"), "rb") as f:
        count = struct.unpack("<6I", f.read(24))[4]
    if count != entries + staged:
        raise SystemExit("index counts %d entries, expected %d" % (count, entries + staged))
    found = proc.stdout.count(b"[found]")
    print("%6d staged into %7d entries: %7.2f s   %6.2f ms/file   peak RSS %6.1f MiB   "
          "(%d disabled)" % (staged, entries, elapsed, 1000 * elapsed / staged,
                             usage.ru_maxrss / 1024.0, found))
    return elapsed


def timed_alone(args, root, env):
    """Wall time and peak RSS of one process (its own, not its children's)."""
    start = time.monotonic()
    proc = subprocess.Popen(args, cwd=root, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s failed" % " ".join(args))
    return elapsed, usage.ru_maxrss / 1024.0


def against_list(vrxpatch, vrx, work, entries, staged):
    root = os.path.join(work, "game")
    # Made by a child: a child forked from a grown process starts with its
    # resident memory, which would count in every peak measured here.
    maker = multiprocessing.get_context("fork").Process(
        target=make_game, args=(root, entries, staged), kwargs={"other_case": True})
    maker.start()
    maker.join()
    if maker.exitcode != 0:
        raise SystemExit("the pair could not be made")
    env = dict(os.environ, PATH=os.path.dirname(vrx) + os.pathsep + os.environ.get("PATH", ""))
    size = os.path.getsize(os.path.join(root, "ResBank.zdx")) / 2**20
    print("%d staged on a %d-entry pair (index %.1f MiB):" % (staged, entries, size))
    base = None
    for what, args in (("vrx -l", [vrx, "-l", "ResBank.zdx"]),
                       ("vrxpatch --dry-run", [vrxpatch, "--dry-run"]),
                       ("vrxpatch", [vrxpatch]), ("vrxpatch --undo", [vrxpatch, "--undo"])):
        elapsed, rss = timed_alone(args, root, env)
        base = base or (elapsed, rss)
        print("  %-20s %7.3f s (x%5.2f)   peak RSS %7.1f MiB (x%6.2f)"
              % (what, elapsed, elapsed / base[0], rss, rss / base[1]))
    shutil.rmtree(root, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrx", default=os.path.join(here, "..", "build", "vrx"))
    ap.add_argument("--vrxpatch", default=os.path.join(here, "..", "build", "vrxpatch"))
    ap.add_argument("--staged", type=int, default=2000)
    ap.add_argument("--entries", type=int, default=100000)
    ap.add_argument("--work", default=None)
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--against-list", action="store_true")
    args = ap.parse_args()
    vrx, vrxpatch = os.path.abspath(args.vrx), os.path.abspath(args.vrxpatch)
    work = args.work or tempfile.mkdtemp(prefix="vrxpatch-bench-")
    try:
        if args.against_list:
            against_list(vrxpatch, vrx, work, args.entries, args.staged)
            return
        times = []
        # The small run goes first: ru_maxrss of children only grows, so the
        # second figure is the larger run's own peak.
        for scale in (2, 1):
            staged, entries = args.staged // scale, args.entries // scale
            root = os.path.join(work, "game%d" % scale)
            make_game(root, entries, staged)
            times.append(timed_patch(vrxpatch, vrx, root, entries, staged, args.threads))
            shutil.rmtree(root, ignore_errors=True)
        print("scaling: x2 staged files and x2 entries took x%.2f the time "
              "(linear growth gives x2)" % (times[1] / times[0]))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
