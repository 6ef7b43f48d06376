"""vrx command line: usage, options, which archive files a run opens or
creates and in which order, and the exit status of each path."""

import os
import unittest

import harness
from harness import SEP, after_banner, container, make_pair, snapshot

USAGE_TAIL = (
    b" [options] <file.VRX/ZDX/DAT> <folder>\n"
    b"\nOptions\n"
    b"-l     list the files in the archive without extracting them\n"
    b"-f W   filter the files to extract using the W wildcard, example -f \"*.fx\"\n"
    b"-b     rebuild option, instead of extracting it performs the building of the\n"
    b"       vrx/zdx/dat files, examples:\n"
    b"         ironext -b c:\\output.vrx c:\\input_folder\n"
    b"         ironext -b c:\\output.dat c:\\unpacked.dat\n"
    b"       note that the rebuilding is needed only in some recent versions of\n"
    b"       ICLASH, for the others it's enough to leave the uncompressed files in\n"
    b"       the main folder of the game like \"Veloria\\IronclashPC\\anrs\\10359.ani\"\n"
    b"-0     don't write output files, only for debugging\n"
    b"\n"
)

FILES = [("a.txt", b"alpha\n"), ("sub\\b.txt", b"beta\n")]


class CliTest(harness.TempDirTest):
    def write_pair(self, base="p", pack_ext="vrx", index_ext="zdx", files=FILES):
        pack, index = make_pair(files)
        self.write(base + "." + pack_ext, pack)
        self.write(base + "." + index_ext, index)

    def assertFails(self, r, out_after_banner, err=b""):
        self.assertEqual(r.status, 1, r)
        self.assertEqual(after_banner(r.out), out_after_banner, r)
        self.assertEqual(r.err, err, r)


class UsageTest(CliTest):
    def test_no_or_one_argument_prints_usage_with_program_name(self):
        for args in ([], ["p.vrx"], ["-l"]):
            with self.subTest(args=args):
                before = snapshot(self.dir)
                r = self.vrx(*args)
                self.assertEqual(r.status, 1, r)
                rest = after_banner(r.out)
                self.assertTrue(rest.startswith(b"\nUsage: "), r)
                self.assertTrue(rest.endswith(USAGE_TAIL), r)
                program = rest[len(b"\nUsage: "):len(rest) - len(USAGE_TAIL)]
                if harness.WINDOWS:
                    self.assertIn(b"vrx", program.lower())
                else:
                    self.assertEqual(program, os.fsencode(harness.VRX))
                self.assertEqual(r.err, b"")
                self.assertEqual(snapshot(self.dir), before)


class HelpTest(CliTest):
    def test_help_switch_alone_prints_the_help_with_status_0(self):
        self.write_pair()
        texts = set()
        for switch in ("--help", "-h", "-?", "/?"):
            with self.subTest(switch=switch):
                before = snapshot(self.dir)
                r = self.vrx(switch)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.err, b"")
                self.assertEqual(snapshot(self.dir), before)
                texts.add(r.out)
        self.assertEqual(len(texts), 1)
        help_text = texts.pop()
        self.assertTrue(help_text.startswith(b"vrx " + harness.VERSION + b": "), help_text)
        # Its own name in every example, never the old program's.
        self.assertNotIn(b"ironext", help_text)
        self.assertIn(b"\n  vrx -l ResBank.vrx ", help_text)
        for option in (b"-l", b"-f W", b"-b", b"-0", b"-c", b"-o", b"-n", b"-q", b"-v"):
            with self.subTest(option=option):
                self.assertIn(b"\n  " + option + b"  ", help_text)
        self.assertIn(b"vrx -c <pair> <new pack>", help_text)
        self.assertIn(b"compact a pair into a new pair, dropping disabled entries", help_text)
        for word in (b"VRX_THREADS", b"SOURCE_DATE_EPOCH", b"Exit status", b"\n  0  ",
                     b"\n  1  "):
            with self.subTest(word=word):
                self.assertIn(word, help_text)

    def test_other_single_arguments_still_fail_with_the_usage(self):
        for arg in ("--HELP", "-H", "help", "--help=x", "?", "--versions"):
            with self.subTest(arg=arg):
                r = self.vrx(arg)
                self.assertEqual(r.status, 1, r)
                self.assertTrue(after_banner(r.out).endswith(USAGE_TAIL), r)

    def test_help_switch_among_other_arguments_is_an_option(self):
        # Only alone is it a request for help; in front of an archive it is
        # a wrong option like any other.
        self.write_pair()
        for switch in ("--help", "-h", "-?", "/?"):
            with self.subTest(switch=switch):
                r = self.vrx(switch, "p.vrx", "out")
                self.assertFails(r, b"\nError: wrong argument (" + switch.encode() + b")\n")

    @unittest.skipUnless(harness.WINDOWS, "the start-up expansion of wildcards is Windows only")
    def test_help_switch_is_not_replaced_by_a_matching_file_name(self):
        # "-?" matches a file named "-a"; the switch must still ask for help.
        self.write("-a", b"")
        r = self.vrx("-?")
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.out.startswith(b"vrx " + harness.VERSION + b": "), r)


class VersionTest(CliTest):
    def test_version_prints_one_line_and_nothing_else(self):
        r = self.vrx("--version")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, b"vrx " + harness.VERSION + b"\n")
        self.assertEqual(r.err, b"")

    def test_version_among_other_arguments_is_a_wrong_option(self):
        self.write_pair()
        r = self.vrx("--version", "p.vrx", "out")
        self.assertFails(r, b"\nError: wrong argument (--version)\n")


class WrongArgumentTest(CliTest):
    def test_wrong_option_stops_before_any_file_is_opened(self):
        self.write_pair()
        cases = [
            (["-x", "p.vrx", "out"], b"-x"),
            (["-lf", "p.vrx", "out"], b"-lf"),
            (["l", "p.vrx", "out"], b"l"),
            (["-L", "p.vrx", "out"], b"-L"),
            (["-", "p.vrx", "out"], b"-"),
            (["/x", "p.vrx", "out"], b"/x"),
            (["-l", "-B", "p.vrx", "out"], b"-B"),
            (["-b", "-x", "new.vrx", "src"], b"-x"),
            (["p.vrx", "-l", "out"], b"p.vrx"),   # options come first
        ]
        os.mkdir(self.path("src"))
        for args, bad in cases:
            with self.subTest(args=args):
                before = snapshot(self.dir)
                r = self.vrx(*args)
                self.assertFails(r, b"\nError: wrong argument (" + bad + b")\n")
                self.assertEqual(snapshot(self.dir), before)

    def test_filter_takes_the_next_argument_whatever_it_is(self):
        # -f swallows "-x" as its pattern, so no argument is wrong here.
        self.write_pair()
        os.mkdir(self.path("out"))
        r = self.vrx("-l", "-f", "-x", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn(b"wrong argument", r.out)
        self.assertTrue(r.out.endswith(b"\n- 2 files found\n"), r)

    def test_filter_may_take_the_archive_argument_as_its_pattern(self):
        # vrx -f p.vrx out: pattern "p.vrx", archive p.vrx, folder out.
        self.write_pair()
        os.mkdir(self.path("out"))
        r = self.vrx("-f", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out),
                         b"- open p.vrx\n- open p.zdx\n- set folder out\n"
                         + harness.chunk_line() + harness.COLUMNS
                         + b"\n- 2 files found\n")
        self.assertEqual(os.listdir(self.path("out")), [])


class SlashOptionTest(CliTest):
    def test_slash_option_equals_dash_option(self):
        self.write_pair()
        dash = self.vrx("-l", "p.vrx", "absent")
        slash = self.vrx("/l", "p.vrx", "absent")
        self.assertEqual(dash.status, 0, dash)
        self.assertEqual(slash.status, dash.status)
        self.assertEqual(slash.out, dash.out)
        self.assertIn(harness.listing(0, len(container(b"alpha\n")), "a.txt"), slash.out)
        self.assertFalse(os.path.exists(self.path("absent")))


class OpeningOrderTest(CliTest):
    def test_pair_named_by_pack_or_index(self):
        cases = [
            ("p.vrx", "vrx", "zdx", b"- open p.vrx\n- open p.zdx\n"),
            ("p.zdx", "vrx", "zdx", b"- open p.zdx\n- open p.vrx\n"),
            ("P.ZDX", "vrx", "ZDX", b"- open P.ZDX\n- open P.vrx\n"),
            ("P.Vrx", "Vrx", "zdx", b"- open P.Vrx\n- open P.zdx\n"),
        ]
        for arg, pack_ext, index_ext, opens in cases:
            with self.subTest(arg=arg):
                base = arg.rsplit(".", 1)[0]
                self.write_pair(base, pack_ext, index_ext)
                r = self.vrx("-l", arg, "out")
                self.assertEqual(r.status, 0, r)
                rest = after_banner(r.out)
                self.assertTrue(rest.startswith(opens + harness.chunk_line()), r)
                self.assertIn(b"  00000208 %-10u sub\\b.txt\n" % len(container(b"beta\n")), rest)
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))

    def test_other_extensions_open_a_lone_container(self):
        raw = b"lone contents\n"
        c = container(raw)
        os.mkdir(self.path("old.dir"))
        cases = [
            # argument, file on disk, path shown in the "- open" line
            ("other.bin", "other.bin", b"other.bin"),
            ("x.DAT", "x.DAT", b"x.DAT"),
            ("noext", "noext", b"noext."),
            ("old.dir" + SEP + "ResBank", "old.dir/ResBank", ("old.dir" + SEP + "ResBank").encode()),
            ("p.vrxx", "p.vrxx", b"p.vrxx"),
        ]
        for arg, on_disk, shown in cases:
            with self.subTest(arg=arg):
                self.write(on_disk, c)
                r = self.vrx("-l", arg, "out")
                self.assertEqual(r.status, 0, r)
                self.assertEqual(after_banner(r.out),
                                 b"- open " + shown + b"\n"
                                 + harness.listing(0, len(c), "unpacked.dat")
                                 + b"\n- 1 files found\n")

    def test_pair_opened_by_pack_fails_on_missing_index(self):
        pack, _ = make_pair(FILES)
        self.write("p.vrx", pack)
        r = self.vrx("-l", "p.vrx", "out")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(after_banner(r.out), b"- open p.vrx\n- open p.zdx\n")
        self.assertTrue(r.err.startswith(b"\nError: "), r)

    def test_input_that_cannot_be_opened(self):
        cases = [
            ("missing.vrx", b"- open missing.vrx\n"),
            ("missing.zdx", b"- open missing.zdx\n"),
            ("missing.dat", b"- open missing.dat\n"),
        ]
        for arg, out in cases:
            with self.subTest(arg=arg):
                r = self.vrx(arg, "out")
                self.assertEqual(r.status, 1, r)
                self.assertEqual(after_banner(r.out), out)
                self.assertTrue(r.err.startswith(b"\nError: "), r)
                self.assertTrue(r.err.endswith(b"\n"), r)
                self.assertGreater(len(r.err), len(b"\nError: \n"))
                self.assertNotIn(b"files found", r.out)

    def test_folder_that_cannot_be_entered(self):
        # A missing folder is made; one below a file can't be.
        self.write_pair()
        self.write("blocker", b"a file\n")
        r = self.vrx("p.vrx", "blocker/absent")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(after_banner(r.out), b"- open p.vrx\n- open p.zdx\n- set folder blocker/absent\n")
        self.assertTrue(r.err.startswith(b"\nError: blocker/absent: "), r)
        self.assertEqual(self.read("blocker"), b"a file\n")


class RebuildNamesTest(CliTest):
    def test_pair_names_from_any_extension_but_dat(self):
        self.write("src/f.txt", b"file\n")
        for arg in ("out.zdx", "out", "out.old", "out.VRX", "out.longer", "out."):
            with self.subTest(arg=arg):
                r = self.vrx("-b", arg, "src")
                self.assertEqual(r.status, 0, r)
                self.assertEqual(after_banner(r.out),
                                 b"- start building of out.vrx\n- start building of out.zdx\n"
                                 b"- set folder src\n- start recursive scanning\n"
                                 b"- collected 1 files\n- import f.txt\n\n- 1 files found\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["out.vrx", "out.zdx", "src"])
                self.assertEqual(os.path.getsize(self.path("out.vrx")), harness.RECORD)
                idx = harness.parse_index(self.read("out.zdx"))
                self.assertEqual([e[0] for e in idx["entries"]], ["f.txt"])
                os.remove(self.path("out.vrx"))
                os.remove(self.path("out.zdx"))

    def test_rebuild_from_a_folder_that_cannot_be_entered(self):
        r = self.vrx("-b", "out.vrx", "absent")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(after_banner(r.out), b"- start building of out.vrx\n- start building of out.zdx\n"
                         b"- set folder absent\n")
        self.assertTrue(r.err.startswith(b"\nError: "), r)
        # Outputs are put in place only at the end: nothing is left.
        self.assertEqual(os.listdir(self.dir), [])

    def test_dot_in_a_folder_name_only(self):
        os.mkdir(self.path("old.dir"))
        self.write("src/f.txt", b"file\n")
        r = self.vrx("-b", "old.dir" + SEP + "ResBank", "src")
        self.assertEqual(r.status, 0, r)
        self.assertTrue(after_banner(r.out).startswith(
            b"- start building of old.vrx\n- start building of old.zdx\n"), r)
        self.assertTrue(os.path.isfile(self.path("old.vrx")))
        self.assertTrue(os.path.isfile(self.path("old.zdx")))
        self.assertEqual(os.listdir(self.path("old.dir")), [])

    def test_dat_extension_in_any_case_is_the_single_file_rebuild(self):
        raw = b"single file contents\n" * 10
        self.write("input.bin", raw)
        for arg in ("x.DAT", "x.dat", "x.Dat"):
            with self.subTest(arg=arg):
                r = self.vrx("-b", arg, "input.bin")
                self.assertEqual(r.status, 0, r)
                self.assertEqual(after_banner(r.out),
                                 b"- start building of " + arg.encode() + b"\n"
                                 b"- one file only (DAT) input.bin\n"
                                 b"- import input.bin\n\n- 1 files found\n")
                self.assertEqual(harness.unpack_container(self.read(arg)), raw)
                self.assertFalse(os.path.exists(self.path("x.vrx")))
                self.assertFalse(os.path.exists(self.path("x.zdx")))
                os.remove(self.path(arg))

    def test_list_only_rebuild_collects_the_current_folder(self):
        # -b -l: the folder is not entered; src is not used as the root.
        self.write("top.txt", b"top\n")
        self.write("src/inner.txt", b"inner\n")
        r = self.vrx("-b", "-l", "out.vrx", "src")
        self.assertEqual(r.status, 0, r)
        self.assertNotIn(b"- set folder", r.out)
        self.assertIn(b"- import src" + SEP.encode() + b"inner.txt\n", r.out)
        self.assertIn(b"- import top.txt\n", r.out)
        names = [e[0] for e in harness.parse_index(self.read("out.zdx"))["entries"]]
        self.assertEqual(names, ["src\\inner.txt", "top.txt"])

    def test_dry_run_rebuild_writes_the_outputs_in_full(self):
        self.write("src/a.txt", b"a" * 3000)
        self.write("src/b/c.txt", b"c\n")
        plain = self.vrx("-b", "plain.vrx", "src")
        dry = self.vrx("-b", "-0", "dry.vrx", "src")
        self.assertEqual(plain.status, 0, plain)
        self.assertEqual(dry.status, 0, dry)
        self.assertEqual(self.read("dry.vrx"), self.read("plain.vrx"))
        self.assertGreater(len(self.read("dry.vrx")), 0)
        p = harness.parse_index(self.read("plain.zdx"))
        d = harness.parse_index(self.read("dry.zdx"))
        self.assertEqual(d["entries"], p["entries"])
        self.assertEqual(len(self.read("dry.zdx")), len(self.read("plain.zdx")))


class RefusedOverwriteTest(CliTest):
    PROMPT = b"- the file \"%s\" already exists\n  do you want to overwrite it (y/N/all)? "
    NOTHING = b"\nError: \"%s\" already exists and is kept; nothing was written\n"

    def test_refused_pack_or_index_keeps_the_old_file(self):
        self.write("src/f.txt", b"file\n")
        old = b"old contents"
        # The answer read is shown behind the question (none at end of input).
        for answer in (b"n\n", b"\n", b"", b"no way\n"):
            shown = answer.rstrip(b"\n") + b"\n"
            with self.subTest(which="pack", answer=answer):
                self.write("out.vrx", old)
                r = self.vrx("-b", "out.vrx", "src", stdin=answer)
                self.assertFails(r, b"- start building of out.vrx\n" + self.PROMPT % b"out.vrx"
                                 + shown, self.NOTHING % b"out.vrx")
                self.assertEqual(self.read("out.vrx"), old)
                self.assertFalse(os.path.exists(self.path("out.zdx")))
                os.remove(self.path("out.vrx"))
            with self.subTest(which="index", answer=answer):
                self.write("out.zdx", old)
                r = self.vrx("-b", "out.vrx", "src", stdin=answer)
                self.assertFails(r, b"- start building of out.vrx\n- start building of out.zdx\n"
                                 + self.PROMPT % b"out.zdx" + shown, self.NOTHING % b"out.zdx")
                self.assertEqual(self.read("out.zdx"), old)
                # The pack of the same run is not put in place either.
                self.assertEqual(sorted(os.listdir(self.dir)), ["out.zdx", "src"])
                os.remove(self.path("out.zdx"))

    def test_refused_single_file_output_keeps_the_old_file(self):
        self.write("in.txt", b"new\n")
        self.write("x.dat", b"old")
        r = self.vrx("-b", "x.dat", "in.txt", stdin=b"n\n")
        self.assertFails(r, b"- start building of x.dat\n" + self.PROMPT % b"x.dat" + b"n\n",
                         self.NOTHING % b"x.dat")
        self.assertEqual(self.read("x.dat"), b"old")

    def test_accepted_overwrite_replaces_both_outputs(self):
        self.write("src/f.txt", b"file\n")
        # Yes to each question, or "all" at the first, which silences the second.
        for answers, questions in [(b"y\nyes\n", 2), (b"ALL\n", 1)]:
            with self.subTest(answers):
                self.write("out.vrx", b"old pack")
                self.write("out.zdx", b"old index")
                r = self.vrx("-b", "out.vrx", "src", stdin=answers)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out.count(b"already exists"), questions)
                self.assertEqual(len(self.read("out.vrx")), harness.RECORD)
                self.assertEqual(harness.parse_index(self.read("out.zdx"))["file_count"], 1)


if __name__ == "__main__":
    unittest.main()
