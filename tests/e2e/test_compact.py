"""vrx -c: a pair's live entries written into a new pair, disabled entries
dropped with their chunks, containers copied byte for byte."""

import os
import re
import struct
import unittest

import harness
import test_vrxpatch
from harness import RECORD, after_banner, files_of, header, parse_index, read_resource

PACK, INDEX = "ResBank.vrx", "ResBank.zdx"
DATE = {"SOURCE_DATE_EPOCH": "1600000000"}
FILETIME = (1600000000 + 11644473600) * 10_000_000
# The live entries of the pair of CompactTest: built a, b, d\c; patched a;
# patched a and d\c.
LIVE = [1, 4, 5]


def containers(pack, index):
    """The container of every entry, disabled ones included, in index order."""
    return [read_resource(pack, first, count, stored)
            for _, stored, first, count in parse_index(index)["entries"]]


def entry_times(index):
    """The three file times of each entry, in index order."""
    info = parse_index(index)
    times = []
    pos = 24
    for _ in info["entries"]:
        while struct.unpack_from("<H", index, pos)[0] != 0xAA:
            pos += 2
        pos += 2
        times.append(struct.unpack_from("<3Q", index, pos + 12))
        pos += 36
    return times


class CompactTest(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        self.write("src/a.txt", b"a, first\n" * 40)
        self.write("src/b.txt", b"b stays\n")
        self.write("src/d/c.bin", harness.pseudo_random(3000, 1))
        r = harness.vrx(["-b", PACK, "src"], self.dir, env=DATE)
        self.assertEqual(r.status, 0, r)
        self.patch({"a.txt": b"a, second\n" * 50})
        self.patch({"a.txt": b"a, third\n", "d/c.bin": harness.pseudo_random(1500, 2)})
        self.live = {"b.txt": b"b stays\n", "a.txt": b"a, third\n",
                     "d/c.bin": harness.pseudo_random(1500, 2)}

    def patch(self, files):
        for rel, data in files.items():
            self.write("ICLO_TMP/" + rel, data)
        r = harness.vrxpatch(self.dir, test_vrxpatch.with_vrx_on_path())
        self.assertEqual(r.status, 0, r)
        harness.shutil.rmtree(self.path("ICLO_TMP"))

    def compact(self, source, target, stdin=b""):
        return harness.vrx(["-c", source, target], self.dir, stdin, DATE)

    def extracted(self, archive):
        out = self.path("x")
        harness.shutil.rmtree(out, True)
        r = harness.vrx([archive, "x"], self.dir)
        self.assertEqual(r.status, 0, r)
        return files_of(out)

    def assert_compacted(self, old, new):
        """new holds old's live entries, laid as a rebuild lays them."""
        old_pack, old_index = old
        new_pack, new_index = new
        entries = parse_index(old_index)["entries"]
        want = [(entries[i][0], containers(old_pack, old_index)[i]) for i in LIVE]
        pack, index = harness.lay_pair(want)
        self.assertEqual(new_pack, pack)
        got = parse_index(new_index)
        self.assertEqual(got["entries"], parse_index(index)["entries"])
        self.assertEqual((got["version"], got["chunk_size"], got["chunk_total"],
                          got["file_count"]), (1, 512, len(pack) // RECORD, len(want)))
        self.assertEqual(harness.filetime_of_stamps(got["stamp_low"], got["stamp_high"]),
                         FILETIME)
        self.assertEqual(entry_times(new_index), [entry_times(old_index)[i] for i in LIVE])
        self.assertEqual(new_index[got["end"]:], b"\xff" * harness.TAIL)

    def test_into_a_new_name_and_in_place(self):
        old = (self.read(PACK), self.read(INDEX))
        names = [e[0] for e in parse_index(old[1])["entries"]]
        self.assertEqual([names[i] for i in LIVE], ["b.txt", "a.txt", "d\\c.bin"])
        old_files = self.extracted(INDEX)
        self.assertEqual(old_files, self.live)

        r = self.compact(INDEX, "New.vrx")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.err, b"")
        self.assertEqual(after_banner(r.out),
                         b"- start building of New.vrx\n- open ResBank.zdx\n- open ResBank.vrx\n"
                         b"- start building of New.zdx\n"
                         b"- entries: 6, 3 disabled (dropped with their chunks)\n"
                         b"- kept 3 entries, dropped 3; the pack went from %d to %d bytes, "
                         b"%d saved\n\n- 3 files found\n"
                         % (len(old[0]), len(self.read("New.vrx")), len(old[0]) -
                            len(self.read("New.vrx"))))
        new = (self.read("New.vrx"), self.read("New.zdx"))
        self.assertEqual((self.read(PACK), self.read(INDEX)), old)
        self.assert_compacted(old, new)
        self.assertEqual([e[0] for e in parse_index(new[1])["entries"]],
                         ["b.txt", "a.txt", "d" + "\\" + "c.bin"])
        self.assertEqual(self.extracted("New.zdx"), old_files)

        # In place, by its pack's name: the questions are the rebuild's. A
        # note that a killed vrxpatch left tells of the old pack: it goes.
        self.write(PACK + ".rollback", b"VRXPNOTE" + struct.pack("<Q", len(old[0])))
        r = self.compact(PACK, PACK, b"a\n")
        self.assertEqual(r.status, 0, r)
        self.assertIn(b"- the file \"ResBank.vrx\" already exists\n", r.out)
        self.assertEqual((self.read(PACK), self.read(INDEX)), new)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["New.vrx", "New.zdx", PACK, INDEX, PACK + ".undo", "src", "x"]))
        # The two patches can't be taken back from the compacted pair.
        r = harness.vrxpatch(self.dir, args=["--undo"])
        self.assertEqual(r.status, 1, r)
        self.assertIn(b"it was rebuilt, compacted or changed by another program since", r.err)
        self.assertEqual((self.read(PACK), self.read(INDEX)), new)

        # The compacted pair patches again, and that patch is taken back.
        self.patch({"b.txt": b"b, patched after\n"})
        self.assertEqual(self.extracted(INDEX), dict(self.live, **{"b.txt": b"b, patched after\n"}))
        r = harness.vrxpatch(self.dir, args=["--undo"])
        self.assertEqual(r.status, 0, r)
        self.assertEqual((self.read(PACK), self.read(INDEX)), new)
        self.assertFalse(os.path.exists(self.path(PACK + ".undo")))

    @harness.posix_only("the seam raises a POSIX signal")
    def test_an_interrupt_at_every_phase_in_place_leaves_the_old_or_the_compacted_pair(self):
        old = harness.snapshot(self.dir)
        pair = self.read(PACK), self.read(INDEX)
        self.assertEqual(self.compact(PACK, PACK, b"a\n").status, 0)
        new = harness.snapshot(self.dir)

        def reset():
            self.write(PACK, pair[0])
            self.write(INDEX, pair[1])

        def outcome(phase, r):
            now = harness.snapshot(self.dir)
            self.assertIn(now, (old, new), (phase, r, sorted(now)))
            return "old" if now == old else "new"

        outcomes = harness.interrupt_every_phase(self, ["-c", PACK, PACK], self.dir, reset,
                                                 outcome, b"a\n", DATE)
        states = [state for _, state in outcomes]
        turn = states.index("new")
        self.assertGreater(turn, 0)
        self.assertEqual(states[turn:], ["new"] * (len(states) - turn))
        self.assertEqual(outcomes[-1], ("exit", "new"))

    def test_chains_laid_otherwise_are_followed(self):
        # Containers out of record order, a chain with a spare chunk, a chunk
        # size of 256, and dirty fill behind a container: the new pair is
        # laid as a rebuild lays it all the same.
        a = harness.container(harness.pseudo_random(1300, 3))  # 3 chunks
        b = harness.container(harness.pseudo_random(300, 4))  # 1 chunk
        c = harness.container(test_vrxpatch.raw_for_container(1024, 5))  # 2 chunks, no fill
        rec = harness.records
        a_recs = [rec(a, 0)[i * RECORD:(i + 1) * RECORD] for i in range(3)]
        linked = bytearray(a_recs[0] + rec(b, 3)[:RECORD] + a_recs[1] + a_recs[2])
        struct.pack_into("<I", linked, 0, 2)  # a: records 0, 2, 3
        struct.pack_into("<I", linked, 2 * RECORD, 3)
        linked[-10:] = b"\x77" * 10         # fill that is not zero
        spare = rec(c, 0) + rec(b"", 2)      # a third chunk it may name
        small = rec(a, 0, 256)
        dirty = rec(a, 0)[:-10] + b"\x77" * 10  # in order: copied record by record
        rows = [
            ("out of order", bytes(linked), [("a", len(a), 0, 3), ("b", len(b), 1, 1)],
             header(chunk_total=4, file_count=2)),
            ("dirty fill", dirty, [("a", len(a), 0, 3)], header(chunk_total=3, file_count=1)),
            ("a spare chunk", spare, [("c", len(c), 0, 3)], header(chunk_total=3, file_count=1)),
            ("chunks of 256", small, [("a", len(a), 0, -(-len(a) // 256))],
             header(chunk_size=256, chunk_total=len(small) // 264, file_count=1)),
        ]
        for what, pack, entries, head in rows:
            with self.subTest(what=what):
                index = head + b"".join(harness.mask_utf16(n) + harness.body(size, first, count)
                                        for n, size, first, count in entries)
                self.write("p.vrx", pack)
                self.write("p.zdx", index)
                r = self.compact("p.zdx", "q.vrx")
                self.assertEqual(r.status, 0, r)
                conts = {"a": a, "b": b, "c": c}
                want = harness.lay_pair([(n, conts[n]) for n, _, _, _ in entries])
                self.assertEqual(self.read("q.vrx"), want[0])
                self.assertEqual(parse_index(self.read("q.zdx"))["entries"],
                                 parse_index(want[1])["entries"])
                os.remove(self.path("q.vrx"))
                os.remove(self.path("q.zdx"))

    def test_refused_in_place_leaves_the_pair(self):
        old = harness.snapshot(self.dir)
        r = self.compact(INDEX, PACK, b"n\n")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(harness.snapshot(self.dir), old)

    def test_a_pair_that_cant_be_read_whole_replaces_nothing(self):
        pack, index = self.read(PACK), self.read(INDEX)
        last = parse_index(index)["entries"][-1]
        broken = bytearray(pack)
        struct.pack_into("<I", broken, last[2] * RECORD, 10 ** 6)  # next: beyond the pack
        rows = [("a broken chain", bytes(broken), b"\nError: incomplete input file"),
                ("a short pack", pack[:-RECORD], b"\nError: incomplete input file")]
        for what, bad, error in rows:
            for target in (PACK, "New.vrx"):
                with self.subTest(what=what, target=target):
                    self.write(PACK, bad)
                    before = harness.snapshot(self.dir)
                    r = self.compact(INDEX, target, b"a\n")
                    self.assertEqual(r.status, 1, r)
                    self.assertIn(error, r.out)
                    self.assertTrue(r.out.endswith(
                        b"\nError: d\\c.bin can't be read whole: nothing was replaced\n"), r)
                    self.assertNotIn(b"files found", r.out)
                    self.assertEqual(harness.snapshot(self.dir), before)

    def test_entries_over_several_blocks_read_ahead(self):
        # Some 12 MiB of records, read in blocks ahead of the copy: an entry
        # dropped in the middle moves every later one, and a chain broken in
        # a later block stops the run as it stops extraction.
        big = {"f%d.bin" % k: harness.pseudo_random(1_500_000, 10 + k) for k in range(8)}
        for rel, data in big.items():
            self.write("big/" + rel, data)
        r = harness.vrx(["-b", "Big.vrx", "big"], self.dir, env=DATE)
        self.assertEqual(r.status, 0, r)
        os.rename(self.path("Big.vrx"), self.path(PACK))
        os.rename(self.path("Big.zdx"), self.path(INDEX))
        self.patch({"f2.bin": harness.pseudo_random(700_000, 99)})
        pack, index = self.read(PACK), self.read(INDEX)
        entries = parse_index(index)["entries"]
        live = [i for i in range(len(entries)) if i != 2]
        want = harness.lay_pair([(entries[i][0], containers(pack, index)[i]) for i in live])
        r = self.compact(INDEX, "New.vrx")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("New.vrx"), want[0])
        self.assertEqual(parse_index(self.read("New.zdx"))["entries"],
                         parse_index(want[1])["entries"])
        broken = bytearray(pack)
        struct.pack_into("<I", broken, (entries[6][2] + 5) * RECORD, 10 ** 6)
        self.write(PACK, bytes(broken))
        for target in (PACK, "Other.vrx"):
            with self.subTest(target=target):
                before = harness.snapshot(self.dir)
                r = self.compact(INDEX, target, b"a\n")
                self.assertEqual(r.status, 1, r)
                self.assertIn(b"\nError: incomplete input file", r.out)
                self.assertTrue(r.out.endswith(
                    b"\nError: f6.bin can't be read whole: nothing was replaced\n"), r)
                self.assertEqual(harness.snapshot(self.dir), before)

    def test_a_full_disk_names_the_output_not_the_pair(self):
        # More than a block of records to copy, on a disk that holds the pair
        # and not its copy: a write fails halfway, while entries are copied.
        full = self.small_disk("full", "8m")
        stored = [("e%d" % k, harness.pseudo_random(1 << 20, k)) for k in range(6)]
        pair = harness.lay_pair(stored, tail=True)
        for name, data in zip((PACK, INDEX), pair):
            with open(os.path.join(full, name), "wb") as f:
                f.write(data)
        for target in (PACK, "New.vrx"):
            with self.subTest(target=target):
                r = harness.vrx(["-c", INDEX, target], full, b"a\n", DATE)
                self.assertEqual(r.status, 1, r)
                # Wine's C runtime has a reason of its own for a short write.
                reason = rb".+" if harness.WINDOWS else harness.DISK_FULL
                self.assertRegex(r.err, rb"\A\nError: %s: %s\n\Z" % (re.escape(target.encode()),
                                                                   reason))
                self.assertNotIn(b"can't be read whole", r.out + r.err)
                self.assertTrue(after_banner(r.out).endswith(
                    b"- entries: 6, 0 disabled (dropped with their chunks)\n"), r)
                self.assertEqual(files_of(full), {PACK: pair[0], INDEX: pair[1]})

    def test_what_is_no_pair_or_takes_other_options(self):
        self.write("x.dat", harness.container(b"lone"))
        rows = [(["-c", "x.dat", "New.vrx"],
                 b"\nError: x.dat is no pair: -c compacts a pair, named by its .vrx or its .zdx\n"),
                (["-c", "-0", INDEX, "New.vrx"], b"\nError: -c takes none of -b, -l, -f and -0\n"),
                (["-b", "-c", INDEX, "New.vrx"], b"\nError: -c takes none of -b, -l, -f and -0\n")]
        before = harness.snapshot(self.dir)
        for args, error in rows:
            with self.subTest(args=args):
                r = harness.vrx(args, self.dir)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(after_banner(r.out), error)
                self.assertEqual(harness.snapshot(self.dir), before)


if __name__ == "__main__":
    unittest.main()
