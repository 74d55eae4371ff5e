#!/usr/bin/env python3
"""Summarises two builds of one tree, with and without precompiled headers.

    pch_summary.py <build with> <build without> [cores with] [cores without]

Reads each folder's time.txt (wall, user and system seconds, as
/usr/bin/time -f "%e %U %S" writes them) and .ninja_log (the duration of
every step of the last build), and prints the wall and CPU seconds of each
build and the compile seconds of its objects: all of them, the test objects
(those under tests/ or of a target named like a test), the precompiled
headers and their anchors, and the objects both builds compiled.
"""
import os
import re
import sys

TEST_OBJECT = re.compile(r"^tests/|test[^/]*\.dir/")
HEADER_STEP = re.compile(r"CMakeFiles/headunit_pch_[^/]*\.dir/")


def steps(folder):
    """Duration in seconds of each output of the last build in <folder>."""
    durations = {}
    with open(os.path.join(folder, ".ninja_log")) as log:
        for line in log:
            if line.startswith("#"):
                continue
            start, end, _, output, _ = line.rstrip("\n").split("\t")
            durations[output] = (int(end) - int(start)) / 1000.0
    return durations


def times(folder):
    with open(os.path.join(folder, "time.txt")) as text:
        wall, user, system = (float(x) for x in text.read().split()[-3:])
    return wall, user + system


def main():
    with_pch, without_pch = sys.argv[1], sys.argv[2]
    cores = sys.argv[3:5] if len(sys.argv) >= 5 else ["", ""]
    objects = {}
    for folder in (with_pch, without_pch):
        objects[folder] = {k: v for k, v in steps(folder).items() if k.endswith(".o") or k.endswith(".pch")}
    both = set(objects[with_pch]) & set(objects[without_pch])
    tests = {k for k in both if TEST_OBJECT.search(k)}
    print("%-32s %12s %12s %6s" % ("", "with", "without", "ratio"))

    def row(label, a, b):
        ratio = a / b if b else 0.0
        print("%-32s %12.1f %12.1f %6.2f" % (label, a, b, ratio))

    (wall_a, cpu_a), (wall_b, cpu_b) = times(with_pch), times(without_pch)
    if cores[0]:
        print("%-32s %12s %12s" % ("cores", cores[0], cores[1]))
    row("build wall s", wall_a, wall_b)
    row("build CPU s", cpu_a, cpu_b)
    row("all objects s", sum(objects[with_pch].values()), sum(objects[without_pch].values()))
    row("objects of both s (%d)" % len(both),
        sum(objects[with_pch][k] for k in both), sum(objects[without_pch][k] for k in both))
    row("test objects s (%d)" % len(tests),
        sum(objects[with_pch][k] for k in tests), sum(objects[without_pch][k] for k in tests))
    row("other objects of both s (%d)" % len(both - tests),
        sum(objects[with_pch][k] for k in both - tests), sum(objects[without_pch][k] for k in both - tests))
    headers = [k for k in objects[with_pch] if HEADER_STEP.search(k)]
    print("%-32s %12.1f %12s" % ("headers and anchors s (%d)" % len(headers),
                                 sum(objects[with_pch][k] for k in headers), "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
