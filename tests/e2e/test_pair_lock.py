"""One writer per pair: a rebuild and vrxpatch take one lock on the pack (on
the pack's temporary file where no pack exists yet), a second writer is
refused naming what holds the pair and changes nothing, and a holder removes
what killed writers of the pair left."""

import os
import shutil
import subprocess
import time

import harness
from harness import SEP, make_pair, parse_index

PACK, INDEX, UNDO = "ResBank.vrx", "ResBank.zdx", "ResBank.vrx.undo"
PAIR = "g" + SEP + PACK
PROMPT = b"(y/N/all)? "
DATE = {"SOURCE_DATE_EPOCH": "1500000000"}
# Files in g whose names only look like a temporary file of the pair: no
# writer removes them.
LOOK_ALIKES = {"g/ResBank.vrx.tmp-notes": b"mine", "g/Other.vrx.tmp-1-2-ab": b"other pair",
               "g/ResBank.zdx.tmp-1-2-ab.bak": b"a backup", "g/ResBank.vrx.tmp-1-2-ab/inside": b"a folder"}


def busy(holder):
    return b"another %s; run again when it has ended\n" % holder


class PairLockTest(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        self.write("src/a.txt", b"a of the rebuild\n" * 30)
        self.write("src/d/b.bin", harness.pseudo_random(3000, 1))
        self.write("g/ICLO_TMP/staged.txt", b"staged\n")
        self.old_pair = make_pair([("old.txt", b"old\n")], tail=True)

    def popen(self, args, cwd, env=None):
        return subprocess.Popen(harness.RUNNER + args, cwd=cwd, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, **(env or {})))

    def wait_for_prompt(self, proc):
        """Reads the holder's output up to its overwrite question: it waits
        there, holding the pair's lock."""
        seen = b""
        while not seen.endswith(PROMPT):
            byte = proc.stdout.read(1)
            self.assertTrue(byte, seen)
            seen += byte

    def hold_by_rebuild(self, index_only=False):
        """A rebuild of g's pair held at a question. index_only: no pack
        exists, only an index, whose question comes after the pack's
        temporary file is made and locked."""
        if index_only:
            self.write("g/" + INDEX, self.old_pair[1])
        else:
            self.write("g/" + PACK, self.old_pair[0])
            self.write("g/" + INDEX, self.old_pair[1])
        proc = self.popen([harness.VRX, "-b", PAIR, "src"], self.dir, DATE)
        self.wait_for_prompt(proc)
        return proc, lambda: proc.communicate(b"a\n", timeout=600)

    def hold_by_patch(self):
        """vrxpatch held while its child runs: a vrx that waits to be let go."""
        self.write("g/" + PACK, self.old_pair[0])
        self.write("g/" + INDEX, self.old_pair[1])
        started, release = self.path("started"), self.path("release")
        for f in (started, release):
            if os.path.exists(f):
                os.remove(f)
        proc = self.popen([harness.waiting_vrx(self.path("slow"), started, release)],
                          self.path("g"),
                          {"VRX_THREADS": "1"})
        while not os.path.exists(started):
            self.assertIsNone(proc.poll(), "vrxpatch ended before its child ran")
            time.sleep(0.01)

        def let_go():
            with open(release, "wb"):
                pass
            return proc.communicate(timeout=600)
        return proc, let_go

    def rebuild(self, folder="src"):
        return harness.vrx(["-b", PAIR, folder], self.dir, b"a\n", DATE)

    def patch(self):
        return harness.vrxpatch(self.path("g"))

    def second(self, writer):
        if writer == "rebuild":
            return self.rebuild("other")
        if writer == "compaction":  # in place
            return harness.vrx(["-c", PAIR, PAIR], self.dir, b"a\n", DATE)
        return self.patch()

    def test_a_second_writer_is_refused_and_changes_nothing(self):
        self.write("other/z.txt", b"another tree\n")
        # (holder, the second writer, what it says holds the pair)
        # A script that stands in for vrx holds vrxpatch mid-run.
        rows = [
            ("rebuild of a pair", "rebuild", b"vrx is rebuilding this pair"),
            ("rebuild of a pair", "patch", b"vrx is rebuilding this pair"),
            ("rebuild of a new pair", "rebuild", b"vrx is rebuilding this pair"),
            ("rebuild of a pair", "compaction", b"vrx is rebuilding this pair"),
            ("patch", "rebuild", b"vrxpatch is patching this pair"),
            ("patch", "patch", b"vrxpatch is patching this pair"),
            ("patch", "compaction", b"vrxpatch is patching this pair"),
        ]
        for holder, second, text in rows:
            with self.subTest(holder=holder, second=second):
                shutil.rmtree(self.path("g"))
                self.write("g/ICLO_TMP/staged.txt", b"staged\n")
                if holder == "patch":
                    proc, let_go = self.hold_by_patch()
                else:
                    proc, let_go = self.hold_by_rebuild(index_only=holder.endswith("new pair"))
                try:
                    before = harness.snapshot(self.path("g"))
                    if holder.endswith("new pair"):
                        # Its lock is that of its temporary pack, made under it.
                        self.assertEqual(len([f for f in before if ".tmp-" in f]), 1,
                                         sorted(before))
                    r = self.second(second)
                    self.assertEqual(r.status, 1, r)
                    if second != "patch":
                        self.assertTrue(harness.after_banner(r.out).endswith(
                            b"- start building of " + PAIR.encode() + b"\n"), r)
                        self.assertEqual(r.err, b"\nError: " + PAIR.encode() + b": another " +
                                         text + b"; run again when it has ended\n")
                    else:
                        self.assertEqual((r.out, r.err), (b"", b"ResBank.vrx: another " + text +
                                                          b"; run again when it has ended\n"))
                    self.assertEqual(harness.snapshot(self.path("g")), before)
                finally:
                    out, err = let_go()
                self.assertEqual(proc.returncode, 0, (out, err))
                # The lock was all that stopped it.
                again = self.second(second)
                self.assertEqual(again.status, 0, again)

    @harness.posix_only("Python's fcntl.flock holds the lock that both programs take")
    def test_a_lock_without_a_mark_names_either_program(self):
        import fcntl
        self.write("g/" + PACK, self.old_pair[0])
        self.write("g/" + INDEX, self.old_pair[1])
        with open(self.path("g", PACK), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r = self.rebuild()
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.err, b"\nError: " + PAIR.encode() + b": " +
                         busy(b"vrx or vrxpatch is writing this pair"))
        self.assertEqual(harness.files_of(self.path("g")),
                         {PACK: self.old_pair[0], INDEX: self.old_pair[1],
                          "ICLO_TMP/staged.txt": b"staged\n"})

    def test_rebuilds_into_one_pair_at_once_leave_one_of_their_pairs(self):
        trees = {}
        for t in range(4):
            files = {"f%d.bin" % i: harness.pseudo_random(2000 + 700 * t + i, 10 * t + i)
                     for i in range(30)}
            for name, data in files.items():
                self.write("t%d/%s" % (t, name), data)
            trees["t%d" % t] = files
        for existing in (False, True):
            for trial in range(6):
                with self.subTest(existing=existing, trial=trial):
                    for f in os.listdir(self.path("g")):
                        if f != "ICLO_TMP":
                            os.remove(self.path("g", f))
                    if existing:
                        self.write("g/" + PACK, self.old_pair[0])
                        self.write("g/" + INDEX, self.old_pair[1])
                    procs = [self.popen([harness.VRX, "-b", PAIR, tree], self.dir, DATE)
                             for tree in trees]
                    results = [p.communicate(b"a\n", timeout=600) + (p.returncode,) for p in procs]
                    for out, err, status in results:
                        self.assertIn(status, (0, 1), (out, err))
                        if status:
                            self.assertEqual(err, b"\nError: " + PAIR.encode() + b": " +
                                             busy(b"vrx is rebuilding this pair"))
                    self.assertIn(0, [status for _, _, status in results])
                    # The pair is whole: one rebuild's pack with its index.
                    pack, index = self.read("g/" + PACK), self.read("g/" + INDEX)
                    info = parse_index(index)
                    self.assertEqual(len(pack), info["chunk_total"] * harness.RECORD)
                    os.makedirs(self.path("x"))
                    x = harness.vrx([PAIR, "x"], self.dir)
                    self.assertEqual(x.status, 0, x)
                    self.assertIn(harness.files_of(self.path("x")), list(trees.values()))
                    shutil.rmtree(self.path("x"))
                    self.assertEqual(sorted(os.listdir(self.path("g"))), ["ICLO_TMP", PACK, INDEX])

    def test_a_holder_removes_what_killed_rebuilds_left_and_nothing_else(self):
        # A kill of a rebuild of a new pair leaves its temporary files, which
        # nothing locks any more.
        r = harness.vrx(["-b", PAIR, "src"], self.dir, env={"VRX_FAULT_AT": "3"})
        self.assertNotEqual(r.status, 0, r)
        left = sorted(f for f in os.listdir(self.path("g")) if ".tmp-" in f)
        self.assertEqual([f.split(".tmp-")[0] for f in left], [PACK, INDEX])
        # Files of other names that only look alike stay.
        for rel, data in LOOK_ALIKES.items():
            self.write(rel, data)
        r = self.rebuild()
        self.assertEqual(r.status, 0, r)
        self.assert_only_look_alikes_left()

    def assert_only_look_alikes_left(self, *more):
        """g holds the pair, the staged file, the look-alikes and more."""
        self.assertEqual(set(harness.files_of(self.path("g"))),
                         {PACK, INDEX, "ICLO_TMP/staged.txt", *more} |
                         {rel[2:] for rel in LOOK_ALIKES})

    def kill_after_renames(self):
        """A rebuild of g's old pair killed at its last change on disk, behind
        both renames: the new pair is whole, and the old pack's second name
        lies beside it. That change is the last that a sweep of the fault
        seam, from a clean folder each time, finds before the rebuild ends."""
        def attempt(k):
            for name in os.listdir(self.path("g")):
                if ".tmp-" in name and os.path.isfile(self.path("g", name)):
                    os.remove(self.path("g", name))
            self.write("g/" + PACK, self.old_pair[0])
            self.write("g/" + INDEX, self.old_pair[1])
            return harness.vrx(["-b", PAIR, "src"], self.dir, b"a\n", dict(DATE, VRX_FAULT_AT=str(k)))
        k = 1
        while (r := attempt(k)).status != 0:
            self.assertIn(r.status, harness.FAULT_EXITS, (k, r))
            k += 1
        new_pair = self.read("g/" + PACK), self.read("g/" + INDEX)
        r = attempt(k - 1)
        self.assertIn(r.status, harness.FAULT_EXITS, r)
        self.assertEqual((self.read("g/" + PACK), self.read("g/" + INDEX)), new_pair)
        left = [f for f in os.listdir(self.path("g")) if f.startswith(PACK + ".tmp-")]
        self.assertEqual(len(left), 1, left)
        self.assertEqual(self.read("g/" + left[0]), self.old_pair[0])
        return left[0], new_pair

    def test_vrxpatch_removes_what_a_rebuild_killed_behind_its_renames_left(self):
        left, new_pair = self.kill_after_renames()
        for rel, data in LOOK_ALIKES.items():
            self.write(rel, data)
        # A dry run removes nothing.
        before = harness.files_of(self.path("g"))
        r = harness.vrxpatch(self.path("g"), args=["--dry-run"])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(harness.files_of(self.path("g")), before)
        # A run holds the pair's lock and finds the pair whole.
        r = self.patch()
        self.assertEqual(r.status, 0, r)
        self.assertNotIn(left, os.listdir(self.path("g")))
        self.assert_only_look_alikes_left(UNDO)
        os.makedirs(self.path("x"))
        x = harness.vrx([PAIR, "x"], self.dir)
        self.assertEqual(x.status, 0, x)
        self.assertNotIn(b"Alert", x.out)
        self.assertEqual(harness.files_of(self.path("x")),
                         dict(harness.files_of(self.path("src")), **{"staged.txt": b"staged\n"}))
        # So does an undo, which finds the pair as that run left it; files of
        # the temporary names, whatever they hold, are taken for leftovers.
        planted = ["g/%s.tmp-%d-1-ab" % (name, os.getpid()) for name in (PACK, INDEX)]
        for rel in planted:
            self.write(rel, b"left by a killed writer")
        r = harness.vrxpatch(self.path("g"), args=["--undo"])
        self.assertEqual(r.status, 0, r)
        self.assert_only_look_alikes_left()
        self.assertEqual((self.read("g/" + PACK), self.read("g/" + INDEX)), new_pair)

    def test_rebuilds_and_patches_of_one_pair_at_once_leave_a_whole_pair(self):
        trees = {}
        for t in range(2):
            files = {"r%d/f%d.bin" % (t, i): harness.pseudo_random(1500 + 500 * t + i, 40 + i)
                     for i in range(20)}
            for name, data in files.items():
                self.write("t%d/%s" % (t, name), data)
            trees["t%d" % t] = files
        old = {"old.txt": b"old\n"}
        staged = {"staged.txt": b"staged\n"}
        # What the pair may hold: the old pair or either rebuild's, patched or not.
        whole = [dict(base, **extra) for base in [old] + list(trees.values())
                 for extra in ({}, staged)]
        for trial in range(6):
            with self.subTest(trial=trial):
                shutil.rmtree(self.path("g"))
                self.write("g/ICLO_TMP/staged.txt", b"staged\n")
                self.write("g/" + PACK, self.old_pair[0])
                self.write("g/" + INDEX, self.old_pair[1])
                procs = [self.popen([harness.VRX, "-b", PAIR, tree], self.dir, DATE)
                         for tree in trees]
                procs += [self.popen([harness.VRXPATCH], self.path("g")) for _ in range(2)]
                for p in procs:
                    out, err = p.communicate(b"a\n", timeout=600)
                    self.assertIn(p.returncode, (0, 1), (out, err))
                    if p.returncode:
                        self.assertIn(b"; run again when it has ended\n", err)
                os.makedirs(self.path("x"))
                x = harness.vrx([PAIR, "x"], self.dir)
                self.assertEqual(x.status, 0, x)
                self.assertNotIn(b"Alert", x.out)
                self.assertIn(harness.files_of(self.path("x")), whole)
                shutil.rmtree(self.path("x"))
