"""A rebuild of a real tree of a few thousand files, copied at run time from
the system's own documentation, extracts back byte for byte; lone containers
made from a sample of those files are gzip members from offset 12 on."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import SEP, after_banner, files_of, parse_index, read_resource, unpack_container

SOURCE = "/usr/share/doc"
MAX_FILES = 3000
MAX_BYTES = 60 * 1024 * 1024
MIN_FILES = 500
GZIP = shutil.which("gzip")

EXTRA = {
    "caf\u00e9/r\u00e9sum\u00e9.txt": "r\u00e9sum\u00e9 in French\n".encode(),
    "\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb.bin": bytes(range(256)) * 40,
    "\u0444\u0430\u0439\u043b.txt": "\u043f\u0440\u0438\u0432\u0435\u0442\n".encode(),
    "emoji \U0001F600/\u00fc.dat": b"",
}


def copy_documentation(dest):
    """Copies up to MAX_FILES regular files (MAX_BYTES in all) from SOURCE into
    dest, keeping their relative paths; gives the number copied."""
    copied = 0
    total = 0
    seen = set()
    for here, dirs, files in os.walk(SOURCE):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(here, name)
            rel = os.path.relpath(full, SOURCE)
            try:
                rel.encode("utf-8")
            except UnicodeEncodeError:
                continue
            if os.path.islink(full) or not os.path.isfile(full) or len(rel.encode("utf-8")) > 200:
                continue
            # Names that differ only in case are one file on Windows.
            if harness.WINDOWS:
                if rel.lower() in seen:
                    continue
                seen.add(rel.lower())
            size = os.path.getsize(full)
            if total + size > MAX_BYTES:
                continue
            target = os.path.join(dest, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            try:
                shutil.copyfile(full, target)
            except OSError:
                continue
            copied += 1
            total += size
            if copied >= MAX_FILES:
                return copied
    return copied


class RoundTripTest(harness.TempDirTest):
    @classmethod
    def setUpClass(cls):
        # One copy of the tree serves both tests; each works in its own folder.
        cls.src = tempfile.mkdtemp(prefix="vrx-e2e-tree-")
        cls.addClassCleanup(shutil.rmtree, cls.src, True)
        count = copy_documentation(cls.src) if os.path.isdir(SOURCE) else 0
        if count < MIN_FILES:
            raise unittest.SkipTest("only %d files found under %s" % (count, SOURCE))
        for rel, data in EXTRA.items():
            full = os.path.join(cls.src, *rel.split("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        cls.tree = files_of(cls.src)

    def test_rebuild_extracts_back_byte_for_byte(self):
        r = self.vrx("-b", "pack.vrx", self.src)
        self.assertEqual(r.status, 0, r.out[-2000:])
        self.assertIn(b"- collected %d files\n" % len(self.tree), r.out)
        self.assertTrue(r.out.endswith(b"\n- %d files found\n" % len(self.tree)))
        for rel in EXTRA:
            self.assertIn(b"- import " + rel.replace("/", SEP).encode() + b"\n", r.out)

        # Read independently of vrx: every entry's chain gives its file back.
        pack, index = self.read("pack.vrx"), self.read("pack.zdx")
        info = parse_index(index)
        self.assertEqual(info["file_count"], len(self.tree))
        self.assertEqual(len(pack), info["chunk_total"] * harness.RECORD)
        read_back = {name.replace("\\", "/"): unpack_container(read_resource(pack, first, n, stored))
                     for name, stored, first, n in info["entries"]}
        self.assertEqual(read_back, self.tree)

        os.mkdir(self.path("out"))
        x = self.vrx("pack.vrx", "out")
        self.assertEqual(x.status, 0, x.out[-2000:])
        self.assertTrue(x.out.endswith(b"\n- %d files found\n" % len(self.tree)))
        self.assertEqual(files_of(self.path("out")), self.tree)

    @unittest.skipUnless(GZIP, "gzip is not installed")
    def test_lone_containers_are_gzip_members(self):
        sample = random.Random(20).sample(sorted(self.tree), 20) + sorted(EXTRA)
        for rel in sample:
            with self.subTest(rel):
                r = self.vrx("-b", "one.dat", os.path.join(self.src, *rel.split("/")), stdin=b"y\n")
                self.assertEqual(r.status, 0, r)
                self.assertTrue(after_banner(r.out).endswith(b"\n- 1 files found\n"), r)
                c = self.read("one.dat")
                self.write("member.gz", c[12:])
                t = subprocess.run([GZIP, "-t", self.path("member.gz")], capture_output=True)
                self.assertEqual(t.returncode, 0, t)
                d = subprocess.run([GZIP, "-dc", self.path("member.gz")], capture_output=True)
                self.assertEqual(d.stdout, self.tree[rel])


if __name__ == "__main__":
    unittest.main()
