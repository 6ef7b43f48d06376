"""Paths beyond 260 characters: extraction, rebuild and vrxpatch reach them
whole, on Windows through the \\\\?\\ form. A stored name holds at most 255
units, so the length comes from a long output, source or game folder in
front of it. Wine takes long paths without that form too, so under wine this
shows that every call works on such paths; the form itself is checked by the
SystemPathForm unit test."""

import os

import harness
from harness import make_pair, parse_index

# 100 + 1 + 100 + 1 + 40 + 5 = 247 characters, below the 255 of a stored name.
DEEP = "a" * 100 + "/" + "b" * 100 + "/" + "c" * 40
LONG_FOLDER = "f" * 100
NAMES = [DEEP + "%d.txt" % i for i in range(3)] + [DEEP[:201] + "near.bin", "top.txt"]


def stored(rel):
    return rel.replace("/", "\\")


class LongPaths(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        self.tree = {rel: (rel * 3).encode() for rel in NAMES}

    def test_an_extraction_makes_and_replaces_every_long_path(self):
        pack, index = make_pair([(stored(rel), data) for rel, data in self.tree.items()])
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        out = self.path(LONG_FOLDER)
        self.assertGreater(min(len(os.path.join(out, rel)) for rel in NAMES[:3]), 300)
        r = self.vrx("p.vrx", LONG_FOLDER)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(harness.files_of(out), self.tree)

        # Asked about, refused, and then replaced through a file beside each.
        r = self.vrx("-n", "p.vrx", LONG_FOLDER)
        self.assertEqual(r.status, 0, r)
        for rel in NAMES:
            shown = rel.replace("/", harness.SEP).encode()
            self.assertIn(b"- the file \"" + shown + b"\" already exists", r.out)
        self.assertNotIn(b"\\\\?\\", r.out + r.err)
        changed = {rel: data[::-1] for rel, data in self.tree.items()}
        pack, index = make_pair([(stored(rel), data) for rel, data in changed.items()])
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        r = self.vrx("-o", "p.vrx", LONG_FOLDER)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(harness.files_of(out), changed)

    def test_a_long_tree_rebuilds_and_patches(self):
        for rel, data in self.tree.items():
            self.write(LONG_FOLDER + "/" + rel, data)
        r = self.vrx("-b", "p.vrx", LONG_FOLDER)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(sorted(e[0] for e in parse_index(self.read("p.zdx"))["entries"]),
                         sorted(stored(rel) for rel in NAMES))

        # The game folder is long too: its staged paths pass 300 characters.
        game = "g" * 100
        os.makedirs(self.path(game))
        os.rename(self.path("p.vrx"), self.path(game, "ResBank.vrx"))
        os.rename(self.path("p.zdx"), self.path(game, "ResBank.zdx"))
        staged = {DEEP + "new.txt": b"staged beyond 260\n" * 20, "top.txt": b"replaced\n"}
        for rel, data in staged.items():
            self.write(game + "/ICLO_TMP/" + rel, data)
        self.assertGreater(len(self.path(game, "ICLO_TMP", DEEP + "new.txt")), 300)
        path = os.path.dirname(os.path.abspath(harness.VRX)) + os.pathsep + os.environ["PATH"]
        r = harness.vrxpatch(self.path(game), env={"PATH": path})
        self.assertEqual(r.status, 0, r)
        self.assertNotIn(b"\\\\?\\", r.out + r.err)

        r = self.vrx(game + "/ResBank.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(harness.files_of(self.path("out")), {**self.tree, **staged})
