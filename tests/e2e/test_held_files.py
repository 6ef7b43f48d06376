"""Files that another program holds open (antivirus for a moment, the game
for good) and read-only files, on Windows: a change is tried again while a
holder lets go soon, and otherwise stopped before any work, or rolled back,
with the pair byte for byte the old one or the new one, never a mix."""

import os
import stat
import subprocess
import unittest

import harness
from harness import files_of, make_pair

HOLD_FILE = os.environ.get("VRX_HOLD_FILE_BIN", "")
windows_only = unittest.skipUnless(harness.WINDOWS and HOLD_FILE,
                                   "Windows build only: the holder is a Windows program")

PACK, INDEX, UNDO = "ResBank.vrx", "ResBank.zdx", "ResBank.vrx.undo"
MOMENT_MS = 1000  # well within the retries' two seconds
FOREVER = -1


class Holder:
    """hold_file on path (a pattern with '*' is waited for), for ms or, with
    FOREVER, until release()."""

    def __init__(self, cwd, path, ms, wait=True):
        self.proc = subprocess.Popen(harness.RUNNER + [HOLD_FILE, path, str(ms)], cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        if wait:
            self.wait_held()

    def wait_held(self):
        line = self.proc.stdout.readline()
        assert line.startswith(b"held "), (line, self.proc.stderr.read())
        return line

    def release(self):
        """Ends a hold for good; waits for the end of any hold."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        assert self.proc.wait(timeout=120) == 0, err


class HeldTest(harness.TempDirTest):
    def hold(self, path, ms, wait=True):
        holder = Holder(self.dir, path, ms, wait)
        self.addCleanup(lambda: holder.proc.poll() is None and holder.proc.kill())
        return holder

    def clear(self):
        for name in os.listdir(self.dir):
            full = self.path(name)
            if os.path.isdir(full):
                harness.shutil.rmtree(full)
            else:
                os.remove(full)

    def game(self):
        pack, index = make_pair([("a.txt", b"old a"), ("b.txt", b"old b")])
        self.write(PACK, pack)
        self.write(INDEX, index)
        self.write("ICLO_TMP/a.txt", b"new a")
        return pack, index

    def pair(self, name="ResBank"):
        return self.read(name + ".vrx"), self.read(name + ".zdx")

    def patch(self, *args):
        return harness.vrxpatch(self.dir, args=args)

    def extracted(self, archive):
        out = self.path("check")
        os.mkdir(out)
        try:
            r = harness.vrx([archive, "check"], self.dir)
            self.assertEqual(r.status, 0, r)
            return files_of(out)
        finally:
            harness.shutil.rmtree(out)


@windows_only
class GameRunning(HeldTest):
    """Before any change, vrxpatch, its undo and a compaction in place stop
    when the game holds a file of the pair; for a moment only, they wait."""

    def undo_ready(self):
        """A patched game folder, so that --undo has a run to take back."""
        self.game()
        r = self.patch()
        self.assertEqual(r.status, 0, r)
        harness.shutil.rmtree(self.path("ICLO_TMP"))
        return self.pair()

    def compact_ready(self):
        self.undo_ready()
        os.remove(self.path(UNDO))
        return self.pair()

    CASES = [
        # what, held file, set-up, run, (a.txt, b.txt) after a held moment
        ("vrxpatch", INDEX, "game", ("patch",), b"new a"),
        ("vrxpatch", PACK, "game", ("patch",), b"new a"),
        ("vrxpatch --undo", INDEX, "undo_ready", ("patch", "--undo"), b"old a"),
        ("vrxpatch --undo", PACK, "undo_ready", ("patch", "--undo"), b"old a"),
        ("vrx -c in place", INDEX, "compact_ready", ("vrx", "-o", "-c", PACK, PACK), b"new a"),
        ("vrx -c in place", PACK, "compact_ready", ("vrx", "-o", "-c", PACK, PACK), b"new a"),
    ]

    def test_held_for_good_nothing_is_changed(self):
        for what, held, setup, command, _ in self.CASES:
            with self.subTest(what, held=held):
                self.clear()
                getattr(self, setup)()
                before = self.pair()
                holder = self.hold(held, FOREVER)
                program, *args = command
                r = self.patch(*args) if program == "patch" else self.vrx(*args)
                holder.release()
                self.assertEqual(r.status, 1, r)
                self.assertIn(held.encode() + b" is open in another program (is the game "
                              b"running?); nothing was changed\n", r.err)
                self.assertEqual(self.pair(), before)
                self.assertFalse([n for n in os.listdir(self.dir) if ".tmp-" in n])

    def test_held_for_a_moment_the_run_waits(self):
        for what, held, setup, command, a_after in self.CASES:
            with self.subTest(what, held=held):
                self.clear()
                getattr(self, setup)()
                holder = self.hold(held, MOMENT_MS)
                program, *args = command
                r = self.patch(*args) if program == "patch" else self.vrx(*args)
                holder.release()
                self.assertEqual(r.status, 0, r)
                self.assertEqual(self.extracted(INDEX), {"a.txt": a_after, "b.txt": b"old b"})


@windows_only
@unittest.skipUnless(os.environ.get("VRX_TEST_SEAMS") == "1", "built without VRX_TEST_SEAMS")
class HeldAtTheCommit(HeldTest):
    """A rebuild over a pair whose new index another program opens at the
    commit, between the pack's rename and the index's."""

    def setUp(self):
        super().setUp()
        self.old = make_pair([("a.txt", b"old a")])
        self.write("src/a.txt", b"new contents of a\n" * 20)
        self.env = {"VRX_THREADS": "1", "SOURCE_DATE_EPOCH": "1600000000"}
        self.reset()
        r = harness.vrx(["-o", "-b", "p.vrx", "src"], self.dir, env=self.env)
        self.assertEqual(r.status, 0, r)
        self.new = self.pair("p")
        self.assertNotEqual(self.new, self.old)
        self.at = self.index_rename()

    def reset(self):
        for name in os.listdir(self.dir):
            if name.startswith("p."):
                os.remove(self.path(name))
        self.write("p.vrx", self.old[0])
        self.write("p.zdx", self.old[1])

    def rebuild(self, fault_env):
        return harness.vrx(["-o", "-b", "p.vrx", "src"], self.dir, env=dict(self.env, **fault_env))

    def index_rename(self):
        """The fault seam's count of the index's rename: the first change
        that a run ended at leaves the new pack beside the old index at."""
        def pack_renamed(k):
            self.reset()
            r = self.rebuild({"VRX_FAULT_AT": str(k)})
            self.assertIn(r.status, (0,) + harness.FAULT_EXITS, r)
            return self.read("p.vrx") == self.new[0]
        high = 1
        while not pack_renamed(high):
            high *= 2
        low = high // 2  # the pack is old when the run ends at low
        while high - low > 1:
            mid = (low + high) // 2
            if pack_renamed(mid):
                high = mid
            else:
                low = mid
        self.reset()
        self.assertEqual(self.read("p.zdx"), self.old[1])
        return high

    def held_run(self, ms):
        """The rebuild, waiting 1.5 s right before the index's rename while a
        holder opens the temporary index as it appears, for ms."""
        self.reset()
        holder = self.hold("p.zdx.tmp-*", ms, wait=False)
        r = self.rebuild({"VRX_FAULT_AT": str(self.at), "VRX_FAULT_WAIT": "1500"})
        holder.wait_held()
        holder.release()
        return r

    def test_a_scan_at_the_commit_is_waited_out(self):
        r = self.held_run(2500)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.pair("p"), self.new)

    def test_held_for_good_the_old_pair_comes_back(self):
        r = self.held_run(FOREVER)
        self.assertEqual(r.status, 1, r)
        self.assertIn(b"p.zdx: in use by another program", r.err)
        self.assertNotIn(b"Alert", r.err)
        self.assertEqual(self.pair("p"), self.old)


def make_read_only(path):
    os.chmod(path, stat.S_IREAD)


@windows_only
class ReadOnly(HeldTest):
    """A read-only file of the pair is refused before any work, by name and
    with how to clear it; one met by an extraction is kept."""

    def test_a_read_only_pair_file_is_refused(self):
        cases = [("vrxpatch", PACK), ("vrxpatch", INDEX), ("vrxpatch", UNDO),
                 ("vrx -c in place", INDEX), ("vrx -b over the pair", PACK)]
        for what, name in cases:
            with self.subTest(what, name=name):
                self.clear()
                self.game()
                if name == UNDO:
                    self.assertEqual(self.patch().status, 0)
                self.write("src/c.txt", b"c")
                before = self.pair()
                make_read_only(self.path(name))
                if what == "vrxpatch":
                    r = self.patch()
                elif what == "vrx -c in place":
                    r = self.vrx("-o", "-c", PACK, PACK)
                else:
                    r = self.vrx("-o", "-b", PACK, "src")
                os.chmod(self.path(name), stat.S_IRUSR | stat.S_IWUSR)
                self.assertEqual(r.status, 1, r)
                self.assertIn(name.encode() + b" is read-only: clear its read-only attribute "
                              b"(attrib -r " + name.encode() + b", or in its Properties) and "
                              b"run again; nothing was changed\n", r.err)
                self.assertEqual(self.pair(), before)
                self.assertFalse([n for n in os.listdir(self.dir) if ".tmp-" in n])

    def test_extraction_keeps_a_read_only_file_it_would_replace(self):
        pack, index = make_pair([("a.txt", b"new a"), ("b.txt", b"new b"), ("c.txt", b"new c")])
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        for how, stdin in (("-o", b""), ("y", b"y\ny\n"), ("all", b"all\n")):
            with self.subTest(how):
                self.write("out/a.txt", b"old a")
                self.write("out/b.txt", b"old b")
                make_read_only(self.path("out/a.txt"))
                args = ["-o", "p.vrx", "out"] if how == "-o" else ["p.vrx", "out"]
                r = harness.vrx(args, self.dir, stdin=stdin)
                os.chmod(self.path("out/a.txt"), stat.S_IRUSR | stat.S_IWUSR)
                self.assertEqual(r.status, 0, r)
                self.assertIn(b"\nAlert: a.txt is read-only and is kept: clear its read-only "
                              b"attribute (attrib -r) to have it replaced\n", r.out)
                self.assertEqual(files_of(self.path("out")),
                                 {"a.txt": b"old a", "b.txt": b"new b", "c.txt": b"new c"})
                harness.shutil.rmtree(self.path("out"))


@windows_only
class HeldExtractedFile(HeldTest):
    """An extraction over a file that another program holds."""

    def setUp(self):
        super().setUp()
        pack, index = make_pair([("a.txt", b"new a"), ("b.txt", b"new b")])
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        self.write("out/a.txt", b"old a")

    def test_held_for_a_moment_it_is_replaced(self):
        holder = self.hold("out\\a.txt", MOMENT_MS)
        r = self.vrx("-o", "p.vrx", "out")
        holder.release()
        self.assertEqual(r.status, 0, r)
        self.assertEqual(files_of(self.path("out")), {"a.txt": b"new a", "b.txt": b"new b"})

    def test_held_for_good_it_is_named_in_use_and_kept(self):
        holder = self.hold("out\\a.txt", FOREVER)
        r = self.vrx("-o", "p.vrx", "out")
        holder.release()
        self.assertEqual(r.status, 1, r)
        self.assertIn(b"a.txt: in use by another program", r.err + r.out)
        self.assertEqual(self.read("out/a.txt"), b"old a")
        self.assertFalse([n for n in os.listdir(self.path("out")) if ".tmp-" in n])
