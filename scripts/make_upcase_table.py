#!/usr/bin/env python3
"""Writes src/text/upcase_ranges.inc: the uppercase of each UTF-16 unit as
Windows compares file names, one unit to one (no locale, no expansion),
derived from Python's str.upper() and str.lower(). A BMP letter maps to its
simple uppercase U when U's lowercase is the letter again: Windows leaves
out the mappings that don't go both ways (dotless i, long s, micro sign,
final sigma, the titlecase digraphs and the Greek symbol forms stay as they
are; wine compares names so too). Every other unit, surrogates included,
maps to itself. The units come as ranges {first, last, stride, delta}:
first, first + stride, ... up to last map by + delta, and with a stride of
2 the units between map to themselves.

Usage: python3 scripts/make_upcase_table.py  (from the repository root)
"""

import os
import sys
import unicodedata


def bmp():
    return (chr(cp) for cp in range(0x10000) if not 0xD800 <= cp <= 0xDFFF)


def simple_upper(letter, titlecase_of):
    """Python has only the full mappings: where the full uppercase is
    several letters, the simple one is the titlecase letter that lowercases
    to it (the Greek letters with ypogegrammeni), or none (sharp s)."""
    upper = letter.upper()
    if len(upper) == 1:
        return upper
    return titlecase_of.get(letter)


def mappings():
    titlecase_of = {}
    for c in bmp():
        if unicodedata.category(c) == "Lt" and len(c.lower()) == 1:
            titlecase_of[c.lower()] = c
    out = {}
    for c in bmp():
        upper = simple_upper(c, titlecase_of)
        if upper and upper != c and ord(upper) < 0x10000 and upper.lower() == c:
            out[ord(c)] = ord(upper) - ord(c)
    return out


def ranges(mapped):
    result = []
    cps = sorted(mapped)
    taken = set()
    for cp in cps:
        if cp in taken:
            continue
        delta = mapped[cp]
        one = cp
        while mapped.get(one + 1) == delta:
            one += 1
        two = cp
        while mapped.get(two + 2) == delta and (two + 1) not in mapped:
            two += 2
        if (two - cp) // 2 > one - cp:
            first, last, stride = cp, two, 2
        else:
            first, last, stride = cp, one, 1
        taken.update(range(first, last + 1, stride))
        result.append((first, last, stride, delta))
    return result


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    mapped = mappings()
    rows = ranges(mapped)
    # Each unit in one range at most, and every mapping in one.
    check = {}
    for first, last, stride, delta in rows:
        for cp in range(first, last + 1, stride):
            check[cp] = delta
    assert check == mapped
    target = os.path.join(root, "src", "text", "upcase_ranges.inc")
    with open(target, "w", newline="\n") as f:
        f.write("// Made by scripts/make_upcase_table.py from the Unicode %s data of Python %d.%d;\n"
                "// do not edit. {first, last, stride, delta}, sorted by first.\n"
                % (unicodedata.unidata_version, sys.version_info[0], sys.version_info[1]))
        for first, last, stride, delta in rows:
            f.write("{0x%04X, 0x%04X, %d, %d},\n" % (first, last, stride, delta))
    print("%d units in %d ranges -> %s" % (len(mapped), len(rows), os.path.relpath(target, root)))


if __name__ == "__main__":
    main()
