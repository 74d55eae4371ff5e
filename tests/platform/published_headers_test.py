"""Every header the platform layers publish (platform/*/include) compiles
alone, with only the published include folders on the path: what a
program or plug-in built against the real libraries' headers would see.
A published header that reaches for a private one (an inner source folder
of a layer, the system's own code) fails here with the compiler's message.

Usage: published_headers_test.py <c++ compiler> <source dir>"""

import concurrent.futures
import glob
import os
import subprocess
import sys

COMPILER, SOURCE = sys.argv[1:3]
FOLDERS = sorted(glob.glob(os.path.join(SOURCE, "platform", "*", "include")))
# A few at once: the machine is shared, and each compile is short.
WORKERS = min(4, os.cpu_count() or 1)


def compile_alone(folder, header):
    """The compiler's complaint about a translation unit of header alone,
    or None."""
    name = os.path.relpath(header, folder)
    command = [COMPILER, "-std=c++17", "-fsyntax-only", "-x", "c++", "-"]
    command += ["-I" + f for f in FOLDERS]
    result = subprocess.run(command, input='#include "%s"\n' % name, text=True, capture_output=True)
    if result.returncode == 0:
        return None
    return "%s: %s" % (os.path.relpath(header, SOURCE), result.stderr.strip())


def main():
    headers = [(folder, os.path.join(root, name))
               for folder in FOLDERS
               for root, _, names in os.walk(folder)
               for name in sorted(names) if name.endswith((".h", ".hpp", ".hh"))]
    if not headers:
        print("no published header under %s/platform/*/include" % SOURCE)
        return 1
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        failures = [f for f in pool.map(lambda pair: compile_alone(*pair), headers) if f]
    for failure in failures:
        print("FAIL " + failure)
    print("%d of %d published headers compile alone" % (len(headers) - len(failures), len(headers)))
    return 1 if failures else 0


sys.exit(main())
