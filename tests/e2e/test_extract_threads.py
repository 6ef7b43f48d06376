"""Extraction on worker threads gives what the plain sequential run gives:
the same console bytes on both streams, the same questions, the same exit
status and the same files, whatever the thread count (VRX_THREADS)."""

import os
import shutil

import harness
from harness import container, pseudo_random, snapshot

THREADS = ("1", "2", "8", "32")


def tree(count=400):
    """Names and raw bytes: empty, small, compressible and incompressible
    files, in folders and at the top, some of them large."""
    files = []
    for i in range(count):
        kind = i % 7
        if kind == 0:
            raw = b""
        elif kind == 1:
            raw = b"line %d\n" % i
        elif kind == 2:
            raw = (b"text that compresses %d " % i) * 900
        elif kind == 3:
            raw = pseudo_random(3000 + i, i)
        elif kind == 4:
            raw = pseudo_random(70000 if i % 3 else 400000, i)
        else:
            raw = bytes([i % 256]) * (i * 37)
        folder = "d%d\\e%d\\" % (i % 5, i % 3) if i % 4 else ""
        files.append((folder + "f%03d.bin" % i, raw))
    return files


class ThreadCountTest(harness.TempDirTest):
    def run_all(self, args, prepare, stdin=b""):
        """Runs vrx once per thread count in a fresh copy of the fixture;
        every result must equal the single-threaded one."""
        results = {}
        for threads in THREADS:
            work = self.path("run" + threads)
            shutil.rmtree(work, True)
            os.makedirs(work)
            prepare(work)
            r = harness.vrx(args, work, stdin, env={"VRX_THREADS": threads})
            results[threads] = (r.status, r.out, r.err, snapshot(work))
        first = results[THREADS[0]]
        for threads in THREADS[1:]:
            with self.subTest(threads=threads):
                got = results[threads]
                self.assertEqual(got[0], first[0])
                self.assertEqual(got[1], first[1])
                self.assertEqual(got[2], first[2])
                self.assertEqual(sorted(got[3]), sorted(first[3]))
                self.assertTrue(got[3] == first[3], "the files differ")
        return first

    def fixture(self, stored, existing=(), links=()):
        pack, index = harness.lay_pair(stored)

        def prepare(work):
            for rel, data in (("p.vrx", pack), ("p.zdx", index)):
                with open(os.path.join(work, rel), "wb") as f:
                    f.write(data)
            os.makedirs(os.path.join(work, "out"))
            for rel in existing:
                full = os.path.join(work, "out", *rel.split("\\"))
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "wb") as f:
                    f.write(b"old\n")
            for rel, to in links:
                os.symlink(to, os.path.join(work, "out", rel))
        return prepare

    def test_questions_alerts_and_answers(self):
        files = tree()
        stored = [(n, container(raw)) for n, raw in files]
        stored.insert(50, ("..\\outside", container(b"x")))
        stored.insert(120, ("a\\\\b", container(b"y")))
        existing = [files[i][0] for i in (3, 10, 11, 60, 200, 201, 350)]
        links = [] if harness.WINDOWS else [("d2", "..")]
        # y, n, an empty line, y, then all: the rest is replaced unasked.
        status, out, err, _ = self.run_all(["p.vrx", "out"], self.fixture(stored, existing, links),
                                           stdin=b"y\nn\n\ny\nall\n")
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out.count(b"already exists"), 5)
        self.assertIn(b"\n- 402 files found\n", out)

    def test_dry_run_and_listing(self):
        stored = [(n, container(raw)) for n, raw in tree()]
        for args in (["-0", "p.vrx", "out"], ["-l", "-f", "*1?.bin", "p.vrx", "out"]):
            with self.subTest(args=args):
                status, out, _, _ = self.run_all(args, self.fixture(stored))
                self.assertEqual(status, 0)
                self.assertIn(b"\n- 400 files found\n", out)

    def test_errors_come_out_at_their_entry(self):
        stored = [(n, container(raw)) for n, raw in tree(300)]
        bad_id = bytearray(stored[150][1])
        bad_id[12] = 0
        cut_stream = stored[200][1][:60]
        cases = [
            ("invalid container", 150, bytes(bad_id), b"\nError: invalid compression\n"),
            ("stream cut short", 200, cut_stream,
             b"\nError: the compressed zlib/deflate input is wrong or incomplete (-5)\n"),
        ]
        for what, at, data, error in cases:
            for dry in (False, True):
                with self.subTest(what, dry_run=dry):
                    damaged = list(stored)
                    damaged[at] = (damaged[at][0], data)
                    args = (["-0"] if dry else []) + ["p.vrx", "out"]
                    status, out, _, files = self.run_all(args, self.fixture(damaged))
                    self.assertEqual(status, 1)
                    self.assertTrue(out.endswith(error), out[-300:])
                    if not dry:
                        # Files up to the damaged entry, which leaves none; none after.
                        name = "out/" + damaged[at][0].replace("\\", "/")
                        self.assertNotIn(name, files)
                        self.assertIn("out/" + damaged[at - 1][0].replace("\\", "/"), files)
                        later = "out/" + damaged[at + 1][0].replace("\\", "/")
                        self.assertNotIn(later, files)

    @harness.posix_only("a file size limit set for the child")
    def test_a_failed_write_ends_the_console_at_its_entry(self):
        # Past RLIMIT_FSIZE a write fails (SIGXFSZ ignored): entry 150 can't be
        # written whole. Its file goes, and so do those of later entries that
        # workers wrote: files and console end at entry 150 whatever the count.
        import resource
        import signal
        import subprocess
        limit = 300000
        stored = [(n, container(raw)) for n, raw in tree(300) if len(raw) < limit]
        stored.insert(150, ("big\\one.bin", container(pseudo_random(limit + 5000, 9))))
        pack, index = harness.lay_pair(stored)

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        results = {}
        for threads in THREADS:
            work = self.path("run" + threads)
            os.makedirs(work)
            for rel, data in (("p.vrx", pack), ("p.zdx", index)):
                with open(os.path.join(work, rel), "wb") as f:
                    f.write(data)
            proc = subprocess.run([harness.VRX, "p.vrx", "out"], cwd=work, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600,
                                  preexec_fn=limited, env=dict(os.environ, VRX_THREADS=threads))
            results[threads] = (proc.returncode, proc.stdout, proc.stderr, snapshot(work))
            # The file that could not be written whole is removed.
            self.assertFalse(os.path.lexists(os.path.join(work, "out", "big", "one.bin")))
        first = results[THREADS[0]]
        self.assertEqual(first[0], 1)
        self.assertTrue(first[1].endswith(b"big\\one.bin\n"), first[1][-200:])
        # A failed write on a file names it, on standard error.
        self.assertEqual(first[2], b"\nError: big/one.bin: File too large\n")
        for threads in THREADS[1:]:
            with self.subTest(threads=threads):
                self.assertEqual(results[threads][:3], first[:3])
                self.assertTrue(results[threads][3] == first[3], "the files differ")

    @harness.posix_only("an open file limit set for the child")
    def test_a_low_limit_of_open_files(self):
        # Extraction holds a descriptor for each of hundreds of folders: a
        # soft limit far below them is raised to the hard one at start-up,
        # and the folders held stay within a hard limit of 1024, also where
        # each file makes a chain of new folders (each holds the one above)
        # while a large first entry keeps the run from taking any.
        import resource
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2048:
            self.skipTest("a hard limit of open files below 2048")
        flat = [("d%03d\\f.bin" % i, b"file %d\n" % i) for i in range(600)]
        deep = [("big.bin", pseudo_random(24 << 20, 1))]
        deep += [("a%03d\\b\\c\\d\\e\\f.bin" % i, b"file %d\n" % i) for i in range(800)]
        for what, files, limits in (("flat, soft 128", flat, (128, hard)),
                                    ("deep, hard 1024", deep, (1024, 1024))):
            pack, index = harness.make_pair(files)
            self.write("p.vrx", pack)
            self.write("p.zdx", index)
            for threads in ("1", "16"):
                with self.subTest(what, threads=threads):
                    shutil.rmtree(self.path("out"), True)
                    r = harness.run(harness.VRX, ["p.vrx", "out"], self.dir,
                                    env={"VRX_THREADS": threads},
                                    preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                       limits))
                    self.assertEqual((r.status, r.err), (0, b""), r)
                    self.assertEqual(len(harness.files_of(self.path("out"))), len(files))

    def test_entries_that_name_one_file(self):
        # The later entry is asked about and written once the earlier one is
        # in place, at every thread count: exactly the same name, and on
        # Windows a name in another letter case (two files elsewhere).
        files = tree(120)
        first, second = pseudo_random(400000, 5), b"second\n"
        upper, lower = pseudo_random(300000, 6), b"lower\n"
        stored = [(n, container(raw)) for n, raw in files]
        stored.insert(30, ("dup\\same.bin", container(first)))
        stored.insert(31, ("dup\\same.bin", container(second)))
        stored.insert(60, ("dup\\Case.bin", container(upper)))
        stored.insert(61, ("dup\\case.bin", container(lower)))
        status, out, err, got = self.run_all(["p.vrx", "out"], self.fixture(stored), stdin=b"all\n")
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out.count(b"already exists"), 1)
        self.assertEqual(got["out/dup/same.bin"], second)
        cased = {k: v for k, v in got.items() if k.lower() == "out/dup/case.bin"}
        if harness.WINDOWS:
            self.assertEqual(list(cased.values()), [lower])
        else:
            self.assertEqual(cased, {"out/dup/Case.bin": upper, "out/dup/case.bin": lower})

    def test_an_entry_below_the_file_of_an_earlier_one(self):
        # The earlier entry's file is whole and in place when the later one
        # finds it on its way, however many entries of its folder came
        # between them, and the run stops there.
        files = tree(90)
        f = pseudo_random(400000, 7)
        stored = [(n, container(raw)) for n, raw in files]
        stored[40:40] = [("dup\\a.bin", container(b"a\n")), ("dup\\f", container(f)),
                         ("dup\\m.bin", container(b"m\n")), ("dup\\f\\g.bin", container(b"g\n"))]
        status, out, err, got = self.run_all(["p.vrx", "out"], self.fixture(stored))
        self.assertEqual(status, 1)
        self.assertIn(b"g.bin", err)
        self.assertEqual((got["out/dup/f"], got["out/dup/m.bin"]), (f, b"m\n"))
        self.assertNotIn("out/" + files[40][0].replace("\\", "/"), got)

    def test_an_entry_named_as_a_folder_of_earlier_ones(self):
        # The earlier entries' folders stand, their files whole, when the
        # later entry meets one where its file would go, and the run stops
        # there. A large first entry keeps its thread from making the folder
        # until the later entry's file could be made in its place.
        big = b"x" * (8 << 20)
        for earlier in ("d\\big", "d\\e\\big"):
            with self.subTest(earlier):
                stored = [(earlier, container(big)), ("d\\e\\a", container(b"a\n")),
                          ("d", container(b"d\n")), ("z", container(b"z\n"))]
                status, out, err, got = self.run_all(["p.vrx", "out"], self.fixture(stored))
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith(b"\nError: d: "), err)
                self.assertEqual((got["out/" + earlier.replace("\\", "/")], got["out/d/e/a"]),
                                 (big, b"a\n"))
                self.assertNotIn("out/z", got)

    @harness.posix_only("a small tmpfs stands for a full disk")
    def test_a_full_disk_leaves_whole_files_or_none(self):
        # A file replaced on a full disk keeps its old bytes; a new one that
        # can't be written whole goes; so do the files of later entries,
        # whatever the thread count.
        full = self.small_disk("full", "1m")
        small = [(n, container(raw)) for n, raw in tree(200) if len(raw) < 5000]
        big = container(pseudo_random(3 << 20, 8))  # more than the disk holds
        for what, name in (("replaced", "keep\\old.bin"), ("new", "d1\\big.bin")):
            stored = small[:100] + [(name, big)] + small[100:]
            pack, index = harness.lay_pair(stored)
            for rel, data in (("p.vrx", pack), ("p.zdx", index)):
                with open(self.path(rel), "wb") as f:
                    f.write(data)
            results = {}
            for threads in ("1", "4"):
                with self.subTest(what, threads=threads):
                    for entry in os.listdir(full):
                        shutil.rmtree(os.path.join(full, entry))
                    os.makedirs(os.path.join(full, "out", "keep"))
                    with open(os.path.join(full, "out", "keep", "old.bin"), "wb") as f:
                        f.write(b"old\n")
                    r = harness.vrx(["p.vrx", os.path.join(full, "out")], self.dir, b"all\n",
                                    env={"VRX_THREADS": threads})
                    self.assertEqual(r.status, 1, r)
                    path = name.replace("\\", "/")
                    self.assertEqual(r.err, b"\nError: %s: No space left on device\n" % path.encode())
                    asked = b"" if what == "new" else (
                        b"- the file \"%s\" already exists\n"
                        b"  do you want to overwrite it (y/N/all)? all\n" % path.encode())
                    self.assertTrue(r.out.endswith(name.encode() + b"\n" + asked), r.out[-200:])
                    files = snapshot(os.path.join(full, "out"))
                    self.assertEqual(files["keep/old.bin"], b"old\n")
                    self.assertNotIn("d1/big.bin", files)
                    self.assertFalse([k for k in files if ".tmp-" in k], sorted(files))
                    later = small[100][0].replace("\\", "/")
                    self.assertNotIn(later, files)
                    self.assertIn(small[99][0].replace("\\", "/"), files)
                    results[threads] = (r.out, files)
            self.assertTrue(results["1"] == results["4"], what)

    def test_an_entry_above_the_streaming_size(self):
        # Above 32 MiB an entry is decoded in pieces as its file is written;
        # its bytes, its console lines and its errors stay those of any entry.
        big = (pseudo_random(1 << 20, 7) + bytes(3 << 20)) * 9
        small = [(n, container(raw)) for n, raw in tree(40)]
        whole = container(big)
        cut = whole[:len(whole) // 2]
        error = b"\nError: the compressed zlib/deflate input is wrong or incomplete (-5)\n"
        for what, data in (("valid", whole), ("cut", cut)):
            for dry in (False, True):
                with self.subTest(what, dry_run=dry):
                    stored = small[:20] + [("big\\large.bin", data)] + small[20:]
                    args = (["-0"] if dry else []) + ["p.vrx", "out"]
                    status, out, _, files = self.run_all(args, self.fixture(stored))
                    self.assertIn(b"big\\large.bin\n", out)
                    if what == "valid":
                        self.assertEqual(status, 0)
                        self.assertIn(b"\n- 41 files found\n", out)
                        if not dry:
                            self.assertTrue(files["out/big/large.bin"] == big)
                    else:
                        self.assertEqual(status, 1)
                        self.assertTrue(out.endswith(error), out[-300:])
                        if not dry:
                            # Begun, then removed, as an entry decoded whole leaves none.
                            self.assertNotIn("out/big/large.bin", files)
                            later = "out/" + small[20][0].replace("\\", "/")
                            self.assertNotIn(later, files)

    def test_an_index_that_ends_inside_an_entry(self):
        # Alone, or behind a damaged entry, whose error comes first.
        stored = [(n, container(raw)) for n, raw in tree(250)]
        damaged = list(stored)
        damaged[170] = (damaged[170][0], damaged[170][1][:40])
        for what, entries, error in (
                ("alone", stored, b"\nError: incomplete input file, can't read "),
                ("damaged", damaged, b"\nError: the compressed zlib/deflate input is wrong")):
            with self.subTest(what):
                pack, index = harness.lay_pair(entries)
                cut = index[:len(index) - 36 * 60]

                def prepare(work):
                    for rel, data in (("p.vrx", pack), ("p.zdx", cut)):
                        with open(os.path.join(work, rel), "wb") as f:
                            f.write(data)
                status, out, _, files = self.run_all(["p.vrx", "out"], prepare)
                self.assertEqual(status, 1)
                self.assertIn(error, out)
                self.assertGreater(len(files), 100)


if __name__ == "__main__":
    import unittest
    unittest.main()
