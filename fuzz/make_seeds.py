#!/usr/bin/env python3
"""Writes the small seed inputs under corpus/. Run it from anywhere; the
files are committed, so this only matters when a seed is to change. Inputs
found by longer fuzzing runs lie beside these seeds, as they were found
(container/window_full_at_input_end_*); this script leaves them alone.

With the paths of the built vrx and vrxpatch as arguments it also writes the
seeds of the extraction targets, made by the project's own writers: a pair
that vrx rebuilds from a small tree, the same pair patched by vrxpatch (so
with disabled entries), and a lone container from vrx -b x.dat."""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent / "corpus"


def container(raw: bytes, flags: int = 0, optional: bytes = b"", raw_size=None) -> bytes:
    z = zlib.compressobj(1, zlib.DEFLATED, -15, 9, 0)
    stream = z.compress(raw) + z.flush()
    size = len(raw) if raw_size is None else raw_size
    head = b"ZOAGZIP1" + struct.pack("<I", size) + bytes([0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 0x0B])
    return head + optional + stream + struct.pack("<II", zlib.crc32(raw), len(raw))


def masked(name: str) -> bytes:
    units = name.encode("utf-16-le") + b"\0\0"
    return bytes(b ^ 0xAA if i % 2 == 0 else b for i, b in enumerate(units))


def entry(name: str, stored: int, first: int, count: int) -> bytes:
    return masked(name) + struct.pack("<III", stored, first, count) + bytes(24)


def header(file_count: int) -> bytes:
    return struct.pack("<IIIIII", 1, 512, 3, 0, file_count, 0)


def bytewise(name: str) -> bytes:
    """The byte-per-unit mask that earlier importers wrote."""
    return b"".join(bytes([b ^ 0xAA, 0]) for b in name.encode()) + b"\xaa\x00"


def staged(names, index: bytes) -> bytes:
    """A patch_index input: the staged names, then the index."""
    out = bytes([len(names)])
    for n in names:
        out += bytes([len(n.encode())]) + n.encode()
    return out + index


def frame(tag: bytes, body: bytes) -> bytes:
    """An undo record's frame: tag, length, body, CRC-32 of the three."""
    head = tag + struct.pack("<I", len(body)) + body
    return head + struct.pack("<I", zlib.crc32(head))


def step(before, after, regions) -> bytes:
    """A STEP frame: the two states (index length, pack length, index CRC)
    and the regions, (offset, bytes) raw or (offset, length, fill byte)."""
    body = struct.pack("<QQI", *before) + struct.pack("<QQI", *after)
    body += struct.pack("<I", len(regions))
    for r in regions:
        if len(r) == 2:
            body += struct.pack("<QIB", r[0], len(r[1]), 0) + r[1]
        else:
            body += struct.pack("<QIBB", r[0], r[1], 1, r[2])
    return frame(b"STEP", body)


UNDO_STEPS = (step((100, 0, 1), (300, 1040, 2), [(0, bytes(24)), (100, 200, 0xFF),
                                                 (24, masked("a.txt")[:-2])])
              + step((300, 1040, 2), (400, 2080, 3), [(0, header(2)), (50, b"\x10\x20")]))

SEEDS = {
    "container": {
        "empty": container(b""),
        "abc": container(b"abc"),
        "text": container(b"anrs\\10359.ani " * 20),
        "optional_fields": container(b"hello", 2 | 4 | 8 | 16, b"\x02\x00xyname\0comment\0\x12\x34"),
        "short_raw_size": container(b"abcdef", raw_size=3),
        "raw14": b"not a containe",
        "thirteen": b"ZOAGZIP1\0\0\0\0\x1f",
    },
    "index": {
        "two_entries": header(2) + entry("anrs\\10359.ani", 40, 0, 1) + entry("\u00e9", 600, 1, 2)
        + b"\xff" * 64,
        "header_only": header(0),
        "absurd_count": header(0xFFFFFFFF) + entry("a", 40, 0, 1),
        "cut_name": header(1) + masked("abc")[:5],
    },
    "patch_index": {
        "first_of_two": staged(["b.txt"], header(4) + entry("x\\b.txt", 40, 0, 1)
                               + entry("xb.txt", 40, 1, 1) + entry("b.txt", 40, 2, 1)
                               + entry("b.txt", 40, 3, 1) + b"\xff" * 32),
        "three_look_ups": staged(["a", "a", "a"], header(2) + entry("a", 40, 0, 1)
                                 + entry("a", 40, 1, 1)),
        "bytewise_entry": staged(["d\u00e9j\u00e0"], header(1) + bytewise("d\u00e9j\u00e0")
                                 + struct.pack("<III", 40, 0, 1) + bytes(24)),
        "cut_entries": staged(["a"], header(2) + entry("a", 40, 0, 1)),
        "no_names": staged([], header(1) + entry("a", 40, 0, 1)),
    },
    "undo_record": {
        "two_steps": b"VRXPUNDO" + UNDO_STEPS,
        "undo_begun": b"VRXPUNDO" + UNDO_STEPS + frame(b"UNDO", b""),
        "torn": b"VRXPUNDO" + UNDO_STEPS[:-9],
        "no_record": b"VRXPUND0" + UNDO_STEPS,
    },
    "name": {
        "path": masked("anrs\\10359.ani"),
        "e_acute": masked("\u00e9"),
        "surrogates": masked("x\U0001F600y"),
        "too_long": masked("a" * 256),
    },
}

for folder, files in SEEDS.items():
    (HERE / folder).mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (HERE / folder / name).write_bytes(data)


def pair_input(options: int, index: bytes, pack: bytes) -> bytes:
    """The input of fuzz_extract_pair: options, index length, index, pack."""
    return bytes([options]) + struct.pack("<I", len(index)) + index + pack


def tool_seeds(vrx: str, vrxpatch: str) -> None:
    work = pathlib.Path(tempfile.mkdtemp(prefix="vrx-seeds-"))
    try:
        def run(*args):
            env = dict(os.environ, PATH=str(pathlib.Path(vrx).parent) + os.pathsep + os.environ["PATH"])
            subprocess.run(args, cwd=work, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

        tree = {"a.txt": b"alpha\n" * 40, "sub/b.bin": bytes(range(256)) * 5, "sub/deeper/empty": b"",
                "\u00e9t\u00e9.txt": "non-ASCII\n".encode()}
        for rel, data in tree.items():
            (work / "src" / rel).parent.mkdir(parents=True, exist_ok=True)
            (work / "src" / rel).write_bytes(data)
        run(vrx, "-b", "ResBank.vrx", "src")
        run(vrx, "-b", "one.dat", "src/a.txt")
        rebuilt = ((work / "ResBank.zdx").read_bytes(), (work / "ResBank.vrx").read_bytes())
        # vrxpatch appends behind the index as it finds it: without the reserve
        # tail, the patched index reads on to its new entries.
        (work / "ResBank.zdx").write_bytes(rebuilt[0][:-210000])
        (work / "ICLO_TMP").mkdir()
        (work / "ICLO_TMP" / "a.txt").write_bytes(b"patched alpha\n")
        run(vrxpatch)
        patched = ((work / "ResBank.zdx").read_bytes(), (work / "ResBank.vrx").read_bytes())
        # The reserve tail stays out of the seeds: it is never read.
        seeds = {
            "rebuilt": pair_input(0, rebuilt[0][:-210000], rebuilt[1]),
            "rebuilt_dry_run_filtered": pair_input(2 | 4, rebuilt[0][:-210000], rebuilt[1]),
            "patched": pair_input(0, patched[0], patched[1]),
            "patched_list": pair_input(1, patched[0], patched[1]),
        }
        folder = HERE / "extract_pair"
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        folder = HERE / "extract_lone"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "one").write_bytes((work / "one.dat").read_bytes())
        (folder / "short").write_bytes((work / "one.dat").read_bytes()[:40])
    finally:
        shutil.rmtree(work, True)


if len(sys.argv) == 3:
    tool_seeds(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
