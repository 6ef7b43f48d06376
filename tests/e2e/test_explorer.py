"""Runs started from Explorer: the console window is the program's own and
closes when it ends, so the run waits for Enter after its last line, and a
path dropped on vrx is extracted or rebuilt beside itself. The test builds'
seam (VRX_TEST_OWN_CONSOLE=1) stands for such a console, with standard input
a pipe that gives the Enter; without it every run here is one from a shell,
whose input is a pipe or a file, and none waits."""

import os
import subprocess
import tempfile
import unittest

import harness
from harness import BANNER, after_banner, files_of, make_pair, snapshot

SEAMS = os.environ.get("VRX_TEST_SEAMS") == "1"
needs_seam = unittest.skipUnless(SEAMS, "built without VRX_TEST_SEAMS")
OWN_CONSOLE = {"VRX_TEST_OWN_CONSOLE": "1"}
PROMPT = b"\nPress Enter to close this window\n"
FILES = [("a.txt", b"alpha\n"), ("sub\\b.txt", b"beta " * 50)]
EXTRACTED = {"a.txt": b"alpha\n", "sub/b.txt": b"beta " * 50}


def shown(path):
    """A host path as the program under test names it."""
    if harness.WINDOWS:
        return "Z:" + os.path.abspath(path).replace("/", "\\")
    return path


class ExplorerTest(harness.TempDirTest):
    def drop(self, *args, stdin=b"\n", env=OWN_CONSOLE, program=None):
        return harness.run(program or harness.VRX, list(args), self.dir, stdin, env)

    def write_pair(self, base="ResBank"):
        pack, index = make_pair(FILES)
        self.write(base + ".vrx", pack)
        self.write(base + ".zdx", index)
        return pack, index


@needs_seam
class Dropped(ExplorerTest):
    def test_a_double_click_shows_the_help_and_waits(self):
        r = self.drop()
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.out.startswith(b"vrx " + harness.VERSION + b": lists"), r)
        self.assertTrue(r.out.endswith(PROMPT), r)
        self.assertEqual(r.out.count(PROMPT), 1, r)
        self.assertEqual(r.err, b"")

    def test_an_archive_is_extracted_into_a_folder_beside_it(self):
        pack, index = make_pair(FILES)
        self.write("game/ResBank.vrx", pack)
        self.write("game/ResBank.zdx", index)
        self.write("game/lone.dat", harness.container(b"one file\n"))
        # (what is dropped, the folder made beside it, the files in it)
        for dropped, folder, files in (("ResBank.vrx", "ResBank", EXTRACTED),
                                       ("ResBank.zdx", "ResBank", EXTRACTED),
                                       ("lone.dat", "lone", {"unpacked.dat": b"one file\n"})):
            with self.subTest(dropped):
                target = self.path("game", folder)
                harness.shutil.rmtree(target, ignore_errors=True)
                r = self.drop(shown(self.path("game", dropped)))
                self.assertEqual(r.status, 0, r)
                self.assertEqual(files_of(target), files, r)
                rest = after_banner(r.out)
                self.assertIn(b"- set folder " + shown(target).encode() + b"\n", rest)
                self.assertTrue(rest.endswith(b"\n- %d files found\n" % (
                    len(files) if folder == "ResBank" else 1) + PROMPT), r)
                self.assertEqual(r.err, b"")

    def test_an_existing_folder_is_asked_for_file_by_file(self):
        self.write_pair()
        self.write("ResBank/a.txt", b"mine")
        # No to the question, then the Enter.
        r = self.drop(shown(self.path("ResBank.vrx")), stdin=b"n\n\n")
        self.assertEqual(r.status, 0, r)
        self.assertIn(b'- the file "a.txt" already exists\n'
                      b"  do you want to overwrite it (y/N/all)? n\n", r.out)
        self.assertEqual(files_of(self.path("ResBank")), dict(EXTRACTED, **{"a.txt": b"mine"}))
        self.assertTrue(r.out.endswith(PROMPT), r)

    def test_a_folder_is_rebuilt_into_a_pair_beside_it(self):
        for rel, data in EXTRACTED.items():
            self.write("mod/" + rel, data)
        r = self.drop(shown(self.path("mod")))
        self.assertEqual(r.status, 0, r)
        self.assertTrue(after_banner(r.out).startswith(
            b"- start building of " + shown(self.path("mod.vrx")).encode() + b"\n"), r)
        self.assertTrue(r.out.endswith(b"\n- 2 files found\n" + PROMPT), r)
        built = (self.read("mod.vrx"), self.read("mod.zdx"))
        self.assertEqual(harness.vrx(["mod.vrx", "check"], self.dir).status, 0)
        self.assertEqual(files_of(self.path("check")), EXTRACTED)
        # Again: the pair exists, and the rebuild asks first. No keeps it,
        # and the error comes before the prompt.
        r = self.drop(shown(self.path("mod")), stdin=b"\n\n")
        self.assertEqual(r.status, 1, r)
        self.assertIn(b"do you want to overwrite it (y/N/all)? \n", r.out)
        self.assertIn(b"already exists and is kept; nothing was written\n", r.err)
        self.assertTrue(r.out.endswith(PROMPT), r)
        self.assertEqual((self.read("mod.vrx"), self.read("mod.zdx")), built)

    def test_a_run_that_fails_shows_its_error_before_the_prompt(self):
        self.write("notes.txt", b"no archive at all, just some words\n")
        r = self.drop(shown(self.path("notes.txt")))
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.endswith(PROMPT), r)
        self.assertIn(b"neither a ZDX/VRX pair nor a DAT container", r.out + r.err)

    def test_the_window_waits_until_enter_is_pressed(self):
        cmd = harness.RUNNER + [harness.VRX]
        proc = subprocess.Popen(cmd, cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, **OWN_CONSOLE))
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stdin.close)
        self.addCleanup(proc.kill)
        seen = b""
        while not seen.replace(b"\r\n", b"\n").endswith(PROMPT):
            piece = proc.stdout.read1(65536)
            self.assertTrue(piece, seen[-200:])
            seen += piece
        # Still there with nothing typed: a run that didn't wait would be gone.
        with self.assertRaises(subprocess.TimeoutExpired):
            proc.wait(timeout=1)
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        self.assertEqual(proc.wait(timeout=60), 0)

    def test_vrxpatch_double_clicked_waits_and_its_children_do_not(self):
        self.write_pair()
        self.write("ICLO_TMP/a.txt", b"new")
        self.write("ICLO_TMP/c.txt", b"more")
        program = harness.vrxpatch_in(self.path("tools"))
        harness.shutil.copy(harness.VRX, os.path.join(self.path("tools"),
                                                      os.path.basename(harness.VRX)))
        r = self.drop(program=program)
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.out.startswith(b"[got]"), r)
        self.assertIn(b"[done]~\n", r.out)
        self.assertTrue(r.out.endswith(b" ms" + PROMPT), r)
        self.assertTrue(r.err.endswith(b"\nimported 2 files (1 replaced, 1 new) into "
                                       b"ResBank.vrx/ResBank.zdx; vrxpatch --undo takes this "
                                       b"back\n"), r)
        self.assertEqual(r.out.count(b"Press Enter"), 1, r)
        self.assertNotIn(b"Press Enter", r.err)


class FromAShell(ExplorerTest):
    def test_one_argument_or_none_is_the_usage_and_no_run_waits(self):
        self.write_pair()
        self.write("mod/a.txt", b"a")
        with tempfile.TemporaryFile() as typed:
            typed.write(b"\n")
            # (arguments, input): a pipe or a file, never a console of its own.
            for args, stdin in (([], b"\n"), (["ResBank.vrx"], b"\n"), (["mod"], b""),
                                (["ResBank.vrx"], typed)):
                with self.subTest(args=args, stdin="file" if stdin is typed else "pipe"):
                    before = snapshot(self.dir)
                    if stdin is typed:
                        typed.seek(0)
                        cmd = harness.RUNNER + [harness.VRX] + args
                        proc = subprocess.run(cmd, cwd=self.dir, stdin=typed,
                                              capture_output=True, timeout=600)
                        r = harness.Result(proc)
                    else:
                        r = self.drop(*args, stdin=stdin, env=None)
                    self.assertEqual(r.status, 1, r)
                    self.assertTrue(r.out.startswith(BANNER + b"\nUsage: "), r)
                    self.assertNotIn(b"Press Enter", r.out)
                    self.assertEqual(r.err, b"")
                    self.assertEqual(snapshot(self.dir), before)

    def test_vrxpatch_from_a_shell_does_not_wait(self):
        r = harness.run(harness.VRXPATCH, [], self.dir, b"\n")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, b"")
        self.assertEqual(r.err, b"no ResBank.vrx here: run vrxpatch in the game folder, the one "
                                b"that holds ResBank.vrx and ResBank.zdx\n")


if __name__ == "__main__":
    unittest.main()
