#!/usr/bin/env python3
"""Times two builds of vrx and vrxpatch on the same jobs, taking turns.

Usage: bench/before_after.py --before OLD_BUILD --after NEW_BUILD [--runs 5]
                             [--files 40000] [--megabytes 600] [--work DIR]

OLD_BUILD and NEW_BUILD are build folders that hold vrx and vrxpatch (a
Release build, e.g. -DCMAKE_BUILD_TYPE=Release -DVRX_TESTS=OFF). The corpus
and the jobs are bench/compare.py's: rebuild, extraction into an empty folder
and dry run, each on all cores and on one thread; listing 100,000 entries;
compaction; vrxpatch with 2,000 staged files. Each round runs every job once
with each build, the two taking turns at going first, so that a drift of the
machine's load falls on both. The table gives the median wall times, after /
before, and the peak resident memory of each.
"""

import argparse
import copy
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402


def builds(path):
    return os.path.join(path, "vrx"), os.path.join(path, "vrxpatch")


def jobs(bench):
    v, n = bench.vrx, bench.threads
    rows = []
    for one in (False, True):
        env = bench.vrx_env(one)
        on = "1 thread" if one else "%d threads" % n
        rows += [("rebuild, " + on, lambda env=env: bench.vrx_build(False, env)),
                 ("extraction, " + on,
                  lambda env=env: bench.into_empty([v, "corpus.zdx", "x"], True, env)),
                 ("dry run -0, " + on,
                  lambda env=env: bench.into_empty([v, "-0", "corpus.zdx", "x"], env=env))]
    rows.append(("listing 100,000 entries", lambda: bench.into_empty([v, "-l", "tree.zdx", "x"])))
    rows.append(("compaction -c", bench.vrx_compact))
    rows.append(("vrxpatch, %d staged" % compare.STAGED, bench.vrx_patch))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--before", required=True, help="build folder of the old programs")
    ap.add_argument("--after", required=True, help="build folder of the new programs")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--files", type=int, default=40000)
    ap.add_argument("--megabytes", type=int, default=600)
    ap.add_argument("--work", default=None, help="folder for the temporary files (default: /tmp)")
    args = ap.parse_args()
    for folder in (args.before, args.after):
        for program in builds(folder):
            if not os.access(program, os.X_OK):
                ap.error("no program at " + program)

    if args.work:
        os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vrx-before-after-", dir=args.work)
    try:
        setup = argparse.Namespace(vrx=builds(args.after)[0], vrxpatch=builds(args.after)[1],
                                   limit="", threads=None)
        after = compare.Bench(setup, work)
        after.setup({"dry", "list", "patch"}, args.files, args.megabytes)
        before = copy.copy(after)
        before.vrx, before.vrxpatch = map(os.path.abspath, builds(args.before))
        before.checked = set()
        sides = [("before", jobs(before)), ("after", jobs(after))]
        times = {side: [[] for _ in sides[0][1]] for side, _ in sides}
        rss = {side: [0.0] * len(sides[0][1]) for side, _ in sides}
        for r in range(args.runs):
            compare.say("round %d of %d" % (r + 1, args.runs))
            for i in range(len(sides[0][1])):
                for side, rows in (sides if (r + i) % 2 == 0 else sides[::-1]):
                    seconds, peak = rows[i][1]()
                    times[side][i].append(seconds)
                    rss[side][i] = max(rss[side][i], peak)
                compare.say("  %-40s before %8.3f s   after %8.3f s" % (
                    sides[0][1][i][0], times["before"][i][-1], times["after"][i][-1]))
        head = "%-40s %9s %9s %7s %10s %10s" % ("job", "before s", "after s", "ratio",
                                                 "before MiB", "after MiB")
        print(head)
        print("-" * len(head))
        for i, (label, _) in enumerate(sides[0][1]):
            b, a = statistics.median(times["before"][i]), statistics.median(times["after"][i])
            print("%-40s %9.3f %9.3f %6.3fx %10.1f %10.1f" % (label, b, a, a / b,
                                                              rss["before"][i], rss["after"][i]))
        print("corpus: %d files, %.1f MiB; %d cores; median of %d interleaved rounds" % (
            len(after.rels), after.total / 2**20, os.cpu_count(), args.runs), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
