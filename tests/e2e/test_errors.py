"""A failed system call names what it concerns: vrx prints
"\\nError: <path>: <system reason>\\n" on standard error and ends with status
1, for inputs, outputs and folders alike; vrxpatch keeps its own forms
("open <path>: <reason>", the child program by its name or path)."""

import errno
import os
import re
import signal
import stat

import harness
from harness import SEP, after_banner, make_pair

BUILD = b"- start building of "


def reason(code):
    """The system's text for an errno value; on Windows any text (the system
    words its own reasons)."""
    return None if harness.WINDOWS else os.strerror(code).encode()


def error_re(path, code, suffix=b""):
    """The whole error stream of a failed call on path. A suffix pattern lets
    an output be written under a temporary name that begins with its own."""
    why = reason(code)
    why_re = re.escape(why) if why is not None else rb"[^\n]+"
    return rb"\A\nError: " + re.escape(path) + suffix + b": " + why_re + rb"\n\Z"


def limit_file_size(limit):
    """A preexec that makes every write past limit bytes fail with EFBIG."""
    def apply():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class VrxErrors(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        pack, index = make_pair([("a.txt", b"alpha\n")])
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        self.write("lone.vrx", pack)    # a pack without its index
        self.write("orphan.zdx", index)  # an index without its pack
        self.write("afile", b"a file, not a folder")
        self.write("src/f.txt", b"file\n")
        os.mkdir(self.path("out"))

    def assert_each_fails_naming(self, cases, suffix=b"", may_create_empty=False):
        """Each case (what, arguments, standard output behind the banner,
        path, errno) fails naming its path; inputs are only read, and what a
        failed run created, where it may, stays empty."""
        for what, args, shown, path, code in cases:
            with self.subTest(what):
                before = harness.snapshot(self.dir)
                r = self.vrx(*args)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(after_banner(r.out), shown, r)
                self.assertRegex(r.err, error_re(path, code, suffix), r)
                if may_create_empty:
                    created = {k: v for k, v in harness.snapshot(self.dir).items()
                               if k not in before}
                    self.assertTrue(all(v == b"" for v in created.values()), created)
                    for name in created:
                        os.remove(self.path(name))
                self.assertEqual(harness.snapshot(self.dir), before)

    def test_each_failed_call_names_its_path(self):
        out = b"- start building of out.vrx\n- start building of out.zdx\n"
        cases = [
            # what, arguments, standard output behind the banner, path, errno
            ("missing pack", ["missing.vrx", "out"], b"- open missing.vrx\n",
             b"missing.vrx", errno.ENOENT),
            ("missing index of a pair", ["lone.vrx", "out"],
             b"- open lone.vrx\n- open lone.zdx\n", b"lone.zdx", errno.ENOENT),
            ("missing pack of a pair named by its index", ["orphan.zdx", "out"],
             b"- open orphan.zdx\n- open orphan.vrx\n", b"orphan.vrx", errno.ENOENT),
            ("missing lone container", ["missing.dat", "out"], b"- open missing.dat\n",
             b"missing.dat", errno.ENOENT),
            # A missing extraction folder is made; one below a file can't be.
            ("extraction folder below a file", ["p.vrx", "afile" + SEP + "sub"],
             b"- open p.vrx\n- open p.zdx\n- set folder afile" + SEP.encode() + b"sub\n",
             b"afile" + SEP.encode() + b"sub", errno.ENOTDIR),
            ("extraction folder that is a file", ["p.vrx", "afile"],
             b"- open p.vrx\n- open p.zdx\n- set folder afile\n", b"afile", errno.ENOTDIR),
            ("missing rebuild folder", ["-b", "out.vrx", "absent"],
             out + b"- set folder absent\n", b"absent", errno.ENOENT),
            ("missing single-file input", ["-b", "x.dat", "missing.bin"],
             BUILD + b"x.dat\n- one file only (DAT) missing.bin\n- import missing.bin\n",
             b"missing.bin", errno.ENOENT),
            ("single-file input that is a folder", ["-b", "x.dat", "src"],
             BUILD + b"x.dat\n- one file only (DAT) src\n- import src\n",
             b"src", errno.EISDIR),
        ]
        self.assert_each_fails_naming(cases, may_create_empty=True)

    def test_an_output_that_cannot_be_created_is_named(self):
        s = SEP.encode()
        cases = [
            ("pack in a missing folder", ["-b", "nodir" + SEP + "o.vrx", "src"],
             BUILD + b"nodir" + s + b"o.vrx\n", b"nodir" + s + b"o.vrx", errno.ENOENT),
            # The pair's lock is taken first: its failure names the pack too.
            ("pack under a file", ["-b", "afile" + SEP + "o.vrx", "src"],
             BUILD + b"afile" + s + b"o.vrx\n", b"afile" + s + b"o.vrx", errno.ENOTDIR),
            ("lone container under a file", ["-b", "afile" + SEP + "o.dat", "src/f.txt"],
             BUILD + b"afile" + s + b"o.dat\n", b"afile" + s + b"o.dat",
             errno.ENOTDIR),
        ]
        # The failed output's temporary name begins with the output's own.
        self.assert_each_fails_naming(cases, suffix=rb"[^:\n]*")

    def test_an_extracted_file_that_cannot_be_created_is_named(self):
        s = SEP.encode()
        cases = [
            # stored name, what stands in its way in the output folder, path, errno
            ("d", "folder", b"d", errno.EISDIR),
            ("f\\g", "file", b"f" + s + b"g", errno.ENOTDIR),
        ]
        for name, obstacle, path, code in cases:
            with self.subTest(name):
                pack, index = make_pair([(name, b"contents\n")])
                self.write("q.vrx", pack)
                self.write("q.zdx", index)
                top = name.split("\\")[0]
                if obstacle == "folder":
                    os.mkdir(self.path("out", top))
                else:
                    self.write("out/" + top, b"in the way")
                before = harness.snapshot(self.path("out"))
                r = self.vrx("q.vrx", "out")
                self.assertEqual(r.status, 1, r)
                self.assertTrue(after_banner(r.out).startswith(
                    b"- open q.vrx\n- open q.zdx\n- set folder out\n"), r)
                self.assertRegex(r.err, error_re(path, code), r)
                self.assertEqual(harness.snapshot(self.path("out")), before)
                harness.shutil.rmtree(self.path("out"))
                os.mkdir(self.path("out"))

    @harness.posix_only("a file size limit makes the writes fail")
    def test_a_write_that_fails_names_its_file(self):
        big = harness.pseudo_random(200000, 9)
        self.write("src/big.bin", big)
        pack, index = make_pair([("big.bin", big)])
        self.write("b.vrx", pack)
        self.write("b.zdx", index)
        limit = 64 * 1024
        cases = [
            ("rebuilt pack", ["-b", "out.vrx", "src"], None, b"out.vrx", rb"[^:\n]*"),
            ("lone container", ["-b", "big.dat", "src/big.bin"], None, b"big.dat", rb"[^:\n]*"),
            ("extracted file", ["b.vrx", "ext"], "ext", b"big.bin", b""),
        ]
        for what, args, folder, path, suffix in cases:
            with self.subTest(what):
                if folder:
                    os.mkdir(self.path(folder))
                r = harness.run(harness.VRX, args, self.dir, preexec=limit_file_size(limit))
                self.assertEqual(r.status, 1, r)
                self.assertRegex(r.err, error_re(path, errno.EFBIG, suffix), r)
                self.assertNotIn(b"files found", r.out)


class PatchErrors(harness.TempDirTest):
    """vrxpatch names the file or the program that failed."""

    def setUp(self):
        super().setUp()
        pack, index = make_pair([("a.txt", b"old")])
        self.pair = (pack, index)
        self.write("ICLO_TMP/a.txt", b"new")

    def patch(self, env=None):
        return harness.vrxpatch(self.dir, env)

    def test_a_missing_pack_or_index_is_named(self):
        for missing in ("ResBank.vrx", "ResBank.zdx"):
            with self.subTest(missing):
                for name, data in zip(("ResBank.vrx", "ResBank.zdx"), self.pair):
                    if name == missing:
                        if os.path.exists(self.path(name)):
                            os.remove(self.path(name))
                    else:
                        self.write(name, data)
                r = self.patch()
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, b"")
                # Where to run it, not the system's reason.
                self.assertEqual(r.err, b"no " + missing.encode() + b" here: run vrxpatch in the "
                                 b"game folder, the one that holds ResBank.vrx and ResBank.zdx\n")

    @harness.posix_only("runs vrxpatch with a PATH that holds no vrx")
    def test_a_missing_child_program_is_named(self):
        self.write("ResBank.vrx", self.pair[0])
        self.write("ResBank.zdx", self.pair[1])
        lone = self.path("lone")
        os.mkdir(lone)
        program = harness.shutil.copy(harness.VRXPATCH, os.path.join(lone, "vrxpatch"))
        r = harness.run(program, [], self.dir, env={"PATH": lone})
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.err.endswith(
            b"\nvrx was not found beside vrxpatch nor on PATH: put both programs in one folder\n"),
            r)
        self.assertEqual((self.read("ResBank.vrx"), self.read("ResBank.zdx")), self.pair)

    @harness.posix_only("an executable file that the system can't start")
    def test_a_child_program_that_cannot_start_is_named_by_its_path(self):
        self.write("ResBank.vrx", self.pair[0])
        self.write("ResBank.zdx", self.pair[1])
        fake = self.write("tools/vrx", b"\x00\x01 no program format at all\n")
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
        program = harness.vrxpatch_in(self.path("tools"))
        r = harness.run(program, [], self.dir)
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.err.endswith(
            b"\nfork/exec " + fake.encode() + b": " + os.strerror(errno.ENOEXEC).encode() +
            b"\n"), r)
        self.assertEqual((self.read("ResBank.vrx"), self.read("ResBank.zdx")), self.pair)


if __name__ == "__main__":
    import unittest
    unittest.main()
