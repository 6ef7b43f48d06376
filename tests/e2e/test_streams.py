"""Both programs started with standard descriptors closed: a file they open
must not take the place of standard input, output or error, so no archive
bytes are read as typed answers and no console line lands in an archive."""

import os
import struct

import harness
from harness import container, header, body, mask_utf16, make_pair, parse_index

PROMPT = b"- the file \"a.txt\" already exists\n  do you want to overwrite it (y/N/all)? "


def closing(*fds):
    """A preexec that closes the descriptors in the child before it starts."""
    def apply():
        for fd in fds:
            os.close(fd)
    return apply


def pair_whose_pack_begins_with_yes(raw):
    """One entry a.txt in one chunk whose unused next link reads "y\\n": the
    answer that a pack read as standard input would give."""
    c = container(raw)
    pack = struct.pack("<II", 0x0A79, 0) + c + bytes(harness.CHUNK - len(c))
    index = header(chunk_total=1, file_count=1) + mask_utf16("a.txt") + body(len(c), 0, 1)
    return pack, index


@harness.posix_only("closes descriptors of a POSIX process")
class VrxWithClosedStreams(harness.TempDirTest):
    def test_closed_input_gives_no_answer_to_the_overwrite_question(self):
        pack, index = pair_whose_pack_begins_with_yes(b"new contents\n")
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        # The pair named either way: the pack or the index is opened first.
        for arg in ("p.vrx", "p.zdx"):
            with self.subTest(arg=arg):
                self.write("out/a.txt", b"old")
                r = harness.run(harness.VRX, [arg, "out"], self.dir, preexec=closing(0))
                self.assertEqual(r.status, 0, r)
                # End of input: no answer, shown as an empty one.
                self.assertIn(PROMPT + b"\n\n- 1 files found\n", r.out)
                self.assertEqual(self.read("out/a.txt"), b"old")

    def rebuild(self, name, preexec=None):
        return harness.run(harness.VRX, ["-b", name, "src"], self.dir, preexec=preexec)

    def test_closed_output_or_error_leaves_the_rebuilt_pair_as_it_should_be(self):
        self.write("src/a.txt", b"alpha\n" * 100)
        self.write("src/sub/b.bin", harness.pseudo_random(2000, 4))
        reference = self.rebuild("ref.vrx")
        self.assertEqual(reference.status, 0, reference)
        want = parse_index(self.read("ref.zdx"))
        for fds in ((1,), (2,), (1, 2), (0, 1, 2)):
            with self.subTest(closed=fds):
                r = self.rebuild("out.vrx", closing(*fds))
                self.assertEqual(r.status, 0, r)
                self.assertEqual(self.read("out.vrx"), self.read("ref.vrx"))
                got = parse_index(self.read("out.zdx"))
                self.assertEqual(got["entries"], want["entries"])
                self.assertEqual(len(self.read("out.zdx")), len(self.read("ref.zdx")))
                os.remove(self.path("out.vrx"))
                os.remove(self.path("out.zdx"))


@harness.posix_only("closes descriptors of a POSIX process")
class VrxpatchWithClosedStreams(harness.TempDirTest):
    def game_folder(self, name):
        pack, index = make_pair([("a.txt", b"old"), ("b.txt", b"b" * 900)])
        folder = self.path(name)
        for rel, data in (("ResBank.vrx", pack), ("ResBank.zdx", index),
                          ("ICLO_TMP/a.txt", b"new a"), ("ICLO_TMP/c/d.txt", b"d" * 700)):
            self.write(name + "/" + rel, data)
        return folder

    def pair(self, folder):
        with open(os.path.join(folder, "ResBank.vrx"), "rb") as p, \
                open(os.path.join(folder, "ResBank.zdx"), "rb") as i:
            return p.read(), i.read()

    def test_closed_streams_leave_the_patched_pair_as_it_should_be(self):
        env = {"PATH": os.path.dirname(os.path.abspath(harness.VRX)) + os.pathsep +
               os.environ.get("PATH", "")}
        reference = self.game_folder("ref")
        r = harness.vrxpatch(reference, env)
        self.assertEqual(r.status, 0, r)
        want = self.pair(reference)
        self.assertNotEqual(want, self.pair(self.game_folder("unpatched")))
        for fds in ((0,), (1,), (2,), (1, 2), (0, 1, 2)):
            with self.subTest(closed=fds):
                folder = self.game_folder("run%d" % len(os.listdir(self.dir)))
                r = harness.run(harness.VRXPATCH, [], folder, env=env, preexec=closing(*fds))
                self.assertEqual(r.status, 0, r)
                self.assertEqual(self.pair(folder), want)


if __name__ == "__main__":
    import unittest
    unittest.main()
