import harness


class Smoke(harness.TempDirTest):
    def test_rebuild_then_extract_gives_the_tree_back(self):
        files = {"a.txt": b"hello\n", "sub/b.bin": bytes(range(256)) * 20, "empty": b""}
        for rel, data in files.items():
            self.write("src/" + rel, data)
        r = self.vrx("-b", "out.vrx", "src")
        self.assertEqual(r.status, 0, r)
        self.write("ex/.keep", b"")
        r = self.vrx("out.zdx", "ex")
        self.assertEqual(r.status, 0, r)
        for rel, data in files.items():
            self.assertEqual(self.read("ex/" + rel), data)


if __name__ == "__main__":
    import unittest
    unittest.main()
