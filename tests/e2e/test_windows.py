"""What only the Windows build does: names, arguments and output the same
whatever the ANSI code page, the start-up expansion of wildcard arguments,
vrxpatch finding vrx.exe (and no script), and names that reach a file by its
short name. Run under wine; wine passes an argument to the program in
double quotes exactly when it holds a blank."""

import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import tty
import unittest

import harness
from harness import after_banner, files_of, make_pair, parse_index, windows_path

windows_only = unittest.skipUnless(harness.WINDOWS, "Windows build only")

NOT_FOUND = (b"vrx.exe was not found beside vrxpatch nor on PATH: put both programs in one "
             b"folder\n")


@windows_only
class NonAsciiNames(harness.TempDirTest):
    TREE = {
        "caf\u00e9/\u00fcber \u65e5\u672c.txt": b"non-ASCII names\n",
        "\u03a9mega.bin": harness.pseudo_random(3000, 7),
        "emoji \U0001F600/\u0444\u0430\u0439\u043b": b"",
        "plain.txt": b"ascii\r\nlines\r\n",
    }

    def test_rebuild_list_and_extract_give_the_names_and_bytes_back(self):
        for rel, data in self.TREE.items():
            self.write("\u0438\u0441\u0442\u043e\u0447\u043d\u0438\u043a/" + rel, data)
        stored = sorted(rel.replace("/", "\\") for rel in self.TREE)

        # Non-ASCII archive and folder arguments too.
        r = self.vrx("-b", "\u0430\u0440\u0445\u0438\u0432.vrx", "\u0438\u0441\u0442\u043e\u0447\u043d\u0438\u043a")
        self.assertEqual(r.status, 0, r)
        for name in stored:
            self.assertIn(b"- import " + name.encode() + b"\n", r.out)
        index = self.read("\u0430\u0440\u0445\u0438\u0432.zdx")
        # Stored as UTF-16: a name read through the ANSI code page would
        # differ here, and a name that failed to convert would be missing.
        self.assertEqual(sorted(e[0] for e in parse_index(index)["entries"]), stored)

        os.mkdir(self.path("out"))
        proc = subprocess.run(harness.RUNNER + [harness.VRX, "-l", "\u0430\u0440\u0445\u0438\u0432.zdx", "out"],
                              cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(proc.returncode, 0, proc)
        # Standard output is binary: no "\r" is added to the lines.
        self.assertNotIn(b"\r", proc.stdout)
        for name in stored:
            self.assertIn(name.encode() + b"\n", proc.stdout)

        r = self.vrx("\u0430\u0440\u0445\u0438\u0432.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(files_of(self.path("out")), self.TREE)


# Unix locales for wine whose ANSI code pages are no UTF-8, with the code
# page each gives. Wine takes the code page of each program from its locale;
# the file names on the host stay UTF-8.
CODE_PAGE_LOCALES = (("ru_RU", 1251), ("ja_JP", 932))
NATIVE_VRXPATCH = os.path.join(os.path.dirname(harness.NATIVE_VRX), "vrxpatch")


@windows_only
@unittest.skipUnless(harness.NATIVE_VRX and os.path.exists(NATIVE_VRXPATCH),
                     "needs the native vrx and vrxpatch beside the Windows ones "
                     "(VRX_NATIVE_BIN, which .ci/windows.sh sets)")
class CodePages(harness.TempDirTest):
    """Latin, Cyrillic and Japanese names under code pages 1252 (wine's own
    for this suite), 1251 and 932, none of which holds them all."""

    TREE = {
        "caf\u00e9/na\u00efve \u00e5ngstr\u00f6m.txt": b"latin\n" * 30,
        "\u0444\u0430\u0439\u043b\u044b/\u0434\u0430\u043d\u043d\u044b\u0435.bin": harness.pseudo_random(5000, 3),
        "\u65e5\u672c\u8a9e/\u30c6\u30b9\u30c8 \u30d5\u30a1\u30a4\u30eb.txt": "\u65e5\u672c".encode() * 40,
        "\u0436\u00e9\u8a9e.txt": b"",
        "plain.txt": b"ascii\n",
    }
    STAGED = {
        "\u043d\u043e\u0432\u044b\u0439/\u00fcber.txt": b"staged cyrillic and latin\n",
        "\u65b0\u3057\u3044.bin": harness.pseudo_random(700, 9),
    }

    @classmethod
    def setUpClass(cls):
        # The locales are made in a folder of the suite's own (LOCPATH): the
        # system's are left alone.
        cls.locales = tempfile.mkdtemp(prefix="vrx-locales-")
        cls.made = []
        for name, page in CODE_PAGE_LOCALES:
            target = os.path.join(cls.locales, name + ".UTF-8")
            try:
                made = subprocess.run(["localedef", "-i", name, "-f", "UTF-8", target],
                                      capture_output=True).returncode == 0
            except OSError:
                made = False
            if made:
                cls.made.append((name + ".UTF-8", page))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.locales, True)

    def test_the_programs_ask_for_no_code_page(self):
        # Else the system would give them UTF-8 and the test below would
        # show nothing.
        for program in (harness.VRX, harness.VRXPATCH):
            with open(program, "rb") as f:
                image = f.read()
            self.assertFalse(b"activeCodePage" in image, program)
            self.assertTrue(b"<longPathAware" in image, program)

    def test_a_tree_rebuilds_lists_extracts_and_patches_as_natively(self):
        self.assertEqual(len(self.made), len(CODE_PAGE_LOCALES),
                         "localedef made only %r (Debian package locales)" % self.made)
        for rel, data in self.TREE.items():
            self.write("src/" + rel, data)
        for rel, data in self.STAGED.items():
            self.write("stage/" + rel, data)
        env = {"SOURCE_DATE_EPOCH": "1700000000"}
        native = self.run_all("native", [], NATIVE_VRXPATCH, env)
        for locale, page in [(None, 1252)] + self.made:
            with self.subTest(code_page=page):
                here = dict(env, LOCPATH=self.locales, LC_ALL=locale) if locale else env
                self.assertEqual(self.run_all("cp%d" % page, harness.RUNNER, harness.VRXPATCH,
                                              here), native)

    def run_all(self, where, runner, vrxpatch, env):
        """Rebuilds src into where/, lists and extracts it, patches it with
        stage/: the pair, the listing, the extracted tree and the patched
        pair."""
        def run(program, args, cwd):
            r = harness.run(program, args, cwd, env=env, runner=runner)
            self.assertEqual(r.status, 0, r)
            self.assertNotIn(b"\xef\xbf\xbd", r.out + r.err)  # no U+FFFD
            return r

        top = self.path(where)
        os.mkdir(top)
        vrx = harness.NATIVE_VRX if not runner else harness.VRX
        run(vrx, ["-b", "ResBank.vrx", "../src"], top)
        pair = (self.read(where + "/ResBank.vrx"), self.read(where + "/ResBank.zdx"))
        listing = [line for line in run(vrx, ["-l", "ResBank.zdx"], top).out.split(b"\n")
                   if line.startswith(b"  ")]
        run(vrx, ["ResBank.vrx", "out"], top)
        extracted = files_of(os.path.join(top, "out"))
        self.assertEqual(extracted, self.TREE)
        shutil.copytree(self.path("stage"), os.path.join(top, "ICLO_TMP"))
        r = run(vrxpatch, [], top)
        self.assertIn("\u65b0\u3057\u3044.bin".encode(), r.err)
        patched = (self.read(where + "/ResBank.vrx"), self.read(where + "/ResBank.zdx"))
        # The system's error text, in the locale's language, comes as UTF-8.
        r = harness.run(vrx, ["-l", "missing.zdx"], top, env=env, runner=runner)
        self.assertEqual(r.status, 1, r)
        (r.out + r.err).decode("utf-8")
        return pair, listing, extracted, patched


CONTROL = rb"\x1b\[[0-9;?]*[A-Za-z]"


def on_console(args, cwd, answer=b"", stdout_on_console=True):
    """Runs vrx under wine on a terminal of its own, which wine makes the
    program's console: standard error always, standard input and output
    unless stdout_on_console is false (then output is a pipe). The answer is
    typed once the overwrite question shows, Enter once the program, whose
    console this is alone, asks for it before its window closes (at once
    when that request goes to the pipe). The status,
    what the terminal showed (its control sequences and CRs taken out) and
    what the pipe got."""
    master, slave = pty.openpty()
    tty.setraw(slave)  # the console reads keys as typed: Enter is "\r"
    proc = subprocess.Popen(harness.RUNNER + [harness.VRX] + args, cwd=cwd, stdin=slave,
                            stdout=slave if stdout_on_console else subprocess.PIPE,
                            stderr=slave)
    os.close(slave)
    prompts = ([(b"(y/N/all)?", answer)] if answer else []) + [
        (b"Press Enter to close this window", b"\r")]
    if not stdout_on_console:
        os.write(master, prompts.pop()[1])  # the request goes to the pipe
    shown = b""
    while True:
        if prompts and prompts[0][0] in re.sub(CONTROL, b"", shown):
            os.write(master, prompts.pop(0)[1])
        if not select.select([master], [], [], 120)[0]:
            proc.kill()  # waiting for what never comes: the test fails
        try:
            piece = os.read(master, 4096)
        except OSError:  # the terminal's last holder is gone
            break
        if not piece:
            break
        shown += piece
    piped = b""
    if not stdout_on_console:
        piped = proc.stdout.read()
        proc.stdout.close()
    proc.wait(timeout=600)
    os.close(master)
    return proc.returncode, re.sub(CONTROL + rb"|\r", b"", shown), piped


@windows_only
class Console(harness.TempDirTest):
    """A console is written and read in UTF-16, whatever its code page."""

    NAME = "caf\u00e9 \u0444\u0430\u0439\u043b \u65e5\u672c.txt"

    def test_names_show_on_a_console_on_either_stream(self):
        pack, index = make_pair([(self.NAME, b"console\n")])
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        status, shown, _ = on_console(["-l", "p.zdx"], self.dir)
        self.assertEqual(status, 0, shown)
        self.assertIn(b" " + self.NAME.encode() + b"\n", shown)
        # Standard output redirected: standard error is still the console.
        missing = "\u043d\u0435\u0442 " + self.NAME
        status, shown, piped = on_console(["-l", missing], self.dir, stdout_on_console=False)
        self.assertEqual(status, 1, shown)
        self.assertIn(b"Error: " + missing.encode() + b": ", shown)
        self.assertIn(b"- open " + missing.encode() + b"\n", piped)

    def test_an_answer_typed_at_the_console_is_read(self):
        pack, index = make_pair([(self.NAME, b"new\n")])
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        self.write("out/" + self.NAME, b"old\n")
        status, shown, _ = on_console(["p.vrx", "out"], self.dir, answer=b"y\r")
        self.assertEqual(status, 0, shown)
        self.assertIn(b"- the file \"" + self.NAME.encode() + b"\" already exists", shown)
        self.assertEqual(self.read("out/" + self.NAME), b"new\n")


@windows_only
class WildcardArguments(harness.TempDirTest):
    def write_pair(self, names):
        pack, index = make_pair([(n, n.encode()) for n in names])
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        os.mkdir(self.path("out"))

    def test_a_quoted_pattern_is_not_expanded(self):
        self.write_pair(["my a.fx", "my b.fx", "c.txt"])
        # Matches "my *.fx": an expansion would make it the filter.
        self.write("my a.fx", b"")
        r = self.vrx("-f", "my *.fx", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(files_of(self.path("out")), {"my a.fx": b"my a.fx", "my b.fx": b"my b.fx"})

    def test_an_unquoted_wildcard_is_replaced_by_the_sorted_matches(self):
        self.write_pair(["a.fx", "b.fx"])
        for name in ("b.fx", "d.fx", "c.fx", "a.fx"):
            self.write(name, b"")
        cases = [
            # The archive argument found by its pattern.
            (["-l", "p*.zdx", "out"], 0, b"- open p.zdx\n- open p.vrx\n"),
            # -f takes a.fx; b.fx then stands where an option must.
            (["-f", "*.fx", "p.vrx", "out"], 1, b"\nError: wrong argument (b.fx)\n"),
            # Matching nothing, the argument stays as it is.
            (["-l", "none*.zdx", "out"], 1, b"- open none*.zdx\n"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.vrx(*args)
                self.assertEqual(r.status, status, r)
                self.assertTrue(after_banner(r.out).startswith(text), r)
        self.assertEqual(os.listdir(self.path("out")), [])


@windows_only
class VrxLookup(harness.TempDirTest):
    """vrxpatch run in a game folder; its own copy sits in a folder without
    vrx, so that only PATH can provide it."""

    def setUp(self):
        super().setUp()
        self.lone = tempfile.mkdtemp(prefix="vrx-e2e-lone-")
        self.addCleanup(shutil.rmtree, self.lone, True)
        self.vrxpatch = shutil.copy(harness.VRXPATCH, os.path.join(self.lone, "vrxpatch.exe"))
        self.tools = os.path.join(self.lone, "tools")
        os.mkdir(self.tools)
        shutil.copy(harness.VRX, os.path.join(self.tools, "vrx.exe"))
        self.game = self.path("game")
        os.mkdir(self.game)
        pack, index = make_pair([("a.txt", b"old a")], tail=True)
        self.write("game/ResBank.vrx", pack)
        self.write("game/ResBank.zdx", index)
        self.before = (pack, index)
        self.staged = {"a.txt": b"new a", "dir with space/x y.txt": b"spaces survive the quoting\n"}
        for rel, data in self.staged.items():
            self.write("game/ICLO_TMP/" + rel, data)

    def patch(self, path_dirs=(), program=None, stdin=b""):
        """path_dirs: host folders, or WINEPATH entries as they stand ("." or "")."""
        entries = [d if d in ("", ".") else windows_path(d) for d in path_dirs]
        return harness.run(program or self.vrxpatch, [], self.game, stdin,
                           env={"WINEPATH": ";".join(entries)})

    def pair(self):
        return self.read("game/ResBank.vrx"), self.read("game/ResBank.zdx")

    def assert_patched(self, r):
        self.assertEqual(r.status, 0, r)
        self.assertIn(b"[done]~\n", r.out)
        names = [e[0] for e in parse_index(self.read("game/ResBank.zdx"))["entries"]]
        self.assertEqual(names[1:], sorted(rel.replace("/", "\\") for rel in self.staged))
        os.mkdir(self.path("out"))
        r = harness.vrx(["game/ResBank.zdx", "out"], self.dir)
        self.assertEqual(r.status, 0, r)
        files = files_of(self.path("out"))
        for rel, data in self.staged.items():
            self.assertEqual(files.pop(rel), data)

    def assert_not_found(self, r):
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.err, b"ICLO_TMP\\a.txt\nICLO_TMP\\a.txt\n" + NOT_FOUND)
        self.assertEqual(self.pair(), self.before)

    def add(self, folder, name, data=None):
        target = os.path.join(folder, name)
        if data is None:
            shutil.copy(harness.VRX, target)
        else:
            with open(target, "wb") as f:
                f.write(data)

    def test_vrx_exe_along_path(self):
        self.assert_patched(self.patch([os.path.join(self.lone, "missing"), self.tools]))

    def test_the_game_folder_is_not_searched(self):
        # Neither as the current directory nor as a "." or empty PATH entry.
        self.add(self.game, "vrx.exe")
        self.add(self.game, "vrx.bat", b"@exit /b 3\r\n")
        self.assert_not_found(self.patch(["", "."]))
        self.assert_patched(self.patch([".", self.tools]))

    def test_its_own_folder_comes_first(self):
        # vrxpatch.exe copied into the game folder finds the vrx.exe there.
        program = shutil.copy(harness.VRXPATCH, os.path.join(self.game, "vrxpatch.exe"))
        self.add(self.game, "vrx.exe")
        harness.stand_in_vrx(self.tools, ["exit 3"])
        self.assert_patched(self.patch([self.tools], program))

    def test_a_vrxpatch_in_a_drive_root_takes_no_vrx_from_the_current_folder(self):
        # C:\vrxpatch.exe's own folder is C:\; "C:" alone would be drive C's
        # current folder, the game folder when it lies on C.
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        program = os.path.join(drive_c, "vrxpatch-%d.exe" % os.getpid())
        shutil.copy(harness.VRXPATCH, program)
        self.addCleanup(os.remove, program)
        game = tempfile.mkdtemp(prefix="vrx-e2e-game-", dir=drive_c)
        self.addCleanup(shutil.rmtree, game, True)
        shutil.copytree(self.game, game, dirs_exist_ok=True)
        self.add(game, "vrx.exe")
        r = harness.run(program, [], game, env={"WINEPATH": ""})
        self.assertEqual(r.status, 1, r)
        self.assertIn(b"not found", r.err)
        with open(os.path.join(game, "ResBank.zdx"), "rb") as f:
            self.assertEqual(f.read(), self.before[1])

    def test_a_script_is_never_started(self):
        # cmd.exe would read the staged name's '&' as the end of a command
        # and run calc: a .cmd or .bat named vrx is never taken, whatever
        # PATHEXT says, and a vrx.exe further along PATH is.
        ran = self.path("ran")
        scripts = os.path.join(self.lone, "scripts")
        os.mkdir(scripts)
        for name in ("vrx.cmd", "vrx.bat"):
            self.add(scripts, name, b'@echo ran %%*>>"%s"\r\n@exit /b 0\r\n'
                     % windows_path(ran).encode())
        self.staged["x&calc"] = b"a name cmd.exe would split\n"
        self.write("game/ICLO_TMP/x&calc", self.staged["x&calc"])
        env = {"PATHEXT": ".CMD;.BAT;.EXE"}
        entries = ";".join(windows_path(d) for d in (scripts, os.path.join(self.lone, "none")))
        r = harness.run(self.vrxpatch, [], self.game, env=dict(env, WINEPATH=entries))
        self.assertEqual(r.status, 1, r)
        self.assertIn(b"not found", r.err)
        self.assertEqual(self.pair(), self.before)
        self.assertFalse(os.path.exists(ran))
        entries = ";".join(windows_path(d) for d in (scripts, self.tools))
        self.assert_patched(harness.run(self.vrxpatch, [], self.game,
                                        env=dict(env, WINEPATH=entries)))
        self.assertFalse(os.path.exists(ran))

    def test_a_failing_child_tells_why(self):
        # Its error stream reaches vrxpatch's, between the file's lines and
        # the exit status; its input and output stay on the null device
        # (vrxpatch gets a line on its own input, which a child reading it
        # would echo).
        harness.stand_in_vrx(self.tools, ["out not for the console", "echo-input",
                                          "err it went wrong", "exit 3"])
        r = self.patch([self.tools], stdin=b"typed\r\n")
        self.assertEqual(r.status, 1, r)
        lines = b"ICLO_TMP\\a.txt\nICLO_TMP\\a.txt\n"
        self.assertTrue(r.err.startswith(lines), r)
        self.assertRegex(r.err[len(lines):], rb"\Ait went wrong *\nexit status 3\n\Z")
        self.assertNotIn(b"not for the console", r.out + r.err)
        self.assertEqual(self.pair(), self.before)
        self.assertEqual(sorted(os.listdir(self.game)), ["ICLO_TMP", "ResBank.vrx", "ResBank.zdx"])

    def test_the_bare_name_is_not_tried(self):
        bare = os.path.join(self.lone, "bare")
        os.mkdir(bare)
        self.add(bare, "vrx")
        self.assert_not_found(self.patch([bare]))


@windows_only
class ShortNames(harness.TempDirTest):
    """An entry named by the 8.3 short name of a user's file or folder (wine
    makes them as LONG~NYX, Windows as LONGFI~1) reaches what bears that
    long name: it is skipped, whatever the answer, and nothing is written
    through it."""

    def short_name(self, folder, name):
        r = harness.run("cmd", ["/c", "dir", "/x"], folder)
        for line in r.out.decode(errors="replace").splitlines():
            words = line.split()
            if len(words) >= 2 and words[-1] == name:
                return words[-2]
        self.fail("no short name of %s in %r" % (name, r))

    def test_an_entry_by_a_short_name_is_skipped(self):
        self.write("out/longfilename.txt", b"the user's own\n")
        self.write("out/longfoldername/kept.txt", b"kept\n")
        short_file = self.short_name(self.path("out"), "longfilename.txt")
        short_folder = self.short_name(self.path("out"), "longfoldername")
        self.assertNotEqual(short_file.lower(), "longfilename.txt")
        pack, index = make_pair([(short_file, b"archive"), (short_folder + "\\kept.txt", b"x"),
                                 (short_folder + "\\new.txt", b"x"), ("ok.txt", b"ok")])
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        before = harness.snapshot(self.path("out"))
        for args in (["-o", "p.vrx", "out"], ["p.vrx", "out"]):
            with self.subTest(args=args):
                if os.path.exists(self.path("out/ok.txt")):
                    os.remove(self.path("out/ok.txt"))
                r = self.vrx(*args, stdin=b"y\ny\ny\n")
                self.assertEqual(r.status, 0, r)
                rest = after_banner(r.out)
                self.assertIn(("\nAlert: can't extract %s: %s is the short name of "
                               "longfilename.txt, skipped\n" % (short_file, short_file)).encode(), rest)
                for name in ("kept.txt", "new.txt"):
                    self.assertIn(("\nAlert: can't extract %s\\%s: %s is the short name of "
                                   "longfoldername, skipped\n" % (short_folder, name, short_folder)
                                   ).encode(), rest)
                self.assertNotIn(b"already exists", rest)
                self.assertTrue(rest.endswith(b"\n- 4 files found\n"), r)
                self.assertEqual(harness.snapshot(self.path("out")), dict(before, **{"ok.txt": b"ok"}))


@windows_only
class FolderLinks(harness.TempDirTest):
    """A folder that is a reparse point is reported and never entered, so a
    link back up the tree collects nothing twice. Wine 8's mklink /J can't
    make a junction, but wine shows a host symbolic link to a folder as a
    reparse point, as Windows shows a junction or a folder link."""

    def make_tree(self, root):
        self.write(root + "/real/f.txt", b"f\n")
        self.write(root + "/top.txt", b"top\n")
        os.symlink(".", self.path(root, "loop"))
        os.symlink("real", self.path(root, "alias"))

    def test_the_rebuild_does_not_follow_a_folder_link(self):
        self.make_tree("src")
        r = self.vrx("-b", "out.vrx", "src")
        self.assertEqual(r.status, 0, r)
        rest = after_banner(r.out)
        self.assertIn(b"\nAlert: loop is a link to a folder, it is not followed\n", rest)
        self.assertIn(b"\nAlert: alias is a link to a folder, it is not followed\n", rest)
        self.assertIn(b"- collected 2 files\n", rest)
        self.assertEqual(sorted(e[0] for e in parse_index(self.read("out.zdx"))["entries"]),
                         ["real\\f.txt", "top.txt"])

    def test_the_importer_does_not_follow_a_folder_link(self):
        pack, index = make_pair([("top.txt", b"old top")], tail=True)
        self.write("ResBank.vrx", pack)
        self.write("ResBank.zdx", index)
        self.make_tree("ICLO_TMP")
        r = harness.vrxpatch(self.dir)
        self.assertEqual(r.status, 0, r)
        self.assertIn(b"[done]~\n", r.out)
        names = [e[0] for e in parse_index(self.read("ResBank.zdx"))["entries"]]
        self.assertEqual(sorted(names[1:]), ["real\\f.txt", "top.txt"])


if __name__ == "__main__":
    unittest.main()
