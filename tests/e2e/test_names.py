"""Stored names of files whose names on disk are not valid UTF-8: each
maximal subpart of an invalid sequence is stored as one U+FFFD, by the same
conversion that the Windows build uses."""

import os

import harness
from harness import parse_index


@harness.posix_only("only a POSIX file system takes names that are not UTF-8")
class InvalidUtf8Names(harness.TempDirTest):
    def test_each_maximal_subpart_is_stored_as_one_replacement(self):
        cases = [
            # name on disk, stored name
            (b"a\xf0\x80\x80.txt", "a\ufffd\ufffd\ufffd.txt"),
            (b"b\xe1\x80.txt", "b\ufffd.txt"),
            (b"c\xc0\xaf.txt", "c\ufffd\ufffd.txt"),
            (b"d\xed\xa0\x80.txt", "d\ufffd\ufffd\ufffd.txt"),
            (b"e\xf4\x90\x80\x80.txt", "e\ufffd\ufffd\ufffd\ufffd.txt"),
            (b"f\xf0\x9f\x98\x80.txt", "f\U0001F600.txt"),
        ]
        src = os.fsencode(self.path("src"))
        os.mkdir(src)
        for on_disk, _ in cases:
            with open(os.path.join(src, on_disk), "wb") as f:
                f.write(on_disk)
        r = self.vrx("-b", "out.vrx", "src")
        self.assertEqual(r.status, 0, r)
        stored = [e[0] for e in parse_index(self.read("out.zdx"))["entries"]]
        self.assertEqual(stored, [name for _, name in cases])


if __name__ == "__main__":
    import unittest
    unittest.main()
