#!/usr/bin/python3
"""tools/testing/odr_check.py on objects compiled here: two sources that
define one class differently outside an anonymous namespace are found, with
both places; the same header included twice, anonymous namespaces, distinct
names and a single object are not.

    odr_check_test.py <C++ compiler> <odr_check.py>"""

import os
import subprocess
import sys
import tempfile

HEADER = """#pragma once
struct Shared { int Twice(int x) const { return 2 * x; } };
inline int SharedHelper(int x) { return x + 1; }
"""

SOURCES = {
    # Two fixtures called Rig with different members and bodies.
    "first_test.cpp": """#include "shared.h"
struct Rig { int a = 1; int Value() const { return a + SharedHelper(a); } };
namespace { struct Local { int Get() const { return 1; } }; }
int First() { return Rig().Value() + Shared().Twice(2) + Local().Get(); }
""",
    "second_test.cpp": """#include "shared.h"
struct Rig { int a[4] = {1, 2, 3, 4}; int Value() const { return a[0] * a[3] + a[2]; } };
namespace { struct Local { int Get() const { return 2; } }; }
int Second() { return Rig().Value() + Shared().Twice(3) + Local().Get(); }
""",
    # Named apart: no clash with either.
    "third_test.cpp": """#include "shared.h"
struct ThirdRig { int Value() const { return 7; } };
int Third() { return ThirdRig().Value() + SharedHelper(1); }
""",
}


def main():
    compiler, checker = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "shared.h"), "w") as f:
            f.write(HEADER)
        objects = {}
        for name, text in SOURCES.items():
            source = os.path.join(work, name)
            with open(source, "w") as f:
                f.write(text)
            objects[name] = source + ".o"
            # As the project compiles: optimised, line tables only. The
            # functions must stay out of line to be symbols at all.
            subprocess.run([compiler, "-std=c++17", "-O2", "-g1", "-fno-inline", "-c", source, "-o", objects[name]],
                           check=True)

        def run(*names):
            return subprocess.run([sys.executable, checker, "demo_tests"] + [objects[n] for n in names],
                                  capture_output=True, text=True)

        cases = [
            ("the two Rigs", ("first_test.cpp", "second_test.cpp"), 1),
            ("distinct names and one header", ("first_test.cpp", "third_test.cpp"), 0),
            ("one object", ("first_test.cpp",), 0),
        ]
        failed_cases = 0
        for what, names, expected in cases:
            result = run(*names)
            report = result.stderr
            problems = []
            if result.returncode != expected:
                problems.append("exit %d, expected %d" % (result.returncode, expected))
            if expected == 1:
                if "Rig::" not in report or "first_test.cpp" not in report or "second_test.cpp" not in report:
                    problems.append("the report lacks the name or a place")
                if "Shared" in report or "Local" in report or "ThirdRig" in report:
                    problems.append("a header's, an anonymous namespace's or a distinct name reported")
            if problems:
                failed_cases += 1
                failures.append("%s: %s\n%s" % (what, "; ".join(problems), report))
    for failure in failures:
        print("FAILED:", failure)
    print("%d passed, %d failed" % (len(cases) - failed_cases, failed_cases))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
