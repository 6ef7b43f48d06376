#!/usr/bin/env python3
"""Compares vrx and vrxpatch with common archivers on a corpus of real files.

Usage: bench/compare.py [--vrx build/vrx] [--vrxpatch build/vrxpatch]
                        [--limit build/bench/vrx_limit] [--threads N] [--runs 5]
                        [--files 40000] [--megabytes 600] [--work DIR]
                        [--rows pigz,zip,gzip,tar-x,unzip-x,dry,list,patch,memory,limits,
                                threads]

The corpus is copied at run time from /usr/share and /usr/lib: a sorted walk
of each tree, taking a file from each in turn (regular files of at most
16 MiB with plain ASCII names, while the total keeps pace with --megabytes
per --files), until --files or --megabytes is reached.
Every row times vrx and a peer tool doing the same job. The runs are
interleaved: each round runs every row once, vrx and the peer taking turns
at going first, and output folders are emptied between runs. The table shows
median wall times, the ratio vrx / peer, the peak resident memory of vrx
(the largest ru_maxrss over the runs, which also covers the children a
program waited for, so vrxpatch's figure covers its vrx children), and the
goal of the row. Peers are tar, gzip, pigz, zip and unzip; a row whose peer
is not installed is shown as "peer missing".

The rows "limits" make a second table: vrx beside the machine's own limit
for the same work, as bench/vrx_limit times it on the corpus held in RAM
(one run of it per round gives every step on 1 and on N threads), and
compaction (vrx -c) beside a cp of the pack, alone and followed by a sync of
the copy, and with VRX_SYNC=0 (its commit's syncs left out) beside the bare
cp. Below it, the serial share of the rebuild, extraction and dry run on N
threads: how much of the wall time the main thread (the scan and the writer,
or the deciding thread) is on a CPU, read from /proc/PID/task/PID/schedstat
while the job runs (Linux only). Each vrx job runs as a whole
process on N threads (VRX_THREADS unset, or --threads N) and with
VRX_THREADS=1; the ratio is vrx / limit. The load average is shown as it was
at the start and at the end.

The row "threads" makes a threads curve: the rebuild, extraction into an
empty folder and dry run, each run as the limit rows run it with VRX_THREADS
at 1, 2, 4, 8, ... below the core count (the cores this process may use) and
at the core count. Each round runs every job at every count once, the counts
rising in one round and falling in the next. It shows the median wall and CPU
time (user + system, from wait4) at each count beside one thread's, and two
goals: at 8 threads (at the core count on fewer cores) the dry run and the
extraction use at most 1.3x the CPU of one thread (the rebuild's is shown
without a goal), and every job is at least as fast on more threads as on
fewer, each count's median wall at most every smaller count's. The CPU goal
bounds what the threads spend beyond the work itself: handing it over,
waiting for each other, contending for the same memory. Beside each job's CPU
line it prints the same ratio for the machine's own limit for the same work:
one vrx_limit run after the rounds, at the goal's count, gives each step's CPU
time (user + system of its process, getrusage) on one thread and on that many,
so that what vrx spends on more threads can be told from what the machine
itself spends (threads creating files side by side in one folder, say).

Beside the tables it prints what tells hosts apart (bench/host_costs): the
cost of a thread's wake-up, of a thread's mmap/munmap of 1 MiB alone and on N
threads at once, of a process start one at a time and N at a time, and so
whether process starts run side by side.
"""

import argparse
import os
import re
import shutil
import stat
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MAX_FILE = 16 << 20          # a corpus file larger than this is passed over
BIG_FILE = 300 << 20         # the file of the memory rows
LIST_ENTRIES = 100000        # entries of the listing row's tree
STAGED = 2000                # files staged for the vrxpatch row
PACKAGES = {"tar": "tar", "gzip": "gzip", "pigz": "pigz", "zip": "zip", "unzip": "unzip",
            "taskset": "util-linux"}
ROW_KEYS = ["pigz", "zip", "gzip", "tar-x", "unzip-x", "dry", "list", "patch", "memory",
            "limits", "threads"]
CURVE_AT = 8                 # the thread count whose CPU time the curve's goal bounds
CURVE_CPU = 1.3              # ... at most this many times the CPU time of one thread
LIMIT_SUMS = {"rebuild": "read + deflate + crc32", "extraction": "create + inflate",
              "dry-run": "pread + inflate + crc32"}  # vrx_limit's jobs, each the sum of its steps


def say(text):
    print(text, file=sys.stderr, flush=True)


# Runs a command and reports its wall time, ru_maxrss and CPU time (user + system,
# its own and its waited-for children's, as wait4 gives them). A child's ru_maxrss
# starts at its parent's resident size (the forked copy of the parent counts
# until exec), so commands are started by this small separate interpreter,
# not by the benchmark process that holds the corpus list in memory.
LAUNCHER = r"""
import os, sys, time
start = time.perf_counter()
pid = os.posix_spawnp(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
os.write(int(sys.argv[1]), b"%.6f %d %.6f %d" % (
    time.perf_counter() - start, usage.ru_maxrss, usage.ru_utime + usage.ru_stime,
    os.waitstatus_to_exitcode(status)))
"""


def spawn(argv, cwd, env=None, stdout=subprocess.DEVNULL):
    """Runs argv with stdin from /dev/null and stdout discarded (or to the file stdout);
    (seconds, peak RSS in MiB)."""
    return spawn_usage(argv, cwd, env, stdout)[:2]


def spawn_usage(argv, cwd, env=None, stdout=subprocess.DEVNULL):
    """As spawn(); (seconds, peak RSS in MiB, CPU seconds)."""
    report_r, report_w = os.pipe()
    with tempfile.TemporaryFile() as err:
        os.sync()  # earlier runs' dirty pages are not written back during this one
        launcher = subprocess.Popen(
            [sys.executable, "-I", "-S", "-c", LAUNCHER, str(report_w)] + argv, cwd=cwd, env=env,
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=err, pass_fds=[report_w])
        os.close(report_w)
        with os.fdopen(report_r, "rb") as report:
            fields = report.read().split()
        launcher.wait()
        if len(fields) != 4 or int(fields[3]) != 0:
            err.seek(0)
            raise SystemExit("%s failed in %s:\n%s" % (
                " ".join(argv), cwd, err.read()[-2000:].decode(errors="replace")))
    return float(fields[0]), int(fields[1]) / 1024.0, float(fields[2])


def main_thread_busy(argv, cwd, env):
    """Runs argv; (wall seconds, seconds its main thread was on a CPU). The main thread's
    run time is read from /proc while the program runs, its last reading within a
    millisecond of the exit: nothing in the program measures itself."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = "/proc/%d/task/%d/schedstat" % (proc.pid, proc.pid)
    busy = 0
    while proc.poll() is None:
        try:
            with open(path) as f:
                busy = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
        time.sleep(0.0005)
    return time.perf_counter() - start, busy / 1e9


def shell(line, cwd):
    return spawn(["bash", "-o", "pipefail", "-c", line], cwd)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def remove(*paths):
    for path in paths:
        if os.path.lexists(path):
            os.remove(path)


def walk_files(top):
    for folder, subfolders, names in os.walk(top):
        subfolders.sort()
        for name in sorted(names):
            yield os.path.join(folder, name)


def plain_name(rel):
    return len(rel) <= 200 and all(" " <= c <= "~" and c != "\\" for c in rel)


def copy_corpus(dest, max_files, max_bytes):
    """Copies the corpus into dest; the list of relative paths, in the order taken."""
    walkers = [("share", "/usr/share", walk_files("/usr/share")),
               ("lib", "/usr/lib", walk_files("/usr/lib"))]
    taken, total, turn = [], 0, 0
    while walkers and len(taken) < max_files and total < max_bytes:
        walker = walkers[turn % len(walkers)]
        turn += 1
        prefix, top, files = walker
        path = next(files, None)
        if path is None:
            walkers.remove(walker)
            continue
        rel = prefix + "/" + os.path.relpath(path, top)
        try:
            st = os.lstat(path)
            size = st.st_size
            # A file joins only while the total keeps pace with megabytes per file,
            # so that both limits are reached together.
            if not stat.S_ISREG(st.st_mode) or size > MAX_FILE or not plain_name(rel) \
                    or total + size > max_bytes * (len(taken) + 1) / max_files:
                continue
            target = os.path.join(dest, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(path, target)
        except OSError:
            continue
        taken.append(rel)
        total += size
    return taken, total


def make_big_file(path, corpus, rels):
    """A BIG_FILE-byte file of corpus bytes laid end to end (repeated if the corpus is smaller)."""
    left = BIG_FILE
    with open(path, "wb") as out:
        while left > 0:
            for rel in rels:
                with open(os.path.join(corpus, rel), "rb") as f:
                    data = f.read(left)
                out.write(data)
                left -= len(data)
                if left == 0:
                    break


def make_list_tree(root):
    """LIST_ENTRIES tiny files in 100 folders of 10 sub-folders each."""
    per_leaf = LIST_ENTRIES // 1000
    for i in range(LIST_ENTRIES):
        leaf = i // per_leaf
        folder = os.path.join(root, "t%02d" % (leaf // 10), "s%d" % (leaf % 10))
        if i % per_leaf == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, "f%03d.txt" % (i % per_leaf)), "wb") as f:
            f.write(b"entry %d\n" % i)


class Line:
    """One row of the table: a vrx job and a peer job, each a callable giving (seconds, MiB)."""

    def __init__(self, key, label, vrx, peer, goal, met, needs=()):
        self.key, self.label, self.vrx, self.peer = key, label, vrx, peer
        self.goal, self.met, self.needs = goal, met, needs  # needs: the peer's programs
        self.times = {"vrx": [], "peer": []}
        self.rss = 0.0


class LimitRow:
    """A vrx job beside the machine's limit for it: a line of vrx_limit's output (its
    1-thread or its N-thread column), or for compaction a cp of the pack."""

    def __init__(self, label, vrx, limit, column, goal):
        self.label, self.vrx, self.limit, self.column, self.goal = label, vrx, limit, column, goal
        self.times, self.limits = [], []


def curve_counts(cores):
    """The threads curve's counts: 1, 2, 4, 8, ... below the core count, then the core count."""
    counts = [1]
    while counts[-1] * 2 < cores:
        counts.append(counts[-1] * 2)
    return counts + [cores] if cores > 1 else counts


class CurveJob:
    """A vrx job of the threads curve: each run's wall and CPU seconds, by thread count, and
    the line of vrx_limit's output with the machine's own limit for the same work."""

    def __init__(self, label, run, cpu_goal, limit):
        self.label, self.run, self.cpu_goal = label, run, cpu_goal  # run(env): spawn_usage()
        self.limit = limit
        self.walls, self.cpus = {}, {}

    def add(self, count, result):
        self.walls.setdefault(count, []).append(result[0])
        self.cpus.setdefault(count, []).append(result[2])

    def wall(self, count):
        return statistics.median(self.walls[count])

    def cpu(self, count):
        return statistics.median(self.cpus[count])


def ratio_goal(limit):
    return "<= %.2fx" % limit, lambda v, p, rss: v / p <= limit


class Bench:
    def __init__(self, args, work):
        self.vrx, self.vrxpatch = os.path.abspath(args.vrx), os.path.abspath(args.vrxpatch)
        self.limit = os.path.abspath(args.limit)
        self.threads_asked = args.threads
        self.threads = args.threads or len(os.sched_getaffinity(0))
        self.counts = curve_counts(len(os.sched_getaffinity(0)))  # not --threads: up to the cores
        self.limit_steps = []  # each vrx_limit run's lines
        self.curve_limit = None  # the lines of one vrx_limit run at the curve's CPU goal count
        self.shares = {}  # serial_shares()
        self.work = work
        self.corpus = os.path.join(work, "corpus")
        self.checked = set()

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    # Setup, not timed.

    def setup(self, keys, files, megabytes):
        say("copying the corpus from /usr/share and /usr/lib ...")
        self.rels, self.total = copy_corpus(self.corpus, files, megabytes << 20)
        say("corpus: %d files, %.1f MiB" % (len(self.rels), self.total / 2**20))
        if keys & {"tar-x", "unzip-x", "dry", "patch", "limits", "threads"}:
            spawn([self.vrx, "-b", "corpus.vrx", "corpus"], self.work)
            say("corpus pair: %.1f MiB" % (os.path.getsize(self.path("corpus.vrx")) / 2**20))
        if "tar-x" in keys and shutil.which("tar"):
            spawn(["tar", "-cf", "corpus.tar", "corpus"], self.work)
        if keys & {"unzip-x", "dry"} and shutil.which("zip"):
            spawn(["zip", "-1", "-r", "-q", "corpus.zip", "corpus"], self.work)
        if "list" in keys:
            say("making the %d-entry tree for the listing row ..." % LIST_ENTRIES)
            make_list_tree(self.path("tree"))
            spawn([self.vrx, "-b", "tree.vrx", "tree"], self.work)
            if shutil.which("zip"):
                spawn(["zip", "-1", "-r", "-q", "tree.zip", "tree"], self.work)
        if "patch" in keys:
            self.stage_files()
        if "memory" in keys:
            fresh(self.path("big"))
            make_big_file(self.path("big", "big.bin"), self.corpus, self.rels)

    def stage_files(self):
        """STAGED corpus files spread over the corpus: half replace entries, half are new."""
        candidates = [rel for rel in self.rels if not rel.endswith(".dat")]
        step = max(1, len(candidates) // STAGED)
        picked = candidates[::step][:STAGED]
        half = len(picked) // 2
        self.staged = [(rel, rel) for rel in picked[:half]]
        self.staged += [(rel, "new/" + rel) for rel in picked[half:]]
        stage = fresh(self.path("stage"))
        for rel, name in self.staged:
            os.makedirs(os.path.dirname(os.path.join(stage, name)), exist_ok=True)
            shutil.copyfile(os.path.join(self.corpus, rel), os.path.join(stage, name))

    # Jobs, each leaving the work folder as it found it.

    def vrx_build(self, pinned, env=None, launch=spawn):
        remove(self.path("out.vrx"), self.path("out.zdx"))
        cmd = (["taskset", "-c", "0"] if pinned else []) + [self.vrx, "-b", "out.vrx", "corpus"]
        result = launch(cmd, self.work, env)
        remove(self.path("out.vrx"), self.path("out.zdx"))
        return result

    def peer_build(self, line, output):
        result = shell(line, self.work)
        remove(self.path(output))
        return result

    def into_empty(self, argv, check=False, env=None, launch=spawn):
        out = fresh(self.path("x"))
        result = launch(argv, self.work, env)
        if check and argv[1] not in self.checked:
            count = sum(len(names) for _, _, names in os.walk(out))
            if count != len(self.rels):
                raise SystemExit("extraction gave %d files, the corpus has %d"
                                 % (count, len(self.rels)))
            self.checked.add(argv[1])
        shutil.rmtree(out)
        return result

    def vrx_patch(self):
        game = fresh(self.path("game"))
        shutil.copyfile(self.path("corpus.vrx"), os.path.join(game, "ResBank.vrx"))
        shutil.copyfile(self.path("corpus.zdx"), os.path.join(game, "ResBank.zdx"))
        shutil.copytree(self.path("stage"), os.path.join(game, "ICLO_TMP"))
        env = dict(os.environ, PATH=os.path.dirname(self.vrx) + os.pathsep + os.environ["PATH"])
        result = spawn([self.vrxpatch], game, env)
        if "patch" not in self.checked:
            with open(os.path.join(game, "ResBank.zdx"), "rb") as f:
                count = struct.unpack("<6I", f.read(24))[4]
            if count != len(self.rels) + len(self.staged):
                raise SystemExit("patched index counts %d entries, expected %d" % (
                    count, len(self.rels) + len(self.staged)))
            self.checked.add("patch")
        shutil.rmtree(game)
        return result

    def peer_patch(self, side_by_side=1):
        """The same staged files, each made into a lone container by its own vrx -b, side_by_side
        of them at a time (as xargs -P would start them)."""
        stage = self.path("stage")
        names = [name for _, name in self.staged]
        remove(*[os.path.join(stage, name + ".dat") for name in names])
        os.sync()
        null = os.open(os.devnull, os.O_RDWR)
        here = os.getcwd()
        os.chdir(stage)
        try:
            start = time.perf_counter()
            running = {}

            def wait_one():
                pid, status = os.wait()
                name = running.pop(pid)
                if os.waitstatus_to_exitcode(status) != 0:
                    raise SystemExit("vrx -b %s.dat %s failed" % (name, name))

            for name in names:
                if len(running) >= side_by_side:
                    wait_one()
                pid = os.posix_spawn(self.vrx, [self.vrx, "-b", name + ".dat", name], os.environ,
                                     file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                                   (os.POSIX_SPAWN_DUP2, null, 1)])
                running[pid] = name
            while running:
                wait_one()
            elapsed = time.perf_counter() - start
        finally:
            os.chdir(here)
            os.close(null)
        remove(*[os.path.join(stage, name + ".dat") for name in names])
        return elapsed, 0.0  # the peer's memory is not reported

    def memory_job(self, step):
        if step == "build pair":
            remove(self.path("big.vrx"), self.path("big.zdx"))
            return spawn([self.vrx, "-b", "big.vrx", "big"], self.work)
        if step == "extract pair":
            return self.into_empty([self.vrx, "big.zdx", "x"])
        if step == "build lone":
            remove(self.path("big.dat"))
            return spawn([self.vrx, "-b", "big.dat", "big/big.bin"], self.work)
        return self.into_empty([self.vrx, "big.dat", "x"])

    def vrx_env(self, one):
        """vrx's environment: VRX_THREADS=1 for one thread, else --threads or vrx's own choice."""
        env = {k: val for k, val in os.environ.items() if k != "VRX_THREADS"}
        if one or self.threads_asked:
            env["VRX_THREADS"] = "1" if one else str(self.threads)
        return env

    def threads_env(self, count):
        return dict(self.vrx_env(True), VRX_THREADS=str(count))

    def limit_run(self, threads):
        """One run of vrx_limit on 1 and on threads threads: {line: (seconds on 1 thread,
        seconds on N, CPU seconds on 1, CPU seconds on N)}, the CPU pair left out where
        vrx_limit prints only the seconds."""
        shutil.rmtree(self.path("lx"), ignore_errors=True)
        with tempfile.TemporaryFile("w+") as out:
            spawn([self.limit, "--threads", str(threads), "corpus", "corpus.vrx", "lx"],
                  self.work, stdout=out)
            out.seek(0)
            text = out.read()
        results = {}
        for fields in (line.split() for line in text.splitlines()):
            if len(fields) in (3, 5) and all(re.fullmatch(r"[0-9.]+", f) for f in fields[1:]):
                results[fields[0]] = tuple(float(f) for f in fields[1:])
        return results

    def can_compact(self):
        # A vrx without -c refuses it as a wrong argument.
        probe = subprocess.run([self.vrx, "-c", "missing.zdx", "missing-out.vrx"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               errors="replace", cwd=self.work)
        return "wrong argument (-c)" not in probe.stdout + probe.stderr

    def vrx_compact(self, env=None):
        remove(self.path("out.vrx"), self.path("out.zdx"))
        result = spawn([self.vrx, "-c", "corpus.zdx", "out.vrx"], self.work, env)
        remove(self.path("out.vrx"), self.path("out.zdx"))
        return result

    def cp_pack(self, synced=False):
        remove(self.path("copy.vrx"))
        # Bytes copied, as compaction must write them, not a reflink to the same blocks.
        # Synced: on the disk before it is used, as compaction's commit puts its pair.
        cmd = ["cp", "--reflink=never", "corpus.vrx", "copy.vrx"]
        if synced:
            cmd = ["sh", "-c", " ".join(cmd) + " && sync copy.vrx"]
        result = spawn(cmd, self.work)
        remove(self.path("copy.vrx"))
        return result

    def serial_shares(self, runs):
        """{job: (wall, main thread's busy seconds)} on N threads, the median run of each:
        the rebuild's scan and writer, extraction's and the dry run's deciding thread."""
        v, env = self.vrx, self.vrx_env(False)
        jobs = [("rebuild", [v, "-b", "out.vrx", "corpus"]),
                ("extraction", [v, "corpus.zdx", "x"]), ("dry run", [v, "-0", "corpus.zdx", "x"])]
        shares = {}
        for name, argv in jobs:
            got = []
            for _ in range(runs):
                remove(self.path("out.vrx"), self.path("out.zdx"))
                fresh(self.path("x"))
                got.append(main_thread_busy(argv, self.work, env))
            shutil.rmtree(self.path("x"), ignore_errors=True)
            remove(self.path("out.vrx"), self.path("out.zdx"))
            shares[name] = sorted(got, key=lambda g: g[1] / g[0])[len(got) // 2]
        return shares

    def limit_rows(self):
        v, n = self.vrx, self.threads
        jobs = [("rebuild", "rebuild", lambda env: self.vrx_build(False, env), 1.15),
                ("extraction into an empty folder", "extraction",
                 lambda env: self.into_empty([v, "corpus.zdx", "x"], True, env), 1.3),
                ("dry run -0", "dry-run", lambda env: self.into_empty([v, "-0", "corpus.zdx", "x"],
                                                                      env=env), 1.5)]
        rows = []
        for label, limit, job, goal in jobs:
            for one in (False, True):
                env = self.vrx_env(one)
                rows.append(LimitRow("%s, %s" % (label, "1 thread" if one else "%d threads" % n),
                                     lambda job=job, env=env: job(env), limit, 0 if one else 1,
                                     1.1 if one else goal))
        compact = self.vrx_compact if self.can_compact() else None
        rows.append(LimitRow("compaction -c vs cp of the pack", compact, "cp", None, 1.2))
        rows.append(LimitRow("compaction -c vs cp + sync of the copy", compact, "cp+sync", None,
                             1.2))
        # Its own reads, copies and writes: the commit's syncs left out.
        def unsynced():
            return self.vrx_compact(dict(os.environ, VRX_SYNC="0"))
        rows.append(LimitRow("compaction -c, VRX_SYNC=0, vs cp of the pack",
                             unsynced if compact else None, "cp", None, 1.2))
        return rows

    def curve_jobs(self):
        """The jobs of the threads curve, run as the limit rows run them. The rebuild's CPU
        at CURVE_AT threads is shown without a goal: its deflate is the work being shared out."""
        v = self.vrx
        return [
            CurveJob("rebuild", lambda env: self.vrx_build(False, env, spawn_usage), None,
                     "rebuild"),
            CurveJob("extraction into an empty folder",
                     lambda env: self.into_empty([v, "corpus.zdx", "x"], True, env, spawn_usage),
                     CURVE_CPU, "extraction"),
            CurveJob("dry run -0",
                     lambda env: self.into_empty([v, "-0", "corpus.zdx", "x"], False, env,
                                                 spawn_usage), CURVE_CPU, "dry-run")]

    def lines(self):
        v = self.vrx
        mem_limit = 64 + BIG_FILE / 2**20
        mem_goal = ("<= %.0f MiB" % mem_limit, lambda t, p, rss: rss <= mem_limit)  # 64 + 1.0x
        lines = [
            Line("pigz", "rebuild vs tar | pigz -1 (all cores)", lambda: self.vrx_build(False),
                 lambda: self.peer_build("tar -cf - corpus | pigz -1 > out.tar.gz", "out.tar.gz"),
                 *ratio_goal(0.5), needs=("tar", "pigz")),
            Line("zip", "rebuild vs zip -1 -r -q", lambda: self.vrx_build(False),
                 lambda: self.peer_build("zip -1 -r -q out.zip corpus", "out.zip"),
                 *ratio_goal(0.2), needs=("zip",)),
            Line("gzip", "rebuild on core 0 (taskset) vs tar | gzip -1",
                 lambda: self.vrx_build(True),
                 lambda: self.peer_build("tar -cf - corpus | gzip -1 > out.tar.gz", "out.tar.gz"),
                 "keep <=0.85x", lambda t, p, rss: t / p <= 0.85, needs=("taskset", "tar", "gzip")),
            Line("tar-x", "extraction vs tar -xf (uncompressed)",
                 lambda: self.into_empty([v, "corpus.zdx", "x"], check=True),
                 lambda: self.into_empty(["tar", "-xf", "corpus.tar", "-C", "x"]),
                 *ratio_goal(1.0), needs=("tar",)),
            Line("unzip-x", "extraction vs unzip -q",
                 lambda: self.into_empty([v, "corpus.zdx", "x"], check=True),
                 lambda: self.into_empty(["unzip", "-q", "corpus.zip", "-d", "x"]),
                 "follows", None, needs=("zip", "unzip")),
            Line("dry", "dry run -0 vs unzip -tq",
                 lambda: self.into_empty([v, "-0", "corpus.zdx", "x"]),
                 lambda: spawn(["unzip", "-tq", "corpus.zip"], self.work),
                 *ratio_goal(0.25), needs=("zip", "unzip")),
            Line("list", "listing 100,000 entries vs unzip -l",
                 lambda: self.into_empty([v, "-l", "tree.zdx", "x"]),
                 lambda: spawn(["unzip", "-l", "tree.zip"], self.work),
                 *ratio_goal(0.1), needs=("zip", "unzip")),
            Line("patch", "vrxpatch, %d staged vs as many vrx -b F.dat F" % STAGED,
                 self.vrx_patch, self.peer_patch, *ratio_goal(0.35)),
            # The floor of one child per staged file: the same children, as many at once as
            # vrxpatch runs (cores, at most its cap of 64).
            Line("patch", "vrxpatch, %d staged vs those vrx -b, %d at once" % (
                STAGED, min(self.threads, 64)), self.vrx_patch,
                 lambda: self.peer_patch(min(self.threads, 64)), *ratio_goal(1.2)),
        ]
        for step in ("build pair", "extract pair", "build lone", "extract lone"):
            lines.append(Line("memory", "memory, 300 MiB file: %s" % step,
                              lambda step=step: self.memory_job(step), None, *mem_goal))
        return lines


def run_peer_round(lines, r):
    for line in lines:
        sides = [("vrx", line.vrx)] + ([("peer", line.peer)] if line.peer else [])
        if r % 2:
            sides.reverse()
        for side, job in sides:
            seconds, rss = job()
            line.times[side].append(seconds)
            if side == "vrx":
                line.rss = max(line.rss, rss)
        say("  %-48s vrx %8.3f s%s" % (line.label, line.times["vrx"][-1],
            "   peer %8.3f s" % line.times["peer"][-1] if line.peer else ""))


def run_limit_round(bench, rows, r):
    """Every limit row once: the vrx jobs and the limits (one vrx_limit run, a cp), taking
    turns at going first."""
    def limits():
        results = bench.limit_run(bench.threads)
        bench.limit_steps.append(results)
        for row in rows:
            row.limits.append(results[row.limit][row.column] if row.column is not None
                              else bench.cp_pack(row.limit == "cp+sync")[0])

    def vrx_jobs():
        for row in rows:
            if row.vrx:
                row.times.append(row.vrx()[0])

    for side in ([limits, vrx_jobs] if r % 2 == 0 else [vrx_jobs, limits]):
        side()
    for row in rows:
        say("  %-48s vrx %8s s   limit %8.3f s" % (
            row.label, "%.3f" % row.times[-1] if row.times else "-", row.limits[-1]))


def run_curve_round(bench, jobs, r):
    """Every curve job once at every count, the counts rising in one round and falling in the
    next, so that a drift of the machine's load does not favour either end of the curve."""
    counts = bench.counts if r % 2 == 0 else bench.counts[::-1]
    for count in counts:
        env = bench.threads_env(count)
        for job in jobs:
            job.add(count, job.run(env))
    for job in jobs:
        say("  %-48s %s" % (job.label, ", ".join(
            "%d: %.3f s" % (count, job.walls[count][-1]) for count in bench.counts)))


def run_rounds(lines, limit_rows, curve, bench, runs):
    for r in range(runs):
        say("round %d of %d" % (r + 1, runs))
        run_peer_round(lines, r)
        if limit_rows:
            run_limit_round(bench, limit_rows, r)
        if curve:
            run_curve_round(bench, curve, r)
    if curve and os.access(bench.limit, os.X_OK):
        # Once per curve: the machine's own CPU cost of more threads, beside vrx's.
        say("vrx_limit at %d threads, for the curve" % curve_at(bench.counts))
        bench.curve_limit = bench.limit_run(curve_at(bench.counts))


def print_limit_table(rows, bench):
    head = "%-48s %9s %9s %7s  %-12s %s" % ("vrx beside the machine's own limit", "vrx s",
                                            "limit s", "ratio", "goal", "result")
    print(head)
    print("-" * len(head))
    for row in rows:
        lim = statistics.median(row.limits)
        goal = "<= %.2fx%s" % (row.goal, " cp" if row.column is None else "")
        if not row.times:
            print("%-48s %9s %9.3f %7s  %-12s %s" % (row.label, "-", lim, "-", goal,
                                                     "vrx -c missing"))
            continue
        v = statistics.median(row.times)
        print("%-48s %9.3f %9.3f %7.3fx  %-12s %s" % (row.label, v, lim, v / lim, goal,
                                                     "met" if v / lim <= row.goal else "not met"))
    names = [name for name in bench.limit_steps[0]
             if name not in ("rebuild", "extraction", "dry-run")]
    for column, which in ((1, "%d threads" % bench.threads), (0, "1 thread")):
        print("limit steps, %s: %s" % (which, ", ".join(
            "%s %.3f" % (name, statistics.median(run[name][column] for run in bench.limit_steps))
            for name in names)))
    print("limits: %s (bench/vrx_limit); compaction: cp --reflink=never, "
          "alone and followed by sync of the copy; with VRX_SYNC=0, the bare cp" % ", ".join(
              "%s = %s" % (name.replace("-", " "), steps) for name, steps in LIMIT_SUMS.items()))
    if bench.shares:
        print("serial share, %d threads (the main thread's time on a CPU / wall: the rebuild's "
              "scan and writer, the deciding thread of extraction and dry run): %s" % (
                  bench.threads, ", ".join("%s %.0f%% (%.3f of %.3f s)" % (
                      name, 100 * busy / wall, busy, wall)
                      for name, (wall, busy) in bench.shares.items())))


def curve_at(counts):
    """The count at which the curve's CPU goal is judged: CURVE_AT, or the core count below it."""
    return min(CURVE_AT, counts[-1])


def limit_cpu_x(limit, name):
    """The CPU on N threads / on one of a line of a vrx_limit run, None without its CPU pair."""
    line = (limit or {}).get(name)
    return line[3] / line[2] if line and len(line) == 4 and line[2] > 0 else None


def curve_cpu_line(job, counts, limit):
    """The CPU goal, judged at curve_at(counts); beside it, the same ratio of the machine's own
    limit for the same work from one vrx_limit run at that count (limit), if there is one."""
    at = curve_at(counts)
    where = "%d threads" % at if at == CURVE_AT else "%d thread%s (the core count, below %d)" % (
        at, "" if at == 1 else "s", CURVE_AT)
    x = job.cpu(at) / job.cpu(1)
    if job.cpu_goal is None:
        text = "%s: CPU at %s %.2fx one thread (no goal, for information)" % (job.label, where, x)
    else:
        text = "%s: CPU at %s <= %.1fx one thread: %s (%.2fx)" % (
            job.label, where, job.cpu_goal, "met" if x <= job.cpu_goal else "not met", x)
    limit_x = limit_cpu_x(limit, job.limit)
    if limit_x is None:
        return text
    return "%s; the machine's own limit for the same work (vrx_limit: %s) %.2fx" % (
        text, LIMIT_SUMS[job.limit], limit_x)


def curve_order_line(job, counts):
    """Each count's median wall at most every smaller count's, with nothing allowed extra."""
    slower = []
    for i, count in enumerate(counts[1:], 1):
        best = min(counts[:i], key=job.wall)
        if job.wall(count) > job.wall(best):
            # Four places: the medians may differ below what the table shows.
            slower.append("%d threads %.4f s > %.4f s on %d" % (
                count, job.wall(count), job.wall(best), best))
    return "%s: at least as fast on more threads: %s" % (
        job.label, "not met at " + "; ".join(slower) if slower else "met")


def print_curve_table(jobs, counts, limit):
    head = "%-48s %7s %9s %9s %9s %9s" % ("threads curve (VRX_THREADS)", "threads", "wall s",
                                          "CPU s", "speed-up", "CPU x1")
    print(head)
    print("-" * len(head))
    for job in jobs:
        for count in counts:
            print("%-48s %7d %9.3f %9.3f %8.2fx %8.2fx" % (
                job.label, count, job.wall(count), job.cpu(count), job.wall(1) / job.wall(count),
                job.cpu(count) / job.cpu(1)))
    for job in jobs:
        print(curve_cpu_line(job, counts, limit))
        print(curve_order_line(job, counts))
    steps = [name for name in limit or {} if name not in LIMIT_SUMS and limit_cpu_x(limit, name)]
    if steps:
        print("vrx_limit's CPU at %d threads, one run after the rounds (user + system of its "
              "process over each step, getrusage), on %d / on one: %s" % (
                  curve_at(counts), curve_at(counts), ", ".join(
                      "%s %.3f / %.3f s %.2fx" % (name, limit[name][3], limit[name][2],
                                                   limit_cpu_x(limit, name)) for name in steps)))
    print("wall: median seconds; CPU: median user + system seconds of the process (wait4); "
          "speed-up: wall on 1 thread / wall; CPU x1: CPU / CPU on 1 thread")


def print_table(lines, floor):
    head = "%-48s %9s %9s %7s %9s  %-12s %s" % ("row", "vrx s", "peer s", "ratio", "vrx MiB",
                                                "goal", "result")
    print(head)
    print("-" * len(head))
    if not lines:
        print("(no rows)")
    for line in lines:
        if not line.times["vrx"]:
            print("%-48s peer missing (apt-get install %s)" % (line.label, " ".join(
                sorted({PACKAGES[t] for t in line.needs if not shutil.which(t)}))))
            continue
        v = statistics.median(line.times["vrx"])
        p = statistics.median(line.times["peer"]) if line.peer else None
        met = line.met(v, p, line.rss) if line.met else None
        rss = "%.1f%s" % (line.rss, "*" if line.rss <= floor + 0.5 else " ")
        print("%-48s %9.3f %9s %7s %9s  %-12s %s" % (
            line.label, v, "%.3f" % p if p else "-", "%.3fx" % (v / p) if p else "-", rss,
            line.goal, "-" if met is None else ("met" if met else "not met")))


def print_host_costs(program, threads):
    if not os.access(program, os.X_OK):
        print("host figures: no program at %s (build with -DVRX_BENCH=ON)" % program)
        return
    run = subprocess.run([program, "--threads", str(threads)], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL)
    figures = dict(line.split() for line in run.stdout.splitlines() if len(line.split()) == 2)
    if run.returncode != 0 or len(figures) != 6:
        print("host figures: %s failed: %s" % (program, run.stderr.strip()))
        return
    f = {k: float(v) for k, v in figures.items()}
    print("host: a thread's wake-up %.1f us; mmap + touch + munmap of 1 MiB %.0f us alone, %.0f us "
          "on each of %d threads at once; a process start %.3f ms one at a time, %.3f ms each %d "
          "at a time (%.1fx: %s)" % (
              f["futex-wake-us"], f["mmap-1mib-us-1"], f["mmap-1mib-us-N"], threads,
              f["spawn-ms-1"], f["spawn-ms-N"], threads, f["spawn-parallel-x"],
              "starts run side by side" if f["spawn-parallel-x"] >= 1.5
              else "starts don't run side by side"))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--vrx", default=os.path.join(root, "build", "vrx"))
    ap.add_argument("--vrxpatch", default=os.path.join(root, "build", "vrxpatch"))
    ap.add_argument("--limit", default=os.path.join(root, "build", "bench", "vrx_limit"),
                    help="the limit program (built with -DVRX_BENCH=ON)")
    ap.add_argument("--threads", type=int, default=None,
                    help="N of the limit rows: VRX_THREADS for vrx, --threads for vrx_limit "
                    "(default: the cores this process may use, vrx's own choice)")
    ap.add_argument("--host-costs", default=os.path.join(root, "build", "bench", "host_costs"),
                    help="the host figures' program (built with -DVRX_BENCH=ON)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--files", type=int, default=40000)
    ap.add_argument("--megabytes", type=int, default=600)
    ap.add_argument("--work", default=None, help="folder for the temporary files (default: /tmp)")
    ap.add_argument("--rows", default=",".join(ROW_KEYS),
                    help="comma list of " + ",".join(ROW_KEYS))
    args = ap.parse_args()
    keys = set(args.rows.split(","))
    if keys - set(ROW_KEYS):
        ap.error("unknown rows: " + ",".join(sorted(keys - set(ROW_KEYS))))
    if args.threads is not None and args.threads < 1:
        ap.error("--threads wants a number from 1 on")
    if "limits" in keys and not os.access(args.limit, os.X_OK):
        say("no limit program at %s (build with -DVRX_BENCH=ON, or give --limit): "
            "the limit rows are left out" % args.limit)
        keys.discard("limits")
    if "threads" in keys and not os.access(args.limit, os.X_OK):
        say("no limit program at %s: the threads curve is shown without the machine's own "
            "limit beside its CPU goals" % args.limit)
    absent = sorted({PACKAGES[t] for t in PACKAGES if not shutil.which(t)})
    if absent:
        say("not installed: %s; install with: apt-get install %s"
            % (", ".join(absent), " ".join(absent)))

    if args.work:
        os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vrx-compare-", dir=args.work)
    try:
        bench = Bench(args, work)
        bench.setup(keys, args.files, args.megabytes)
        chosen = [line for line in bench.lines() if line.key in keys]
        limit_rows = bench.limit_rows() if "limits" in keys else []
        curve = bench.curve_jobs() if "threads" in keys else []
        load_start = os.getloadavg()
        run_rounds([line for line in chosen if all(shutil.which(t) for t in line.needs)],
                   limit_rows, curve, bench, args.runs)
        if limit_rows and os.path.exists("/proc/self/schedstat"):
            bench.shares = bench.serial_shares(args.runs)
        load_end = os.getloadavg()
        floor = spawn(["true"], work)[1]
        if chosen:
            print_table(chosen, floor)
            print("* no more than what a do-nothing command shows (%.1f MiB, the launcher's own "
                  "size): vrx's peak is at most this\n" % floor)
        if limit_rows:
            print_limit_table(limit_rows, bench)
        if curve:
            if limit_rows:
                print()
            print_curve_table(curve, bench.counts, bench.curve_limit)
        print_host_costs(args.host_costs, bench.threads)
        print("corpus: %d files, %.1f MiB from /usr/share and /usr/lib; %d cores; median of %d "
              "interleaved runs\nload average (1, 5, 15 min): %s at the start, %s at the end"
              % (len(bench.rels), bench.total / 2**20, os.cpu_count(), args.runs,
                 " ".join("%.2f" % x for x in load_start), " ".join("%.2f" % x for x in load_end)),
              flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
