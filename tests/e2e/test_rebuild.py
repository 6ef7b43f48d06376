"""vrx rebuild: the bytes of the pack and index it writes from a folder tree,
and the lone container it writes from one file."""

import errno
import os
import shutil
import signal
import struct
import subprocess
import unittest
import zlib

import harness
from harness import (CHUNK, MAGIC, RECORD, SEP, TAIL, after_banner, filetime_now,
                     filetime_of_stamps, parse_index, posix_only, pseudo_random)

GZIP = shutil.which("gzip")
EMPTY_CONTAINER = (MAGIC + b"\0\0\0\0" + bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 11])
                   + b"\x03\x00" + b"\0\0\0\0" + b"\0\0\0\0")


def entry_bodies(index):
    """[(name, stored_size, first_chunk, chunk_count, (t1, t2, t3))] read straight
    from the index bytes, file_times included."""
    info = parse_index(index)
    pos = 24
    out = []
    for name, stored, first, count in info["entries"]:
        pos += 2 * (len(name.encode("utf-16-le")) // 2 + 1)
        times = struct.unpack_from("<3Q", index, pos + 12)
        assert struct.unpack_from("<III", index, pos) == (stored, first, count)
        pos += 36
        out.append((name, stored, first, count, times))
    return out


class RebuildTest(harness.TempDirTest):
    def rebuild(self, folder="src", out="out.vrx", stdin=b""):
        r = self.vrx("-b", out, folder, stdin=stdin)
        self.assertEqual(r.status, 0, r)
        return r

    def assertContainerOf(self, c, raw):
        """c is a complete container of raw: head, one raw deflate stream that
        ends exactly at the trailer, CRC-32 and size."""
        self.assertEqual(c[:8], MAGIC)
        self.assertEqual(struct.unpack_from("<I", c, 8)[0], len(raw))
        self.assertEqual(c[12:22], bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 11]))
        d = zlib.decompressobj(-15)
        self.assertEqual(d.decompress(c[22:]), raw)
        self.assertTrue(d.eof)
        self.assertEqual(d.unused_data, struct.pack("<II", zlib.crc32(raw), len(raw)))


class PairLayoutTest(RebuildTest):
    def test_three_files_of_three_one_and_two_records(self):
        files = {"a.bin": pseudo_random(1100, 10), "b.txt": b"hello\n", "c.bin": pseudo_random(600, 11)}
        for name in ("c.bin", "a.bin", "b.txt"):
            self.write("src/" + name, files[name])
        before = filetime_now()
        r = self.rebuild()
        after = filetime_now()
        self.assertEqual(after_banner(r.out),
                         b"- start building of out.vrx\n- start building of out.zdx\n- set folder src\n"
                         b"- start recursive scanning\n- collected 3 files\n"
                         b"- import a.bin\n- import b.txt\n- import c.bin\n\n- 3 files found\n")
        pack, index = self.read("out.vrx"), self.read("out.zdx")
        info = parse_index(index)
        self.assertEqual((info["version"], info["chunk_size"], info["chunk_total"], info["file_count"]),
                         (1, 512, 6, 3))
        entries = entry_bodies(index)
        self.assertEqual([(e[0], e[2], e[3]) for e in entries],
                         [("a.bin", 0, 3), ("b.txt", 3, 1), ("c.bin", 4, 2)])
        self.assertEqual(len(pack), 6 * RECORD)
        links = [struct.unpack_from("<II", pack, k * RECORD) for k in range(6)]
        self.assertEqual(links, [(1, 0), (2, 0), (3, 1), (4, 2), (5, 3), (6, 4)])
        for name, stored, first, count, _ in entries:
            with self.subTest(name=name):
                self.assertEqual(count, -(-stored // CHUNK))
                data = b"".join(pack[k * RECORD + 8:(k + 1) * RECORD] for k in range(first, first + count))
                self.assertContainerOf(data[:stored], files[name])
                self.assertEqual(data[stored:], bytes(count * CHUNK - stored))
        # The reserve tail ends the index right behind the last entry.
        self.assertEqual(len(index), info["end"] + TAIL)
        self.assertEqual(index[info["end"]:], b"\xff" * TAIL)
        # One FILETIME: three times in every entry and behind both header stamps.
        times = {t for e in entries for t in e[4]}
        self.assertEqual(len(times), 1)
        (ft,) = times
        self.assertEqual(info["stamp_low"], ((ft & 0xFFFFFFFF) * 123) % (1 << 32))
        self.assertEqual(info["stamp_high"], ((ft >> 32) * 456) % (1 << 32))
        self.assertLessEqual(before - 60 * 10**7, ft)
        self.assertLessEqual(ft, after + 60 * 10**7)

    def test_empty_folder(self):
        os.mkdir(self.path("src"))
        before = filetime_now()
        r = self.rebuild()
        self.assertEqual(after_banner(r.out),
                         b"- start building of out.vrx\n- start building of out.zdx\n- set folder src\n"
                         b"- start recursive scanning\n- collected 0 files\n\n- 0 files found\n")
        self.assertEqual(self.read("out.vrx"), b"")
        index = self.read("out.zdx")
        self.assertEqual(len(index), 24 + TAIL)
        version, chunk_size, chunk_total, lo, count, hi = struct.unpack_from("<6I", index)
        self.assertEqual((version, chunk_size, chunk_total, count), (1, 512, 0, 0))
        self.assertEqual(index[24:], b"\xff" * TAIL)
        self.assertLess(abs(filetime_of_stamps(lo, hi) - before), 60 * 10**7)

    def test_empty_file_takes_one_record(self):
        self.write("src/empty", b"")
        self.rebuild()
        pack = self.read("out.vrx")
        self.assertEqual(pack, struct.pack("<II", 1, 0) + EMPTY_CONTAINER + bytes(480))
        info = parse_index(self.read("out.zdx"))
        self.assertEqual(info["entries"], [("empty", 32, 0, 1)])
        self.assertEqual(info["chunk_total"], 1)

    def test_names_are_masked_utf16_with_backslashes(self):
        names = ["a", "\u00e9", "sub/inner.txt", "sub/deep/x", "\u65e5\u672c/\u8a9e.txt",
                 "emoji \U0001F600.bin", ".hidden"]
        if not harness.WINDOWS:
            names.append("...")  # Windows drops trailing dots from file names
        for n in names:
            self.write("src/" + n, n.encode())
        self.rebuild()
        index = self.read("out.zdx")
        stored = sorted(n.replace("/", "\\") for n in names)
        pos = 24
        for name in [e[0] for e in parse_index(index)["entries"]]:
            masked = harness.mask_utf16(name)
            self.assertEqual(index[pos:pos + len(masked)], masked)
            pos += len(masked) + 36
        self.assertEqual(sorted(e[0] for e in parse_index(index)["entries"]), stored)
        # Exact bytes for the two examples: "a" and U+00E9.
        self.assertIn(b"\xcb\x00\xaa\x00", index)
        self.assertIn(b"\x43\x00\xaa\x00", index)

    def test_scan_order_is_by_name_bytes_depth_first(self):
        for n in ("n.txt", "m/z", "m/a", "C", "_", "l", "a", "m0", "B/x"):
            self.write("src/" + n, n.encode())
        r = self.rebuild()
        order = ["B/x", "C", "_", "a", "l", "m/a", "m/z", "m0", "n.txt"]
        self.assertIn(b"- collected 9 files\n" + b"".join(b"- import %s\n" % n.replace("/", SEP).encode()
                                                          for n in order)
                      + b"\n- 9 files found\n", r.out)
        self.assertEqual([e[0] for e in parse_index(self.read("out.zdx"))["entries"]],
                         [n.replace("/", "\\") for n in order])
        first = [e[2] for e in parse_index(self.read("out.zdx"))["entries"]]
        self.assertEqual(first, list(range(9)))

    def test_a_tree_deeper_than_the_folders_held_open_is_scanned_whole(self):
        deep = "/".join(["x"] * 70)
        names = [deep[:k * 2 + 1] + "/f" for k in range(0, 70, 9)] + [deep + "/g", "x0"]
        for n in names:
            self.write("src/" + n, n.encode())
        self.rebuild()
        # Depth first by name: the folder x before the file x0.
        order = sorted(names, key=lambda n: n.split("/"))
        self.assertEqual(order[-1], "x0")
        self.assertEqual([e[0] for e in parse_index(self.read("out.zdx"))["entries"]],
                         [n.replace("/", "\\") for n in order])

    def test_archive_inside_its_own_folder_is_not_collected(self):
        self.write("src/keep.txt", b"keep\n")
        self.write("src/z.txt", b"z\n")
        r = self.rebuild(out="src" + SEP + "self.vrx")
        self.assertEqual(after_banner(r.out),
                         b"- start building of src" + SEP.encode() + b"self.vrx\n"
                         b"- start building of src" + SEP.encode() + b"self.zdx\n"
                         b"- set folder src\n- start recursive scanning\n"
                         b"\nAlert: self.vrx is the archive being written, it is not collected\n"
                         b"\nAlert: self.zdx is the archive being written, it is not collected\n"
                         b"- collected 2 files\n- import keep.txt\n- import z.txt\n\n- 2 files found\n")
        self.assertEqual([e[0] for e in parse_index(self.read("src/self.zdx"))["entries"]],
                         ["keep.txt", "z.txt"])
        # The pair extracts back to the tree as it was before the rebuild.
        os.mkdir(self.path("out"))
        x = self.vrx("src" + SEP + "self.vrx", "out")
        self.assertEqual(x.status, 0, x)
        self.assertEqual(harness.files_of(self.path("out")), {"keep.txt": b"keep\n", "z.txt": b"z\n"})

    def test_name_too_long_to_read_back_stops_before_the_index_is_written(self):
        ok = "a" * 200 + "/" + "b" * 54
        self.assertEqual(len(ok), 255)
        # Surrogate pairs count two units each: 63 + 1 + 63 emoji make 253 units.
        emoji = "\U0001F600" * 63 + "/" + "\U0001F600" * 63
        # Readers take 255 units and 255 bytes of UTF-8: "é" is one unit, two bytes.
        accents = "\u00e9" * 100 + "/" + "\u00e9" * 27
        units, utf8 = b" is longer than 255 UTF-16 units\n", b" is longer than 255 bytes in UTF-8\n"
        cases = [(ok, None), (ok + "c", units), (accents, None), (accents + "\u00e9", utf8),
                 (emoji + "/a", utf8), (emoji + "/ab", units)]
        for name, refusal in cases:
            accepted = refusal is None
            with self.subTest(units=len(name.encode("utf-16-le")) // 2):
                shutil.rmtree(self.path("src"), True)
                for old in ("out.vrx", "out.zdx"):
                    if os.path.exists(self.path(old)):
                        os.remove(self.path(old))
                self.write("src/first.txt", b"first\n")
                self.write("src/" + name, b"long\n")
                r = self.vrx("-b", "out.vrx", "src")
                stored = name.replace("/", "\\")
                if accepted:
                    self.assertEqual(r.status, 0, r)
                    names = [e[0] for e in parse_index(self.read("out.zdx"))["entries"]]
                    self.assertIn(stored, names)
                else:
                    self.assertEqual(r.status, 1, r)
                    rest = after_banner(r.out)
                    self.assertTrue(rest.startswith(b"- start building of out.vrx\n"), r)
                    self.assertIn(b"\nError: the file name ", rest)
                    self.assertIn(name.encode(), rest.replace(b"\\", b"/"))
                    self.assertTrue(rest.endswith(refusal), r)
                    self.assertNotIn(b"- import", rest)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["src"])

    @posix_only("symbolic links and FIFOs")
    def test_links_fifos_and_dangling_links(self):
        self.write("src/real.txt", b"real contents\n")
        self.write("src/dir/inside.txt", b"inside\n")
        os.symlink("real.txt", self.path("src/link.txt"))
        os.symlink("dir", self.path("src/linkdir"))
        os.symlink(".", self.path("src/loop"))
        os.symlink("missing", self.path("src/dangling"))
        os.mkfifo(self.path("src/pipe"))
        r = self.vrx("-b", "out.vrx", "src")
        self.assertEqual(r.status, 0, r)
        rest = after_banner(r.out)
        self.assertIn(b"\nAlert: linkdir is a link to a folder, it is not followed\n", rest)
        self.assertIn(b"\nAlert: loop is a link to a folder, it is not followed\n", rest)
        self.assertIn(b"\nAlert: pipe is not a regular file, it is skipped\n", rest)
        self.assertNotIn(b"- import pipe", rest)
        self.assertNotIn(b"linkdir/", rest)
        pack, index = self.read("out.vrx"), self.read("out.zdx")
        entries = parse_index(index)["entries"]
        names = [e[0] for e in entries]
        self.assertEqual(names, ["dir\\inside.txt", "link.txt", "real.txt"])
        by_name = {e[0]: harness.unpack_container(harness.read_resource(pack, e[2], e[3], e[1])) for e in entries}
        self.assertEqual(by_name["link.txt"], b"real contents\n")

    @posix_only("permission bits")
    def test_unreadable_input_ends_the_run(self):
        self.write("src/a.txt", b"a\n")
        self.write("src/secret", b"s\n")
        os.chmod(self.path("src/secret"), 0)
        if os.access(self.path("src/secret"), os.R_OK):
            self.skipTest("running with rights that read any file")
        r = self.vrx("-b", "out.vrx", "src")
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.endswith(b"- import secret\n"), r)
        self.assertTrue(r.err.startswith(b"\nError: "), r)


    # A sysfs attribute that the kernel gives a size but fails to read.
    FAILING_READ = "/sys/devices/virtual/mem/null/power/autosuspend_delay_ms"

    @posix_only("a sysfs file that fails to read")
    def test_a_failed_read_of_an_input_names_it_with_the_system_reason(self):
        try:
            with open(self.FAILING_READ, "rb") as f:
                f.read()
            self.skipTest("no sysfs file that fails to read")
        except OSError as e:
            if e.errno != errno.EIO:
                self.skipTest("no sysfs file that fails to read")
        self.write("src/a.txt", b"a\n")
        os.symlink(self.FAILING_READ, self.path("src/failing"))
        expected = b"\nError: %s: " + os.strerror(errno.EIO).encode() + b"\n"
        for args, threads, shown in ((["-b", "out.vrx", "src"], "4", b"failing"),
                                     (["-b", "out.vrx", "src"], "1", b"failing"),
                                     (["-b", "one.dat", "src/failing"], "1", b"src/failing")):
            with self.subTest(args=args, threads=threads):
                r = harness.vrx(args, self.dir, env={"VRX_THREADS": threads})
                self.assertEqual(r.status, 1, r)
                self.assertTrue(r.out.endswith(b"- import " + shown + b"\n"), r)
                self.assertEqual(r.err, expected % shown)
                self.assertEqual(sorted(os.listdir(self.dir)), ["src"])


class AtomicRebuildTest(RebuildTest):
    """A rebuild writes beside its outputs and puts them in place at the end:
    whatever stops it leaves the old outputs, or none where there were none."""

    OLD_PACK, OLD_INDEX = harness.make_pair([("old.txt", b"the old pair\n" * 50)], tail=True)

    def setUp(self):
        super().setUp()
        self.write("src/a.bin", pseudo_random(1500, 20))
        self.write("src/sub/b.txt", b"text of b\n" * 40)
        self.write("src/c", b"")
        os.mkdir(self.path("out"))

    def put_old_pair(self):
        self.write("out/p.vrx", self.OLD_PACK)
        self.write("out/p.zdx", self.OLD_INDEX)

    # Every run stamps the same time, so the new pair has one set of bytes.
    DATE = {"SOURCE_DATE_EPOCH": "1234567890"}

    def reference(self):
        os.mkdir(self.path("ref"))
        r = harness.vrx(["-b", "ref" + SEP + "p.vrx", "src"], self.dir, env=self.DATE)
        self.assertEqual(r.status, 0, r)
        return self.read("ref/p.vrx"), self.read("ref/p.zdx")

    def out_names(self):
        return set(os.listdir(self.path("out")))

    def mixed_alert(self, new_pack, left):
        """The alert of a reader of the new pack beside the old index."""
        reach = parse_index(self.OLD_INDEX)["chunk_total"] * RECORD
        shown = [("out" + SEP + name).encode() for name in left]
        return (b"\nAlert: out%sp.vrx: its length %d is not the index's chunk_total %d x %d = %d: "
                b"the pack and the index may not belong together; a rebuild that was stopped "
                b"left %s beside it\n" % (SEP.encode(), len(new_pack), reach // RECORD, RECORD,
                                          reach, b" and ".join(shown)))

    def assert_vrxpatch_refuses_the_mixed_pair(self, new_pack, left):
        """vrxpatch, given the mixed pair as ResBank with what the rebuild
        left, refuses it and names those files, with or without a rollback
        note, instead of cutting the pack back to the index's length:
        that would lose the new pack for good."""
        reach = parse_index(self.OLD_INDEX)["chunk_total"] * RECORD
        for note in (None, b"VRXPNOTE" + struct.pack("<Q", reach)):
            game = self.path("game")
            shutil.rmtree(game, ignore_errors=True)
            os.makedirs(os.path.join(game, "ICLO_TMP"))
            self.write("game/ICLO_TMP/a.txt", b"staged\n")
            for name in ["p.vrx", "p.zdx"] + left:
                shutil.copyfile(self.path("out", name), os.path.join(game, "ResBank" + name[1:]))
            if note:
                self.write("game/ResBank.vrx.rollback", note)
            before = harness.files_of(game)
            r = harness.vrxpatch(game)
            self.assertEqual(r.status, 1, r)
            self.assertIn(b"ResBank.vrx: its length %d is not the index's chunk_total %d x %d = %d: "
                          b"the pack and the index may not belong together; a rebuild that was "
                          b"stopped left %s beside it, which may hold the pack that the index "
                          b"belongs with or the index of this pack: don't cut the pack"
                          % (len(new_pack), reach // RECORD, RECORD, reach,
                             b" and ".join(("ResBank" + name[1:]).encode() for name in left)),
                          r.err)
            self.assertEqual(harness.files_of(game), before)

    def test_a_kill_at_every_change_on_disk_leaves_the_old_or_the_new_pair(self):
        new_pack, new_index = self.reference()
        states = []
        left_behind = 0
        for k in range(1, 10000):
            self.put_old_pair()
            r = harness.vrx(["-b", "out" + SEP + "p.vrx", "src"], self.dir, b"a\n",
                            env=dict(self.DATE, VRX_FAULT_AT=str(k)))
            if r.status == 0:
                break
            self.assertIn(r.status, harness.FAULT_EXITS, (k, r))
            pack, index = self.read("out/p.vrx"), self.read("out/p.zdx")
            states.append(("old" if pack == self.OLD_PACK else "new" if pack == new_pack else "other",
                           "old" if index == self.OLD_INDEX else "new" if index == new_index else "other"))
            # A kill may leave temp files beside the outputs, and nothing else.
            left = self.out_names() - {"p.vrx", "p.zdx"}
            for name in left:
                self.assertRegex(name, r"^p\.(vrx|zdx)\.tmp-", k)
            left_behind += bool(left)
            # A reader tells a mixed pair, naming what the rebuild left, and
            # goes on; a whole pair gets no alert.
            listed = harness.vrx(["-l", "out" + SEP + "p.vrx", "x"], self.dir)
            self.assertEqual(listed.status, 0, (k, listed))
            if states[-1] == ("new", "old"):
                self.assertIn(self.mixed_alert(new_pack, sorted(left)), listed.out, k)
                self.assert_vrxpatch_refuses_the_mixed_pair(new_pack, sorted(left))
            else:
                self.assertNotIn(b"belong together", listed.out, k)
            # A rerun completes and, holding the pair's lock, removes what the
            # killed run left: no live writer can be using it.
            again = harness.vrx(["-b", "out" + SEP + "p.vrx", "src"], self.dir, b"a\n", env=self.DATE)
            self.assertEqual(again.status, 0, (k, again))
            self.assertEqual(self.read("out/p.vrx"), new_pack, k)
            self.assertEqual(self.read("out/p.zdx"), new_index, k)
            self.assertEqual(self.out_names(), {"p.vrx", "p.zdx"}, k)
        else:
            self.fail("the rebuild never completed")
        # The old pair stands up to the index's rename; a kill there leaves
        # the new pack beside the old index (no two files can be replaced at
        # once); behind it only the second name kept of the old pack is
        # removed.
        self.assertGreater(left_behind, 5)
        mixed = states.index(("new", "old"))
        self.assertGreater(mixed, 5)
        self.assertEqual(states[:mixed], [("old", "old")] * mixed)
        self.assertEqual(states[mixed + 1:], [("new", "new")])
        self.assertEqual(self.read("out/p.vrx"), new_pack)
        self.assertEqual(self.read("out/p.zdx"), new_index)
        self.assertEqual(self.out_names(), {"p.vrx", "p.zdx"})

    @posix_only("the seam raises a POSIX signal")
    def test_an_interrupt_at_every_phase_leaves_the_old_or_the_new_pair_and_nothing_else(self):
        new_pack, new_index = self.reference()

        def outcome(phase, r):
            self.assertEqual(self.out_names(), {"p.vrx", "p.zdx"}, (phase, r))
            pair = self.read("out/p.vrx"), self.read("out/p.zdx")
            self.assertIn(pair, [(self.OLD_PACK, self.OLD_INDEX), (new_pack, new_index)], phase)
            return "old" if pair[0] == self.OLD_PACK else "new"

        outcomes = harness.interrupt_every_phase(self, ["-b", "out/p.vrx", "src"], self.dir,
                                                 self.put_old_pair, outcome, b"a\n", self.DATE)
        # The old pair up to the renames, which an interrupt waits out: never
        # a mixed one, as a kill there leaves.
        states = [state for _, state in outcomes]
        turn = states.index("new")
        self.assertGreater(turn, 5 * len(harness.INTERRUPTS))
        self.assertEqual(states[turn:], ["new"] * (len(states) - turn))
        self.assertEqual(outcomes[-1], ("exit", "new"))

    def test_a_failed_rebuild_leaves_the_old_outputs_or_none(self):
        self.write("long/first.txt", b"first\n")
        self.write("long/" + "a" * 200 + "/" + "b" * 56, b"name of 257 units\n")
        self.write("in.bin", b"single input\n")
        pair = "out" + SEP + "p.vrx"
        lone = "out" + SEP + "x.dat"
        prompt = b"  do you want to overwrite it (y/N/all)? n\n"
        # (what, arguments, answers, the stream and the text it begins or ends with)
        cases = [
            ("missing input folder", ["-b", pair, "absent"], b"a\n", "err", b"\nError: absent: "),
            ("refused second overwrite", ["-b", pair, "src"], b"y\nn\n", "out", prompt),
            ("name too long", ["-b", pair, "long"], b"a\n", "out",
             b" is longer than 255 UTF-16 units\n"),
            ("missing single input", ["-b", lone, "absent.bin"], b"y\n", "err",
             b"\nError: absent.bin: "),
            ("refused single overwrite", ["-b", lone, "in.bin"], b"n\n", "out", prompt),
        ]
        old = {"p.vrx": self.OLD_PACK, "p.zdx": self.OLD_INDEX, "x.dat": b"old lone container"}
        for what, args, answers, stream, text in cases:
            for present in (True, False):
                if what.startswith("refused") and not present:
                    continue  # nothing to refuse
                with self.subTest(what, old_outputs=present):
                    shutil.rmtree(self.path("out"))
                    os.mkdir(self.path("out"))
                    if present:
                        for name, data in old.items():
                            self.write("out/" + name, data)
                    r = self.vrx(*args, stdin=answers)
                    self.assertEqual(r.status, 1, r)
                    if stream == "err":
                        self.assertTrue(r.err.startswith(text), r)
                    else:
                        self.assertTrue(r.out.endswith(text), r)
                    self.assertEqual(harness.files_of(self.path("out")), old if present else {})

    @posix_only("permission bits")
    def test_an_unreadable_input_leaves_the_old_pair(self):
        self.write("src/secret", b"s\n")
        os.chmod(self.path("src/secret"), 0)
        if os.access(self.path("src/secret"), os.R_OK):
            self.skipTest("running with rights that read any file")
        self.put_old_pair()
        r = self.vrx("-b", "out/p.vrx", "src", stdin=b"a\n")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(harness.files_of(self.path("out")),
                         {"p.vrx": self.OLD_PACK, "p.zdx": self.OLD_INDEX})

    def test_a_temp_file_left_by_a_kill_inside_the_tree_is_not_collected_and_removed(self):
        self.write("src/keep.txt", b"keep\n")
        r = harness.vrx(["-b", "src" + SEP + "self.vrx", "src"], self.dir, env={"VRX_FAULT_AT": "3"})
        self.assertIn(r.status, harness.FAULT_EXITS, r)
        left = sorted(n for n in os.listdir(self.path("src")) if ".tmp-" in n)
        self.assertEqual(len(left), 2, left)
        # A file that only looks a little like one is collected.
        self.write("src/self.vrx.tmp-notes", b"mine\n")
        r = self.vrx("-b", "src" + SEP + "self.vrx", "src")
        self.assertEqual(r.status, 0, r)
        for name in left:
            self.assertIn(b"\nAlert: " + name.encode() + b" is left from an interrupted rebuild, "
                          b"it is not collected\n", r.out)
        names = sorted(e[0] for e in parse_index(self.read("src/self.zdx"))["entries"])
        self.assertEqual(names, ["a.bin", "c", "keep.txt", "self.vrx.tmp-notes", "sub\\b.txt"])
        # The rerun holds the pair's lock: what the killed run left goes.
        self.assertEqual(sorted(n for n in os.listdir(self.path("src")) if ".tmp-" in n),
                         ["self.vrx.tmp-notes"])

    @posix_only("a small tmpfs stands for a full disk")
    def test_a_full_disk_leaves_the_old_pair(self):
        full = self.small_disk("full", "512k")
        self.write("full/p.vrx", self.OLD_PACK)
        self.write("full/p.zdx", self.OLD_INDEX)
        self.write("src/big.bin", pseudo_random(1 << 20, 21))  # more than the disk holds
        r = self.vrx("-b", "full/p.vrx", "src", stdin=b"a\n")
        self.assertEqual(r.status, 1, r)
        self.assertIn(b"\nError: ", r.out + r.err)
        self.assertEqual(harness.files_of(full), {"p.vrx": self.OLD_PACK, "p.zdx": self.OLD_INDEX})

    @posix_only("POSIX signals")
    def test_an_interrupt_removes_the_temp_files_and_keeps_the_old_pair(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                self.put_old_pair()
                proc = subprocess.Popen(harness.RUNNER + [harness.VRX, "-b", "out/p.vrx", "src"],
                                        cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                prompt = b"(y/N/all)? "
                seen = b""
                proc.stdin.write(b"y\n")
                proc.stdin.flush()
                # The second question: the temp pack exists, vrx waits for the answer.
                while seen.count(prompt) < 2:
                    byte = proc.stdout.read(1)
                    self.assertTrue(byte, seen)
                    seen += byte
                self.assertEqual(len(self.out_names()), 3, self.out_names())
                proc.send_signal(sig)
                proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, -sig)
                self.assertEqual(harness.files_of(self.path("out")),
                                 {"p.vrx": self.OLD_PACK, "p.zdx": self.OLD_INDEX})

    @posix_only("POSIX signals")
    def test_a_closed_output_pipe_removes_the_temp_files_and_keeps_the_old_index(self):
        # vrx -b out/p.vrx src | head, the reader gone while the temporary
        # pack exists: only the old index is there, so the question comes
        # after the pack's temp is made; the pipe is closed before the answer,
        # so that the next write meets it.
        self.write("out/p.zdx", self.OLD_INDEX)
        proc = subprocess.Popen(harness.RUNNER + [harness.VRX, "-b", "out/p.vrx", "src"],
                                cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        seen = b""
        while not seen.endswith(b"(y/N/all)? "):
            got = os.read(proc.stdout.fileno(), 4096)
            if not got:
                break
            seen += got
        self.assertIn(b"\n- the file \"out/p.zdx\" already exists\n", seen)
        self.assertEqual(len([n for n in self.out_names() if n.startswith("p.vrx.tmp-")]), 1)
        proc.stdout.close()
        proc.stdin.write(b"a\n")
        proc.stdin.close()
        proc.wait(timeout=60)
        proc.stderr.close()
        self.assertEqual(proc.returncode, -signal.SIGPIPE)
        self.assertEqual(harness.files_of(self.path("out")), {"p.zdx": self.OLD_INDEX})

    @posix_only("symbolic links")
    def test_an_output_that_is_a_link_is_replaced_not_written_through(self):
        self.write("elsewhere.vrx", b"not to be written\n")
        os.symlink(os.path.join("..", "elsewhere.vrx"), self.path("out/p.vrx"))
        r = self.vrx("-b", "out/p.vrx", "src", stdin=b"a\n")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("elsewhere.vrx"), b"not to be written\n")
        self.assertFalse(os.path.islink(self.path("out/p.vrx")))
        self.assertEqual(parse_index(self.read("out/p.zdx"))["chunk_total"] * RECORD,
                         len(self.read("out/p.vrx")))

    @posix_only("dangling links and permission bits")
    def test_an_output_that_cant_be_opened_is_asked_about(self):
        # A dangling link at the pack, an index without rights (which the
        # run may read all the same when it has every right): both exist.
        os.symlink("absent.vrx", self.path("out/p.vrx"))
        self.write("out/p.zdx", self.OLD_INDEX)
        os.chmod(self.path("out/p.zdx"), 0)
        prompt = b"- the file \"out/%s\" already exists\n  do you want to overwrite it (y/N/all)? n\n"
        r = self.vrx("-b", "out/p.vrx", "src", stdin=b"n\n")
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.endswith(prompt % b"p.vrx"), r)
        self.assertEqual(os.readlink(self.path("out/p.vrx")), "absent.vrx")
        r = self.vrx("-b", "out/p.vrx", "src", stdin=b"y\nn\n")
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.endswith(prompt % b"p.zdx"), r)
        os.chmod(self.path("out/p.zdx"), 0o644)
        self.assertEqual(self.read("out/p.zdx"), self.OLD_INDEX)
        self.assertEqual(self.out_names(), {"p.vrx", "p.zdx"})
        self.assertTrue(os.path.islink(self.path("out/p.vrx")))

    def test_an_old_archive_inside_the_tree_is_named_once_and_not_collected(self):
        self.write("src/keep.txt", b"keep\n")
        for run, stdin in ((1, b""), (2, b"a\n")):
            with self.subTest(run=run):
                r = self.vrx("-b", "src" + SEP + "self.vrx", "src", stdin=stdin)
                self.assertEqual(r.status, 0, r)
                rest = after_banner(r.out)
                self.assertEqual(rest.count(b"\nAlert: self.vrx is the archive being written, "
                                            b"it is not collected\n"), 1, r)
                self.assertEqual(rest.count(b"\nAlert: self.zdx is the archive being written, "
                                            b"it is not collected\n"), 1, r)
                self.assertNotIn(b".tmp-", rest)
                names = sorted(e[0] for e in parse_index(self.read("src/self.zdx"))["entries"])
                self.assertEqual(names, ["a.bin", "c", "keep.txt", "sub\\b.txt"])
                self.assertEqual(sorted(os.listdir(self.path("src"))),
                                 ["a.bin", "c", "keep.txt", "self.vrx", "self.zdx", "sub"])


class SourceDateTest(RebuildTest):
    """SOURCE_DATE_EPOCH fixes every stamp of a rebuild."""

    def setUp(self):
        super().setUp()
        self.write("src/a.txt", b"a\n" * 300)
        self.write("src/d/b.bin", pseudo_random(2000, 30))
        self.write("src/d/e/c", b"")

    def build(self, out, value):
        return harness.vrx(["-b", out, "src"], self.dir, env={"SOURCE_DATE_EPOCH": value})

    def test_two_rebuilds_are_identical_and_stamped_with_the_given_time(self):
        for value in ("0", "1700000000", "910692730085"):
            with self.subTest(value=value):
                for out in ("one", "two"):
                    r = self.build(out + ".vrx", value)
                    self.assertEqual(r.status, 0, r)
                self.assertEqual(self.read("one.vrx"), self.read("two.vrx"))
                self.assertEqual(self.read("one.zdx"), self.read("two.zdx"))
                index = self.read("one.zdx")
                ft = 116444736000000000 + int(value) * 10**7
                info = parse_index(index)
                self.assertEqual(info["stamp_low"], ((ft & 0xFFFFFFFF) * 123) % (1 << 32))
                self.assertEqual(info["stamp_high"], ((ft >> 32) * 456) % (1 << 32))
                self.assertEqual([e[4] for e in entry_bodies(index)], [(ft, ft, ft)] * 3)
                for name in ("one.vrx", "one.zdx", "two.vrx", "two.zdx"):
                    os.remove(self.path(name))

    @unittest.skipUnless(harness.NATIVE_VRX, "needs the native vrx beside the Windows one "
                         "(VRX_NATIVE_BIN, which .ci/windows.sh sets)")
    def test_the_native_and_the_windows_program_give_the_same_pair(self):
        # Names whose byte order differs from a case-folding system's and
        # from the order of creation, in folders and out of them.
        for n in ("zeta", "Zeta2", "_x", "a/B", "a/c", "A2/x", "\u00e9t\u00e9", "E", "m0", "m/z", "m/a"):
            self.write("src/" + n, n.encode() * 50)
        self.write("src/m/big", pseudo_random(300000, 5) + bytes(100000))
        env = {"SOURCE_DATE_EPOCH": "1700000000"}
        native = harness.run(harness.NATIVE_VRX, ["-b", "native.vrx", "src"], self.dir, env=env,
                             runner=[])
        self.assertEqual(native.status, 0, native)
        r = self.build("windows.vrx", "1700000000")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("windows.zdx"), self.read("native.zdx"))
        self.assertEqual(self.read("windows.vrx"), self.read("native.vrx"))
        self.assertEqual([e[0] for e in parse_index(self.read("native.zdx"))["entries"]],
                         ["A2\\x", "E", "Zeta2", "_x", "a\\B", "a\\c", "a.txt", "d\\b.bin", "d\\e\\c", "m\\a",
                          "m\\big", "m\\z", "m0", "zeta", "\u00e9t\u00e9"])

    def test_a_value_that_is_no_plain_number_stops_before_any_file_is_made(self):
        for value in ("", "-1", "12a", " 5", "5 ", "1.5", "910692730086", "18446744073709551616"):
            if harness.WINDOWS and value == "":
                continue  # a Windows environment holds no empty variable
            with self.subTest(value=value):
                r = self.build("out.vrx", value)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(after_banner(r.out),
                                 b"\nError: SOURCE_DATE_EPOCH is \"" + value.encode() +
                                 b"\", not a decimal number of seconds since 1970 from 0 to "
                                 b"910692730085\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["src"])


class ThreadCountTest(RebuildTest):
    """The pack, the index and the console are the same whatever the number
    of threads (VRX_THREADS; 1 encodes on the one thread)."""

    def test_one_thread_and_many_give_the_same_bytes_and_lines(self):
        for i in range(60):
            size = (i * 7919) % 90000 if i % 5 else i * 13
            data = pseudo_random(size // 2, i) + bytes(size - size // 2) if i % 2 else b"text %d\n" % i * (size // 8)
            self.write("src/%s/f%02d.bin" % ("abc"[i % 3], i), data)
        # At least 32 MiB: streamed to the pack by the writer, while the
        # workers go on with the files behind it.
        big = (pseudo_random(1 << 20, 99) + bytes(range(256)) * 4096) * 17
        self.assertGreaterEqual(len(big), 32 << 20)
        self.write("src/b/big.bin", big)
        runs = {}
        for threads in ("1", "2", "16"):
            with self.subTest(threads=threads):
                r = harness.vrx(["-b", "t%s.vrx" % threads, "src"], self.dir,
                                env={"VRX_THREADS": threads, "SOURCE_DATE_EPOCH": "1600000000"})
                self.assertEqual(r.status, 0, r)
                runs[threads] = (r.out.replace(b"t%s." % threads.encode(), b"t."), r.err,
                                 self.read("t%s.vrx" % threads), self.read("t%s.zdx" % threads))
        for threads in ("2", "16"):
            self.assertEqual(runs[threads][0], runs["1"][0])
            self.assertEqual(runs[threads][1:], runs["1"][1:], threads)
        entries = parse_index(runs["1"][3])["entries"]
        self.assertEqual(len(entries), 61)
        pack = runs["1"][2]
        by_name = {e[0]: e for e in entries}
        e = by_name["b\\big.bin"]
        self.assertContainerOf(harness.read_resource(pack, e[2], e[3], e[1]), big)


class SingleFileTest(RebuildTest):
    def test_single_file_writes_exactly_the_container(self):
        raw = b"".join(b"line %d of the single file\n" % i for i in range(4000)) + pseudo_random(3000, 12)
        self.write("in/data.txt", raw)
        os.mkdir(self.path("out"))
        r = self.vrx("-b", "out" + SEP + "x.dat", "in" + SEP + "data.txt")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out),
                         b"- start building of out" + SEP.encode() + b"x.dat\n"
                         b"- one file only (DAT) in" + SEP.encode() + b"data.txt\n"
                         b"- import in" + SEP.encode() + b"data.txt\n\n- 1 files found\n")
        c = self.read("out/x.dat")
        self.assertContainerOf(c, raw)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["x.dat"])

    @unittest.skipUnless(GZIP, "gzip is not installed")
    def test_single_file_is_a_gzip_member_from_offset_12(self):
        for what, raw in (("text", b"gzip cross-check\n" * 500), ("empty", b""), ("random", pseudo_random(70000, 13))):
            with self.subTest(what):
                self.write("in.bin", raw)
                r = self.vrx("-b", "x.dat", "in.bin", stdin=b"y\n")
                self.assertEqual(r.status, 0, r)
                c = self.read("x.dat")
                self.write("member.gz", c[12:])
                t = subprocess.run([GZIP, "-t", self.path("member.gz")], capture_output=True)
                self.assertEqual(t.returncode, 0, t)
                d = subprocess.run([GZIP, "-dc", self.path("member.gz")], capture_output=True)
                self.assertEqual(d.returncode, 0, d)
                self.assertEqual(d.stdout, raw)
                if not raw:
                    self.assertEqual(c, EMPTY_CONTAINER)

    def test_missing_input_leaves_no_output(self):
        r = self.vrx("-b", "x.dat", "absent.bin")
        self.assertEqual(r.status, 1, r)
        self.assertTrue(after_banner(r.out).startswith(
            b"- start building of x.dat\n- one file only (DAT) absent.bin\n"), r)
        self.assertTrue(r.err.startswith(b"\nError: "), r)
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()
