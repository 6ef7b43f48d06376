"""The installed programs: cmake --install puts vrx and vrxpatch in bin/,
vrxpatch run from there finds its sibling vrx, and cpack -G ZIP makes the
release archive named with the version."""

import os
import struct
import subprocess
import zipfile

import harness
from harness import make_pair, parse_index

BUILD_DIR = os.environ.get("VRX_BUILD_DIR", "")
CMAKE = os.environ.get("VRX_CMAKE", "cmake")
CPACK = os.environ.get("VRX_CPACK", "cpack")
EXE = ".exe" if harness.WINDOWS else ""
# The release zip's system name by the machine field of a Windows program's
# PE header: the 32-bit build is the download, the 64-bit one is tested where
# 32-bit programs can't start.
ZIP_SYSTEM = {0x14C: "win32", 0x8664: "win64"}


def pe_machine(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    (at,) = struct.unpack_from("<I", head, 0x3C)
    if head[at:at + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", head, at + 4)[0]


def call(cmd, cwd=None):
    proc = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=600)
    if proc.returncode != 0:
        raise AssertionError("%r failed:\n%s" % (cmd, proc.stdout.decode(errors="replace")))


class Install(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        self.assertTrue(BUILD_DIR, "VRX_BUILD_DIR names the build folder")
        self.prefix = self.path("prefix")
        call([CMAKE, "--install", BUILD_DIR, "--prefix", self.prefix])
        self.bin = os.path.join(self.prefix, "bin")

    def test_both_programs_are_in_bin(self):
        self.assertEqual(sorted(os.listdir(self.bin)), ["vrx" + EXE, "vrxpatch" + EXE])
        r = harness.run(os.path.join(self.bin, "vrx" + EXE), ["--version"], self.dir)
        self.assertEqual((r.status, r.out), (0, b"vrx " + harness.VERSION + b"\n"), r)

    def test_vrxpatch_from_bin_finds_its_sibling_vrx(self):
        game = self.path("game")
        pack, index = make_pair([("a.txt", b"old a"), ("keep.bin", b"k" * 1000)])
        self.write("game/ResBank.vrx", pack)
        self.write("game/ResBank.zdx", index)
        self.write("game/ICLO_TMP/a.txt", b"new a")
        self.write("game/ICLO_TMP/sub/b.txt", b"b" * 3000)
        # No vrx in the game folder nor along the PATH: only bin/ holds one.
        # (Under wine the host PATH does not reach the Windows program.)
        empty = self.path("empty")
        os.mkdir(empty)
        env = None if harness.WINDOWS else {"PATH": empty}
        r = harness.run(os.path.join(self.bin, "vrxpatch" + EXE), [], game, env=env)
        self.assertEqual(r.status, 0, r)
        self.assertIn(b"[out]", r.out)
        self.assertIn(b"[done]~\n", r.out)
        entries = parse_index(self.read("game/ResBank.zdx"))["entries"]
        self.assertEqual([e[0] for e in entries[2:]], ["a.txt", "sub\\b.txt"])

        os.mkdir(self.path("out"))
        r = harness.run(os.path.join(self.bin, "vrx" + EXE),
                        [os.path.join(game, "ResBank.zdx"), "out"], self.dir)
        self.assertEqual(r.status, 0, r)
        files = harness.files_of(self.path("out"))
        self.assertEqual(files["a.txt"], b"new a")
        self.assertEqual(files["sub/b.txt"], b"b" * 3000)
        self.assertEqual(files["keep.bin"], b"k" * 1000)


class ReleaseZip(harness.TempDirTest):
    def test_zip_named_with_the_version_holds_both_programs_and_the_readme(self):
        self.assertTrue(BUILD_DIR, "VRX_BUILD_DIR names the build folder")
        out = self.path("packages")
        call([CPACK, "-G", "ZIP", "-B", out, "--config",
              os.path.join(BUILD_DIR, "CPackConfig.cmake")], cwd=BUILD_DIR)
        zips = [f for f in os.listdir(out) if f.endswith(".zip")]
        self.assertEqual(len(zips), 1, os.listdir(out))
        name = zips[0]
        stem = "vrx-" + harness.VERSION.decode() + "-"
        self.assertTrue(name.startswith(stem), name)
        if harness.WINDOWS:
            machine = pe_machine(os.path.join(BUILD_DIR, "vrx" + EXE))
            self.assertIn(machine, ZIP_SYSTEM)
            self.assertEqual(name, stem + ZIP_SYSTEM[machine] + ".zip")
        top = name[:-len(".zip")] + "/"
        with zipfile.ZipFile(os.path.join(out, name)) as z:
            files = sorted(n for n in z.namelist() if not n.endswith("/"))
            readme = top + ("README.md" if harness.WINDOWS else "share/doc/vrx/README.md")
            self.assertEqual(files, sorted([top + "bin/vrx" + EXE, top + "bin/vrxpatch" + EXE,
                                            readme]))
            with open(os.path.join(BUILD_DIR, "vrx" + EXE), "rb") as built:
                self.assertEqual(z.read(top + "bin/vrx" + EXE), built.read())
            with open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md"),
                      "rb") as source:
                self.assertEqual(z.read(readme), source.read())


if __name__ == "__main__":
    import unittest
    unittest.main()
