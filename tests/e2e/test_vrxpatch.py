"""vrxpatch run in a temporary game folder: what it adds to the pair, what it
prints, and that every failure leaves the pair byte for byte as it was."""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile

import harness
from harness import RECORD, SEP, body, header, make_pair, mask_bytewise, mask_utf16, parse_index

PACK = "ResBank.vrx"
INDEX = "ResBank.zdx"
STAMP_LOW = 0x6847A2E5
STAMP_HIGH = 0x457B7CC8
TIMES = bytes.fromhex("1F7C6428612AD601") * 3
NOT_FOUND = b'exec: "vrx": executable file not found in %PATH%\n'
VRX_DIR = os.path.dirname(os.path.abspath(harness.VRX))


def with_vrx_on_path():
    return {"PATH": VRX_DIR + os.pathsep + os.environ.get("PATH", "")}


def raw_for_container(size, seed):
    """Incompressible bytes whose container is exactly size bytes long."""
    for n in range(max(0, size - 60), size):
        raw = harness.pseudo_random(n, seed)
        if len(harness.container(raw)) == size:
            return raw
    raise AssertionError("no raw length gives a container of %d bytes" % size)


def progress(*staged):
    """The stderr lines of a run that imports the staged paths ('/' given)."""
    out = b""
    for rel in staged:
        f = ("ICLO_TMP/" + rel).replace("/", SEP).encode()
        out += f + b"\n" + f + b"\nbuilding " + f + b"\n"
    return out


def tagged(got, out, folders=(), found=()):
    """The stdout of a complete run up to the [time] line's number."""
    text = b"".join(b"[ICLO_TMP" + (SEP + f).encode() + b"]\n" for f in folders)
    text += b"[got]%d %d \n" % got
    text += b"".join(b"[found] %d\n" % q for q in found)
    return text + b"[out]%d %d \n[done]~\n[time]" % out


def name_offsets(index):
    """Offsets of the names of the counted entries."""
    count = struct.unpack_from("<I", index, 16)[0]
    pos, offsets = 24, []
    for _ in range(count):
        offsets.append(pos)
        while index[pos:pos + 2] != b"\xaa\x00":
            pos += 2
        pos += 2 + 36
    return offsets


class PatchTest(harness.TempDirTest):
    def write_pair(self, pack, index):
        self.write(PACK, pack)
        self.write(INDEX, index)

    def pair(self):
        return self.read(PACK), self.read(INDEX)

    def stage(self, rel, data):
        return self.write("ICLO_TMP/" + rel, data)

    def patch(self, env=None):
        return harness.vrxpatch(self.dir, env if env is not None else with_vrx_on_path())

    def assert_complete(self, r, got, out, **kw):
        self.assertEqual(r.status, 0, r)
        expected = tagged(got, out, **kw)
        self.assertEqual(r.out[:len(expected)], expected, r)
        self.assertRegex(r.out[len(expected):], rb"\A\d+ ms\Z")

    def assert_refused(self, r, before, err=None):
        self.assertEqual(r.status, 1, r)
        self.assertEqual(self.pair(), before)
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith("ResBank")),
                         [PACK, INDEX])
        if err is not None:
            self.assertIn(err, r.err)

    def extract(self):
        os.makedirs(self.path("out"))
        r = self.vrx(INDEX, "out")
        self.assertEqual(r.status, 0, r)
        return harness.files_of(self.path("out"))


class Run(PatchTest):
    def test_two_files_from_chunk_500(self):
        old_entries = b"".join(mask_utf16("old\\%d" % i) + body(520, i, 1) for i in range(120))
        old_pack = harness.pseudo_random(500 * RECORD, 1)
        old_index = header(chunk_total=500, file_count=120, stamp_low=7, stamp_high=9) + old_entries
        self.write_pair(old_pack, old_index)
        if not harness.WINDOWS:
            os.chmod(self.path(INDEX), 0o640)
        self.stage("a.txt", raw_for_container(300, 2))
        self.stage("b/c.txt", raw_for_container(700, 3))

        r = self.patch()
        self.assert_complete(r, (500, 120), (503, 122), folders=["b"])
        self.assertEqual(r.err, progress("a.txt", "b/c.txt"))

        pack, index = self.pair()
        new_entries = (mask_utf16("a.txt") + struct.pack("<III", 300, 500, 1) + TIMES +
                       mask_utf16("b\\c.txt") + struct.pack("<III", 700, 501, 2) + TIMES)
        self.assertEqual(index, header(1, 512, 503, 122, STAMP_LOW, STAMP_HIGH) + old_entries +
                         new_entries)
        if not harness.WINDOWS:
            self.assertEqual(os.stat(self.path(INDEX)).st_mode & 0o777, 0o640)

        # Records 500..502 are the two lone containers, chained across both.
        self.assertEqual(len(pack), 503 * RECORD)
        self.assertEqual(pack[:500 * RECORD], old_pack)
        data = self.read("ICLO_TMP/a.txt.dat") + bytes(212) + self.read("ICLO_TMP/b/c.txt.dat")
        data += bytes(1024 - 700)
        for j, k in enumerate(range(500, 503)):
            rec = pack[k * RECORD:(k + 1) * RECORD]
            self.assertEqual(struct.unpack_from("<II", rec), (k + 1, k - 1))
            self.assertEqual(rec[8:], data[j * 512:(j + 1) * 512])
        self.assertEqual(sorted(os.listdir(self.dir)), ["ICLO_TMP", PACK, INDEX])

    def test_scan_order_is_bytewise_and_depth_first(self):
        # B.txt and b.txt are one file on Windows; e.txt still sorts after a.
        last = "e.txt" if harness.WINDOWS else "b.txt"
        self.write_pair(b"", header())
        for rel in (last, "a/c.txt", "B.txt", "a/sub/d.txt"):
            self.stage(rel, rel.encode())
        r = self.patch()
        self.assert_complete(r, (0, 0), (4, 4), folders=["a", "a" + SEP + "sub"])
        self.assertEqual(r.err, progress("B.txt", "a/c.txt", "a/sub/d.txt", last))
        names = [e[0] for e in parse_index(self.read(INDEX))["entries"]]
        self.assertEqual(names, ["B.txt", "a\\c.txt", "a\\sub\\d.txt", last])

    def test_only_the_first_entry_with_the_whole_name_is_disabled(self):
        old = [("x\\b.txt", b"1"), ("xb.txt", b"2"), ("b.txt", b"3"), ("b.txt", b"4")]
        old_pack, old_index = make_pair(old)
        self.write_pair(old_pack, old_index)
        self.stage("b.txt", b"new")
        r = self.patch()
        third = name_offsets(old_index)[2]
        self.assert_complete(r, (4, 4), (5, 5), found=[third])

        index = self.read(INDEX)
        old_end = parse_index(old_index)["end"]
        changed = [i for i in range(old_end) if index[i] != old_index[i]]
        name_size = len(mask_utf16("b.txt"))
        self.assertTrue(set(changed) - set(range(24)) <= set(range(third, third + name_size - 2)))
        self.assertTrue(all(30 <= b <= 89 for b in index[third:third + name_size - 2]))
        entries = parse_index(index)["entries"]
        self.assertEqual([e[0] for e in entries[:2]] + [e[0] for e in entries[3:]],
                         ["x\\b.txt", "xb.txt", "b.txt", "b.txt"])
        self.assertEqual(entries[2][1:], parse_index(old_index)["entries"][2][1:])

    def test_the_same_file_imported_in_two_runs(self):
        self.write_pair(*make_pair([("keep", b"k")]))
        self.stage("a.txt", b"first")
        self.assert_complete(self.patch(), (1, 1), (2, 2))
        first_run_entry = name_offsets(self.read(INDEX))[1]

        self.stage("a.txt", b"second")
        r = self.patch()
        self.assert_complete(r, (2, 2), (3, 3), found=[first_run_entry])
        entries = parse_index(self.read(INDEX))["entries"]
        self.assertEqual([e[0] for e in entries[::2]], ["keep", "a.txt"])
        self.assertNotEqual(entries[1][0], "a.txt")
        files = self.extract()
        self.assertEqual((files["keep"], files["a.txt"]), (b"k", b"second"))

    def test_leftover_containers_are_deleted_and_dat_resources_imported(self):
        self.write_pair(b"", header())
        self.stage("x.ani", b"anim")
        self.stage("x.ani.dat", b"left by the last run")
        self.stage("w.dat", harness.MAGIC + b"a container whose file is gone")
        self.stage("y.dat", b"a resource of its own")
        self.stage("z.DAT", b"upper case")
        r = self.patch()
        self.assert_complete(r, (0, 0), (3, 3))
        self.assertEqual(r.err, progress("x.ani", "y.dat", "z.DAT"))
        self.assertFalse(os.path.exists(self.path("ICLO_TMP", "w.dat")))
        self.assertEqual(harness.unpack_container(self.read("ICLO_TMP/x.ani.dat")), b"anim")
        self.assertEqual(self.read("ICLO_TMP/y.dat"), b"a resource of its own")
        files = self.extract()
        self.assertEqual(files, {"x.ani": b"anim", "y.dat": b"a resource of its own",
                                 "z.DAT": b"upper case"})

    def test_nothing_staged(self):
        old_pack, old_index = make_pair([("a", b"1"), ("b", b"2")], tail=True)
        for case in ("missing", "empty", "only a folder"):
            with self.subTest(case):
                shutil.rmtree(self.path("ICLO_TMP"), ignore_errors=True)
                if case != "missing":
                    os.makedirs(self.path("ICLO_TMP"))
                if case == "only a folder":
                    os.makedirs(self.path("ICLO_TMP", "sub"))
                self.write_pair(old_pack, old_index)
                r = self.patch()
                self.assert_complete(r, (2, 2), (2, 2),
                                     folders=["sub"] if case == "only a folder" else [])
                self.assertEqual(r.err, b"")
                pack, index = self.pair()
                self.assertEqual(pack, old_pack)
                self.assertEqual(index, header(chunk_total=2, file_count=2, stamp_low=STAMP_LOW,
                                               stamp_high=STAMP_HIGH) + old_index[24:])

    def test_an_index_shorter_than_its_header_counts_zeros(self):
        self.write_pair(b"", b"\x01\x00\x00\x00\x00\x02")
        self.stage("a", b"A")
        self.assert_complete(self.patch(), (0, 0), (1, 1))
        self.assertEqual(parse_index(self.read(INDEX))["entries"][0][:3], ("a", 33, 0))

    def test_a_rebuilt_pair_is_patched_and_read_back(self):
        self.write("src/a.txt", b"old a")
        self.write("src/sub/b.bin", bytes(range(256)) * 9)
        r = self.vrx("-b", PACK, "src")
        self.assertEqual(r.status, 0, r)
        shutil.rmtree(self.path("src"))
        _, old_index = self.pair()
        self.stage("a.txt", b"new a")
        self.stage("new/c.txt", b"c" * 3000)
        r = self.patch()
        old_info = parse_index(old_index)
        index = self.read(INDEX)
        added = sum(e[3] for e in parse_index(index)["entries"][2:])
        self.assert_complete(r, (old_info["chunk_total"], 2), (old_info["chunk_total"] + added, 4),
                             folders=["new"], found=[name_offsets(old_index)[0]])

        self.assertEqual(len(index), len(old_index))
        new_end = parse_index(index)["end"]
        self.assertEqual(new_end, old_info["end"] + 2 * 36 + len(mask_utf16("a.txt") + mask_utf16("new\\c.txt")))
        self.assertEqual(index[new_end:], b"\xff" * (len(index) - new_end))
        files = self.extract()
        self.assertEqual(files.pop("a.txt"), b"new a")
        self.assertEqual(files.pop("sub/b.bin"), bytes(range(256)) * 9)
        self.assertEqual(files.pop("new/c.txt"), b"c" * 3000)
        self.assertEqual(files, {})  # the disabled entry is not written

    def test_a_long_disabled_name_does_not_stop_the_reader(self):
        # A disabled unit takes 3 bytes of UTF-8: 90 units are too long to be
        # written as a name, and the reader must still get to the new entry.
        long_name = "n" * 90
        self.write("src/" + long_name, b"old")
        self.write("src/z.txt", b"zed")
        self.assertEqual(self.vrx("-b", PACK, "src").status, 0)
        shutil.rmtree(self.path("src"))
        self.stage(long_name, b"new")
        self.assert_complete(self.patch(), (2, 2), (3, 3), found=[24])
        os.makedirs(self.path("out"))
        r = self.vrx(INDEX, "out")
        self.assertEqual(r.status, 0, r)
        self.assertRegex(r.out, rb"\n  00000000 \d+ +\(disabled\)\n  ")
        self.assertIn(b"\n- 3 files found\n", r.out)
        self.assertEqual(harness.files_of(self.path("out")), {long_name: b"new", "z.txt": b"zed"})

    def test_a_non_ascii_name_is_found_again(self):
        name = "d\u00e9j\u00e0.txt"
        # An entry an earlier importer stored under the byte-per-unit form.
        old = mask_bytewise(name.encode()) + body(32, 0, 1)
        pack = harness.records(harness.container(b""), 0)
        self.write_pair(pack, header(chunk_total=1, file_count=1) + old)
        self.stage(name, b"accented")
        r = self.patch()
        self.assert_complete(r, (1, 1), (2, 2), found=[24])
        self.assertEqual(parse_index(self.read(INDEX))["entries"][1][0], name)
        files = self.extract()
        self.assertEqual(files[name], b"accented")


class Refused(PatchTest):
    def setUp(self):
        super().setUp()
        self.write_pair(*make_pair([("a.txt", b"old"), ("b", b"b" * 2000)], tail=True))
        self.before = self.pair()

    def fake_vrx(self, script):
        path = self.write("vrx", b"#!/bin/sh\n" + script + b"\n")
        os.chmod(path, 0o755)

    def test_missing_pack_or_index_creates_nothing(self):
        for missing, named in ((PACK, PACK), (INDEX, INDEX), (None, PACK)):
            with self.subTest(missing or "both"):
                for f in (PACK, INDEX):
                    if os.path.exists(self.path(f)):
                        os.remove(self.path(f))
                if missing:
                    self.write(PACK if missing == INDEX else INDEX, b"x")
                self.stage("a.txt", b"new")
                before = sorted(os.listdir(self.dir))
                r = self.patch()
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, b"")
                self.assertTrue(r.err.startswith(b"open " + named.encode() + b": "), r)
                self.assertEqual(r.err.count(b"\n"), 1, r)
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    @harness.posix_only("runs a copy of vrxpatch with an empty PATH")
    def test_vrx_not_found(self):
        lone = tempfile.mkdtemp(prefix="vrx-e2e-lone-")
        self.addCleanup(shutil.rmtree, lone, True)
        empty = os.path.join(lone, "empty")
        os.makedirs(empty)
        program = shutil.copy(harness.VRXPATCH, os.path.join(lone, "vrxpatch"))
        self.stage("a.txt", b"new")
        r = harness.run(program, [], self.dir, env={"PATH": empty})
        self.assert_refused(r, self.before)
        self.assertEqual(r.err, b"ICLO_TMP/a.txt\nICLO_TMP/a.txt\n" + NOT_FOUND)

    @harness.posix_only("a shell script stands in for vrx")
    def test_a_failing_vrx_or_a_bad_container(self):
        # a.txt has an old entry: it is disabled in memory before vrx runs.
        cases = [
            (b"exit 3", "err", b"exit status 3\n"),
            (b"printf short > \"$2\"", "err", b"ICLO_TMP/a.txt.dat: not a container"),
            (b"printf 'ZOAGZIP0%030d' 0 > \"$2\"", "err", b"ICLO_TMP/a.txt.dat: not a container"),
            (b"exit 0", "out", b"open ICLO_TMP/a.txt.dat: "),
        ]
        for script, stream, text in cases:
            with self.subTest(script):
                self.fake_vrx(script)
                self.stage("a.txt", b"new")
                r = self.patch()
                self.assert_refused(r, self.before)
                self.assertTrue(r.err.startswith(b"ICLO_TMP/a.txt\nICLO_TMP/a.txt\n"), r)
                self.assertIn(text, getattr(r, stream))

    def test_a_pack_whose_length_does_not_match(self):
        pack, index = self.before
        for bad in (pack + b"\0", pack[:-RECORD]):
            with self.subTest(len(bad)):
                self.write(PACK, bad)
                self.stage("a.txt", b"new")
                r = self.patch()
                self.assert_refused(r, (bad, index))
                self.assertIn(b"%d" % len(bad), r.err)
                self.assertIn(b"%d" % len(pack), r.err)
                self.assertFalse(os.path.exists(self.path("ICLO_TMP", "a.txt.dat")))

    def test_counted_entries_that_cannot_be_walked(self):
        pack, index = self.before
        short = index[:parse_index(index)["end"] - 1]
        self.write(INDEX, short)
        self.stage("a.txt", b"new")
        self.assert_refused(self.patch(), (pack, short), b"ResBank.zdx")

    def test_a_name_longer_than_255_units(self):
        rel = "d" * 200 + "/" + "f" * 60
        self.stage(rel, b"new")
        self.stage("a.txt", b"new")
        r = self.patch()
        self.assert_refused(r, self.before, ("ICLO_TMP/" + rel).replace("/", SEP).encode())
        self.assertFalse(os.path.exists(self.path("ICLO_TMP", "a.txt.dat")))

    @harness.posix_only("a sparse pack of 4 GiB")
    def test_chunks_beyond_4_gib_are_refused(self):
        # Readers place chunk k at the 32-bit product k * 520: the last chunk
        # they reach is 8259552.
        total = (1 << 32) // RECORD
        index = header(chunk_total=total, file_count=0)
        with open(self.path(PACK), "wb") as f:
            f.truncate(total * RECORD)
        self.write(INDEX, index)
        self.stage("two.bin", harness.pseudo_random(900, 3))  # a container of two chunks
        r = self.patch()
        self.assertEqual(r.status, 1, r)
        self.assertIn(b"beyond 4 GiB", r.err)
        self.assertEqual(os.path.getsize(self.path(PACK)), total * RECORD)
        self.assertEqual(self.read(INDEX), index)

    @harness.posix_only("a file size limit makes the pack's write fail")
    def test_a_failed_pack_write_cuts_the_pack_back(self):
        raw = harness.pseudo_random(3000, 5)
        self.stage("a.txt", raw)
        # Room for vrx's lone container, not for the pack's new records.
        size = len(harness.container(raw))
        limit = len(self.before[0]) + -(-size // 512) * RECORD - 300
        self.assertGreater(limit, size)

        def limit_file_size():
            import resource
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        env = dict(os.environ, **with_vrx_on_path())
        proc = subprocess.run(harness.RUNNER + [harness.VRXPATCH], cwd=self.dir, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600,
                              preexec_fn=limit_file_size)
        r = harness.Result(proc)
        self.assert_refused(r, self.before, b"write ResBank.vrx: ")
        self.assertEqual(r.err.split(b"\n")[:3], progress("a.txt").split(b"\n")[:3])


if __name__ == "__main__":
    import unittest
    unittest.main()
