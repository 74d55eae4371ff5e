#!/usr/bin/env python3
"""CPU seconds of compiling the tests as shared executables against the same
tests compiled one headunit_add_gtest at a time, side by side in one run.

headunit_add_gtest keeps an object library per test (<name>, never built by
default) beside the folder's shared executables, so a configured build folder
holds the compile commands of both; this runs them, alternating between the two
kinds so that the machine's load falls on both alike, with ccache left out
(the output goes to a scratch file, the build folder is not touched).

usage: shared_gtests.py <build dir> [cores (default 0,1)] [folder substring]
"""
import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir = os.path.abspath(sys.argv[1])
    cores = sys.argv[2] if len(sys.argv) > 2 else "0,1"
    only = sys.argv[3] if len(sys.argv) > 3 else ""
    workers = len(cores.split(","))

    members = collections.defaultdict(list)
    with open(os.path.join(build_dir, "gtest_executables.txt")) as listing:
        for line in listing:
            name, exe = line.split()
            if name != exe:
                members[exe].append(name)
    with open(os.path.join(build_dir, "compile_commands.json")) as commands_file:
        commands = json.load(commands_file)
    by_target = collections.defaultdict(list)
    for entry in commands:
        found = re.search(r"CMakeFiles/([^/]+)\.dir/", entry["file"])
        if found:
            by_target[found.group(1)].append(entry)

    jobs = []  # (exe, kind, directory, command)
    for exe in sorted(members):
        if only not in exe:
            continue
        shared = by_target.get(exe, [])
        alone = [e for name in members[exe] for e in by_target.get(name, [])]
        for index in range(max(len(shared), len(alone))):
            if index < len(shared):
                jobs.append((exe, "shared", shared[index]))
            if index < len(alone):
                jobs.append((exe, "alone", alone[index]))

    scratch = tempfile.mkdtemp(prefix="shared_gtests.")

    def run(job):
        exe, kind, entry = job
        out = os.path.join(scratch, f"{os.getpid()}-{id(job)}.o")
        command = entry["command"].replace("/usr/bin/ccache ", "")
        command = re.sub(r" -o \S+", f" -o {out}", command)
        timing = out + ".time"
        subprocess.run(["/usr/bin/time", "-f", "%U %S", "-o", timing, "taskset", "-c", cores,
                        "sh", "-c", command], cwd=entry["directory"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(timing) as t:
            user, system = t.read().split()[-2:]
        os.remove(out)
        os.remove(timing)
        return exe, kind, float(user) + float(system)

    totals = collections.defaultdict(lambda: {"shared": [0.0, 0, 0.0], "alone": [0.0, 0, 0.0]})
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for exe, kind, cpu in pool.map(run, jobs):
            cell = totals[exe][kind]
            cell[0] += cpu
            cell[1] += 1
            cell[2] = max(cell[2], cpu)
    os.rmdir(scratch)

    print("| executable | tests | shared: CPU s / compilations / longest | alone: CPU s / compilations / longest |")
    print("|---|---|---|---|")
    sums = {"shared": [0.0, 0, 0.0], "alone": [0.0, 0, 0.0]}
    for exe in sorted(totals):
        row = totals[exe]
        for kind in sums:
            sums[kind][0] += row[kind][0]
            sums[kind][1] += row[kind][1]
            sums[kind][2] = max(sums[kind][2], row[kind][2])
        print(f"| {exe} | {len(members[exe])} | "
              + " | ".join(f"{row[k][0]:.1f} / {row[k][1]} / {row[k][2]:.1f}" for k in ("shared", "alone")) + " |")
    print(f"| **all** | {sum(len(members[e]) for e in totals)} | "
          + " | ".join(f"**{sums[k][0]:.1f} / {sums[k][1]} / {sums[k][2]:.1f}**" for k in ("shared", "alone")) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
