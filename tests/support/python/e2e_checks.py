"""The failures an end-to-end script collects: each check that does not
hold is printed at once and the script goes on, so one run shows every
failing row; finish() ends the script with their count."""
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def finish():
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("all passed")
