#!/usr/bin/python3
"""Finds names that two sources of one program define differently.

    odr_check.py <program name> <object file>...

The test sources of a folder share one program (cmake/HeadunitTesting.cmake).
Two of them may each define a class or an inline function of the same name
outside an anonymous namespace, say a fixture helper `struct Rig` with
different members: the linker keeps one of the two weak definitions without
a word, and the other source's tests run on code that is not theirs. Such a
name is a weak symbol (nm's W, V or u) whose line information (nm -l) lies in
a source file rather than a header; when one symbol lies in two different
source files, the program holds two definitions of it. The objects need line
tables (-g1 or more); one without them is passed over with a note.

Prints each clash with both places and exits 1; exits 0 when there is none.
"""

import os
import subprocess
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".C")
WEAK_TYPES = ("W", "V", "u")


def weak_definitions(obj):
    """{mangled symbol: source file} of the weak symbols `obj` defines in a
    source file; None when the object has no line information."""
    out = subprocess.run(["nm", "--defined-only", "--extern-only", "--line-numbers", obj],
                         check=True, capture_output=True, text=True).stdout
    found = {}
    located = False
    for line in out.splitlines():
        symbol, _, where = line.partition("\t")
        fields = symbol.split()
        if len(fields) != 3:
            continue
        _, kind, name = fields
        if not where:
            continue
        located = True
        if kind not in WEAK_TYPES:
            continue
        path = os.path.normpath(where.rsplit(":", 1)[0])
        # The unity batches CMake writes only include the sources.
        if path.endswith(SOURCE_SUFFIXES) and "/CMakeFiles/" not in path:
            found[name] = path
    return found if located else None


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program, objects = sys.argv[1], sys.argv[2:]
    if len(objects) < 2:
        return 0  # one object is one compilation, where a second definition does not compile
    places = {}
    for obj in objects:
        found = weak_definitions(obj)
        if found is None:
            print("odr_check: %s: no line information, not checked" % obj, file=sys.stderr)
            continue
        for name, path in found.items():
            places.setdefault(name, set()).add(path)
    clashes = sorted((name, sorted(paths)) for name, paths in places.items() if len(paths) > 1)
    if not clashes:
        return 0
    # Constructors and destructors come in several mangled variants.
    reports = sorted(set((text, tuple(paths))
                         for (_, paths), text in zip(clashes, demangle([name for name, _ in clashes]))))
    print("odr_check: %s defines %d name(s) in more than one source; give each its own name or an "
          "anonymous namespace:" % (program, len(reports)), file=sys.stderr)
    for text, paths in reports:
        print("  %s\n    %s" % (text, "\n    ".join(paths)), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
