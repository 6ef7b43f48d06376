"""vrx -q (no banner, progress or per-file lines; a listing keeps its
table), vrx -l -v and -0 -v (each entry's stored and raw sizes, ratio and
CRC-32, then the totals), and the error of a folder given where the archive
goes."""

import os
import zlib

import harness
from harness import BANNER, COLUMNS, container, lay_pair, listing, make_pair, snapshot

FILES = [("a.txt", b"alpha " * 40), ("sub\\b.txt", b"beta\n"),
         ("c.bin", harness.pseudo_random(700, 3))]
VERBOSE_HEAD = (b"\n  offset   stored     raw        ratio  crc32    filename\n"
                b"==========================================================\n")


def ratio(stored, raw):
    return b"%.1f%%" % (stored * 100 / raw) if raw else b"-"


def column_line(offset, stored, raw, crc, name):
    """A -v line: raw and crc None where the entry has none."""
    return b"  %08x %-10u %-10s %-6s %-8s %s\n" % (
        offset, stored, b"-" if raw is None else b"%d" % raw,
        b"-" if raw is None else ratio(stored, raw),
        b"-" if crc is None else b"%08x" % crc, name.encode())


def totals(entries, stored, raw, stored_of_raw=None):
    stored_of_raw = stored if stored_of_raw is None else stored_of_raw
    return b"  %-8s %-10u %-10u %-6s %-8s %d entr%s\n" % (
        b"total", stored, raw, ratio(stored_of_raw, raw), b"", entries,
        b"y" if entries == 1 else b"ies")


class QuietTest(harness.TempDirTest):
    def setUp(self):
        super().setUp()
        self.pack, self.index = make_pair(FILES)
        self.write("ResBank.vrx", self.pack)
        self.write("ResBank.zdx", self.index)
        self.entries = harness.parse_index(self.index)["entries"]

    def table(self):
        return COLUMNS + b"".join(listing(first * 520, stored, name)
                                  for name, stored, first, _ in self.entries)

    def test_each_mode_keeps_only_its_table_questions_alerts_errors_and_summary(self):
        for rel, raw in FILES:
            self.write("src/" + rel.replace("\\", "/"), raw)
        compacted = (b"- kept 3 entries, dropped 0; the pack went from %d to %d bytes, 0 saved\n"
                     % (len(self.pack), len(self.pack)))
        # (arguments, standard input, status, standard output, standard error)
        rows = [
            (["-q", "-l", "ResBank.vrx"], b"", 0, None, b""),
            (["-l", "-q", "ResBank.zdx"], b"", 0, None, b""),
            (["-q", "ResBank.vrx", "out"], b"", 0, b"\n- 3 files found\n", b""),
            # Asked again: the questions stay, each answered no.
            (["-q", "ResBank.vrx", "out"], b"n\nn\nn\n", 0,
             b"".join(b'- the file "%s" already exists\n  do you want to overwrite it '
                      b"(y/N/all)? n\n" % n for n in (b"a.txt", b"sub" + harness.SEP.encode() +
                                                      b"b.txt", b"c.bin"))
             + b"\n- 3 files found\n", b""),
            (["-q", "-0", "ResBank.vrx"], b"", 0, b"\n- 3 files found\n", b""),
            (["-q", "-b", "New.vrx", "src"], b"", 0, b"\n- 3 files found\n", b""),
            (["-q", "-b", "one.dat", "src/sub/b.txt"], b"", 0, b"\n- 1 files found\n", b""),
            (["-q", "-l", "one.dat"], b"", 0,
             listing(0, len(container(b"beta\n")), "unpacked.dat") + b"\n- 1 files found\n", b""),
            (["-q", "-c", "ResBank.vrx", "Compact.vrx"], b"", 0,
             compacted + b"\n- 3 files found\n", b""),
            (["-q", "-l", "-f", "*.zz", "ResBank.vrx"], b"", 0, COLUMNS + b"\n- 3 files found\n",
             b'\nAlert: no file in the archive matches the pattern "*.zz"\n'),
            (["-q", "-l", "missing.vrx"], b"", 1, b"", None),
        ]
        for args, stdin, status, out, err in rows:
            with self.subTest(args=args, asked=bool(stdin)):
                r = self.vrx(*args, stdin=stdin)
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.out, self.table() + b"\n- 3 files found\n" if out is None
                                 else out, r)
                if err is None:
                    self.assertTrue(r.err.startswith(b"\nError: missing.vrx: "), r)
                else:
                    self.assertEqual(r.err, err, r)
        # What they wrote is what runs without -q write.
        self.assertEqual(harness.files_of(self.path("out")),
                         {rel.replace("\\", "/"): raw for rel, raw in FILES})
        # Nothing disabled: the compacted pack holds the same records.
        self.assertEqual(self.read("Compact.vrx"), self.pack)


class VerboseTest(harness.TempDirTest):
    def test_the_columns_and_totals_of_a_pair(self):
        pack, index = make_pair(FILES)
        self.write("ResBank.vrx", pack)
        self.write("ResBank.zdx", index)
        lines, stored_sum, raw_sum = [], 0, 0
        for (name, stored, first, _), (_, raw) in zip(harness.parse_index(index)["entries"],
                                                      FILES):
            lines.append(column_line(first * 520, stored, len(raw), zlib.crc32(raw), name))
            stored_sum += stored
            raw_sum += len(raw)
        table = VERBOSE_HEAD + b"".join(lines) + totals(3, stored_sum, raw_sum)
        only_b = (VERBOSE_HEAD + lines[1] +
                  totals(1, len(container(b"beta\n")), len(b"beta\n")))
        opened = b"- open ResBank.vrx\n- open ResBank.zdx\n" + harness.chunk_line()
        for args, out in ((["-l", "-v", "ResBank.vrx"], BANNER + opened + table),
                          (["-v", "-0", "ResBank.zdx"],
                           BANNER + opened.replace(b"vrx\n- open ResBank.zdx", b"zdx\n- open "
                                                   b"ResBank.vrx") + table),
                          (["-l", "-v", "-f", "sub/*", "ResBank.vrx"], BANNER + opened + only_b),
                          # -q keeps a listing's table, and a dry run's totals only.
                          (["-q", "-l", "-v", "ResBank.vrx"], table),
                          (["-q", "-0", "-v", "ResBank.vrx"], totals(3, stored_sum, raw_sum))):
            with self.subTest(args=args):
                r = self.vrx(*args)
                self.assertEqual((r.status, r.err), (0, b""), r)
                self.assertEqual(r.out, out + b"\n- 3 files found\n", r)

    def test_entries_stored_as_they_are_or_no_container_and_a_lone_container(self):
        plain = b"plain bytes stored as they are"
        pack, index = lay_pair([("plain.txt", plain), ("tiny", b"tiny"),
                                ("a.txt", container(b"alpha"))])
        self.write("odd.vrx", pack)
        self.write("odd.zdx", index)
        r = self.vrx("-q", "-l", "-v", "odd.vrx")
        self.assertEqual((r.status, r.err), (0, b""), r)
        a = len(container(b"alpha"))
        # Bytes without the magic are their own raw bytes, with no CRC-32;
        # 4 bytes are no container: neither is known.
        self.assertEqual(r.out, VERBOSE_HEAD +
                         column_line(0, len(plain), len(plain), None, "plain.txt") +
                         column_line(520, 4, None, None, "tiny") +
                         column_line(1040, a, 5, zlib.crc32(b"alpha"), "a.txt") +
                         totals(3, len(plain) + 4 + a, len(plain) + 5, len(plain) + a) +
                         b"\n- 3 files found\n")
        self.write("one.dat", container(b"one file"))
        r = self.vrx("-q", "-l", "-v", "one.dat")
        self.assertEqual((r.status, r.err), (0, b""), r)
        n = len(container(b"one file"))
        self.assertEqual(r.out, VERBOSE_HEAD +
                         column_line(0, n, 8, zlib.crc32(b"one file"), "unpacked.dat") +
                         totals(1, n, 8) + b"\n- 1 files found\n")

    def test_v_outside_a_listing_or_dry_run_is_refused(self):
        pack, index = make_pair(FILES)
        self.write("ResBank.vrx", pack)
        self.write("ResBank.zdx", index)
        self.write("src/a.txt", b"a")
        before = snapshot(self.dir)
        for args in (["-v", "ResBank.vrx", "out"], ["-b", "-v", "New.vrx", "src"],
                     ["-l", "-b", "-v", "New.vrx", "src"]):
            with self.subTest(args=args):
                r = self.vrx(*args)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, BANNER + b"\nError: -v goes with -l or -0\n", r)
                self.assertEqual(snapshot(self.dir), before)


class FolderFirstTest(harness.TempDirTest):
    def test_a_folder_where_the_archive_goes_says_the_archive_comes_first(self):
        pack, index = make_pair(FILES)
        self.write("ResBank.vrx", pack)
        self.write("ResBank.zdx", index)
        os.mkdir(self.path("work"))
        before = snapshot(self.dir)
        for args in (["work", "ResBank.vrx"], ["-l", "work"], ["-q", "-0", "work"]):
            with self.subTest(args=args):
                r = self.vrx(*args)
                self.assertEqual(r.status, 1, r)
                banner = b"" if "-q" in args else BANNER
                self.assertEqual(r.out, banner + b"\nError: work is a folder, not an archive: the "
                                 b"archive comes first, as in vrx ARCHIVE FOLDER\n", r)
                self.assertEqual(r.err, b"")
                self.assertEqual(snapshot(self.dir), before)
