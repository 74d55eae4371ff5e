#!/usr/bin/env python3
"""Writes the seeds of wma_tables_file_fuzzer: small table files in the
registry's format (docs/wma-decoder.md) with a prefix code, a value list and
a float list, one that loads and two that are refused (a float that is not a
number, a value list sent as a float list). Run from this folder; the output
is committed."""
import math
import os
import struct

HEADER = b"WMATABLE"


def section(name, kind, entries):
    body = b"".join(entries)
    return struct.pack("<B", len(name)) + name.encode() + struct.pack("<BBI", kind, 0, len(entries)) + body


def prefix(codes):
    return [struct.pack("<HB", symbol, length) for symbol, length in codes]


def values(words):
    return [struct.pack("<i", w) for w in words]


def floats(words):
    return [struct.pack("<f", w) for w in words]


def table_file(sections):
    return HEADER + struct.pack("<HHI", 1, len(sections), 0) + b"".join(sections)


amplitude = section("bwx_tone_amplitude", 1, prefix([(0, 1), (1, 2), (2, 3), (3, 4), (4, 4)]))
counts = section("bwx_band_counts8_1", 2, values([1 + (i * 5) % 8 for i in range(16)]))
gains = [0.05 + 3.9 * i / 127 for i in range(128)]

seeds = {
    "loads": table_file([amplitude, counts, section("voice_acb_gains", 3, floats(gains))]),
    "float_not_a_number": table_file([amplitude, section("voice_acb_gains", 3, floats(gains[:7] + [math.nan] + gains[8:]))]),
    "values_as_floats": table_file([section("bwx_band_counts8_1", 3, floats([1.0] * 16))]),
}
folder = "wma_tables_file_fuzzer_seeds"
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
