"""What users of unzip, 7z and tar reach for: a listing or dry run without a
folder, '/' in -f patterns, a pattern that matches nothing, a standard
output that can't be written, -o and -n, and answers shown in a log."""

import os
import signal
import subprocess
import unittest

import harness
from harness import after_banner, chunk_line, container, listing, make_pair, snapshot, COLUMNS

FILES = [("a.txt", b"alpha\n"), ("sub\\b.txt", b"beta\n")]
PROMPT = b"- the file \"%s\" already exists\n  do you want to overwrite it (y/N/all)? "
NOTHING = b"\nError: \"%s\" already exists and is kept; nothing was written\n"
NO_MATCH = b"\nAlert: no file in the archive matches the pattern \"%s\"\n"
FULL = b"\nError: standard output: No space left on device\n"
OPENS = b"- open p.vrx\n- open p.zdx\n"
A_LINE = listing(0, len(container(b"alpha\n")), "a.txt")
B_LINE = listing(0x208, len(container(b"beta\n")), "sub\\b.txt")
HEAD = chunk_line() + COLUMNS


class HabitTest(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        pack, index = make_pair(FILES)
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        self.write("lone.dat", container(b"lone\n"))


class WithoutFolderTest(HabitTest):
    def test_listing_and_dry_run_take_the_archive_alone(self):
        # (arguments, the console behind the banner, the stderr)
        cases = [
            (["-l", "p.vrx"], OPENS + HEAD + A_LINE + B_LINE, b""),
            (["/l", "p.zdx"], b"- open p.zdx\n- open p.vrx\n" + HEAD + A_LINE + B_LINE, b""),
            (["-0", "p.vrx"], OPENS + HEAD + A_LINE + B_LINE, b""),
            (["-l", "-0", "p.vrx"], OPENS + HEAD + A_LINE + B_LINE, b""),
            (["-l", "-f", "a*", "p.vrx"], OPENS + HEAD + A_LINE, b""),
            (["-0", "-f", "sub/*", "p.vrx"], OPENS + HEAD + B_LINE, b""),
            (["-l", "lone.dat"], b"- open lone.dat\n"
             + listing(0, len(container(b"lone\n")), "unpacked.dat"), b""),
            # '/' stands for '\' in a pattern, on every system.
            (["-l", "-f", "SUB/?.txt", "p.vrx"], OPENS + HEAD + B_LINE, b""),
            # A pattern that matches nothing is told; the status stays 0.
            (["-l", "-f", "sub\\*.fx", "p.vrx"], OPENS + HEAD, NO_MATCH % b"sub\\*.fx"),
            (["-0", "-f", "*.none", "lone.dat"], b"- open lone.dat\n", NO_MATCH % b"*.none"),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                before = snapshot(self.dir)
                r = self.vrx(*args)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(after_banner(r.out), out + b"\n- %d files found\n"
                                 % (1 if "lone.dat" in args else 2), r)
                self.assertEqual(r.err, err, r)
                self.assertEqual(snapshot(self.dir), before)

    def test_other_runs_still_need_a_folder(self):
        # A rebuild or an extraction with options and one argument: the usage
        # text, status 1; a wrong option where the archive would be is named.
        for args in (["-b", "new.vrx"], ["-b", "-l", "new.vrx"], ["-o", "p.vrx"],
                     ["-l", "-x", "p.vrx"]):
            with self.subTest(args=args):
                before = snapshot(self.dir)
                r = self.vrx(*args)
                self.assertEqual(r.status, 1, r)
                rest = after_banner(r.out)
                if "-x" in args:
                    self.assertEqual(rest, b"\nError: wrong argument (-x)\n")
                else:
                    self.assertTrue(rest.startswith(b"\nUsage: "), r)
                self.assertEqual(snapshot(self.dir), before)

    def test_with_a_folder_the_runs_stay_as_they_were(self):
        os.mkdir(self.path("out"))
        r = self.vrx("-l", "-f", "sub/*", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out), OPENS + HEAD + B_LINE + b"\n- 2 files found\n")
        r = self.vrx("-0", "p.vrx", "out")
        self.assertEqual(after_banner(r.out), OPENS + b"- set folder out\n" + HEAD + A_LINE
                         + B_LINE + b"\n- 2 files found\n")
        self.assertEqual(os.listdir(self.path("out")), [])

    def test_extraction_through_a_pattern_that_matches_nothing(self):
        r = self.vrx("-f", "*.none", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.err, NO_MATCH % b"*.none")
        self.assertEqual(snapshot(self.path("out")), {})


class OverwriteOptionTest(HabitTest):
    def rebuild(self, *options):
        return self.vrx(*options, "-b", "new.vrx", "src", stdin=b"y\ny\n")

    def test_o_and_n_answer_every_question_without_reading_input(self):
        # The answer typed would be the opposite of the option's.
        cases = [
            (["-o"], b"n\nn\n", b"all\n", None, {"a.txt": b"alpha\n", "sub/b.txt": b"beta\n"}),
            (["-n"], b"y\ny\n", b"N\n", b"N\n", {"a.txt": b"old a", "sub/b.txt": b"old b"}),
            (["-o", "-n"], b"y\ny\n", b"N\n", b"N\n", {"a.txt": b"old a", "sub/b.txt": b"old b"}),
            (["-n", "-o"], b"n\nn\n", b"all\n", None, {"a.txt": b"alpha\n", "sub/b.txt": b"beta\n"}),
        ]
        for options, typed, first, second, files in cases:
            with self.subTest(options=options):
                self.write("out/a.txt", b"old a")
                self.write("out/sub/b.txt", b"old b")
                r = self.vrx(*options, "p.vrx", "out", stdin=typed)
                self.assertEqual(r.status, 0, r)
                b_path = ("sub" + harness.SEP + "b.txt").encode()
                want = A_LINE + PROMPT % b"a.txt" + first + B_LINE
                if second:
                    want += PROMPT % b_path + second
                self.assertEqual(after_banner(r.out), OPENS + b"- set folder out\n" + HEAD + want
                                 + b"\n- 2 files found\n")
                self.assertEqual(harness.files_of(self.path("out")), files)

    def test_rebuild_with_o_replaces_and_with_n_writes_nothing(self):
        self.write("src/f.txt", b"file\n")
        self.write("new.vrx", b"old pack")
        self.write("new.zdx", b"old index")
        r = self.rebuild("-n")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(after_banner(r.out), b"- start building of new.vrx\n"
                         + PROMPT % b"new.vrx" + b"N\n")
        self.assertEqual(r.err, NOTHING % b"new.vrx")
        self.assertEqual((self.read("new.vrx"), self.read("new.zdx")), (b"old pack", b"old index"))
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["lone.dat", "new.vrx", "new.zdx", "p.vrx", "p.zdx", "src"])
        r = self.rebuild("-o")
        self.assertEqual(r.status, 0, r)
        self.assertTrue(after_banner(r.out).startswith(
            b"- start building of new.vrx\n" + PROMPT % b"new.vrx" + b"all\n"
            b"- start building of new.zdx\n- set folder src\n"), r)
        self.assertEqual(len(self.read("new.vrx")), harness.RECORD)
        # The lone container of one file, as vrxpatch has it made.
        self.write("in.bin", b"single\n")
        self.write("x.dat", b"old")
        r = self.vrx("-n", "-b", "x.dat", "in.bin", stdin=b"y\n")
        self.assertEqual((r.status, r.err), (1, NOTHING % b"x.dat"), r)
        self.assertEqual(self.read("x.dat"), b"old")


def full_output():
    return open("/dev/full", "wb")


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


@unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
class StandardOutputTest(HabitTest):
    """A standard output that takes no byte: "\\nError: standard output: ..."
    on stderr and status 1, in every mode of both programs. Under wine the
    Windows programs write to the same /dev/full."""

    def test_a_full_standard_output_is_an_error_in_every_mode(self):
        self.write("src/f.txt", b"file\n")
        self.write("game/ResBank.vrx", self.read("p.vrx"))
        self.write("game/ResBank.zdx", self.read("p.zdx") + b"\xff" * harness.TAIL)
        self.write("game/ICLO_TMP/a.txt", b"new a\n")
        # vrxpatch finds the vrx beside it.
        vrx, vrxpatch = harness.VRX, harness.VRXPATCH
        # (program, arguments, folder, the start of stderr when not only FULL)
        cases = [
            (vrx, ["--help"], "", b""),
            (vrx, ["--version"], "", b""),
            (vrx, ["-l", "p.vrx"], "", b""),
            (vrx, ["-0", "-f", "*.none", "p.vrx"], "", NO_MATCH % b"*.none"),
            (vrx, ["p.vrx", "out"], "", b""),
            (vrx, ["-b", "new.vrx", "src"], "", b""),
            (vrx, ["-c", "p.vrx", "compact.vrx"], "", b""),
            (vrx, [], "", b""),                                  # the usage
            (vrx, ["-x", "p.vrx", "out"], "", b""),              # a wrong option
            (vrxpatch, ["--help"], "", b""),
            (vrxpatch, ["--version"], "", b""),
            (vrxpatch, ["--dry-run"], "game", b""),
            (vrxpatch, [], "game", b"ICLO_TMP"),
        ]
        for program, args, folder, err in cases:
            with self.subTest(program=os.path.basename(program), args=args):
                with full_output() as out:
                    r = harness.run(program, args, self.path(folder), stdout=out)
                self.assertEqual(r.status, 1, r)
                self.assertTrue(r.err.startswith(err), r)
                self.assertTrue(r.err.endswith(FULL), r)
        # The work was done all the same: only its console was lost.
        self.assertEqual(harness.files_of(self.path("out")), {"a.txt": b"alpha\n",
                                                              "sub/b.txt": b"beta\n"})
        self.assertEqual(self.read("compact.vrx"), self.read("p.vrx"))
        names = [e[0] for e in harness.parse_index(self.read("game/ResBank.zdx"))["entries"]]
        self.assertEqual(names[-1], "a.txt")

    def test_a_broken_pipe_ends_quietly(self):
        # A reader that is gone is no failure to report: the writer's own
        # status stands, as it always did. A POSIX process that ignores
        # SIGPIPE sees EPIPE; a Windows one the pipe being closed.
        for program, args in ((harness.VRX, ["-l", "p.vrx"]), (harness.VRX, ["--help"]),
                              (harness.VRXPATCH, ["--version"])):
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    proc = subprocess.run(harness.RUNNER + [program] + args, cwd=self.dir,
                                          stdin=subprocess.DEVNULL, stdout=write_end,
                                          stderr=subprocess.PIPE, preexec_fn=ignore_sigpipe,
                                          timeout=600)
                finally:
                    os.close(write_end)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""), proc)


class ShownAnswerTest(HabitTest):
    def test_an_answer_from_a_pipe_is_shown_behind_its_question(self):
        self.write("out/a.txt", b"old a")
        self.write("out/sub/b.txt", b"old b")
        r = self.vrx("p.vrx", "out", stdin=b"n\nyes\n")
        self.assertEqual(r.status, 0, r)
        b_path = ("sub" + harness.SEP + "b.txt").encode()
        self.assertEqual(after_banner(r.out), OPENS + b"- set folder out\n" + HEAD
                         + A_LINE + PROMPT % b"a.txt" + b"n\n"
                         + B_LINE + PROMPT % b_path + b"yes\n" + b"\n- 2 files found\n")
        self.assertEqual(harness.files_of(self.path("out")),
                         {"a.txt": b"old a", "sub/b.txt": b"beta\n"})


if __name__ == "__main__":
    unittest.main()
