#!/usr/bin/env python3
"""Which tests each step of CI (scripts/test.sh) runs, and which run in none.

    ci_flavours.py [--release DIR] [--asan DIR] [--tsan DIR]
                   [--expect FILE]... [--expect-all-of DIR]... [--list FILE]

Each build folder given is asked (`ctest -N`) for the tests its CI step
selects: the release step the tests labelled release, the ASan/UBSan step
every test but those, the ThreadSanitizer step the tests labelled tsan (the
selectors are SELECTORS below, as scripts/test.sh passes them). --list writes
one "<flavour> <test>" line per selected test.

Every test named in an --expect file (test names one a line, or the output
of `ctest -N`) and every test registered in an --expect-all-of build folder
must be selected by at least one step; the script names those that are not
and exits 1. A GoogleTest executable that is not built shows in `ctest -N`
only as "<executable>_NOT_BUILT"; such lines are left out of what is
expected (its tests are listed by the folders that build it).
"""

import argparse
import re
import subprocess
import sys

SELECTORS = {
    "release": ["-L", "^release$"],
    "asan": ["-LE", "^release$"],
    "tsan": ["-L", "tsan"],
}

TEST_LINE = re.compile(r"^\s*Test\s+#\d+: (\S+)")


def parse_names(text):
    """Test names from the output of `ctest -N`, or from a list of names."""
    lines = text.splitlines()
    if any(TEST_LINE.match(line) for line in lines) or "Total Tests:" in text:
        names = [TEST_LINE.match(line).group(1) for line in lines if TEST_LINE.match(line)]
    else:
        names = [line.strip() for line in lines if line.strip()]
    return [name for name in names if not name.endswith("_NOT_BUILT")]


def ctest_names(build_dir, selector):
    result = subprocess.run(["ctest", "--test-dir", build_dir, "-N"] + selector,
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"ctest -N in {build_dir} failed:\n{result.stderr}")
    return parse_names(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for flavour in SELECTORS:
        parser.add_argument(f"--{flavour}", metavar="DIR", help=f"the {flavour} build folder")
    parser.add_argument("--expect", action="append", default=[], metavar="FILE")
    parser.add_argument("--expect-all-of", action="append", default=[], metavar="DIR")
    parser.add_argument("--list", metavar="FILE")
    args = parser.parse_args()

    selected = {}
    for flavour, selector in SELECTORS.items():
        build_dir = getattr(args, flavour)
        if build_dir:
            selected[flavour] = ctest_names(build_dir, selector)
    if not selected:
        parser.error("name at least one build folder")

    if args.list:
        with open(args.list, "w", encoding="utf-8") as out:
            for flavour, names in selected.items():
                for name in names:
                    out.write(f"{flavour} {name}\n")

    expected = {}
    for path in args.expect:
        with open(path, encoding="utf-8") as source:
            for name in parse_names(source.read()):
                expected.setdefault(name, path)
    for build_dir in args.expect_all_of:
        for name in ctest_names(build_dir, []):
            expected.setdefault(name, build_dir)

    runs = set()
    for names in selected.values():
        runs.update(names)
    missing = [(name, where) for name, where in expected.items() if name not in runs]
    if missing:
        steps = ", ".join(selected)
        for name, where in missing:
            print(f"runs in no CI step ({steps}): {name} (listed in {where})")
        print("A test that needs an unsanitized build carries the label release "
              "(cmake/HeadunitTesting.cmake: RELEASE, headunit_release_test).")
        return 1
    if expected:
        print(f"every expected test runs in at least one of: {', '.join(selected)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
