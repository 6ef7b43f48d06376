"""vrxpatch's own command line: help and --version answer without touching
the game folder, and any other argument is refused without touching it."""

import os

import harness
from harness import make_pair, snapshot

VRX_DIR = os.path.dirname(os.path.abspath(harness.VRX))


class GameFolderTest(harness.TempDirTest):
    """A game folder with a pair, a staged file and vrx on the PATH, so that a
    run that does patch would change it."""

    def setUp(self):
        super().setUp()
        pack, index = make_pair([("a.txt", b"old")])
        self.write("ResBank.vrx", pack)
        self.write("ResBank.zdx", index)
        self.write("ICLO_TMP/a.txt", b"new")
        self.env = {"PATH": VRX_DIR + os.pathsep + os.environ.get("PATH", "")}

    def patch(self, *args):
        return harness.vrxpatch(self.dir, self.env, args)


HELP_SWITCHES = ("--help", "-h", "-?", "/?")


class HelpTest(GameFolderTest):
    def test_help_says_what_it_needs_and_changes_nothing(self):
        for switch in HELP_SWITCHES:
            for args in ([switch], ["-x", switch], [switch, "--version"]):
                with self.subTest(args=args):
                    before = snapshot(self.dir)
                    r = self.patch(*args)
                    self.assertEqual(r.status, 0, r)
                    self.assertEqual(r.err, b"")
                    self.assertTrue(r.out.startswith(b"vrxpatch " + harness.VERSION + b": "), r)
                    for needed in (b"ResBank.vrx", b"ResBank.zdx", b"ICLO_TMP", b" vrx",
                                   b"game folder", b"--dry-run, -n ", b"--undo ",
                                   b"ResBank.vrx.undo"):
                        self.assertIn(needed, r.out)
                    self.assertNotIn(b"[got]", r.out)
                    self.assertEqual(snapshot(self.dir), before)


class HelpInAnEmptyFolderTest(harness.TempDirTest):
    def test_help_opens_nothing(self):
        # A run that tried to open the pair would report the missing pack.
        for switch in HELP_SWITCHES:
            with self.subTest(switch=switch):
                r = harness.vrxpatch(self.dir, None, [switch])
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.err, b"")
                self.assertIn(b"ResBank.vrx", r.out)
                self.assertEqual(os.listdir(self.dir), [])


class VersionTest(GameFolderTest):
    def test_version_prints_one_line_and_changes_nothing(self):
        for args in (["--version"], ["-x", "--version"], ["--version", "more"]):
            with self.subTest(args=args):
                before = snapshot(self.dir)
                r = self.patch(*args)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out, b"vrxpatch " + harness.VERSION + b"\n")
                self.assertEqual(r.err, b"")
                self.assertEqual(snapshot(self.dir), before)


class UnknownArgumentsTest(GameFolderTest):
    def test_any_other_argument_is_refused_before_anything_is_opened(self):
        # The first argument that is none of vrxpatch's is named.
        for args, named in ((["foo"], "foo"), (["-x"], "-x"), (["ResBank.vrx", "out"], "ResBank.vrx"),
                            (["--versions"], "--versions"), (["--dry-run", "-N"], "-N"),
                            (["--undo", "--undo=1"], "--undo=1"), (["-nx"], "-nx"), ([""], "")):
            with self.subTest(args=args):
                before = snapshot(self.dir)
                r = self.patch(*args)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, b"")
                self.assertEqual(r.err, b'unknown argument "' + named.encode() + b'": '
                                 b"vrxpatch takes none but --dry-run (-n), --undo, -q, --help "
                                 b"and --version; run it in the game folder\n")
                self.assertEqual(snapshot(self.dir), before)

    def test_dry_run_and_undo_together_are_refused(self):
        for args in (["--dry-run", "--undo"], ["--undo", "-n"]):
            with self.subTest(args=args):
                before = snapshot(self.dir)
                r = self.patch(*args)
                self.assertEqual(r.status, 1, r)
                self.assertEqual((r.out, r.err), (b"", b"--dry-run and --undo exclude each "
                                                  b"other: run vrxpatch with one of them\n"))
                self.assertEqual(snapshot(self.dir), before)

    def test_the_same_folder_without_arguments_is_patched(self):
        # The fixture would change: the refusals above are not for want of
        # something to do.
        r = self.patch()
        self.assertEqual(r.status, 0, r)
        self.assertIn(b"[done]~\n", r.out)


if __name__ == "__main__":
    import unittest
    unittest.main()
