#!/usr/bin/python3
"""headunit_balance_unity_batches (cmake/HeadunitUnity.cmake) on a project
configured here: sources of chosen sizes are cut, in their order, into as
many batches as the batch size asks (or as MAX_BYTES asks), with the
largest batch as small as any cut into that many batches can make it, which
this test finds by trying every cut; sources kept out of batches, headers
and targets of one batch are left to CMake.

    unity_batches_test.py <cmake> <the project's cmake folder>"""

import itertools
import os
import re
import subprocess
import sys
import tempfile

BATCH_SIZE = 4

# name: (sizes in bytes, MAX_BYTES or None)
CASES = {
    # CMake alone would cut 10 10 10 1 | 1 1 1 1 | 1: a batch of 31 bytes.
    "three_large_first": ([10, 10, 10, 1, 1, 1, 1, 1, 1], None),
    "large_last": ([1, 1, 1, 1, 1, 1, 1, 30, 30], None),
    "even": ([5] * 12, None),
    # The bound asks for more batches than the count does.
    "bounded": ([10, 10, 10, 1, 1, 1, 1, 1, 1], 12),
    "bounded_by_a_large_source": ([40, 2, 2, 2, 2], 10),
}


def best_largest(sizes, batches):
    """The smallest largest batch over every cut into that many batches of
    at most BATCH_SIZE sources."""
    best = None
    for cuts in itertools.combinations(range(1, len(sizes)), batches - 1):
        bounds = (0,) + cuts + (len(sizes),)
        parts = [sizes[a:b] for a, b in zip(bounds, bounds[1:])]
        if any(len(p) > BATCH_SIZE for p in parts):
            continue
        largest = max(sum(p) for p in parts)
        best = largest if best is None else min(best, largest)
    return best


def batches_by_bytes(sizes, bound):
    batches, held, total = 0, 0, 0
    for size in sizes:
        if held == 0 or total + size > bound or held == BATCH_SIZE:
            batches, held, total = batches + 1, 0, 0
        held, total = held + 1, total + size
    return batches


def write(path, size):
    with open(path, "w") as out:
        out.write("/" * size)


def unity_batches(build, target):
    """The batches CMake wrote for the target: lists of source names."""
    folder = os.path.join(build, "CMakeFiles", target + ".dir", "Unity")
    if not os.path.isdir(folder):
        return []
    found = []
    for name in os.listdir(folder):
        match = re.match(r"unity_(\d+)_cxx\.cxx$", name)
        if match:
            with open(os.path.join(folder, name)) as unity:
                found.append((int(match.group(1)),
                              [os.path.basename(s) for s in re.findall(r'#include "([^"]+)"', unity.read())]))
    return [sources for _, sources in sorted(found)]


def main():
    cmake, modules = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as top:
        source_dir = os.path.join(top, "project")
        build = os.path.join(top, "build")
        os.makedirs(source_dir)
        lists = ["cmake_minimum_required(VERSION 3.25)", "project(unity_batches CXX)",
                 "list(APPEND CMAKE_MODULE_PATH %s)" % modules,
                 "set(HEADUNIT_UNITY_BATCH_SIZE %d)" % BATCH_SIZE, "include(HeadunitUnity)"]
        for name, (sizes, bound) in CASES.items():
            files = []
            for index, size in enumerate(sizes):
                files.append("%s_%02d.cpp" % (name, index))
                write(os.path.join(source_dir, files[-1]), size)
            lists.append("add_library(%s OBJECT %s)" % (name, " ".join(files)))
            lists.append("headunit_balance_unity_batches(%s%s)" % (name, " MAX_BYTES %d" % bound if bound else ""))
        # A source kept out and a header among the sources; three sources in all,
        # one batch: left to CMake.
        write(os.path.join(source_dir, "kept_out.cpp"), 50)
        write(os.path.join(source_dir, "header.h"), 50)
        for index in range(3):
            write(os.path.join(source_dir, "few_%d.cpp" % index), 1)
        lists.append("add_library(few OBJECT few_0.cpp kept_out.cpp header.h few_1.cpp few_2.cpp)")
        lists.append("set_source_files_properties(kept_out.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)")
        lists.append("headunit_balance_unity_batches(few)")
        with open(os.path.join(source_dir, "CMakeLists.txt"), "w") as out:
            out.write("\n".join(lists) + "\n")
        configure = subprocess.run([cmake, "-S", source_dir, "-B", build, "-G", "Ninja"],
                                   capture_output=True, text=True)
        if configure.returncode != 0:
            print(configure.stdout + configure.stderr)
            return 1

        for name, (sizes, bound) in CASES.items():
            files = ["%s_%02d.cpp" % (name, index) for index in range(len(sizes))]
            got = unity_batches(build, name)
            expected_count = -(-len(sizes) // BATCH_SIZE)
            if bound:
                expected_count = max(expected_count, batches_by_bytes(sizes, bound))
            size_of = dict(zip(files, sizes))
            largest = max(sum(size_of[f] for f in batch) for batch in got) if got else None
            problems = []
            if sum(got, []) != files:
                problems.append("sources out of order or missing: %s" % got)
            if len(got) != expected_count:
                problems.append("%d batches, expected %d" % (len(got), expected_count))
            if any(len(batch) > BATCH_SIZE for batch in got):
                problems.append("a batch of more than %d sources" % BATCH_SIZE)
            best = best_largest(sizes, expected_count)
            if largest != best:
                problems.append("largest batch %s bytes, the best cut has %s" % (largest, best))
            if problems:
                failures.append("%s: %s" % (name, "; ".join(problems)))

        few = unity_batches(build, "few")
        if few != [["few_0.cpp", "few_1.cpp", "few_2.cpp"]]:
            failures.append("few: %s, expected one batch without the kept-out source and the header" % few)

    for failure in failures:
        print("FAIL " + failure)
    if failures:
        return 1
    print("ok: %d targets" % (len(CASES) + 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
