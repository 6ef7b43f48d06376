"""An interrupt that ends an extraction, at any moment and on any number of
threads, leaves whole files only: no empty or cut file, no temporary file.
A later run removes the temporary files that a killed one left beside the
files it writes."""

import os
import random
import shutil
import signal
import subprocess
import threading
import time

import harness
from harness import container, files_of, snapshot

# Many small files in a few folders: each thread makes files all the time.
FILES = 1500


def source_files():
    rng = random.Random(7)
    files = []
    for i in range(FILES):
        raw = rng.randbytes(rng.choice((1, 40, 700, 3000))) if i % 9 else b""
        # Long names: the listing's first block goes out while files are
        # made, so that a closed stdout ends the run then.
        files.append(("folder-%d-of-files\\subfolder-%d\\file-%04d.bin" % (i % 6, i % 4, i),
                      raw))
    return files


class ExtractInterruptTest(harness.TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls.files = source_files()
        cls.pair = harness.lay_pair([(n, container(raw)) for n, raw in cls.files])
        cls.expected = {n.replace("\\", "/"): raw for n, raw in cls.files}

    def setUp(self):
        super().setUp()
        for name, data in zip(("p.vrx", "p.zdx"), self.pair):
            self.write(name, data)

    def start(self, threads, *args):
        return subprocess.Popen(harness.RUNNER + [harness.VRX, *args, "p.vrx", "out"],
                                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, VRX_THREADS=threads))

    def interrupt(self, proc, how, moment):
        """Ends the run by how (a signal, or the console's reader closing)
        after moment, a share of a whole run's time."""
        if how == "closed stdout":
            # Not read: the listing's first block fills the pipe, or the
            # pipe closes before it.
            time.sleep(moment * self.run_time)
            proc.stdout.close()
            return proc.wait(timeout=120)
        # Drained meanwhile, so that no full pipe holds the run up.
        drain = threading.Thread(target=proc.stdout.read)
        drain.start()
        time.sleep(moment * self.run_time)
        if how == "SIGINT twice":  # as a user pressing Ctrl-C again
            proc.send_signal(signal.SIGINT)
            how = signal.SIGINT
        proc.send_signal(how)
        status = proc.wait(timeout=120)
        drain.join()
        proc.stdout.close()
        return status

    def measure(self, threads):
        """A whole run, whose time gives the moments."""
        began = time.monotonic()
        proc = self.start(threads)
        proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0)
        self.run_time = time.monotonic() - began
        self.assertEqual(files_of(self.path("out")), self.expected)

    def assert_whole(self, out):
        for rel, data in files_of(out).items():
            self.assertNotIn(".tmp-", rel)
            self.assertIn(rel, self.expected)
            if data != self.expected[rel]:
                self.fail("%s holds %d bytes, not its %d" % (rel, len(data),
                                                            len(self.expected[rel])))

    def test_an_interrupt_leaves_whole_files_only(self):
        hows = (signal.SIGINT, "SIGINT twice", signal.SIGTERM, signal.SIGHUP, "closed stdout")
        rng = random.Random(11)
        for threads in ("1", "3", "8"):
            shutil.rmtree(self.path("out"), True)
            self.measure(threads)
            for how in hows:
                name = how if isinstance(how, str) else how.name
                for replace in (False, True):
                    with self.subTest(threads=threads, interrupt=name, replace=replace):
                        if harness.WINDOWS and how not in (signal.SIGINT, "SIGINT twice"):
                            # SIGINT comes to the program as Ctrl-C; the other
                            # signals end wine itself, and a closed pipe is a
                            # write error there, met once the listing goes out.
                            self.skipTest("under wine only SIGINT is an interrupt")
                        if replace:  # over whole files, each run over what the last left
                            shutil.rmtree(self.path("out"), True)
                            self.measure(threads)
                        for _ in range(2):
                            if not replace:
                                shutil.rmtree(self.path("out"), True)
                            moment = rng.uniform(0.02, 0.9)
                            status = self.interrupt(
                                self.start(threads, *(["-o"] if replace else [])), how, moment)
                            if not harness.WINDOWS:
                                sig = {"closed stdout": signal.SIGPIPE,
                                       "SIGINT twice": signal.SIGINT}.get(how, how)
                                self.assertIn(status, (0, -sig))
                            self.assert_whole(self.path("out"))

    @harness.posix_only("the seam raises a POSIX signal")
    def test_an_interrupt_on_a_thread_making_a_file_ends_the_run_by_it(self):
        """The seam's signal meets the k-th change on disk on the thread
        making it: the first ones are a folder's making, a file's making,
        its write (and a replacement's rename), in turn. One that meets a
        file's making waits until the file is listed, and then ends the run
        as any other: by the signal, soon, leaving whole files only."""
        for threads in ("1", "8"):
            for replace in (False, True):
                shutil.rmtree(self.path("out"), True)
                if replace:
                    self.measure(threads)
                for k in (*range(1, 9), 600, 601, 602):
                    for sig in harness.INTERRUPTS:
                        with self.subTest(threads=threads, replace=replace, at=k, signal=sig.name):
                            if not replace:
                                shutil.rmtree(self.path("out"), True)
                            env = dict(os.environ, VRX_THREADS=threads, VRX_FAULT_AT=str(k),
                                       VRX_FAULT_SIGNAL=str(int(sig)))
                            proc = subprocess.run(
                                harness.RUNNER + [harness.VRX, *(["-o"] if replace else []),
                                                  "p.vrx", "out"],
                                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env, timeout=60)
                            self.assertEqual((proc.returncode, proc.stderr), (-sig, b""))
                            self.assert_whole(self.path("out"))

    def test_a_rerun_removes_the_temporary_files_a_killed_run_left(self):
        files = [("a.bin", b"new a\n"), ("sub\\b.bin", b"new b\n"), ("sub\\c.bin", b"new c\n"),
                 ("fresh\\d.bin", b"new d\n"), ("ResBank.vrx", b"a pack by name\n")]
        for name, data in zip(("p.vrx", "p.zdx"), harness.make_pair(files)):
            self.write(name, data)
        # Beside files the run writes, new (a.bin, c.bin) or replaced
        # (sub/b.bin): dead writers' temporary files, which go.
        gone = ["out/a.bin.tmp-9000001-0-1f", "out/sub/b.bin.tmp-9000002-17-abc0",
                "out/sub/c.bin.tmp-9000003-2-0"]
        # Another file on POSIX; on Windows the same one.
        other_case = "out/sub/B.bin.tmp-9000004-0-1f"
        kept = [
            "out/sub/b.bin",  # replaced, below
            "out/a.bin.tmp-9000001-0-1g",  # not of the naming
            "out/a.bin.tmp-9000001-0",
            "out/a.bin.tmp-x",
            "out/a.bin.tmp-9000001-0-1f.old",
            "out/other.bin.tmp-9000001-0-1f",  # beside no file of the run
            # A killed rebuild's second name of the old pack: the way back.
            "out/ResBank.vrx.tmp-9000007-0-1f",
        ]
        (gone if harness.WINDOWS else kept).append(other_case)
        for rel in gone + kept:
            self.write(rel, b"left\n")
        os.makedirs(self.path("out/sub/c.bin.tmp-9000005-1-1"))  # a folder of the naming
        if not harness.WINDOWS:
            # Of a writer still running (this test), and a link to a file outside.
            kept.append("out/a.bin.tmp-%d-0-1" % os.getpid())
            self.write(kept[-1], b"left\n")
            self.write("target", b"outside\n")
            os.symlink(self.path("target"), self.path("out/sub/c.bin.tmp-9000006-0-2"))
        before = snapshot(self.path("out"))
        r = self.vrx("-o", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        after = snapshot(self.path("out"))
        for rel in gone:
            self.assertNotIn(rel[4:], after)
        for rel in kept[1:]:
            self.assertEqual(after[rel[4:]], b"left\n", rel)
        self.assertIsNone(after["sub/c.bin.tmp-9000005-1-1"])
        if not harness.WINDOWS:
            self.assertTrue(os.path.islink(self.path("out/sub/c.bin.tmp-9000006-0-2")))
            self.assertEqual(self.read("target"), b"outside\n")
        for name, data in files:
            self.assertEqual(after[name.replace("\\", "/")], data)
        # Nothing else changed.
        self.assertEqual(set(after) - set(before),
                         {"a.bin", "sub/c.bin", "fresh", "fresh/d.bin", "ResBank.vrx"})


if __name__ == "__main__":
    import unittest
    unittest.main()
