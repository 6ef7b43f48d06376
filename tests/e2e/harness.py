"""Shared pieces of the end-to-end tests: running the built programs, and an
independent writer of archive bytes for fixtures.

Settings (environment):
  VRX_BIN, VRXPATCH_BIN  the programs under test
  VRX_RUNNER             a command prefix, e.g. "wine"; empty for native runs
  VRX_TARGET             "native" or "windows"
  VRX_VERSION            the project version that CMake gave the programs
"""

import os
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
import zlib

VRX = os.environ.get("VRX_BIN", "")
# A native vrx beside a Windows one under test, or "": the two must agree.
NATIVE_VRX = os.environ.get("VRX_NATIVE_BIN", "")
VRXPATCH = os.environ.get("VRXPATCH_BIN", "")
RUNNER = shlex.split(os.environ.get("VRX_RUNNER", ""))
TARGET = os.environ.get("VRX_TARGET", "native")
WINDOWS = TARGET == "windows"
# The project version from CMake, which the programs must report.
VERSION = os.environ.get("VRX_VERSION", "").encode()
SEP = "\\" if WINDOWS else "/"
# How the fault seam's end of a process (VRX_FAULT_AT) shows: under wine at
# times a crash, or a kill by its server, while worker threads still run.
FAULT_EXITS = (99, -signal.SIGSEGV, -signal.SIGKILL) if WINDOWS else (99,)

BANNER = (
    b"\nIronclash VRX/ZDX/DAT files extractor/rebuilder 0.4.2\n"
    b"by the vrx project's own developers\n"
    b"e-mail: none, the project has no e-mail address\n"
    b"web: none, the project has no web site\n"
    b"\n"
)
MAGIC = b"ZOAGZIP1"
CHUNK = 512
RECORD = 520
TAIL = 210000


def posix_only(reason):
    """Skips a test on the Windows build, by name and with its reason."""
    return unittest.skipIf(WINDOWS, "POSIX only: " + reason)


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        # Windows consoles may end lines with CR LF; the tests compare LF.
        self.out = (proc.stdout or b"").replace(b"\r\n", b"\n")
        self.err = (proc.stderr or b"").replace(b"\r\n", b"\n")

    def __repr__(self):
        return "status=%r\nout=%r\nerr=%r" % (self.status, self.out, self.err)


def run(program, args, cwd, stdin=b"", env=None, preexec=None, runner=None,
        stdout=subprocess.PIPE):
    """preexec runs in the child just before the program starts (POSIX);
    runner, when given, replaces the command prefix (RUNNER); stdout, when
    given, is the program's standard output instead of a pipe."""
    cmd = (RUNNER if runner is None else runner) + [program] + [str(a) for a in args]
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(cmd, cwd=cwd, input=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, env=full_env, timeout=600,
                          preexec_fn=preexec)
    return Result(proc)


def vrx(args, cwd, stdin=b"", env=None):
    return run(VRX, args, cwd, stdin, env)


# The interrupts a run ends by, its temp files removed (POSIX): SIGPIPE
# stands for a console pipe whose reader went away.
INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE)
# tests/support/signal_at_exit.c, built beside native programs.
SIGNAL_AT_EXIT_LIB = os.environ.get("VRX_SIGNAL_AT_EXIT_LIB", "")


def interrupt_every_phase(test, args, cwd, reset, outcome, stdin=b"", env=None):
    """Runs vrx args once for each interrupt at each phase: at each change
    on disk in turn (the fault seam's signal mode), then at the end of the
    process's exit, after its static objects are gone. reset() puts the
    files back before each run; outcome(phase, result) checks what a run
    left and names it. Every run must end by its signal, with nothing on
    standard error (a sanitizer's report included). Returns the outcomes,
    phase by phase; the last phase is "exit"."""
    outcomes = []

    def one(phase, sig, extra):
        reset()
        r = run(VRX, args, cwd, stdin, dict(env or {}, **extra))
        if r.status == 0 and phase != "exit":
            return False  # beyond the run's last change
        test.assertEqual(r.status, -sig, (phase, sig, r))
        test.assertEqual(r.err, b"", (phase, sig, r))
        outcomes.append((phase, outcome(phase, r)))
        return True

    for k in range(1, 10000):
        reached = [one(k, sig, {"VRX_FAULT_AT": str(k), "VRX_FAULT_SIGNAL": str(int(sig))})
                   for sig in INTERRUPTS]
        if not any(reached):
            break
        test.assertTrue(all(reached), (k, reached))  # the same changes, whatever the signal
    test.assertTrue(SIGNAL_AT_EXIT_LIB, "VRX_SIGNAL_AT_EXIT_LIB names no library")
    # The library comes before a sanitizer's runtime, which checks that it is first.
    asan = (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
    for sig in INTERRUPTS:
        one("exit", sig, {"LD_PRELOAD": SIGNAL_AT_EXIT_LIB, "SIGNAL_AT_EXIT": str(int(sig)),
                          "ASAN_OPTIONS": asan})
    return outcomes


def vrxpatch(cwd, env=None, args=()):
    return run(VRXPATCH, list(args), cwd, b"", env)


def vrxpatch_in(folder):
    """A second vrxpatch, in folder: it looks for vrx there first, before the
    PATH, so a stand-in vrx beside it (or none) is what it finds."""
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, os.path.basename(VRXPATCH))
    if os.path.exists(target):
        return target
    try:
        os.link(VRXPATCH, target)
    except OSError:
        shutil.copy(VRXPATCH, target)
    return target


def windows_path(path):
    """A host path as wine's Windows programs name it (drive Z: is '/')."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# tests/support/stand_in_vrx.cpp, built beside the Windows programs.
STAND_IN = os.environ.get("VRX_STAND_IN", "")


def stand_in_vrx(folder, steps):
    """A vrx.exe in folder that follows steps, the lines of its vrx.steps
    (see tests/support/stand_in_vrx.cpp), and a vrxpatch beside it, which
    finds it first: that vrxpatch's path. Windows build only."""
    assert STAND_IN, "VRX_STAND_IN names no stand-in vrx"
    os.makedirs(folder, exist_ok=True)
    shutil.copy(STAND_IN, os.path.join(folder, "vrx.exe"))
    with open(os.path.join(folder, "vrx.steps"), "wb") as f:
        f.write("".join(step + "\r\n" for step in steps).encode())
    return vrxpatch_in(folder)


def waiting_vrx(folder, started, release):
    """A stand-in vrx in folder that makes the file started, waits until the
    file release exists and then runs the real vrx; a vrxpatch beside it,
    which finds it first: that vrxpatch's path."""
    os.makedirs(folder, exist_ok=True)
    if WINDOWS:
        return stand_in_vrx(folder, ["touch " + windows_path(started),
                                     "wait " + windows_path(release), "run " + windows_path(VRX)])
    else:
        script = os.path.join(folder, "vrx")
        with open(script, "wb") as f:
            f.write(b'#!/bin/sh\ntouch %s\nwhile [ ! -e %s ]; do sleep 0.01; done\n'
                    b'exec %s "$@"\n' % (started.encode(), release.encode(), VRX.encode()))
        os.chmod(script, 0o755)
    return vrxpatch_in(folder)


class TempDirTest(unittest.TestCase):
    """Each test runs in a fresh folder of its own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vrx-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, rel, data):
        full = self.path(*rel.split("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return full

    def read(self, rel):
        with open(self.path(*rel.split("/")), "rb") as f:
            return f.read()

    def vrx(self, *args, stdin=b"", cwd=None):
        return vrx(list(args), cwd or self.dir, stdin)

    def small_disk(self, rel, size, inodes=None):
        """A tmpfs of size (mount's form, e.g. "512k") at the new folder rel,
        unmounted at the end: a disk that fills. With inodes, it holds that
        many files and folders, itself included. Skips the test where the
        system lets it mount none."""
        full = self.path(rel)
        os.mkdir(full)
        options = "size=" + size + ("" if inodes is None else ",nr_inodes=%d" % inodes)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", full],
                          capture_output=True).returncode != 0:
            self.skipTest("no right to mount a tmpfs")
        self.addCleanup(subprocess.run, ["umount", full], capture_output=True)
        return full


# The system's reason for a write to a full disk, on POSIX.
# The system's words for a full disk: wine gives ERROR_DISK_FULL its own.
DISK_FULL = b"Disk full." if WINDOWS else b"No space left on device"


def fill_disk(path):
    """A file at path that takes every byte left on its disk."""
    import errno
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    try:
        while True:
            os.write(fd, bytes(1 << 16))
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)


# ---- an independent writer of the formats, for fixtures -------------------

def container(raw, raw_size=None, flags=0, extra=b""):
    """A container as the tool must write it: head, raw deflate at level 1,
    CRC-32, size."""
    comp = zlib.compressobj(1, zlib.DEFLATED, -15, 9, 0)
    stream = comp.compress(raw) + comp.flush()
    size = len(raw) if raw_size is None else raw_size
    head = MAGIC + struct.pack("<I", size) + bytes([0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 11])
    return head + extra + stream + struct.pack("<II", zlib.crc32(raw), len(raw))


def mask_utf16(name):
    units = name.encode("utf-16-le")
    out = bytearray()
    for i in range(0, len(units), 2):
        out += struct.pack("<H", struct.unpack_from("<H", units, i)[0] ^ 0xAA)
    return bytes(out) + b"\xaa\x00"


def mask_bytewise(name_bytes):
    out = bytearray()
    for b in name_bytes:
        out += bytes([b ^ 0xAA, 0])
    return bytes(out) + b"\xaa\x00"


def header(version=1, chunk_size=CHUNK, chunk_total=0, file_count=0, stamp_low=0, stamp_high=0):
    return struct.pack("<6I", version, chunk_size, chunk_total, stamp_low, file_count, stamp_high)


def body(stored_size, first_chunk, chunk_count, times=(0, 0, 0)):
    return struct.pack("<III3Q", stored_size, first_chunk, chunk_count, *times)


def records(data, first, chunk_size=CHUNK):
    """Chunk records of data laid from chunk first on, links k+1 / k-1."""
    out = bytearray()
    count = max(1, -(-len(data) // chunk_size))
    for j in range(count):
        k = first + j
        piece = data[j * chunk_size:(j + 1) * chunk_size]
        out += struct.pack("<II", k + 1, k - 1 if k else 0) + piece + bytes(chunk_size - len(piece))
    return bytes(out)


def lay_pair(stored, version=1, tail=False):
    """A pack and index for [(name, stored bytes)], chunks in entry order."""
    pack = bytearray()
    entries = bytearray()
    chunk = 0
    for name, data in stored:
        recs = records(data, chunk)
        n = len(recs) // RECORD
        entries += mask_utf16(name) + body(len(data), chunk, n)
        pack += recs
        chunk += n
    index = header(version=version, chunk_total=chunk, file_count=len(stored)) + entries
    if tail:
        index += b"\xff" * TAIL
    return bytes(pack), bytes(index)


def make_pair(files, version=1, tail=False):
    """A pack and index for [(name, raw bytes)], as a rebuild lays them."""
    return lay_pair([(name, container(raw)) for name, raw in files], version, tail)


def parse_index(index):
    """[(name, stored_size, first_chunk, chunk_count)] of a whole index."""
    version, chunk_size, chunk_total, lo, count, hi = struct.unpack_from("<6I", index, 0)
    pos = 24
    entries = []
    for _ in range(count):
        units = []
        while True:
            (u,) = struct.unpack_from("<H", index, pos)
            pos += 2
            u ^= 0xAA
            if u == 0:
                break
            units.append(u)
        name = struct.pack("<%dH" % len(units), *units).decode("utf-16-le", "replace")
        stored, first, n = struct.unpack_from("<III", index, pos)
        pos += 36
        entries.append((name, stored, first, n))
    return {"version": version, "chunk_size": chunk_size, "chunk_total": chunk_total,
            "stamp_low": lo, "file_count": count, "stamp_high": hi,
            "entries": entries, "end": pos}


def read_resource(pack, first, count, stored_size):
    """The container of a resource, following next links."""
    data = bytearray()
    k = first
    for _ in range(count):
        nxt, _prev = struct.unpack_from("<II", pack, k * RECORD)
        data += pack[k * RECORD + 8:(k + 1) * RECORD]
        k = nxt
    return bytes(data[:stored_size])


def unpack_container(c):
    assert c[:8] == MAGIC
    raw_size = struct.unpack_from("<I", c, 8)[0]
    d = zlib.decompressobj(-15)
    raw = d.decompress(c[22:])
    assert len(raw) == raw_size
    return raw


# ---- console text and trees, for the vrx tests ----------------------------

COLUMNS = b"\n  offset   filesize   filename\n==============================\n"


def after_banner(out):
    """The console text behind the banner; fails when the banner is not first."""
    if not out.startswith(BANNER):
        raise AssertionError("output does not begin with the banner: %r" % out[:200])
    return out[len(BANNER):]


def listing(offset, size, name):
    """One listing line, name given as text."""
    return b"  %08x %-10u " % (offset, size) + name.encode("utf-8") + b"\n"


def chunk_line(chunk_size=CHUNK):
    return b"- chunk size: 0x%08x\n" % chunk_size


def snapshot(root):
    """Every folder and file below root: {relative path with '/': bytes, or
    None for a folder}. Links are reported as links, not followed."""
    found = {}
    for here, dirs, files in os.walk(root):
        rel = os.path.relpath(here, root).replace(os.sep, "/")
        prefix = "" if rel == "." else rel + "/"
        for d in dirs:
            found[prefix + d] = None
        for f in files:
            full = os.path.join(here, f)
            if os.path.islink(full) or not os.path.isfile(full):
                found[prefix + f] = "not a regular file"
            else:
                with open(full, "rb") as fh:
                    found[prefix + f] = fh.read()
    return found


def files_of(root):
    """Only the regular files of snapshot(root)."""
    return {k: v for k, v in snapshot(root).items() if isinstance(v, bytes)}


def filetime_now():
    """The current time as a Windows FILETIME."""
    import time
    return int((time.time() + 11644473600) * 10_000_000)


def filetime_of_stamps(stamp_low, stamp_high):
    """The FILETIME that a rebuild's header stamps were made from: 123 is odd,
    so the low word is recovered exactly; the high word of any date before
    the year 30000 is below 2^29, which 456 = 8 * 57 leaves recoverable."""
    lo = (stamp_low * pow(123, -1, 1 << 32)) % (1 << 32)
    if stamp_high % 8:
        raise AssertionError("stamp_high %#x is not a multiple of 456's factor 8" % stamp_high)
    hi = ((stamp_high // 8) * pow(57, -1, 1 << 29)) % (1 << 29)
    return (hi << 32) | lo


def pseudo_random(n, seed):
    """n reproducible incompressible bytes."""
    import random
    return random.Random(seed).randbytes(n)
