"""vrx listing and extraction of pairs and lone containers, on fixtures made
by the independent writer in harness."""

import os
import signal
import struct
import subprocess
import time
import unittest
import zlib

import harness
import test_vrxpatch
from harness import (COLUMNS, RECORD, after_banner, body, chunk_line, container, files_of,
                     header, listing, make_pair, mask_utf16, pseudo_random, snapshot)

PROMPT = b"- the file \"%s\" already exists\n  do you want to overwrite it (y/N/all)? "


def record(nxt, prev, data=b""):
    assert len(data) <= harness.CHUNK
    return struct.pack("<II", nxt, prev) + data + bytes(harness.CHUNK - len(data))


def head_lines(opens=b"- open p.vrx\n- open p.zdx\n", folder=b"out"):
    out = opens
    if folder is not None:
        out += b"- set folder " + folder + b"\n"
    return out + chunk_line() + COLUMNS


def listing_of(files):
    """The listing lines that make_pair's layout gives for [(name, raw)]."""
    lines = b""
    chunk = 0
    for name, raw in files:
        c = container(raw)
        lines += listing(chunk * RECORD, len(c), name)
        chunk += max(1, -(-len(c) // harness.CHUNK))
    return lines


class ExtractTest(harness.TempDirTest):
    def write_pair(self, files, out=True, **kw):
        pack, index = make_pair(files, **kw)
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        if out:
            os.makedirs(self.path("out"), exist_ok=True)
        return pack, index

    def write_raw_pair(self, pack, index):
        self.write("p.vrx", pack)
        self.write("p.zdx", index)
        os.makedirs(self.path("out"), exist_ok=True)

    def fresh_out(self):
        harness.shutil.rmtree(self.path("out"), True)
        os.mkdir(self.path("out"))

    def assertError(self, r, message):
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.out.endswith(message), r)
        self.assertNotIn(b"files found", r.out)


TREE = [
    ("top.txt", b"top level\n"),
    ("sub\\b.bin", pseudo_random(5000, 1)),
    ("sub\\deeper\\empty", b""),
    ("sub\\deeper\\text.txt", b"line\r\n" * 700),
    ("x\\y.dat", pseudo_random(1024, 2)),
    ("caf\u00e9\\\u00fcber \u65e5\u672c.txt", "non-ASCII names\n".encode()),
]


class PairExtractionTest(ExtractTest):
    def test_pair_with_sub_folders_extracts_byte_for_byte(self):
        self.write_pair(TREE)
        r = self.vrx("p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.err, b"")
        self.assertEqual(after_banner(r.out),
                         head_lines() + listing_of(TREE) + b"\n- 6 files found\n")
        expected = {name.replace("\\", "/"): raw for name, raw in TREE}
        self.assertEqual(files_of(self.path("out")), expected)

    def test_pair_named_by_index_extracts_the_same(self):
        self.write_pair(TREE)
        r = self.vrx("p.zdx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertTrue(after_banner(r.out).startswith(b"- open p.zdx\n- open p.vrx\n"), r)
        self.assertEqual(len(files_of(self.path("out"))), len(TREE))

    def test_stored_forms_the_reader_accepts(self):
        raw = b"the same raw bytes, stored in several ways\n" * 20
        plain = b"not a container, at least fourteen bytes"
        damaged_trailer = bytearray(container(raw))
        damaged_trailer[-8:] = b"\xde\xad\xbe\xef\xde\xad\xbe\xef"
        with_name = container(raw, flags=8, extra=b"original.txt\0")
        with_extra = container(raw, flags=4, extra=struct.pack("<H", 3) + b"xyz")
        stored = [("plain", plain), ("trailer", bytes(damaged_trailer)),
                  ("fname", with_name), ("fextra", with_extra)]
        self.write_raw_pair(*harness.lay_pair(stored))
        r = self.vrx("p.vrx", "out")
        # A damaged trailer still decodes: the file is written, and said.
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.err.startswith(b"\nAlert: trailer: "), r)
        self.assertEqual(r.err.count(b"Alert"), 1, r)
        self.assertEqual(files_of(self.path("out")),
                         {"plain": plain, "trailer": raw, "fname": raw, "fextra": raw})

    def test_chain_linked_out_of_order_is_read_in_link_order(self):
        raw = pseudo_random(1300, 3)
        c = container(raw)
        self.assertEqual(-(-len(c) // 512), 3)
        parts = [c[0:512], c[512:1024], c[1024:]]
        # Records 0..7; the resource lies in 7, then 3, then 5. The others
        # hold bytes that would break the container if they were read.
        junk = b"\x55" * 512
        recs = [record(k + 1, 0, junk) for k in range(8)]
        recs[7] = record(3, 6, parts[0])
        recs[3] = record(5, 7, parts[1])
        recs[5] = record(99, 3, parts[2])
        index = header(chunk_total=8, file_count=1) + mask_utf16("linked.bin") + body(len(c), 7, 3)
        self.write_raw_pair(b"".join(recs), index)
        r = self.vrx("p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertIn(listing(7 * RECORD, len(c), "linked.bin"), r.out)
        self.assertEqual(self.read("out/linked.bin"), raw)

    def test_chunk_size_from_the_header(self):
        # The record stride is chunk_size + 8, whatever the size.
        files = [("a.bin", pseudo_random(700, 5)), ("dir/b.txt", b"forward slash\n"), ("c", b"c" * 5000)]
        for chunk_size in (256, 1024, 4096):
            with self.subTest(chunk_size=chunk_size):
                pack = bytearray()
                index = bytearray()
                lines = b""
                chunk = 0
                for name, raw in files:
                    c = container(raw)
                    recs = harness.records(c, chunk, chunk_size)
                    n = len(recs) // (chunk_size + 8)
                    index += mask_utf16(name) + body(len(c), chunk, n)
                    lines += listing(chunk * (chunk_size + 8), len(c), name)
                    pack += recs
                    chunk += n
                self.write_raw_pair(bytes(pack), header(chunk_size=chunk_size, chunk_total=chunk, file_count=3)
                                    + bytes(index))
                self.fresh_out()
                r = self.vrx("p.vrx", "out")
                self.assertEqual(r.status, 0, r)
                self.assertEqual(after_banner(r.out),
                                 b"- open p.vrx\n- open p.zdx\n- set folder out\n" + chunk_line(chunk_size)
                                 + COLUMNS + lines + b"\n- 3 files found\n")
                self.assertEqual(files_of(self.path("out")), dict(files))

    def test_unknown_version_alerts_and_extracts(self):
        files = [("v.txt", b"version test\n")]
        for version, shown in ((2, b"2"), (0, b"0"), (0xFFFFFFFF, b"-1")):
            with self.subTest(version=version):
                self.write_pair(files, version=version)
                r = self.vrx("p.vrx", "out", stdin=b"y\n")
                self.assertEqual(r.status, 0, r)
                self.assertTrue(after_banner(r.out).startswith(
                    b"- open p.vrx\n- open p.zdx\n- set folder out\n"
                    b"\nAlert: the ZDX archive has an unknown version (" + shown + b")\n"
                    + chunk_line() + COLUMNS + listing_of(files)), r)
                self.assertEqual(self.read("out/v.txt"), b"version test\n")

    def test_missing_output_folder_is_made_with_its_parents(self):
        self.write_pair(TREE, out=False)
        self.write("new/keep", b"beside\n")
        r = self.vrx("p.vrx", "new/deeper/out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out), head_lines(folder=b"new/deeper/out") + listing_of(TREE)
                         + b"\n- 6 files found\n")
        self.assertEqual(files_of(self.path("new")),
                         dict([("keep", b"beside\n")]
                              + [("deeper/out/" + n.replace("\\", "/"), raw) for n, raw in TREE]))
        # A dry run writes nothing: it makes no folder either.
        before = snapshot(self.dir)
        r = self.vrx("-0", "p.vrx", "other/out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out), head_lines(folder=b"other/out") + listing_of(TREE)
                         + b"\n- 6 files found\n")
        self.assertEqual(snapshot(self.dir), before)

    def test_index_without_entries(self):
        # The probe reads 8 bytes of the pack, so the pack holds one record.
        for tail in (False, True):
            with self.subTest(tail=tail):
                index = header(chunk_total=1, file_count=0) + (b"\xff" * harness.TAIL if tail else b"")
                self.write_raw_pair(record(1, 0, b"unused"), index)
                r = self.vrx("p.vrx", "out")
                self.assertEqual(r.status, 0, r)
                self.assertEqual(after_banner(r.out), head_lines() + b"\n- 0 files found\n")
                self.assertEqual(os.listdir(self.path("out")), [])


class NameLimitTest(ExtractTest):
    def test_name_length_limits(self):
        n255 = "a" * 100 + "\\" + "b" * 154
        n256 = n255 + "c"
        self.assertEqual((len(n255), len(n256)), (255, 256))
        # 128 units and 255 bytes in UTF-8; one more ASCII unit makes 256 bytes.
        wide = "\u00e9" * 100 + "\\" + "\u00e9" * 27
        self.assertEqual(len(wide.encode()), 255)
        for name, ok in ((n255, True), (n256, False), (wide, True), (wide + "a", False)):
            with self.subTest(units=len(name), utf8=len(name.encode())):
                files = [("first.txt", b"first\n"), (name, b"long name\n")]
                self.write_pair(files)
                listed = self.vrx("-l", "p.vrx", "out")
                if ok:
                    self.assertEqual(listed.status, 0, listed)
                    self.assertIn(listing_of(files).split(b"\n")[1] + b"\n", listed.out)
                    if not harness.WINDOWS:
                        r = self.vrx("p.vrx", "out")
                        self.assertEqual(r.status, 0, r)
                        self.assertEqual(self.read("out/" + name.replace("\\", "/")), b"long name\n")
                else:
                    self.assertEqual(listed.status, 1, listed)
                    self.assertIn(listing_of(files[:1]) + b"\nError: ", listed.out)
                    self.assertNotIn(b"files found", listed.out)
                    if len(name) == 256:
                        self.assertTrue(listed.out.endswith(
                            b"\nError: the input filename is longer than how much supported\n"),
                            listed)

    def test_reserve_tail_read_as_a_name(self):
        # The header claims two entries; behind the first lies the tail.
        pack, index = make_pair([("only.txt", b"only\n")], tail=True)
        index = bytearray(index)
        index[16:20] = struct.pack("<I", 2)
        self.write_raw_pair(pack, bytes(index))
        r = self.vrx("p.vrx", "out")
        self.assertError(r, listing_of([("only.txt", b"only\n")])
                         + b"\nError: the input filename is longer than how much supported\n")
        self.assertEqual(self.read("out/only.txt"), b"only\n")


class DataSizeTest(ExtractTest):
    def pair_with_counts(self, stored_size, chunk_count):
        raw = b"data size check\n" * 4
        c = container(raw)
        padded = c + bytes(stored_size - len(c))
        recs = harness.records(padded + bytes(4 * 512 - len(padded)), 0)
        index = header(chunk_total=4, file_count=1) + mask_utf16("d.bin") + body(stored_size, 0, chunk_count)
        self.write_raw_pair(recs, index)
        return raw

    def test_chunks_allowed_by_the_stored_size(self):
        cases = [
            (1000, 2, None),
            (1000, 3, b"\nError: the data to read (1536) is bigger than how much expected (1000)\n"),
            (1024, 3, None),
            (1024, 4, b"\nError: the data to read (2048) is bigger than how much expected (1024)\n"),
        ]
        for stored_size, count, error in cases:
            with self.subTest(stored_size=stored_size, chunk_count=count):
                raw = self.pair_with_counts(stored_size, count)
                self.fresh_out()
                r = self.vrx("p.vrx", "out")
                if error is None:
                    self.assertEqual(r.status, 0, r)
                    self.assertEqual(self.read("out/d.bin"), raw)
                else:
                    self.assertError(r, listing(0, stored_size, "d.bin") + error)

    def test_chain_shorter_than_the_stored_size_stops(self):
        for count in (0, 1):
            with self.subTest(chunk_count=count):
                self.pair_with_counts(1000, count)
                self.fresh_out()
                r = self.vrx("p.vrx", "out")
                self.assertEqual(r.status, 1, r)
                self.assertIn(listing(0, 1000, "d.bin") + b"\nError: ", r.out)
                self.assertNotIn(b"invalid compression", r.out)
                self.assertNotIn(b"files found", r.out)
                out = self.path("out/d.bin")
                self.assertFalse(os.path.exists(out) and os.path.getsize(out) > 0)

    def test_entries_out_of_range_stop_the_run(self):
        cases = [
            # stored_size, first_chunk, chunk_count
            (0x80000000 - 512, 0, 1),          # chunk_size + stored_size reaches 2^31
            (0xFFFFFFFF, 0, 1),
            (100, (1 << 32) // RECORD + 1, 1),  # the chunk begins beyond 4 GiB
        ]
        for stored_size, first, count in cases:
            with self.subTest(stored_size=stored_size, first_chunk=first):
                index = header(file_count=1) + mask_utf16("big") + body(stored_size, first, count)
                self.write_raw_pair(record(1, 0, b"x"), index)
                self.fresh_out()
                r = self.vrx("p.vrx", "out")
                self.assertEqual(r.status, 1, r)
                self.assertIn(b"big\n\nError: ", r.out)
                self.assertNotIn(b"files found", r.out)


    def test_an_entry_of_more_than_2_gib_raw_bytes_is_streamed_whole(self):
        # Zeros compress a thousandfold: a container of a few MiB that no
        # buffer could hold decoded. Dry run and extraction take it, at any
        # raw size the format allows, and check its trailer on the way.
        size = (1 << 31) + 5
        comp = zlib.compressobj(1, zlib.DEFLATED, -15, 9, 0)
        zeros = bytes(64 << 20)
        stream, crc = [], 0
        for _ in range((1 << 31) // len(zeros)):
            stream.append(comp.compress(zeros))
            crc = zlib.crc32(zeros, crc)
        stream.append(comp.compress(b"tail!") + comp.flush())
        crc = zlib.crc32(b"tail!", crc)
        head = harness.MAGIC + struct.pack("<I", size) + bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 11])
        data = head + b"".join(stream) + struct.pack("<II", crc, size & 0xFFFFFFFF)
        self.write("big.dat", data)
        lines = b"- open big.dat\n" + listing(0, len(data), "unpacked.dat")
        r = self.vrx("-0", "big.dat")
        self.assertEqual(after_banner(r.out), lines + b"\n- 1 files found\n")
        self.assertEqual((r.status, r.err), (0, b""), r)
        self.fresh_out()
        r = self.vrx("big.dat", "out")
        self.assertEqual(after_banner(r.out), b"- open big.dat\n- set folder out\n"
                         + listing(0, len(data), "unpacked.dat") + b"\n- 1 files found\n")
        self.assertEqual((r.status, r.err), (0, b""), r)
        out = self.path("out", "unpacked.dat")
        self.assertEqual(os.path.getsize(out), size)
        with open(out, "rb") as f:
            f.seek(size - (1 << 20))
            self.assertEqual(f.read(), bytes((1 << 20) - 5) + b"tail!")

    def test_chains_that_loop_over_a_small_pack_stop_at_once(self):
        # Each of these would walk a loop for hours: a chunk size of 0 never
        # gathers a byte, and a chain whose next comes back to record 0 can
        # be asked for more data than the whole pack holds.
        loop = struct.pack("<II", 0, 0)
        cases = [
            (0, loop, 0, 0xFFFFFFFF, b"\nError: the ZDX archive gives a chunk size of 0\n"),
            (1, loop + b"x", 0x7FFFFFF0, 0xFFFFFFFF,
             b"\nError: the entry loop claims 2147483632 bytes, more than the whole pack holds"
             b" (1)\n"),
            (512, record(0, 0, b"y"), 100000, 200,
             b"\nError: the entry loop claims 100000 bytes, more than the whole pack holds"
             b" (512)\n"),
        ]
        for chunk_size, pack, stored_size, count, error in cases:
            with self.subTest(chunk_size=chunk_size):
                index = (header(chunk_size=chunk_size, file_count=1) + mask_utf16("loop")
                         + body(stored_size, 0, count))
                self.write_raw_pair(pack, index)
                self.fresh_out()
                r = self.vrx("p.vrx", "out")
                self.assertError(r, error)


class IncompleteInputTest(ExtractTest):
    def test_files_that_end_early(self):
        good_pack, good_index = make_pair([("a.txt", b"alpha\n"), ("b.txt", b"beta\n")])
        one_entry = len(header()) + len(mask_utf16("a.txt")) + 36
        cases = [
            ("empty pack", b"", good_index, 8),
            ("pack of 5 bytes", b"12345", good_index, 3),
            ("index shorter than its header", good_pack, good_index[:10], 14),
            ("index ends inside a name", good_pack, good_index[:one_entry + 3], 1),
            ("index ends inside a body", good_pack, good_index[:-10], 10),
            ("chunk beyond the pack's end", good_pack[:RECORD], good_index, 4),
        ]
        for what, pack, index, missing in cases:
            with self.subTest(what):
                self.write_raw_pair(pack, index)
                self.fresh_out()
                r = self.vrx("p.vrx", "out")
                self.assertError(r, b"\nError: incomplete input file, can't read %u bytes\n" % missing)

    def test_pair_rebuilt_from_an_empty_folder(self):
        self.write_raw_pair(b"", header() + b"\xff" * harness.TAIL)
        r = self.vrx("p.vrx", "out")
        self.assertEqual(after_banner(r.out), b"- open p.vrx\n- open p.zdx\n- set folder out\n"
                         b"\nError: incomplete input file, can't read 8 bytes\n")
        self.assertEqual(r.status, 1)


class ListAndDryRunTest(ExtractTest):
    def test_list_only_writes_nothing_and_stays_in_place(self):
        self.write_pair(TREE, out=False)
        self.write("out/top.txt", b"existing\n")
        before = snapshot(self.dir)
        r = self.vrx("-l", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out), head_lines(folder=None) + listing_of(TREE)
                         + b"\n- 6 files found\n")
        self.assertEqual(snapshot(self.dir), before)

    def test_list_only_reads_nothing_of_the_pack_but_the_probe(self):
        _, index = make_pair(TREE)
        self.write("p.vrx", b"8 bytes!")
        self.write("p.zdx", index)
        r = self.vrx("-l", "p.vrx", "nowhere")
        self.assertEqual(r.status, 0, r)
        self.assertIn(listing_of(TREE), r.out)

    def test_dry_run_creates_nothing_and_asks_nothing(self):
        self.write_pair(TREE, out=False)
        self.write("out/top.txt", b"existing\n")
        before = snapshot(self.dir)
        r = self.vrx("-0", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out), head_lines() + listing_of(TREE) + b"\n- 6 files found\n")
        self.assertEqual(snapshot(self.dir), before)

    def test_dry_run_still_stops_on_a_damaged_container(self):
        good = container(b"good\n")
        bad_id = bytearray(container(b"bad\n"))
        bad_id[12] = 0x1E
        cases = [
            ("ID1", bytes(bad_id)),
            ("magic only", harness.MAGIC + b"12345678"),
            ("FEXTRA past the end", container(b"x", flags=4, extra=b"\xff\x7f")),
        ]
        for what, damaged in cases:
            with self.subTest(what):
                pack = harness.records(good, 0) + harness.records(damaged, 1)
                index = (header(chunk_total=2, file_count=2) + mask_utf16("good.txt") + body(len(good), 0, 1)
                         + mask_utf16("sub\\bad.txt") + body(len(damaged), 1, 1))
                self.write("p.vrx", pack)
                self.write("p.zdx", index)
                os.makedirs(self.path("out"), exist_ok=True)
                before = snapshot(self.dir)
                r = self.vrx("-0", "p.vrx", "out")
                self.assertError(r, listing(0, len(good), "good.txt") + listing(RECORD, len(damaged), "sub\\bad.txt")
                                 + b"\nError: invalid compression\n")
                self.assertEqual(snapshot(self.dir), before)

    def test_lone_container_damaged_in_a_dry_run(self):
        os.mkdir(self.path("out"))
        for damaged in (harness.MAGIC + b"12345", harness.MAGIC + b"\x01\0\0\0" + b"\x1f\x00" + b"\0" * 6):
            with self.subTest(size=len(damaged)):
                self.write("x.dat", damaged)
                r = self.vrx("-0", "x.dat", "out")
                self.assertError(r, listing(0, len(damaged), "unpacked.dat") + b"\nError: invalid compression\n")
                self.assertEqual(os.listdir(self.path("out")), [])


FILTER_NAMES = ["abcbd", "shader\\a.fx", "b.FX", "abc", "ac", "xab", "aab", "xx.fx", "anrs\\10359.ani", "anrs\\2.ani"]


class FilterTest(ExtractTest):
    def test_filter_patterns(self):
        files = [(n, n.encode() + b"\n") for n in FILTER_NAMES]
        self.write_pair(files)
        all_lines = dict(zip(FILTER_NAMES, listing_of(files).splitlines(keepends=True)))
        cases = [
            ("*.fx", ["shader\\a.fx", "b.FX", "xx.fx"]),
            ("a?c", ["abc"]),
            ("*ab", ["xab"]),              # aab does not match: a failed try is not retried
            ("*x.fx", []),                 # nor does xx.fx
            ("anrs\\1*", ["anrs\\10359.ani"]),
            ("ANRS\\*", ["anrs\\10359.ani", "anrs\\2.ani"]),
            ("*\\*.?x", ["shader\\a.fx"]),
            ("*bd", ["abcbd"]),
        ]
        for pattern, chosen in cases:
            with self.subTest(pattern=pattern):
                self.fresh_out()
                r = self.vrx("-f", pattern, "p.vrx", "out")
                self.assertEqual(r.status, 0, r)
                self.assertEqual(after_banner(r.out),
                                 head_lines() + b"".join(all_lines[n] for n in chosen)
                                 + b"\n- %d files found\n" % len(FILTER_NAMES))
                self.assertEqual(sorted(files_of(self.path("out"))),
                                 sorted(n.replace("\\", "/") for n in chosen))
                for name in chosen:
                    self.assertEqual(self.read("out/" + name.replace("\\", "/")), name.encode() + b"\n")

    def test_last_filter_wins(self):
        files = [(n, b"x") for n in FILTER_NAMES]
        self.write_pair(files)
        r = self.vrx("-l", "-f", "*.fx", "-f", "a?c", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out).split(COLUMNS)[1],
                         listing_of(files).splitlines(keepends=True)[3] + b"\n- 10 files found\n")


class OverwriteTest(ExtractTest):
    FILES = [("a.txt", b"new a\n"), ("b.txt", b"new b\n"), ("c.txt", b"new c\n"), ("d.txt", b"new d\n")]

    def run_with(self, answers):
        """a, b, c exist before the run; d does not and is never asked for."""
        self.write_pair(self.FILES)
        for name in "abc":
            self.write("out/%s.txt" % name, b"old %s\n" % name.encode())
        if os.path.exists(self.path("out/d.txt")):
            os.remove(self.path("out/d.txt"))
        return self.vrx("p.vrx", "out", stdin=answers)

    def test_answers(self):
        cases = [
            (b"y\ny\ny\n", "nnn", 3),
            (b"Y\nyes\nYo\n", "nnn", 3),
            (b"n\n\nN\n", "ooo", 3),
            (b"y\nn\n\n", "noo", 3),
            (b"", "ooo", 3),                       # end of input refuses every time
            (b"n\ny\n", "ony", 3),
            (b"a\n", "nnn", 1),                    # all: no further question
            (b"n\nALL\nn\n", "onn", 2),
            # 20 characters: 15 answer the first question, the rest the second.
            (b"n" + b"x" * 14 + b"yzzzz\n" + b"n\n", "ono", 3),
        ]
        for answers, outcome, asked in cases:
            with self.subTest(answers=answers):
                r = self.run_with(answers)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out.count(b"already exists"), asked, r)
                for name, which in zip("abc", outcome):
                    want = (b"new %s\n" if which == "n" else b"old %s\n") % name.encode()
                    self.assertEqual(self.read("out/%s.txt" % name), want, name)
                self.assertEqual(self.read("out/d.txt"), b"new d\n")
                self.assertTrue(r.out.endswith(b"\n- 4 files found\n"), r)

    def test_prompt_follows_the_listing_line(self):
        r = self.run_with(b"n\nn\nn\n")
        lines = listing_of(self.FILES).splitlines(keepends=True)
        self.assertEqual(after_banner(r.out),
                         head_lines()
                         + lines[0] + PROMPT % b"a.txt" + b"n\n"
                         + lines[1] + PROMPT % b"b.txt" + b"n\n"
                         + lines[2] + PROMPT % b"c.txt" + b"n\n"
                         + lines[3] + b"\n- 4 files found\n")


class LetterCaseTest(ExtractTest):
    """Two entries whose names Windows takes for one file, extracted into a
    new folder: the later one meets the question; on POSIX both are files."""

    PAIRS = [
        ("text\\a.txt", "text\\A.txt", True),
        ("text\\caf\u00e9.txt", "text\\CAF\u00c9.txt", True),
        ("\u0436\\x", "\u0416\\x", True),  # Cyrillic, the folders' names
        ("\u03c2", "\u03c3", False),  # final sigma and sigma: two names there too
    ]

    def test_names_that_differ_in_letter_case(self):
        for first, second, one in self.PAIRS:
            for args, stdin, kept in ((["p.vrx", "out"], b"n\n", b"first"),
                                      (["-o", "p.vrx", "out"], b"", b"second")):
                with self.subTest(first=first, args=args):
                    self.write_pair([(first, b"first"), (second, b"second")], out=False)
                    harness.shutil.rmtree(self.path("out"), True)
                    r = self.vrx(*args, stdin=stdin)
                    self.assertEqual(r.status, 0, r)
                    self.assertTrue(r.out.endswith(b"\n- 2 files found\n"), r)
                    got = files_of(self.path("out"))
                    if harness.WINDOWS and one:
                        # -o shows the question answered "all".
                        self.assertEqual(r.out.count(b"already exists"), 1, r)
                        # One file: its name's case is the system's choice.
                        self.assertEqual(list(got.values()), [kept], got)
                    else:
                        self.assertNotIn(b"already exists", r.out)
                        self.assertEqual(got, {first.replace("\\", "/"): b"first",
                                               second.replace("\\", "/"): b"second"})


class UnsafeNameTest(ExtractTest):
    def test_names_pointing_outside_are_written_nowhere(self):
        self.write("victim", b"must stay\n")
        self.write("out/inner/keep", b"inside\n")
        unsafe = ["..\\victim", "../victim", "..\\escaped1", "../escaped2", "inner\\..\\..\\escaped3",
                  "inner/../../escaped4", "\\escaped5", "/escaped6",
                  "..", "inner\\..", "a\\..\\b"]
        if not harness.WINDOWS:
            unsafe.append(self.path("escaped8"))
            unsafe.append(self.path("victim"))
        safe = [("a..b", b"a..b\n"), ("inner\\..x", b"..x\n"), ("ok.txt", b"ok\n")]
        files = [(n, b"hostile " + n.encode() + b"\n") for n in unsafe] + safe
        self.write_pair(files)
        before = snapshot(self.dir)
        r = self.vrx("p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        lines = listing_of(files).splitlines(keepends=True)
        expected = b"".join(
            lines[i] + b"\nAlert: the file name " + n.encode() + b" points outside the output folder, skipped\n"
            for i, n in enumerate(unsafe)) + b"".join(lines[len(unsafe):])
        self.assertEqual(after_banner(r.out), head_lines() + expected + b"\n- %d files found\n" % len(files))
        after = snapshot(self.dir)
        outside = lambda snap: {k: v for k, v in snap.items() if not k.startswith("out/") and k != "out"}
        self.assertEqual(outside(after), outside(before))
        self.assertEqual(files_of(self.path("out")),
                         {"inner/keep": b"inside\n", "a..b": b"a..b\n", "inner/..x": b"..x\n", "ok.txt": b"ok\n"})
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.dir), "escaped1")))

    def test_names_that_cant_be_files_are_skipped(self):
        not_files = ["", ".", "a\\", "a/", "a\\\\b", "a//b", ".\\a", "a\\.\\b", "a\\.", "inner\\"]
        # Names that Windows reads as more than a name, each with its reason
        # there; elsewhere they are plain names.
        drive = b"holds a ':', which the system takes for a drive or a stream"
        device = b"holds \"%s\", which the system takes for a device"
        windows = [("c:x", drive), ("inner\\x:y", drive), ("z:", drive),
                   ("anrs\\NUL", device % b"NUL"), ("aux.txt", device % b"aux.txt"), ("CON", device % b"CON"),
                   ("Com1 .log\\f", device % b"Com1 .log"), ("lpt\u00b2", device % "lpt\u00b2".encode()),
                   ("dot.", b"holds \"dot.\", whose trailing '.' the system would drop"),
                   ("space \\f", b"holds \"space \", whose trailing ' ' the system would drop"),
                   ("a<b>", b"holds the character '<', which the system forbids in a name"),
                   ("q?\x01", b"holds the character '?', which the system forbids in a name")]
        windows_names = [n for n, _ in windows]
        files = [(n, b"name " + n.encode() + b"\n") for n in not_files + windows_names + ["ok.txt"]]
        self.write_pair(files)
        r = self.vrx("p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        lines = listing_of(files).splitlines(keepends=True)
        expected = b"".join(lines[i] + b"\nAlert: the name \"" + n.encode() + b"\" can't be a file name, skipped\n"
                            for i, n in enumerate(not_files))
        for i, (n, reason) in enumerate(windows, len(not_files)):
            expected += lines[i]
            if harness.WINDOWS:
                expected += b"\nAlert: the file name " + n.encode() + b" " + reason + b", skipped\n"
        expected += lines[-1]
        self.assertEqual(after_banner(r.out), head_lines() + expected + b"\n- %d files found\n" % len(files))
        written = {"ok.txt": b"name ok.txt\n"}
        if not harness.WINDOWS:
            written.update({n.replace("\\", "/"): b"name " + n.encode() + b"\n" for n in windows_names})
        self.assertEqual(files_of(self.path("out")), written)
        self.assertEqual(sorted(os.listdir(self.dir)), ["out", "p.vrx", "p.zdx"])

    def test_unsafe_names_are_listed_without_an_alert(self):
        files = [("..\\evil", b"x"), ("ok", b"y")]
        self.write_pair(files)
        r = self.vrx("-l", "p.vrx", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out), head_lines(folder=None) + listing_of(files) + b"\n- 2 files found\n")


@harness.posix_only("symbolic and hard links made by the test")
class LinkTest(ExtractTest):
    """Links put in the output folder before the run: nothing outside it may
    change, under any name."""

    def test_links_in_the_output_folder(self):
        self.write("outside/target.txt", b"outside\n")
        self.write("outside/dir/f.txt", b"outside folder\n")
        os.makedirs(self.path("out/real"))
        links = {"lnk": "../outside/dir", "real/lnk": "../../outside", "gone": "../outside/missing",
                 "dangling.txt": "../outside/created.txt", "t.txt": "../outside/target.txt",
                 "kept.txt": "../outside/target.txt", "dl": "../outside/dir"}
        for at, to in links.items():
            os.symlink(to, self.path("out", *at.split("/")))
        os.link(self.path("outside/target.txt"), self.path("out/hard.txt"))
        # name, answer to the question (None: none is asked), what happens
        cases = [
            ("lnk\\f.txt", None, b"\nAlert: can't extract lnk\\f.txt through the link lnk, skipped\n"),
            ("real\\lnk\\new.txt", None,
             b"\nAlert: can't extract real\\lnk\\new.txt through the link real/lnk, skipped\n"),
            ("gone\\x.txt", None, b"\nAlert: can't extract gone\\x.txt through the link gone, skipped\n"),
            ("dangling.txt", b"y", None),
            ("t.txt", b"y", None),
            ("kept.txt", b"n", None),
            ("hard.txt", b"y", None),
            ("dl", b"y", None),
            ("after.txt", None, None),
        ]
        files = [(name, b"new " + name.encode() + b"\n") for name, _, _ in cases]
        self.write_pair(files)
        before = snapshot(self.path("outside"))
        answers = b"".join(a + b"\n" for _, a, _ in cases if a)
        r = self.vrx("p.vrx", "out", stdin=answers)
        self.assertEqual(r.status, 0, r)
        lines = listing_of(files).splitlines(keepends=True)
        expected = b""
        for line, (name, answer, alert) in zip(lines, cases):
            expected += line
            if answer:
                expected += PROMPT % name.encode() + answer + b"\n"
            if alert:
                expected += alert
        self.assertEqual(after_banner(r.out), head_lines() + expected + b"\n- 9 files found\n")
        self.assertEqual(snapshot(self.path("outside")), before)
        self.assertFalse(os.path.lexists(self.path("outside/created.txt")))
        self.assertFalse(os.path.lexists(self.path("outside/missing")))
        self.assertEqual(os.readlink(self.path("out/kept.txt")), "../outside/target.txt")
        for name in ("lnk", "real/lnk", "gone"):
            self.assertTrue(os.path.islink(self.path("out", *name.split("/"))), name)
        written = {k: v for k, v in files_of(self.path("out")).items()}
        self.assertEqual(written, {name: b"new " + name.encode() + b"\n"
                                   for name in ("dangling.txt", "t.txt", "hard.txt", "dl", "after.txt")})

    def test_a_folder_at_the_name_stops_the_run(self):
        self.write("out/taken/keep", b"keep\n")
        self.write_pair([("taken", b"x")])
        r = self.vrx("p.vrx", "out")
        self.assertEqual(r.status, 1, r)
        self.assertNotIn(b"already exists", r.out)
        self.assertTrue(r.err.startswith(b"\nError: taken: "), r)
        self.assertEqual(files_of(self.path("out")), {"taken/keep": b"keep\n"})


class DisabledEntryTest(ExtractTest):
    """A pair rebuilt by vrx and patched by vrxpatch, which disables the old
    entry of every file it imports."""

    def patched_pair(self):
        self.write("src/a.txt", b"old a\n")
        self.write("src/b.txt", b"b\n")
        self.write("src/" + "n" * 90, b"old long\n")  # 270 bytes of UTF-8 once disabled
        r = self.vrx("-b", "ResBank.vrx", "src")
        self.assertEqual(r.status, 0, r)
        harness.shutil.rmtree(self.path("src"))
        self.write("ICLO_TMP/a.txt", b"new a\n")
        self.write("ICLO_TMP/" + "n" * 90, b"new long\n")
        r = harness.vrxpatch(self.dir, test_vrxpatch.with_vrx_on_path())
        self.assertEqual(r.status, 0, r)
        os.makedirs(self.path("out"), exist_ok=True)
        index = harness.parse_index(self.read("ResBank.zdx"))
        lines = []
        for i, (name, stored, first, _) in enumerate(index["entries"]):
            shown = "(disabled)" if i in (0, 2) else name
            lines.append(listing(first * RECORD, stored, shown))
        self.assertEqual([e[0] for e in index["entries"]][3:], ["a.txt", "n" * 90])
        self.assertEqual(lines[:3:2], [listing(e[2] * RECORD, e[1], "(disabled)")
                                       for e in index["entries"][:3:2]])
        return index, lines

    def run_vrx(self, *args):
        r = self.vrx(*args)
        self.assertEqual(r.status, 0, r)
        return after_banner(r.out)

    def test_listed_filtered_extracted_and_dry_run(self):
        index, lines = self.patched_pair()
        opens = b"- open ResBank.zdx\n- open ResBank.vrx\n"
        out = self.run_vrx("-l", "ResBank.zdx", "out")
        self.assertEqual(out, head_lines(opens, None) + b"".join(lines) + b"\n- 5 files found\n")
        # Patterns that name no file here, so that Windows keeps them as they are.
        for pattern, chosen in (("*.txt", [1, 3]), ("?nnn*", [4]), ("(disabled)", [])):
            with self.subTest(pattern=pattern):
                out = self.run_vrx("-l", "-f", pattern, "ResBank.zdx", "out")
                self.assertEqual(out, head_lines(opens, None) + b"".join(lines[i] for i in chosen)
                                 + b"\n- 5 files found\n")
        out = self.run_vrx("ResBank.zdx", "out")
        self.assertEqual(out, head_lines(opens) + b"".join(lines) + b"\n- 5 files found\n")
        self.assertEqual(files_of(self.path("out")),
                         {"a.txt": b"new a\n", "b.txt": b"b\n", "n" * 90: b"new long\n"})

        # A dry run decodes the disabled entries too: damaged, the first stops it,
        # while an extraction never reads it.
        pack = bytearray(self.read("ResBank.vrx"))
        first = index["entries"][0][2]
        pack[first * RECORD + 8 + 12] = 0  # gzip ID1
        self.write("ResBank.vrx", bytes(pack))
        r = self.vrx("-0", "ResBank.zdx", "out")
        self.assertError(r, head_lines(opens) + lines[0] + b"\nError: invalid compression\n")
        self.fresh_out()
        out = self.run_vrx("ResBank.zdx", "out")
        self.assertEqual(len(files_of(self.path("out"))), 3)


class ChecksumTest(ExtractTest):
    """Every decoded entry is checked against its container's trailer: a
    mismatch is said on the error stream at its place, the bytes are still
    written, and the run ends with status 1 after its summary."""

    RAW = b"checked bytes\n" * 300

    def damaged(self, crc=None, size=None):
        c = bytearray(container(self.RAW))
        struct.pack_into("<II", c, len(c) - 8, zlib.crc32(self.RAW) if crc is None else crc,
                         len(self.RAW) if size is None else size)
        return bytes(c)

    def test_a_wrong_crc_size_or_both(self):
        n = len(self.RAW)
        crc = b"CRC-32 0x%08x, the trailer says 0x12345678" % zlib.crc32(self.RAW)
        cases = [
            ("crc", self.damaged(crc=0x12345678), crc),
            ("size", self.damaged(size=n + 1), b"size %d, the trailer says %d" % (n, n + 1)),
            ("both", self.damaged(0x12345678, 7), crc + b"; size %d, the trailer says 7" % n),
        ]
        for what, c, differs in cases:
            good = container(b"good\n")
            pack, index = harness.lay_pair([("before.txt", good), ("bad.bin", c),
                                            ("after.txt", good)])
            lone_line = listing(0, len(c), "unpacked.dat")
            for form in ("pair", "lone"):
                for dry in (False, True):
                    with self.subTest(what=what, form=form, dry=dry):
                        self.fresh_out()
                        if form == "pair":
                            self.write_raw_pair(pack, index)
                            name, archive = b"bad.bin", "p.vrx"
                        else:
                            self.write("x.dat", c)
                            name, archive = b"unpacked.dat", "x.dat"
                        r = self.vrx(*(["-0"] if dry else []), archive, "out")
                        self.assertEqual(r.status, 1, r)
                        self.assertEqual(
                            r.err, b"\nAlert: " + name
                            + b": the decoded bytes don't match the container's trailer: "
                            + differs + b"\n")
                        count = 3 if form == "pair" else 1
                        self.assertTrue(r.out.endswith(b"\n- %d files found\n" % count), r)
                        if form == "lone":
                            self.assertIn(lone_line, r.out)
                        want = {} if dry else (
                            {"before.txt": b"good\n", "bad.bin": self.RAW, "after.txt": b"good\n"}
                            if form == "pair" else {"unpacked.dat": self.RAW})
                        self.assertEqual(files_of(self.path("out")), want)

    def test_each_alert_stands_behind_its_entry(self):
        # The error stream and standard output as one: each alert comes
        # after its entry's line and before the next one's, the status after
        # the summary, whatever the thread count and whether or not written.
        stored, expected, chunk = [], b"", 0
        count = 600
        for i in range(count):
            raw = pseudo_random(100 + i * 37 % 3000, i)
            c = bytearray(container(raw))
            name = "d%d\\f%d.bin" % (i % 5, i)
            expected += listing(chunk * RECORD, len(c), name)
            if i in (0, count // 2, count - 1):
                crc = zlib.crc32(raw)
                struct.pack_into("<I", c, len(c) - 8, crc ^ 1)
                expected += (b"\nAlert: %s: the decoded bytes don't match the container's "
                             b"trailer: CRC-32 0x%08x, the trailer says 0x%08x\n"
                             % (name.encode(), crc, crc ^ 1))
            stored.append((name, bytes(c)))
            chunk += -(-len(c) // harness.CHUNK)
        self.write_raw_pair(*harness.lay_pair(stored))
        for threads in ("1", "8"):
            for args in (["p.vrx", "out"], ["-0", "p.vrx", "out"]):
                with self.subTest(threads=threads, args=args):
                    self.fresh_out()
                    proc = subprocess.run(harness.RUNNER + [harness.VRX] + args, cwd=self.dir,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          env=dict(os.environ, VRX_THREADS=threads),
                                          timeout=600)
                    self.assertEqual(proc.returncode, 1, proc)
                    merged = proc.stdout.replace(b"\r\n", b"\n")
                    self.assertTrue(merged.endswith(
                        COLUMNS + expected + b"\n- %d files found\n" % count), merged[-2000:])

    def test_a_container_cut_before_its_trailer(self):
        c = container(self.RAW)[:-8]
        self.write_raw_pair(*harness.lay_pair([("cut.bin", c)]))
        r = self.vrx("p.vrx", "out")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.err, b"\nAlert: cut.bin: its container ends without the CRC-32 and "
                         b"size of its %d decoded bytes\n" % len(self.RAW))
        self.assertEqual(files_of(self.path("out")), {"cut.bin": self.RAW})

    def test_a_good_pair_has_no_alert(self):
        self.write_pair(TREE)
        for args in (["-0"], []):
            r = self.vrx(*args, "p.vrx", "out")
            self.assertEqual((r.status, r.err), (0, b""), r)

    def test_a_disabled_entry_is_checked_in_a_dry_run_only(self):
        c = self.damaged(crc=1)
        pack, index = harness.lay_pair([("old.bin", c), ("new.bin", container(b"new"))])
        entry = index.index(mask_utf16("old.bin"))
        index = index[:entry] + bytes([40] * (len(mask_utf16("old.bin")) - 2)) + b"\xaa\x00" \
            + index[entry + len(mask_utf16("old.bin")):]
        self.write_raw_pair(pack, index)
        r = self.vrx("p.vrx", "out")
        self.assertEqual((r.status, r.err), (0, b""), r)
        r = self.vrx("-0", "p.vrx", "out")
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.err.startswith(b"\nAlert: (disabled): "), r)


class LoneContainerTest(ExtractTest):
    def test_lone_container_extracts_as_unpacked_dat(self):
        raw = pseudo_random(3000, 4) + b"tail"
        c = container(raw)
        self.write("x.dat", c)
        os.mkdir(self.path("out"))
        r = self.vrx("x.dat", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out), b"- open x.dat\n- set folder out\n"
                         + listing(0, len(c), "unpacked.dat") + b"\n- 1 files found\n")
        self.assertEqual(files_of(self.path("out")), {"unpacked.dat": raw})

    def test_lone_container_filtered_out_still_counts_one(self):
        self.write("x.dat", container(b"abc"))
        os.mkdir(self.path("out"))
        r = self.vrx("-f", "*.txt", "x.dat", "out")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(after_banner(r.out), b"- open x.dat\n- set folder out\n\n- 1 files found\n")
        self.assertEqual(os.listdir(self.path("out")), [])

    def test_lone_container_dry_run_and_listing(self):
        c = container(b"hello")
        self.write("x.dat", c)
        self.write("out/unpacked.dat", b"old\n")
        before = snapshot(self.dir)
        dry = self.vrx("-0", "x.dat", "out")
        self.assertEqual(after_banner(dry.out), b"- open x.dat\n- set folder out\n"
                         + listing(0, len(c), "unpacked.dat") + b"\n- 1 files found\n")
        # A pattern that names no file here, so that Windows keeps it as it is.
        listed = self.vrx("-l", "-f", "*KED.DAT", "x.dat", "nowhere")
        self.assertEqual(after_banner(listed.out), b"- open x.dat\n"
                         + listing(0, len(c), "unpacked.dat") + b"\n- 1 files found\n")
        self.assertEqual((dry.status, listed.status), (0, 0))
        self.assertEqual(snapshot(self.dir), before)

    def test_lone_input_without_magic(self):
        os.mkdir(self.path("out"))
        for data in (b"not a container at all", b"ZOAGZIP2" + bytes(30)):
            with self.subTest(data=data):
                self.write("x.bin", data)
                r = self.vrx("x.bin", "out")
                self.assertEqual(r.status, 1, r)
                self.assertEqual(after_banner(r.out)[:len(b"- open x.bin\n- set folder out\n\nError: ")],
                                 b"- open x.bin\n- set folder out\n\nError: ")
                self.assertNotIn(b"files found", r.out)
                self.assertEqual(os.listdir(self.path("out")), [])

    def test_lone_input_shorter_than_the_probe(self):
        os.mkdir(self.path("out"))
        self.write("x.dat", b"ZOAG")
        r = self.vrx("x.dat", "out")
        self.assertError(r, b"\nError: incomplete input file, can't read 4 bytes\n")

    def test_lone_container_overwrite_question(self):
        raw = b"fresh\n"
        self.write("x.dat", container(raw))
        self.write("out/unpacked.dat", b"old\n")
        r = self.vrx("x.dat", "out", stdin=b"n\n")
        self.assertEqual(r.status, 0, r)
        self.assertIn(PROMPT % b"unpacked.dat", r.out)
        self.assertEqual(self.read("out/unpacked.dat"), b"old\n")
        r = self.vrx("x.dat", "out", stdin=b"y\n")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.read("out/unpacked.dat"), raw)

    def test_a_refused_lone_container_makes_and_replaces_nothing(self):
        big = harness.MAGIC + b"\0\0\0\0"  # the size alone refuses it; the bytes are never read
        cases = [
            ("no gzip ID", harness.MAGIC + b"\x06\0\0\0\x1e\x8b" + bytes(20),
             b"\nError: invalid compression\n"),
            ("input of 2^31 bytes", big, b"\nError: the input file is too big (2147483648 bytes)\n"),
        ]
        for what, data, error in cases:
            for old in (b"old\n", None):
                with self.subTest(what, old=old):
                    self.write("x.dat", data)
                    if data is big:
                        with open(self.path("x.dat"), "r+b") as f:
                            f.truncate(1 << 31)  # sparse: no disk is filled
                    os.makedirs(self.path("out"), exist_ok=True)
                    if old:
                        self.write("out/unpacked.dat", old)
                    elif os.path.exists(self.path("out/unpacked.dat")):
                        os.remove(self.path("out/unpacked.dat"))
                    r = self.vrx("x.dat", "out", stdin=b"y\n")
                    size = 1 << 31 if data is big else len(data)
                    self.assertEqual(after_banner(r.out), b"- open x.dat\n- set folder out\n"
                                     + listing(0, size, "unpacked.dat") + error)
                    self.assertEqual(r.status, 1, r)
                    self.assertEqual(files_of(self.path("out")), {"unpacked.dat": old} if old else {})
                    os.remove(self.path("x.dat"))


class InterruptTest(ExtractTest):
    """An interrupt while large files are written leaves whole files only."""

    BIG = pseudo_random(4096, 3) * (16 << 10)  # 64 MiB that compress well

    def interrupted(self, sig, under_way):
        """Extracts the pair with -o on two threads and sends sig once
        under_way(names in out/old, names in out/new) gives the file being
        written and it holds a little of its bytes; its exit status."""
        for _ in range(5):
            self.fresh_out()
            self.write("out/old/big.bin", b"old\n")
            proc = subprocess.Popen(harness.RUNNER + [harness.VRX, "-o", "p.vrx", "out"],
                                    cwd=self.dir, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=dict(os.environ, VRX_THREADS="2"))
            size = 0
            deadline = time.monotonic() + 120
            while proc.poll() is None and size == 0 and time.monotonic() < deadline:
                rel = under_way(*(os.listdir(self.path("out", d)) if os.path.isdir(
                    self.path("out", d)) else [] for d in ("old", "new")))
                try:
                    size = os.path.getsize(self.path("out", rel)) if rel else 0
                except OSError:
                    size = 0
            if size:
                proc.send_signal(sig)
            proc.wait(timeout=120)
            # Sent before half of it was written, the signal surely came first.
            if size and size < len(self.BIG) // 2:
                return proc.returncode
        self.fail("the file was never seen under way")

    def test_an_interrupt_leaves_old_files_whole_new_files_or_none(self):
        self.write_pair([("new\\big.bin", self.BIG), ("old\\big.bin", self.BIG)])
        temp = lambda old, new: next(("old/" + n for n in old if ".tmp-" in n), None)
        new = lambda old, new: "new/big.bin" if "big.bin" in new else None
        # Under wine only SIGINT comes to the program, as Ctrl-C.
        signals = (signal.SIGINT,) if harness.WINDOWS else (
            signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE)
        for what, under_way in (("a replacement", temp), ("a new file", new)):
            for sig in signals:
                with self.subTest(what, signal=sig.name):
                    status = self.interrupted(sig, under_way)
                    if not harness.WINDOWS:
                        self.assertEqual(status, -sig)
                    files = files_of(self.path("out"))
                    self.assertEqual(files.pop("old/big.bin"), b"old\n")
                    # The new file's entry comes first: it may be whole by then.
                    self.assertTrue(files.get("new/big.bin", self.BIG) == self.BIG,
                                    "a part of new/big.bin is left")
                    self.assertEqual(sorted(files), ["new/big.bin"] if files else [])


if __name__ == "__main__":
    unittest.main()
