"""vrxpatch's own command line: --version, and that any other argument is
ignored."""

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


class IgnoredArgumentsTest(GameFolderTest):
    def test_other_arguments_do_not_stop_the_patch(self):
        for args in (["-x"], ["ResBank.vrx", "out"], ["--versions"]):
            with self.subTest(args=args):
                r = self.patch(*args)
                self.assertEqual(r.status, 0, r)
                self.assertIn(b"[done]~\n", r.out)
                # a.txt is imported once more in each run.
                self.assertEqual(r.err.count(b"building "), 1, r)


if __name__ == "__main__":
    import unittest
    unittest.main()
