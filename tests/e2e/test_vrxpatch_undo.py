"""vrxpatch --undo and --dry-run: runs taken back one by one from the undo
record, byte for byte, and a dry run that shows a run without changing
anything."""

import os
import re
import shutil
import struct
import subprocess
import time
import zlib

import harness
from harness import SEP, make_pair, parse_index
from test_vrxpatch import INDEX, NOTE, PACK, UNDO, WORK, PatchTest, name_offsets, with_vrx_on_path

NOTHING = b"nothing to take back: "


def undo_lines(got, enabled, removed, out):
    """The stdout of an undo up to the [time] line's number."""
    text = b"[got]%d %d \n" % got
    text += b"".join(b"[enabled] %d %s\n" % (q, n.encode()) for q, n in enabled)
    text += b"".join(b"[removed] %s\n" % n.encode() for n in removed)
    return text + b"[out]%d %d \n[done]~\n[time]" % out


def counts(index):
    info = parse_index(index)
    return info["chunk_total"], info["file_count"]


class UndoTest(PatchTest):
    """A game folder patched twice, the pair and record kept after each step."""

    def setUp(self):
        super().setUp()
        self.p0 = make_pair([("a.txt", b"old a"), ("keep", b"k" * 700)], tail=True)
        self.write_pair(*self.p0)
        self.stage("a.txt", b"first a")
        self.stage("sub/b.txt", b"b" * 900)
        self.assertEqual(self.patch().status, 0)
        self.p1, self.r1 = self.pair(), self.read(UNDO)
        shutil.rmtree(self.path("ICLO_TMP"))
        self.stage("a.txt", b"second a")
        self.stage("c.txt", b"c")
        self.assertEqual(self.patch().status, 0)
        self.p2, self.r2 = self.pair(), self.read(UNDO)

    def undo(self, env=None):
        return self.patch(env, args=["--undo"])

    def assert_undone(self, r, expected):
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.err, b"")
        self.assertEqual(r.out[:len(expected)], expected, r)
        self.assertRegex(r.out[len(expected):], rb"\A\d+ ms\Z")

    def assert_unchanged(self, r, text):
        self.assertEqual(r.status, 1, r)
        self.assertIn(text, r.err)
        self.assertTrue(r.err.endswith(b"; nothing was changed\n"), r)


class Undo(UndoTest):
    def test_each_undo_takes_one_run_back_byte_for_byte(self):
        # A few bytes per file: the reserve tail the new entries went over
        # is one fill, not a copy.
        self.assertLess(len(self.r1), 200)
        self.assertEqual(self.r2[:len(self.r1)], self.r1)
        self.assertLess(len(self.r2) - len(self.r1), 200)
        staging = harness.snapshot(self.path("ICLO_TMP"))

        r = self.undo()
        self.assert_undone(r, undo_lines(counts(self.p2[1]),
                                         [(name_offsets(self.p1[1])[2], "a.txt")],
                                         ["a.txt", "c.txt"], counts(self.p1[1])))
        self.assertEqual((self.pair(), self.read(UNDO)), (self.p1, self.r1))

        r = self.undo()
        self.assert_undone(r, undo_lines(counts(self.p1[1]), [(24, "a.txt")],
                                         ["a.txt", "sub\\b.txt"], counts(self.p0[1])))
        self.assertEqual(self.pair(), self.p0)
        # The game folder is as before the first run: the record is gone too.
        self.assertEqual(sorted(os.listdir(self.dir)), ["ICLO_TMP", PACK, INDEX])
        self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), staging)

        before = harness.snapshot(self.dir)
        r = self.undo()
        self.assert_unchanged(r, NOTHING + b"there is no ResBank.vrx.undo")
        self.assertEqual(harness.snapshot(self.dir), before)

    def test_an_index_shorter_than_its_header_is_refused_by_every_mode(self):
        # Read as zeros, a cut header counts no entries: a run would write an
        # index of the staged files alone, with no way back.
        pack, index = self.p2
        for length in range(24):
            for mode in ([], ["--dry-run"], ["--undo"]):
                with self.subTest(length=length, mode=mode):
                    self.write_pair(pack, index[:length])
                    before = harness.snapshot(self.dir)
                    r = self.patch(args=mode)
                    self.assertEqual(r.status, 1, r)
                    self.assertEqual(r.err, b"ResBank.zdx: %d bytes, shorter than the 24-byte "
                                     b"header of an index: it was cut or is no index; put it "
                                     b"back from a backup; nothing was changed\n" % length)
                    self.assertNotIn(b"[out]", r.out)
                    self.assertEqual(harness.snapshot(self.dir), before)

    def test_an_undo_that_fails_leaves_the_record_as_it_was(self):
        # A game folder where no file can be made: the undo's rollback note
        # fails after its marker would have gone into the record.
        game = self.small_disk("full", "1m", inodes=4)
        for name, data in ((PACK, self.p2[0]), (INDEX, self.p2[1]), (UNDO, self.r2)):
            with open(os.path.join(game, name), "wb") as f:
                f.write(data)
        before = harness.snapshot(game)
        r = harness.run(harness.VRXPATCH, ["--undo"], game, env=with_vrx_on_path())
        self.assertEqual(r.status, 1, r)
        self.assertTrue(r.err.startswith(b"create ResBank.vrx.rollback: "), r)
        self.assertEqual(harness.snapshot(game), before)

    def test_a_pair_changed_since_the_last_run_is_refused(self):
        pack, index = self.p2
        flipped = bytearray(index)
        flipped[30] ^= 1
        # (case, the pair another program left)
        changes = [
            ("a byte of the index", (pack, bytes(flipped))),
            ("a longer index", (pack, index + b"\0")),
            ("a record more in the pack", (pack + bytes(harness.RECORD), index)),
            ("the pair before the last run, restored from a copy, and then one more record",
             (self.p1[0] + bytes(harness.RECORD), self.p1[1])),
        ]
        for case, pair in changes:
            with self.subTest(case):
                self.write_pair(*pair)
                before = harness.snapshot(self.dir)
                self.assert_unchanged(self.undo(), b"ResBank.vrx.undo: the pair is not as the "
                                                   b"last vrxpatch run left it (")
                self.assertEqual(harness.snapshot(self.dir), before)

    def test_after_a_rebuild_the_record_is_stale_and_starts_afresh(self):
        self.write("src/a.txt", b"rebuilt")
        r = self.vrx("-b", PACK, "src", stdin=b"all\n")
        self.assertEqual(r.status, 0, r)
        rebuilt = self.pair()
        before = harness.snapshot(self.dir)
        r = self.undo()
        self.assert_unchanged(r, b"it was rebuilt, compacted or changed by another program since")
        self.assertEqual(harness.snapshot(self.dir), before)

        # The next run's record holds its own step alone.
        self.assertEqual(self.patch().status, 0)
        self.assertLess(len(self.read(UNDO)), len(self.r1) + 100)
        r = self.undo()
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.pair(), rebuilt)
        self.assertFalse(os.path.exists(self.path(UNDO)))

    def test_a_record_that_is_not_whole_or_not_a_record(self):
        body_end = len(self.r2) - 4
        # The last frame's body, one byte changed and its check made anew:
        # whole, but it gives back another index.
        lying = bytearray(self.r2)
        lying[body_end - 1] ^= 1
        step_at = len(self.r1)
        lying[body_end:] = struct.pack("<I", zlib.crc32(bytes(lying[step_at:body_end])))
        # (case, pair, record, what the undo does: the pair it gives back, or
        # the text of its refusal)
        rows = [
            # A kill while the second run appended its step, before its
            # commit: the pair is the first run's, and that run is taken back.
            ("a torn last step", self.p1, self.r2[:len(self.r2) - 7], self.p0),
            ("a torn step's head", self.p1, self.r2[:len(self.r1) + 5], self.p0),
            # A kill after the step was whole but before the commit.
            ("a step whose run never committed", self.p1, self.r2, self.p0),
            ("a step whose check fails", self.p2,
             self.r2[:body_end - 1] + bytes([self.r2[body_end - 1] ^ 1]) + self.r2[body_end:],
             b"ResBank.vrx.undo: the pair is not as the last vrxpatch run left it"),
            ("a step that gives back another index", self.p2, bytes(lying),
             b"ResBank.vrx.undo: its last step does not fit the pair (the index it gives back "
             b"has another checksum)"),
            ("a file that is no record", self.p2, b"VRXPUND0" + self.r2[8:],
             b"ResBank.vrx.undo: not an undo record of vrxpatch"),
            ("the magic alone", self.p2, self.r2[:8],
             NOTHING + b"ResBank.vrx.undo holds no run that changed the pair as it is now"),
            ("an empty file", self.p2, b"", b"ResBank.vrx.undo: not an undo record"),
        ]
        for case, pair, record, outcome in rows:
            with self.subTest(case):
                self.write_pair(*pair)
                self.write(UNDO, record)
                before = harness.snapshot(self.dir)
                r = self.undo()
                if isinstance(outcome, bytes):
                    self.assert_unchanged(r, outcome)
                    self.assertEqual(harness.snapshot(self.dir), before)
                else:
                    self.assertEqual(r.status, 0, r)
                    self.assertEqual(self.pair(), outcome)
                    self.assertFalse(os.path.exists(self.path(UNDO)))

    @harness.posix_only("Python's fcntl.flock holds the lock that vrxpatch takes")
    def test_an_undo_waits_for_no_writer(self):
        import fcntl
        before = harness.snapshot(self.dir)
        with open(self.path(PACK), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r = self.undo()
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.err, b"ResBank.vrx: another vrx or vrxpatch is writing this pair; "
                                b"run again when it has ended\n")
        self.assertEqual(harness.snapshot(self.dir), before)

    def back_to_second_patch(self):
        """The folder as the second patch left it, before any undo."""
        for f in (NOTE, INDEX + ".new"):
            if os.path.exists(self.path(f)):
                os.remove(self.path(f))
        self.write_pair(*self.p2)
        self.write(UNDO, self.r2)

    def test_a_kill_at_every_change_of_an_undo(self):
        # Killed anywhere, the undo leaves the pair as the second run left
        # it, or as the first did (its pack perhaps not cut back yet); run
        # again, it ends with the first run's pair and record. Killed after
        # its last change (in the sync behind it), it is done already.
        kills = 0
        for k in range(1, 100):
            with self.subTest(k=k):
                self.back_to_second_patch()
                staging = harness.snapshot(self.path("ICLO_TMP"))
                r = self.undo(dict(with_vrx_on_path(), VRX_FAULT_AT=str(k)))
                self.assertIn(r.status, (0,) + harness.FAULT_EXITS, r)
                pack, index = self.pair()
                if index == self.p2[1]:
                    self.assertEqual(pack, self.p2[0])
                else:
                    self.assertEqual(index, self.p1[1])
                    self.assertIn(pack, (self.p1[0], self.p2[0]))
                if r.status != 0 and self.read(UNDO) != self.r1:
                    again = self.undo()
                    self.assertEqual(again.status, 0, again)
                self.assertEqual((self.pair(), self.read(UNDO)), (self.p1, self.r1))
                self.assertEqual(sorted(os.listdir(self.dir)), ["ICLO_TMP", PACK, UNDO, INDEX])
                self.assertEqual(harness.snapshot(self.path("ICLO_TMP")), staging)
                # And the run before it goes back as well.
                self.assertEqual(self.undo().status, 0)
                self.assertEqual(self.pair(), self.p0)
            if r.status == 0:
                break
            kills += 1
        else:
            self.fail("every undo was ended")
        # The marker, the note, the new index and its rename, the pack's cut,
        # the note's removal and the record's cut.
        self.assertGreaterEqual(kills, 8)

    def test_a_run_after_a_killed_undo_keeps_the_record_right(self):
        # Killed before its commit or after it, an undo leaves a record that
        # the next run appends to as if the undo had not begun, or had ended.
        outcomes = set()
        for k in range(1, 100):
            with self.subTest(k=k):
                self.back_to_second_patch()
                r = self.undo(dict(with_vrx_on_path(), VRX_FAULT_AT=str(k)))
                if r.status == 0:
                    break
                committed = self.read(INDEX) == self.p1[1]
                outcomes.add(committed)
                self.assertEqual(self.patch().status, 0)
                r = self.undo()
                self.assertEqual(r.status, 0, r)
                self.assertEqual(self.pair(), self.p1 if committed else self.p2)
                self.assertEqual(self.undo().status, 0)
                self.assertEqual(self.pair(), self.p0 if committed else self.p1)
        self.assertEqual(outcomes, {False, True})


class DryRun(PatchTest):
    def setUp(self):
        super().setUp()
        self.write_pair(*make_pair([("a.txt", b"old a"), ("sub\\b.txt", b"old b"),
                                    ("anrs\\x.ani", b"x")], tail=True))
        self.stage("a.txt", b"new a")
        self.stage("sub/b.txt", b"new b")
        self.stage("new/c.txt", b"c")
        self.stage("Anrs/X.ani", b"other case")
        self.stage("new/d", b"d")
        self.stage("new/d.dat", harness.container(b"d"))
        # A vrx that only says it ran.
        self.log = self.path("tools", "log")
        if harness.WINDOWS:
            self.logging = harness.stand_in_vrx(self.path("tools"),
                                                ["log " + harness.windows_path(self.log)])
        else:
            self.logging = self.stand_in_vrx(b'echo "$@" >> %s' % self.log.encode())

    def dry_run(self, flag="--dry-run"):
        # The stand-in beside it is the vrx it would start.
        return self.patch(None, self.logging, [flag])

    def test_it_shows_the_run_and_changes_nothing(self):
        before = harness.snapshot(self.dir)
        for flag in ("--dry-run", "-n"):
            with self.subTest(flag):
                r = self.dry_run(flag)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(harness.snapshot(self.dir), before)
                self.assertFalse(os.path.exists(self.log))
        staged = ["Anrs/X.ani", "a.txt", "new/c.txt", "new/d", "sub/b.txt"]
        offsets = name_offsets(self.read(INDEX))
        found = {"a.txt": offsets[0], "sub/b.txt": offsets[1]}
        lines = b"".join(b"[ICLO_TMP%s%s]\n" % (SEP.encode(), f) for f in (b"Anrs", b"new", b"sub"))
        lines += b"[got]3 3 \n"
        for rel in staged:
            lines += ("ICLO_TMP/" + rel).replace("/", SEP).encode() + b"\n"
            if rel in found:
                lines += b"[found] %d\n" % found[rel]
        self.assertEqual(r.out, lines + b"Dry run: 5 files would be imported, 2 old entries "
                                        b"disabled; nothing was changed\n")

        # The run does what the dry run showed, with the same alerts.
        run = self.patch()
        self.assertEqual(run.status, 0, run)
        self.assertEqual([l for l in run.out.split(b"\n") if l.startswith(b"[") and b"]" in l][:-3],
                         [l for l in r.out.split(b"\n") if l.startswith(b"[")])
        self.assertTrue(run.err.startswith(r.err), (run.err, r.err))
        self.assertIn(b"\nAlert: Anrs\\X.ani differs from the entry anrs\\x.ani", r.err)
        self.assertIn(b"d.dat is left out", r.err)

    def test_nothing_staged(self):
        shutil.rmtree(self.path("ICLO_TMP"))
        before = harness.snapshot(self.dir)
        r = self.dry_run()
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.err.startswith(b"\nAlert: there is no folder ICLO_TMP"), r)
        self.assertEqual(r.out, b"Dry run: 0 files would be imported, 0 old entries disabled; "
                                b"nothing was changed\n")
        self.assertEqual(harness.snapshot(self.dir), before)

    def test_what_the_run_refuses_it_refuses_alike(self):
        pack, index = self.pair()
        for case, pair in (("an index of version 2", (pack, harness.header(2) + index[8:])),
                           ("a pack shorter than its index", (pack[:-harness.RECORD], index)),
                           ("a pack longer, with no note", (pack + b"\0", index))):
            with self.subTest(case):
                self.write_pair(*pair)
                before = harness.snapshot(self.dir)
                r = self.dry_run()
                self.assertEqual(r.status, 1, r)
                self.assertEqual(harness.snapshot(self.dir), before)
                run = self.patch()
                self.assertEqual(run.status, 1, run)
                self.assertEqual((r.out, r.err), (run.out, run.err))

    def test_a_killed_run_is_no_error(self):
        # Its records behind the index's and its note: the run would cut
        # them back first.
        expected = self.dry_run()
        pack, index = self.pair()
        self.write_pair(pack + bytes(3 * harness.RECORD), index)
        self.write(NOTE, b"VRXPNOTE" + struct.pack("<Q", len(pack)))
        os.mkdir(self.path(WORK))
        before = harness.snapshot(self.dir)
        r = self.dry_run()
        self.assertEqual((r.status, r.out, r.err), (0, expected.out, expected.err))
        self.assertEqual(harness.snapshot(self.dir), before)

    @harness.posix_only("a shell script stands in for vrx")
    def test_a_run_in_progress_is_no_error(self):
        expected = self.dry_run()
        started, release = self.path("started"), self.path("release")
        program = harness.waiting_vrx(self.path("held"), started, release)
        first = subprocess.Popen(harness.RUNNER + [program], cwd=self.dir,
                                 env=dict(os.environ, VRX_THREADS="1"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            while not os.path.exists(started):
                self.assertIsNone(first.poll(), "the run ended before its child ran")
                time.sleep(0.01)
            r = self.dry_run()
            self.assertEqual((r.status, r.out, r.err), (0, expected.out, expected.err))
        finally:
            with open(release, "wb"):
                pass
            out, err = first.communicate(timeout=600)
        self.assertEqual(first.returncode, 0, (out, err))
        self.assertFalse(os.path.exists(self.log))


if __name__ == "__main__":
    import unittest
    unittest.main()
