#!/usr/bin/env python3
"""Prints, for each test that failed in a build folder's last ctest run, the
few lines of its output that say why: the first lines that look like a
failure (a check, a sanitizer report, a traceback) and its last lines.

ctest prints a failed test's whole output among the others' while the step
runs; a CI that keeps only the end of a run's output would otherwise keep
only the names of the failed tests.

  failed_tests.py <build folder> [--tests N] [--lines N]
"""

import argparse
import os
import re
import sys

# Lines that name a failure in the outputs of the project's tests:
# GoogleTest's checks, the e2e scripts' "FAILED:", the sanitizers' reports,
# Python's tracebacks, a timeout or a signal as ctest tells it.
SALIENT = re.compile(
    r"Failure|FAILED|Expected|Which is|Value of|Actual:|runtime error|"
    r"Sanitizer|SUMMARY:|Traceback|Error:|exception with description|"
    r"timed out|Timeout|Segmentation|Aborted|terminate called|Assertion|assert")
# A sanitizer's report: the first frames of its first stack say where.
REPORT = re.compile(r"WARNING: ThreadSanitizer|ERROR: \w+Sanitizer|runtime error")
FRAME = re.compile(r"^\s*#\d+ ")
FRAMES = 3
WIDTH = 240


def salient(lines):
    """The positions of the lines that name a failure, with the first
    frames after each sanitizer report; frames elsewhere are left out."""
    found = []
    frames = 0
    for i, line in enumerate(lines):
        if FRAME.match(line):
            if frames > 0:
                found.append(i)
                frames -= 1
            continue
        if SALIENT.search(line):
            found.append(i)
        if REPORT.search(line):
            frames = FRAMES
    return found


def failed_outputs(folder):
    """(name, output lines) of each test that did not pass in the last run's
    log, in the log's order. The log is written anew by every run, unlike
    ctest's list of failed tests, which a run without failures leaves as
    it was."""
    path = os.path.join(folder, "Testing", "Temporary", "LastTest.log")
    failed = []
    if not os.path.exists(path):
        return failed
    name, lines, output = None, None, None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            heading = re.match(r"^\d+/\d+ Test: (.*)$", line)
            if heading:
                name, lines, output = heading.group(1), None, None
            elif name is None:
                continue
            elif output is None and lines is None and line == "Output:":
                lines = []
            elif lines is not None and line == "<end of output>":
                output, lines = [l for l in lines if not re.match(r"^-+$", l)], None
            elif lines is not None:
                lines.append(line)
            elif output is not None and line.startswith("Test ") and not line.startswith("Test time"):
                # "Test Passed.", or "Test Pass Reason:" for a test that
                # passes by its output; anything else did not pass.
                if not line.startswith("Test Pass"):
                    failed.append((name, output))
                name, output = None, None
    return failed


def digest(lines, most):
    """The first salient lines and the last lines, in their order, at most
    `most` of them, each cut to WIDTH characters."""
    tail = max(3, most // 3)
    chosen = salient(lines)[:most - tail]
    chosen += range(max(0, len(lines) - tail), len(lines))
    shown, previous = [], -1
    for i in sorted(set(chosen)):
        if previous >= 0 and i != previous + 1:
            shown.append("    ...")
        shown.append("    " + lines[i][:WIDTH])
        previous = i
    return shown


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--tests", type=int, default=4)
    parser.add_argument("--lines", type=int, default=12)
    args = parser.parse_args()
    failed = failed_outputs(args.folder)
    if not failed:
        return 0
    print("ci: why the tests of %s failed (first failure lines and last lines):"
          % os.path.basename(os.path.abspath(args.folder)))
    for name, output in failed[:args.tests]:
        print("  %s:" % name)
        print("\n".join(digest(output, args.lines) or ["    (no output kept)"]))
    if len(failed) > args.tests:
        print("  and %d more" % (len(failed) - args.tests))
    return 0


if __name__ == "__main__":
    sys.exit(main())
