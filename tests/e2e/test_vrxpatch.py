"""vrxpatch run in a temporary game folder: what it adds to the pair, what it
prints, and that every failure leaves the pair byte for byte as it was."""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time

import harness
from harness import RECORD, SEP, body, header, make_pair, mask_bytewise, mask_utf16, parse_index

PACK = "ResBank.vrx"
INDEX = "ResBank.zdx"
WORK = "ResBank.vrx.work"
UNDO = "ResBank.vrx.undo"
STAMP_LOW = 0x6847A2E5
STAMP_HIGH = 0x457B7CC8
TIMES = bytes.fromhex("1F7C6428612AD601") * 3
NOT_FOUND = (b"vrx" + (b".exe" if harness.WINDOWS else b"") +
             b" was not found beside vrxpatch nor on PATH: put both programs in one folder\n")


def closing_line(count, replaced):
    """The closing line of a run that imported count files."""
    return (b"\nimported %d file%s (%d replaced, %d new) into ResBank.vrx/ResBank.zdx; "
            b"vrxpatch --undo takes this back\n"
            % (count, b"" if count == 1 else b"s", replaced, count - replaced))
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

    def patch(self, env=None, program=None, args=(), stdin=b""):
        return harness.run(program or harness.VRXPATCH, list(args), self.dir, stdin,
                           env if env is not None else with_vrx_on_path())

    def stand_in_vrx(self, script, folder="tools"):
        """A shell script for vrx, and a vrxpatch beside it that finds it
        first; the vrxpatch's path."""
        path = self.write(folder + "/vrx", b"#!/bin/sh\n" + script + b"\n")
        os.chmod(path, 0o755)
        return harness.vrxpatch_in(self.path(folder))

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


class Quiet(PatchTest):
    def test_quiet_leaves_out_the_lines_of_each_file_and_keeps_the_rest(self):
        old_pair = make_pair([("a.txt", b"old")])
        for args in (["-q"], ["--quiet"], ["-q", "--dry-run"]):
            with self.subTest(args=args):
                for leftover in ("ICLO_TMP", UNDO):
                    if os.path.isdir(self.path(leftover)):
                        shutil.rmtree(self.path(leftover))
                    elif os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                self.write_pair(*old_pair)
                self.stage("a.txt", b"new")
                self.stage("b/c.txt", b"more")
                r = self.patch(args=args)
                if "--dry-run" in args:
                    # Its list is on standard output, and stays.
                    self.assertEqual((r.status, r.err), (0, b""), r)
                    self.assertEqual(r.out, ("[ICLO_TMP/b]\n[got]1 1 \nICLO_TMP/a.txt\n"
                                             "[found] 24\nICLO_TMP/b/c.txt\nDry run: 2 files would be "
                                             "imported, 1 old entry disabled; nothing was "
                                             "changed\n").replace("/", SEP).encode())
                    continue
                self.assert_complete(r, (1, 1), (3, 3), folders=["b"], found=[24])
                self.assertEqual(r.err, closing_line(2, 1))
                self.assertEqual(self.extract(), {"a.txt": b"new", "b/c.txt": b"more"})
                shutil.rmtree(self.path("out"))


class Run(PatchTest):
    def test_two_files_from_chunk_500(self):
        old_entries = b"".join(mask_utf16("old\\%d" % i) + body(520, i, 1) for i in range(120))
        old_pack = harness.pseudo_random(500 * RECORD, 1)
        old_index = header(chunk_total=500, file_count=120, stamp_low=7, stamp_high=9) + old_entries
        self.write_pair(old_pack, old_index)
        if not harness.WINDOWS:
            os.chmod(self.path(INDEX), 0o640)
        raw_a, raw_c = raw_for_container(300, 2), raw_for_container(700, 3)
        self.stage("a.txt", raw_a)
        self.stage("b/c.txt", raw_c)
        staged = harness.snapshot(self.path("ICLO_TMP"))

        r = self.patch()
        self.assert_complete(r, (500, 120), (503, 122), folders=["b"])
        self.assertEqual(r.err, progress("a.txt", "b/c.txt") + closing_line(2, 0))

        pack, index = self.pair()
        new_entries = (mask_utf16("a.txt") + struct.pack("<III", 300, 500, 1) + TIMES +
                       mask_utf16("b\\c.txt") + struct.pack("<III", 700, 501, 2) + TIMES)
        self.assertEqual(index, header(1, 512, 503, 122, STAMP_LOW, STAMP_HIGH) + old_entries +
                         new_entries)
        if not harness.WINDOWS:
            self.assertEqual(os.stat(self.path(INDEX)).st_mode & 0o777, 0o640)

        # Records 500..502 are the two lone containers, chained across both,
        # each one's last record filled with zeros.
        self.assertEqual(len(pack), 503 * RECORD)
        self.assertEqual(pack[:500 * RECORD], old_pack)
        data = b""
        for k in range(500, 503):
            rec = pack[k * RECORD:(k + 1) * RECORD]
            self.assertEqual(struct.unpack_from("<II", rec), (k + 1, k - 1))
            data += rec[8:]
        self.assertEqual(harness.unpack_container(data[:300]), raw_a)
        self.assertEqual(data[300:512], bytes(212))
        self.assertEqual(harness.unpack_container(data[512:1212]), raw_c)
        self.assertEqual(data[1212:], bytes(1536 - 1212))
        # The work folder is gone, and ICLO_TMP is as it was.
        self.assertEqual(sorted(os.listdir(self.dir)), ["ICLO_TMP", PACK, UNDO, INDEX])
        self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), staged)

    @harness.posix_only("a shell script stands in for vrx")
    def test_the_child_makes_each_container_in_the_work_folder(self):
        self.write_pair(b"", header())
        self.stage("a.txt", b"a")
        self.stage("b/c.txt", b"c")
        log = self.path("log")
        # The children don't sync their containers (VRX_SYNC=0): the run
        # syncs their bytes in the pack.
        program = self.stand_in_vrx(b'echo "$@ VRX_SYNC=$VRX_SYNC" >> %s\nexec %s "$@"'
                                    % (log.encode(), harness.VRX.encode()))
        self.assert_complete(self.patch(dict(with_vrx_on_path(), VRX_THREADS="1"), program),
                             (0, 0), (2, 2), folders=["b"])
        with open(log, "rb") as f:
            self.assertEqual(f.read(),
                             b"-b ResBank.vrx.work/0/0.dat ICLO_TMP/a.txt VRX_SYNC=0\n"
                             b"-b ResBank.vrx.work/1/1.dat ICLO_TMP/b/c.txt VRX_SYNC=0\n")
        self.assertFalse(os.path.lexists(self.path(WORK)))

    def test_scan_order_is_bytewise_and_depth_first(self):
        # B.txt and b.txt are one file on Windows; e.txt still sorts after a.
        last = "e.txt" if harness.WINDOWS else "b.txt"
        self.write_pair(b"", header())
        for rel in (last, "a/c.txt", "B.txt", "a/sub/d.txt"):
            self.stage(rel, rel.encode())
        r = self.patch()
        self.assert_complete(r, (0, 0), (4, 4), folders=["a", "a" + SEP + "sub"])
        self.assertEqual(r.err, progress("B.txt", "a/c.txt", "a/sub/d.txt", last) +
                         closing_line(4, 0))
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

    def test_a_name_in_another_letter_case_is_added_beside_the_old_entry(self):
        # The match stays exact, as the game's tools make it: the old entry
        # stays live, and the alert names both; the dry run says the same.
        # An entry that the run disables by its exact name is not said to
        # stay live, whichever staged name comes first in the scan.
        alert = (b"\nAlert: Anrs\\X.ani differs from the entry anrs\\x.ani only in letter "
                 b"case: it is added as a new entry, and anrs\\x.ani stays live\n")
        cases = [(["Anrs/X.ani"], alert, [], ["anrs\\x.ani", "Anrs\\X.ani"])]
        if not harness.WINDOWS:  # a folder on Windows can't hold both names
            cases.append((["Anrs/X.ani", "anrs/x.ani"], b"", [24], [None, "Anrs\\X.ani",
                                                                   "anrs\\x.ani"]))
        for staged, alerts, found, names in cases:
            with self.subTest(staged=staged):
                shutil.rmtree(self.path("ICLO_TMP"), ignore_errors=True)
                old_pack, old_index = make_pair([("anrs\\x.ani", b"old")])
                self.write_pair(old_pack, old_index)
                for rel in staged:
                    self.stage(rel, b"new " + rel.encode())
                dry = self.patch(args=["--dry-run"])
                self.assertEqual((dry.status, dry.err), (0, alerts), dry)
                r = self.patch()
                self.assert_complete(r, (1, 1), (1 + len(staged), 1 + len(staged)),
                                     folders=sorted({rel.split("/")[0] for rel in staged}),
                                     found=found)
                self.assertEqual(r.err, alerts + progress(*staged) +
                                 closing_line(len(staged), len(found)))
                entries = [e[0] for e in parse_index(self.read(INDEX))["entries"]]
                self.assertEqual([n or entries[0] for n in names], entries)
                self.assertNotEqual(entries[0] == "anrs\\x.ani", bool(found))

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

    def test_staged_dat_files_and_names_that_collide(self):
        # A .dat file is a leftover container of an earlier run only beside
        # the file it was made from, and only when empty (a child ended
        # before writing) or a container: left out, and left where it is.
        # Every other file is imported with its own bytes, whatever names
        # stand beside it.
        container = harness.container(b"old anim")
        left_out = ("\nAlert: ICLO_TMP{0}{1} is left out: it is {2}, as an earlier vrxpatch "
                    "left the container of ICLO_TMP{0}{3} beside it; it is neither imported "
                    "nor removed (rename it to import it)\n")
        rows = [
            ("a container beside its file", {"x.ani": b"anim", "x.ani.dat": container},
             ["x.ani"], [("x.ani.dat", "a container", "x.ani")]),
            ("an empty file beside its file", {"x.ani": b"anim", "x.ani.dat": b""},
             ["x.ani"], [("x.ani.dat", "empty", "x.ani")]),
            ("in a folder", {"d/x": b"anim", "d/x.dat": container}, ["d/x"],
             [("d" + SEP + "x.dat", "a container", "d" + SEP + "x")]),
            ("a container whose file is gone", {"w.dat": container}, ["w.dat"], []),
            ("an ordinary .dat file", {"y.dat": b"own"}, ["y.dat"], []),
            ("a folder named .dat", {"f.dat/x": b"1"}, ["f.dat/x"], []),
            ("a resource where an earlier run's container went",
             {"sound": b"wave", "sound.dat": b"own"}, ["sound", "sound.dat"], []),
            # Once they gave two containers one path.
            ("X, X.dat and X.vrxpatch", {"X": b"x", "X.dat": b"plain", "X.vrxpatch": b"aside"},
             ["X", "X.dat", "X.vrxpatch"], []),
            ("X and a container X.vrxpatch.dat", {"X": b"x", "X.vrxpatch.dat": container},
             ["X", "X.vrxpatch.dat"], []),
            # Windows names them alike, and .dat is compared as it stands.
            ("foo and foo.DAT", {"foo": b"foo", "foo.DAT": b"plain"}, ["foo", "foo.DAT"], []),
            ("foo and a container foo.DAT", {"foo": b"foo", "foo.DAT": container},
             ["foo", "foo.DAT"], []),
        ]
        for what, staged, imported, alerts in rows:
            with self.subTest(what):
                for folder in ("ICLO_TMP", "out"):
                    shutil.rmtree(self.path(folder), ignore_errors=True)
                self.write_pair(b"", header())
                for rel, data in staged.items():
                    self.stage(rel, data)
                before = harness.snapshot(self.path("ICLO_TMP"))
                r = self.patch()
                self.assert_complete(r, (0, 0), (len(imported), len(imported)),
                                     folders=sorted({f.split("/")[0] for f in staged if "/" in f}))
                self.assertEqual(r.err, b"".join(left_out.format(SEP, *a).encode()
                                                 for a in alerts) + progress(*imported) +
                                 closing_line(len(imported), 0))
                self.assertEqual(self.extract(), {rel: staged[rel] for rel in imported})
                self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), before)
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 ["ICLO_TMP", PACK, UNDO, INDEX, "out"])

    @harness.posix_only("links, a FIFO and a socket")
    def test_what_the_scan_leaves_out_is_named(self):
        import socket
        self.write_pair(b"", header())
        self.stage("a.txt", b"a")
        self.stage("real/b.txt", b"b")
        os.symlink(self.path("ICLO_TMP", "real"), self.path("ICLO_TMP", "folder_link"))
        os.symlink(self.path("nowhere"), self.path("ICLO_TMP", "dangling"))
        # A file outside the game folder, and one staged beside the link.
        outside = tempfile.mkdtemp(prefix="vrx-e2e-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "secret.key"), "wb") as f:
            f.write(b"not for the pair")
        os.symlink(os.path.join(outside, "secret.key"), self.path("ICLO_TMP", "key"))
        os.symlink(self.path("ICLO_TMP", "a.txt"), self.path("ICLO_TMP", "real", "a_link"))
        os.mkfifo(self.path("ICLO_TMP", "real", "fifo"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path("ICLO_TMP", "socket"))
        r = self.patch()
        self.assert_complete(r, (0, 0), (2, 2), folders=["real"])
        skipped = b"\nAlert: ICLO_TMP/%s is not a regular file, it is skipped\n"
        file_link = b"\nAlert: ICLO_TMP/%s is a link to a file, it is not followed\n"
        self.assertEqual(r.err, skipped % b"dangling" +
                         b"\nAlert: ICLO_TMP/folder_link is a link to a folder, it is not "
                         b"followed\n" + file_link % b"key" + file_link % b"real/a_link" +
                         skipped % b"real/fifo" + skipped % b"socket" +
                         progress("a.txt", "real/b.txt") + closing_line(2, 0))
        self.assertEqual(self.extract(), {"a.txt": b"a", "real/b.txt": b"b"})

    def test_nothing_staged(self):
        # The pair stays byte for byte, its header included.
        pair = make_pair([("a", b"1"), ("b", b"2")], tail=True)
        where = ("put the files to import in the folder ICLO_TMP in the game folder, by their "
                 "resource paths (ICLO_TMP{0}anrs{0}10359.ani replaces anrs\\10359.ani)\n"
                 ).format(SEP).encode()
        missing = b"\nAlert: there is no folder ICLO_TMP, so nothing was imported and the pair is as it was: "
        empty = (b"\nAlert: ICLO_TMP holds no file to import, so nothing was imported and the "
                 b"pair is as it was: ")
        for case in ("missing", "empty", "only a folder"):
            with self.subTest(case):
                shutil.rmtree(self.path("ICLO_TMP"), ignore_errors=True)
                if case != "missing":
                    os.makedirs(self.path("ICLO_TMP"))
                if case == "only a folder":
                    os.makedirs(self.path("ICLO_TMP", "sub"))
                self.write_pair(*pair)
                r = self.patch()
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out, b"[ICLO_TMP%ssub]\n" % SEP.encode()
                                 if case == "only a folder" else b"")
                self.assertEqual(r.err, (missing if case == "missing" else empty) + where)
                self.assertEqual(self.pair(), pair)
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 sorted([PACK, INDEX] + ([] if case == "missing" else ["ICLO_TMP"])))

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


NOTE = PACK + ".rollback"


class CrashSafety(PatchTest):
    def test_a_kill_at_every_change_on_disk(self):
        # Three staged files: one replaces an old entry, one takes two chunks,
        # one lies in a folder; the old index ends right behind its entries.
        old_pack, old_index = make_pair([("a.txt", b"old a"), ("keep", b"k" * 700)])
        staged = {"a.txt": b"new a", "big.bin": harness.pseudo_random(900, 7),
                  "sub/c.txt": b"c" * 100}

        def fresh_game():
            for folder in ("ICLO_TMP", "out", WORK):
                shutil.rmtree(self.path(folder), ignore_errors=True)
            for f in (PACK, INDEX, NOTE, INDEX + ".new", UNDO):
                if os.path.exists(self.path(f)):
                    os.remove(self.path(f))
            self.write_pair(old_pack, old_index)
            for rel, data in staged.items():
                self.stage(rel, data)

        fresh_game()
        staging = harness.snapshot(self.path("ICLO_TMP"))
        self.assertEqual(self.patch().status, 0)
        self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), staging)
        new_pack, new_index = self.pair()
        new_undo = self.read(UNDO)
        expected = self.extract()
        self.assertEqual(expected, {"a.txt": b"new a", "keep": b"k" * 700,
                                    "big.bin": staged["big.bin"], "sub/c.txt": b"c" * 100})

        # The children inherit VRX_FAULT_AT and count their own changes, so
        # a small k ends them before vrxpatch changes anything; a vrx that
        # drops the variable lets the sweep reach vrxpatch's first changes.
        # Under wine a process the seam ends may also be reported as killed
        # (harness.FAULT_EXITS), as in the rebuild's sweep.
        modes = [("vrxpatch and its children", harness.VRXPATCH, (0, 1) + harness.FAULT_EXITS)]
        if not harness.WINDOWS:
            wrapped = self.stand_in_vrx(b'unset VRX_FAULT_AT\nexec %s "$@"' % harness.VRX.encode())
            modes.append(("vrxpatch alone", wrapped, (0, 99)))
        for mode, program, statuses in modes:
            kills = 0
            for k in range(1, 200):
                with self.subTest(mode, k=k):
                    fresh_game()
                    r = self.patch(dict(with_vrx_on_path(), VRX_FAULT_AT=str(k)), program)
                    # 99: vrxpatch itself was ended; 1: a child was, and the
                    # run stopped; 0: k lies beyond the run's last change.
                    self.assertIn(r.status, statuses, r)
                    pack, index = self.pair()
                    rolled_back = index == old_index
                    if rolled_back:
                        reach = len(old_pack)
                        self.assertEqual(pack[:reach], old_pack)
                    else:
                        self.assertEqual(index, new_index)
                        reach = len(new_pack)
                        self.assertEqual(pack[:reach], new_pack)
                    if r.status not in harness.FAULT_EXITS:
                        # A run that ended by itself leaves no note, no work
                        # folder, and a record only when it committed.
                        self.assertEqual(len(pack), reach)
                        self.assertFalse(os.path.exists(self.path(NOTE)))
                        self.assertFalse(os.path.lexists(self.path(WORK)))
                        self.assertEqual(os.path.exists(self.path(UNDO)), not rolled_back)
                    # Whenever the kill came, the staged files are as they were.
                    self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), staging)

                    again = self.patch()
                    self.assertEqual(again.status, 0, again)
                    # Nothing is left beside the pair: no note, no new
                    # index, no work folder (the stand-in's tools aside).
                    self.assertEqual(sorted(set(os.listdir(self.dir)) - {"tools"}),
                                     ["ICLO_TMP", PACK, UNDO, INDEX])
                    self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), staging)
                    if rolled_back:
                        # As if the killed run had never been, its undo
                        # record included.
                        self.assertEqual(self.pair(), (new_pack, new_index))
                        self.assertEqual(self.read(UNDO), new_undo)
                    self.assertEqual(self.extract(), expected)
                    # Undone run by run, the killed one's commit counting as a run.
                    for pair in ([] if rolled_back else [(new_pack, new_index)]) + \
                            [(old_pack, old_index)]:
                        undo = self.patch(args=["--undo"])
                        self.assertEqual(undo.status, 0, undo)
                        self.assertEqual(self.pair(), pair)
                    self.assertFalse(os.path.exists(self.path(UNDO)))
                if r.status == 0:
                    break
                kills += 1
            else:
                self.fail("every run was ended")
            # vrxpatch changes the disk at least once per record and file:
            # the sweep really went through the run.
            self.assertGreater(kills, 10, mode)


class Interrupted(PatchTest):
    """An interrupt removes the work folder and leaves the pair old or new,
    and the run ends by it, as a rebuild does."""

    def setUp(self):
        super().setUp()
        self.old = make_pair([("a.txt", b"old a")])
        self.write_pair(*self.old)
        for rel in ("a.txt", "b.txt", "sub/c.txt"):
            self.stage(rel, b"new " + rel.encode())
        self.staging = harness.snapshot(self.path("ICLO_TMP"))

    def assert_old_pair_and_nothing_left(self, r):
        self.assertEqual(self.pair(), self.old, r)
        self.assertEqual(sorted(set(os.listdir(self.dir)) - {"tools", "started", "release"}),
                         ["ICLO_TMP", PACK, INDEX], r)
        self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), self.staging)

    def test_an_interrupt_while_children_run(self):
        # Ctrl-C reaches the process group, the children too; a signal to
        # vrxpatch alone lets its children end their own way (here once let
        # go), and no child starts after it. Wine turns only SIGINT into a
        # console event, and ends a process by it with status 0, as it does
        # an interrupted rebuild.
        started, release = self.path("started"), self.path("release")
        program = harness.waiting_vrx(self.path("tools"), started, release)
        if harness.WINDOWS:
            rows = ((signal.SIGINT, True, "1", 0),)
        else:
            rows = tuple((sig, group, threads, -sig) for sig, group, threads in (
                (signal.SIGINT, True, "1"), (signal.SIGINT, True, "3"),
                (signal.SIGTERM, False, "1"), (signal.SIGHUP, False, "2")))
        for sig, group, threads, status in rows:
            with self.subTest(signal=sig, threads=threads):
                for f in (started, release):
                    if os.path.exists(f):
                        os.remove(f)
                proc = subprocess.Popen(harness.RUNNER + [program], cwd=self.dir,
                                        start_new_session=True,
                                        env=dict(os.environ, VRX_THREADS=threads),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    while not os.path.exists(started):
                        self.assertIsNone(proc.poll(), "the run ended before its child ran")
                        time.sleep(0.01)
                    self.assertTrue(os.path.isdir(self.path(WORK)))
                    if group:
                        os.killpg(proc.pid, sig)
                    else:
                        proc.send_signal(sig)
                    time.sleep(0.2)
                finally:
                    with open(release, "wb"):
                        pass
                    out, err = proc.communicate(timeout=600)
                r = (proc.returncode, out, err)
                self.assertEqual(proc.returncode, status, r)
                self.assertNotIn(b"Error", err, r)
                self.assertNotIn(b"[done]", out, r)
                self.assert_old_pair_and_nothing_left(r)

    @harness.posix_only("the seam raises a POSIX signal")
    def test_an_interrupt_at_every_change_on_disk(self):
        # The changes of vrxpatch alone: a vrx that drops the seam's
        # variable. Met by an interrupt before the commit, the run takes
        # back what it did; during it, the commit ends first.
        program = self.stand_in_vrx(b'unset VRX_FAULT_AT VRX_FAULT_SIGNAL\nexec %s "$@"'
                                    % harness.VRX.encode())
        self.assertEqual(self.patch(program=program).status, 0)
        new = self.pair()
        commits = 0
        for k in range(1, 200):
            with self.subTest(k=k):
                shutil.rmtree(self.path("ICLO_TMP"))
                if os.path.exists(self.path(UNDO)):
                    os.remove(self.path(UNDO))
                self.write_pair(*self.old)
                for rel, data in self.staging.items():
                    if data is not None:
                        self.write("ICLO_TMP/" + rel, data)
                r = self.patch(dict(with_vrx_on_path(), VRX_FAULT_AT=str(k),
                                    VRX_FAULT_SIGNAL=str(int(signal.SIGINT))), program)
                if r.status == 0:
                    break  # k lies beyond the run's last change
                self.assertEqual(r.status, -signal.SIGINT, r)
                self.assertNotIn(b"[done]", r.out, r)
                if self.pair() == new:
                    commits += 1
                    self.assertTrue(os.path.exists(self.path(UNDO)))
                    os.remove(self.path(UNDO))
                    self.write_pair(*self.old)
                self.assert_old_pair_and_nothing_left(r)
        self.assertEqual(r.status, 0)
        self.assertGreater(k, 5)
        self.assertGreater(commits, 0)


class OneRunAtATime(PatchTest):
    @harness.posix_only("Python's fcntl.flock holds the lock that vrxpatch takes")
    def test_a_second_run_changes_nothing(self):
        import fcntl
        self.write_pair(*make_pair([("a.txt", b"old")]))
        self.stage("a.txt", b"new")
        # A leftover the scan would name, in a folder the scan would print.
        self.stage("sub/b.txt", b"b")
        self.stage("sub/b.txt.dat", harness.container(b"b"))
        before = self.pair(), harness.snapshot(self.path("ICLO_TMP"))
        with open(self.path(PACK), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r = self.patch()
            self.assertEqual(r.status, 1, r)
            self.assertEqual(r.out, b"")
            # A lock without a writer's mark: its holder can't be named.
            self.assertEqual(r.err, b"ResBank.vrx: another vrx or vrxpatch is writing this pair; "
                                    b"run again when it has ended\n")
            self.assertEqual((self.pair(), harness.snapshot(self.path("ICLO_TMP"))), before)
            self.assertEqual(sorted(os.listdir(self.dir)), ["ICLO_TMP", PACK, INDEX])
        # The lock was all that stopped it, and it ends with its holder.
        self.assert_complete(self.patch(), (1, 1), (3, 3), folders=["sub"], found=[24])

    @harness.posix_only("a shell script stands in for vrx")
    def test_the_lock_is_held_while_the_children_run(self):
        self.write_pair(*make_pair([("a.txt", b"old")]))
        self.stage("a.txt", b"new")
        started, release = self.path("started"), self.path("release")
        # A vrx that says it runs, then waits to be let go.
        program = harness.waiting_vrx(self.path("tools"), started, release)
        env = dict(os.environ, VRX_THREADS="1")
        first = subprocess.Popen(harness.RUNNER + [program], cwd=self.dir, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            while not os.path.exists(started):
                self.assertIsNone(first.poll(), "the first run ended before its child ran")
                time.sleep(0.01)
            before = self.pair(), harness.snapshot(self.path("ICLO_TMP"))
            second = self.patch()
            self.assertEqual(second.status, 1, second)
            self.assertIn(b"another vrxpatch is patching this pair", second.err)
            self.assertEqual((self.pair(), harness.snapshot(self.path("ICLO_TMP"))), before)
        finally:
            with open(release, "wb"):
                pass
            out, err = first.communicate(timeout=600)
        self.assertEqual(first.returncode, 0, (out, err))
        self.assertEqual(self.extract()["a.txt"], b"new")


class NeverThroughALink(PatchTest):
    @harness.posix_only("symbolic links")
    def test_a_link_where_the_new_index_goes(self):
        outside = tempfile.mkdtemp(prefix="vrx-e2e-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        target = os.path.join(outside, "target")
        for target_exists in (False, True):
            with self.subTest(target_exists=target_exists):
                for f in (INDEX + ".new", target):
                    if os.path.lexists(f):
                        os.remove(f)
                shutil.rmtree(self.path("out"), ignore_errors=True)
                self.write_pair(*make_pair([("a.txt", b"old")]))
                self.stage("a.txt", b"new")
                if target_exists:
                    with open(target, "wb") as f:
                        f.write(b"outside")
                os.symlink(target, self.path(INDEX + ".new"))
                r = self.patch()
                self.assert_complete(r, (1, 1), (2, 2), found=[24])
                self.assertEqual(harness.snapshot(outside),
                                 {"target": b"outside"} if target_exists else {})
                self.assertFalse(os.path.islink(self.path(INDEX)))
                self.assertFalse(os.path.lexists(self.path(INDEX + ".new")))
                # Extraction leaves the disabled old entry out; it is listed.
                self.assertEqual(self.extract(), {"a.txt": b"new"})
                listed = self.vrx("-l", INDEX, "out")
                self.assertIn(b"(disabled)", listed.out, listed)

    @harness.posix_only("symbolic links")
    def test_what_stands_where_the_staging_or_the_work_folder_goes(self):
        outside = tempfile.mkdtemp(prefix="vrx-e2e-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        kept = os.path.join(outside, "kept")
        work_link = b"ResBank.vrx.work: a link where vrxpatch makes its work folder"

        def link(at, to):
            return lambda: os.symlink(to, self.path(at))

        def leftover(*entries):
            def make():
                os.mkdir(self.path(WORK))
                for name in entries:
                    if name.endswith("link"):
                        os.symlink(kept, self.path(WORK, *name.split("/")))
                    elif name.endswith("/"):
                        os.makedirs(self.path(WORK, *name.split("/")))
                    else:
                        self.write(WORK + "/" + name, b"left by a killed run")
            return make

        # (case, what the game folder gets, the text of a refusal or None)
        cases = [
            ("ICLO_TMP is a link", link("ICLO_TMP", outside),
             b"ICLO_TMP: a link; vrxpatch takes the files to import only from a folder ICLO_TMP "
             b"in the game folder: put the folder itself there\n"),
            ("the work folder is a link to a folder", link(WORK, outside), work_link),
            ("the work folder is a dangling link", link(WORK, os.path.join(outside, "none")),
             work_link),
            ("the work folder is a file", lambda: self.write(WORK, b"mine"),
             b"ResBank.vrx.work: not a folder, where vrxpatch makes its work folder"),
            ("a killed run's work folder",
             leftover("0.err", "link", "0/", "0/0.dat", "0/64.dat.tmp-1-2-ab", "0/link", "1/"),
             None),
            ("a folder in a killed run's work folder", leftover("0/", "0/0.dat", "0/sub/", "1/", "1/1.dat"),
             b"ResBank.vrx.work/0/sub: a folder in vrxpatch's work folder where it makes none; "
             b"move it out of ResBank.vrx.work\n"),
        ]
        for case, make, refusal in cases:
            with self.subTest(case):
                for name in ("ICLO_TMP", WORK, "out"):
                    at = self.path(name)
                    if os.path.islink(at) or os.path.isfile(at):
                        os.remove(at)
                    shutil.rmtree(at, ignore_errors=True)
                shutil.rmtree(outside)
                os.mkdir(outside)
                with open(kept, "wb") as f:
                    f.write(b"outside")
                pair = make_pair([("a.txt", b"old")])
                self.write_pair(*pair)
                make()
                if not os.path.islink(self.path("ICLO_TMP")):
                    self.stage("a.txt", b"new")
                game = harness.snapshot(self.dir)
                r = self.patch()
                self.assertEqual(harness.snapshot(outside), {"kept": b"outside"})
                if refusal is None:
                    self.assert_complete(r, (1, 1), (2, 2), found=[24])
                    self.assertFalse(os.path.lexists(self.path(WORK)))
                    self.assertEqual(self.extract(), {"a.txt": b"new"})
                else:
                    self.assertEqual(r.status, 1, r)
                    self.assertIn(refusal, r.err)
                    self.assertEqual(harness.snapshot(self.dir), game)

    @harness.posix_only("symbolic links")
    def test_a_pair_that_is_a_link_is_refused(self):
        # The pair lives elsewhere and the game folder holds links to it.
        outside = tempfile.mkdtemp(prefix="vrx-e2e-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        pack, index = make_pair([("a.txt", b"old")])
        for linked in (PACK, INDEX):
            with self.subTest(linked=linked):
                for f in (PACK, INDEX):
                    if os.path.lexists(self.path(f)):
                        os.remove(self.path(f))
                self.write_pair(pack, index)
                os.rename(self.path(linked), os.path.join(outside, linked))
                os.symlink(os.path.join(outside, linked), self.path(linked))
                self.stage("a.txt", b"new")
                r = self.patch()
                self.assertEqual(r.status, 1, r)
                self.assertIn(linked.encode() + b": a link;", r.err)
                self.assertTrue(os.path.islink(self.path(linked)))
                with open(os.path.join(outside, linked), "rb") as f:
                    self.assertEqual(f.read(), pack if linked == PACK else index)
                os.remove(self.path(linked))
                os.remove(os.path.join(outside, linked))


class Parallel(PatchTest):
    def test_children_at_once_give_the_bytes_of_children_one_by_one(self):
        old = [("d%d/f%02d.bin" % (i % 3, i), harness.pseudo_random(100 * i, i))
               for i in range(0, 40, 4)]
        old_pair = make_pair([(n.replace("/", "\\"), raw) for n, raw in old])
        staged = {"d%d/f%02d.bin" % (i % 3, i): harness.pseudo_random(37 * i, 100 + i)
                  for i in range(40)}
        failing = "d1/f22.bin"
        self.assertIn(failing, staged)
        # (case, a vrx that fails for one file in the middle)
        for case, fail in (("all succeed", False), ("one child fails", True)):
            runs = []
            for threads in (None, "1"):
                with self.subTest(case=case, threads=threads):
                    for folder in ("ICLO_TMP", "out"):
                        shutil.rmtree(self.path(folder), ignore_errors=True)
                    self.write_pair(*old_pair)
                    for rel, data in staged.items():
                        self.stage(rel, data)
                    env = with_vrx_on_path()
                    program = None
                    if fail:
                        if harness.WINDOWS:
                            continue
                        program = self.stand_in_vrx(b'[ "$3" = ICLO_TMP/%s ] && exit 3\n'
                                                    b'exec %s "$@"'
                                                    % (failing.encode(), harness.VRX.encode()))
                    if threads:
                        env["VRX_THREADS"] = threads
                    r = self.patch(env, program)
                    self.assertEqual(r.status, 1 if fail else 0, r)
                    out = re.sub(rb"\[time\]\d+ ms\Z", b"[time]", r.out)
                    runs.append((out, r.err, self.pair()))
            if len(runs) < 2:
                continue
            self.assertEqual(runs[0], runs[1])
            if fail:
                self.assertEqual(runs[0][2], old_pair)
                self.assertTrue(runs[0][1].endswith(
                    progress(failing)[:-len(b"building ICLO_TMP/d1/f22.bin\n")] +
                    b"exit status 3\n"), runs[0][1])
            else:
                self.assertEqual(r.err, progress(*sorted(
                    staged, key=lambda rel: rel.replace("/", SEP).encode())) + closing_line(40, 10))
                files = self.extract()
                self.assertEqual(files, staged)


    @harness.posix_only("a shell script stands in for vrx; /proc")
    def test_a_child_holds_no_pipe_of_another(self):
        # Children start on several threads at once: each must hold its own
        # error pipe only, or a reader would wait for a sibling's end too.
        self.write_pair(*make_pair([("old.bin", b"old")]))
        for k in range(16):
            self.stage("f%02d.bin" % k, b"new")
        logs = self.path("fds")
        os.mkdir(logs)
        program = self.stand_in_vrx(b'ls -l /proc/$$/fd > %s/"${3##*/}"\nexec %s "$@"'
                                    % (logs.encode(), harness.VRX.encode()))
        r = self.patch(dict(with_vrx_on_path(), VRX_THREADS="8"), program)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(len(os.listdir(logs)), 16)
        for name in os.listdir(logs):
            with open(os.path.join(logs, name)) as f:
                pipes = [line for line in f if "pipe:" in line]
            self.assertEqual(len(pipes), 1, (name, pipes))
            self.assertRegex(pipes[0], r" 2 -> pipe:")

    @harness.posix_only("a shell script stands in for vrx")
    def test_no_child_starts_behind_a_known_failure(self):
        self.write_pair(*make_pair([("old.bin", b"old")]))
        names = ["f%02d.bin" % i for i in range(30)]
        for name in names:
            self.stage(name, b"new " + name.encode())
        log = self.path("started")
        # f10 fails at once while f09, before it, runs long: the failure is
        # known before the calling thread takes it. The children behind it
        # are slower than a failure is to tell, but not than f09.
        program = self.stand_in_vrx(
            b'echo "$3" >> %s\n'
            b'case "$3" in ICLO_TMP/f09.bin) sleep 1;; ICLO_TMP/f10.bin) exit 3;;\n'
            b'ICLO_TMP/f1[1-9].bin|ICLO_TMP/f2*) sleep 0.1;; esac\n'
            b'exec %s "$@"' % (log.encode(), harness.VRX.encode()))
        for threads in (1, 4):
            with self.subTest(threads=threads):
                if os.path.exists(log):
                    os.remove(log)
                r = self.patch(dict(with_vrx_on_path(), VRX_THREADS=str(threads)), program)
                self.assertEqual(r.status, 1, r)
                self.assertTrue(r.err.endswith(b"exit status 3\n"), r)
                with open(log) as f:
                    started = [line.strip()[len("ICLO_TMP/"):] for line in f]
                self.assertEqual(sorted(started)[:11], names[:11])
                # Only those that other children were running beside it.
                behind = [name for name in started if name > "f10.bin"]
                self.assertLessEqual(len(behind), threads - 1, started)

class FindingVrx(PatchTest):
    @harness.posix_only("shell scripts stand in for vrx; test_windows covers the Windows lookup")
    def test_its_own_folder_then_absolute_path_entries(self):
        self.write_pair(*make_pair([("a.txt", b"old")]))
        before = self.pair()
        self.stage("a.txt", b"new")
        ran = self.path("ran")
        planted = b": > %s\nexit 3" % ran.encode()
        relay = b': > %s\nexec %s "$@"' % (ran.encode(), harness.VRX.encode())
        lone = harness.vrxpatch_in(self.path("lone"))
        real = os.path.dirname(harness.VRX)
        # (case, where vrxpatch is, PATH, {folder in the game folder: vrx script}, whether a
        # script runs, whether the import succeeds)
        cases = [
            ("a vrx in the game folder is not run", lone, ["", ".", real], {".": planted},
             False, True),
            ("nor one in a relative PATH entry", lone, ["", ".", "sub", "./sub"],
             {".": planted, "sub": planted}, False, False),
            ("its own folder comes before PATH", harness.VRXPATCH, [self.path("bad")],
             {"bad": planted}, False, True),
            ("the game folder is its own folder", None, [real], {".": relay}, True, True),
        ]
        for case, program, path, scripts, runs, succeeds in cases:
            with self.subTest(case):
                for f in ("vrx", "vrxpatch", "ran"):
                    if os.path.exists(self.path(f)):
                        os.remove(self.path(f))
                for folder, script in scripts.items():
                    self.stand_in_vrx(script, folder)
                program = program or self.path("vrxpatch")
                r = self.patch({"PATH": os.pathsep.join(path)}, program)
                self.assertEqual(os.path.exists(ran), runs, r)
                if succeeds:
                    self.assertEqual(r.status, 0, r)
                    self.assertIn(b"[done]~\n", r.out)
                    self.write_pair(*before)
                    os.remove(self.path(UNDO))
                else:
                    self.assertEqual(r.err, b"ICLO_TMP/a.txt\nICLO_TMP/a.txt\n" + NOT_FOUND)
                    self.assert_refused(r, before)


class Refused(PatchTest):
    def setUp(self):
        super().setUp()
        self.write_pair(*make_pair([("a.txt", b"old"), ("b", b"b" * 2000)], tail=True))
        self.before = self.pair()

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
                self.assertEqual(r.err, b"no " + named.encode() + b" here: run vrxpatch in the "
                                 b"game folder, the one that holds ResBank.vrx and ResBank.zdx\n")
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    @harness.posix_only("runs a copy of vrxpatch with an empty PATH")
    def test_vrx_not_found(self):
        lone = tempfile.mkdtemp(prefix="vrx-e2e-lone-")
        self.addCleanup(shutil.rmtree, lone, True)
        empty = os.path.join(lone, "empty")
        os.makedirs(empty)
        program = shutil.copy(harness.VRXPATCH, os.path.join(lone, "vrxpatch"))
        self.stage("a.txt", b"new")
        for args in ([], ["-q"]):
            with self.subTest(args=args):
                r = harness.run(program, args, self.dir, env={"PATH": empty})
                self.assert_refused(r, self.before)
                # -q too: the lines of the file that failed come before its error.
                self.assertEqual(r.err, b"ICLO_TMP/a.txt\nICLO_TMP/a.txt\n" + NOT_FOUND)

    @harness.posix_only("a shell script stands in for vrx")
    def test_a_failing_vrx_or_a_bad_container(self):
        # a.txt has an old entry: it is disabled in memory before vrx runs.
        # The child's standard input and output are the null device (vrxpatch
        # gets a line on its own input, which a child reading it would echo);
        # what it writes on its error stream comes before the exit status.
        lines = b"ICLO_TMP/a.txt\nICLO_TMP/a.txt\n"
        cases = [
            (b"exit 3", "err", lines + b"exit status 3\n"),
            (b"echo not for the console\nread line && echo read \"$line\" >&2\n"
             b"printf '\\nError: ICLO_TMP/a.txt: it went wrong\\n' >&2\nexit 1", "err",
             lines + b"\nError: ICLO_TMP/a.txt: it went wrong\nexit status 1\n"),
            (b"printf 'no line break' >&2\nkill -9 $$", "err",
             lines + b"no line break\nexit status 137\n"),
            # More than a pipe holds: read while the child writes, 16 KiB shown.
            (b"head -c 100000 /dev/zero | tr '\\0' x >&2\nexit 1", "err",
             lines + b"x" * 16384 + b"\n[83616 more bytes]\nexit status 1\n"),
            (b"printf short > \"$2\"", "err", b"ResBank.vrx.work/0/0.dat: not a container"),
            (b"printf 'ZOAGZIP0%030d' 0 > \"$2\"", "err",
             b"ResBank.vrx.work/0/0.dat: not a container"),
            (b"exit 0", "out", b"open ResBank.vrx.work/0/0.dat: "),
        ]
        self.stage("a.txt", b"new")
        for script, stream, text in cases:
            with self.subTest(script):
                program = self.stand_in_vrx(script)
                staged = harness.snapshot(self.path("ICLO_TMP"))
                r = self.patch(program=program, stdin=b"typed\n")
                self.assert_refused(r, self.before)
                self.assertTrue(r.err.startswith(lines), r)
                self.assertIn(text, getattr(r, stream))
                self.assertNotIn(b"not for the console", r.out + r.err)
                self.assertNotIn(b"typed", r.err)
                self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), staged)

    def test_a_full_disk_shows_the_reason_of_the_child(self):
        # The disk holds the pair and the staged files, and not a byte more:
        # no child can write its container, nor its reason into a file on
        # that disk. The first file's reason comes all the same, whatever
        # the number of children at once.
        game = self.small_disk("game", "1m")
        for name, data in zip((PACK, INDEX), self.before):
            with open(os.path.join(game, name), "wb") as f:
                f.write(data)
        for k in range(3):
            self.write("game/ICLO_TMP/f%d.bin" % k, harness.pseudo_random(3000, k))
        harness.fill_disk(os.path.join(game, "filler"))
        left = sorted(os.listdir(game))
        lines = b"ICLO_TMP%sf0.bin\n" % SEP.encode() * 2
        work = SEP.join([WORK, "0", "0.dat"]).encode()
        for threads in ("1", "3"):
            with self.subTest(threads=threads):
                r = harness.run(harness.VRXPATCH, [], game,
                                env=dict(with_vrx_on_path(), VRX_THREADS=threads))
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.err, lines + b"\nError: %s: %s\nexit status 1\n"
                                 % (work, harness.DISK_FULL), r)
                self.assertEqual(sorted(os.listdir(game)), left)
                for name, data in zip((PACK, INDEX), self.before):
                    with open(os.path.join(game, name), "rb") as f:
                        self.assertEqual(f.read(), data, name)

    def test_an_index_header_the_run_would_change(self):
        # The run writes version 1 and chunk size 512: any other value is
        # refused before anything changes.
        self.stage("a.txt", b"new")
        for version, chunk_size in ((2, 512), (1, 256), (0, 0)):
            with self.subTest(version=version, chunk_size=chunk_size):
                pack, index = self.before
                index = header(version, chunk_size) + index[8:]
                self.write(INDEX, index)
                staged = harness.snapshot(self.path("ICLO_TMP"))
                r = self.patch()
                self.assert_refused(r, (pack, index))
                self.assertEqual(r.err, b"ResBank.zdx: its header holds version %d and chunk "
                                 b"size %d, vrxpatch patches only an index of version 1 and "
                                 b"chunk size 512; nothing was changed\n" % (version, chunk_size))
                self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), staged)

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
                # What to do: cut back a longer pack; restore a shorter one.
                advice = (b"cut ResBank.vrx back to %d bytes and run again" % len(pack)
                          if len(bad) > len(pack) else b"restore both files from a backup")
                self.assertIn(advice, r.err)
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
        # A container of two chunks goes beyond; one of one chunk, the last
        # one reached, still gets in.
        for staged, fits in ((harness.pseudo_random(900, 3), False), (b"one", True)):
            with self.subTest(fits=fits):
                with open(self.path(PACK), "wb") as f:
                    f.truncate(total * RECORD)
                self.write(INDEX, index)
                shutil.rmtree(self.path("ICLO_TMP"), True)
                self.stage("staged.bin", staged)
                r = self.patch()
                if fits:
                    self.assertEqual(r.status, 0, r)
                    self.assertEqual(os.path.getsize(self.path(PACK)), (total + 1) * RECORD)
                    self.assertEqual(parse_index(self.read(INDEX))["chunk_total"], total + 1)
                    continue
                self.assertEqual(r.status, 1, r)
                self.assertIn(b"beyond 4 GiB", r.err)
                self.assertIn(b"compact the pair with \"vrx -c ResBank.vrx ResBank.vrx\"", r.err)
                self.assertEqual(os.path.getsize(self.path(PACK)), total * RECORD)
                self.assertEqual(self.read(INDEX), index)
                for left in (NOTE, UNDO, WORK):
                    self.assertFalse(os.path.lexists(self.path(left)), left)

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
