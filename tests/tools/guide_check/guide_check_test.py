#!/usr/bin/python3
"""tools/testing/guide_check.py on guides written for the test: a guide that
names an option its program's --help does not list fails, and so does one
naming a program, script, build target, linked file or heading that does not
exist, and one whose build command at its top does not make what it runs
from build/; a sound guide passes. A map of docs/ that leaves a file out
fails. A program that takes --help for something else
and serves on is ended, with what it started, once the bound has passed.

    guide_check_test.py <source tree> <build folder> <guide_check.py>"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from headunit_e2e import scaled  # noqa: E402

# mtp.md's commands as the guide gives them (the fake and mtp_host).
SOUND = """# A guide

    python3 tools/fake_mtp_device/fake_mtp_device.py --usb-dir usb-sim --port 1-2 \\
        --tree tests/src/DaxMTP/data/player.json
    build/tools/mtp_host/mtp_host --plugin build/src/DaxMTP/libDaxMTP.so --usb-dir usb-sim
    python3 tools/ml_phone/ml_phone.py connect --apps 25

`mtp_host --usb-dir usb-sim` once more, inline; [the map](#a-guide).
"""


def edited(old, new):
    assert old in SOUND, old
    return SOUND.replace(old, new, 1)


# (what the case shows, the guide, the finding expected; None: it passes)
CASES = [
    ("a sound guide passes", SOUND, None),
    ("an option of a built program that its --help does not list",
     edited("mtp_host --plugin", "mtp_host --plug-in"),
     "build/tools/mtp_host/mtp_host: its --help does not list --plug-in"),
    ("an option of a script of the tree that its --help does not list",
     edited("--port 1-2", "--usb-port 1-2"),
     "tools/fake_mtp_device/fake_mtp_device.py: its --help does not list --usb-port"),
    ("an option of a subcommand that the subcommand's --help does not list",
     edited("connect --apps", "connect --applications"),
     "tools/ml_phone/ml_phone.py: its --help does not list --applications"),
    ("an option in an inline command",
     edited("`mtp_host --usb-dir", "`mtp_host --usb-folder"),
     "build/tools/mtp_host/mtp_host: its --help does not list --usb-folder"),
    ("a program the build does not make",
     edited("build/tools/mtp_host/mtp_host --plugin", "build/tools/mtp_host/mtp_hostess --plugin"),
     "build/tools/mtp_host/mtp_hostess: no such program in the build"),
    ("a plug-in the build does not make",
     edited("libDaxMTP.so", "libDaxMTPX.so"),
     "build/src/DaxMTP/libDaxMTPX.so: the build makes no such file"),
    ("a script the tree does not have",
     edited("fake_mtp_device/fake_mtp_device.py", "fake_mtp_device/fake_mtp.py"),
     "tools/fake_mtp_device/fake_mtp.py: no such script in the tree"),
    ("a data file the tree does not have",
     edited("player.json", "no_player.json"),
     "tests/src/DaxMTP/data/no_player.json: no such file in the tree"),
    ("a build target that does not exist",
     SOUND + "\n    sh scripts/build.sh release mtp_host no_such_target\n",
     "build target no_such_target: no such target"),
    ("a link to a file that does not exist",
     SOUND + "\nSee [the other guide](no-such-guide.md).\n",
     "link no-such-guide.md: no such file"),
    ("a guide whose build command makes what it runs passes",
     SOUND.replace("# A guide\n", "# A guide\n\n    sh scripts/build.sh release mtp_host DaxMTP\n", 1), None),
    ("a plug-in the guide's build command does not make",
     SOUND.replace("# A guide\n", "# A guide\n\n    sh scripts/build.sh release mtp_host\n", 1),
     "build/src/DaxMTP/libDaxMTP.so: not made by the guide's build command"),
    ("a link to a heading that does not exist",
     edited("(#a-guide)", "(#no-such-heading)"),
     "link #no-such-heading: no such heading"),
]

# Takes --help for something else: prints what could pass for a usage, starts
# a child and serves on.
FOREVER = """#!/bin/sh
echo "--only"
sleep 300 &
echo $! > "$FOREVER_CHILD_FILE"
wait
"""


def run_checker(checker, source, build, guide, timeout=10, env=None):
    return subprocess.run([sys.executable, checker, "--source", source, "--build", build,
                           "--guide", guide, "--help-timeout", str(scaled(timeout))],
                          capture_output=True, text=True, env=env, timeout=scaled(60))


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


def main():
    source, build, checker = sys.argv[1], sys.argv[2], sys.argv[3]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        guide = os.path.join(work, "guide.md")
        for what, text, expected in CASES:
            Path(guide).write_text(text)
            result = run_checker(checker, source, build, guide)
            output = result.stdout + result.stderr
            if expected is None:
                if result.returncode != 0:
                    failures.append(f"{what}: failed:\n{output}")
            elif result.returncode != 1 or expected not in output:
                failures.append(f"{what}: expected status 1 and '{expected}', got {result.returncode}:\n{output}")

        # A tree of its own whose map of docs/ leaves a file out.
        mapped = os.path.join(work, "mapped")
        os.makedirs(os.path.join(mapped, "docs", "guides"))
        Path(mapped, "README.md").write_text("# Tree\n\nSee [the docs](docs/README.md).\n")
        Path(mapped, "docs", "README.md").write_text("# Docs\n\n- [a](a.md)\n- [this map](README.md)\n")
        Path(mapped, "docs", "a.md").write_text("# A\n")
        Path(mapped, "docs", "guides", "b.md").write_text("# B\n")
        result = subprocess.run([sys.executable, checker, "--source", mapped, "--build", build],
                                capture_output=True, text=True, timeout=scaled(60))
        if result.returncode != 1 or "docs/guides/b.md is not in the map" not in result.stdout:
            failures.append(f"a file the map of docs/ leaves out: got {result.returncode}:\n{result.stdout}{result.stderr}")
        Path(mapped, "docs", "README.md").write_text("# Docs\n\n- [a](a.md)\n- [b](guides/b.md)\n- [this map](README.md)\n")
        result = subprocess.run([sys.executable, checker, "--source", mapped, "--build", build],
                                capture_output=True, text=True, timeout=scaled(60))
        if result.returncode != 0:
            failures.append(f"a map of every file: failed:\n{result.stdout}{result.stderr}")

        # A tree of its own holding the program that never ends.
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "tools"))
        Path(tree, "tools", "forever.sh").write_text(FOREVER)
        Path(guide).write_text("# Forever\n\n    sh tools/forever.sh --only\n")
        child_file = os.path.join(work, "child")
        env = dict(os.environ, FOREVER_CHILD_FILE=child_file)
        try:
            result = run_checker(checker, tree, build, guide, timeout=1, env=env)
            if result.returncode != 0:
                failures.append(f"a program that serves on: failed:\n{result.stdout}{result.stderr}")
        except subprocess.TimeoutExpired:
            failures.append("a program that serves on: the check did not end within 60 s")
        child = int(Path(child_file).read_text())
        deadline = time.monotonic() + scaled(10)
        while not gone(child) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not gone(child):
            failures.append(f"a program that serves on: its child {child} outlived the check")
            os.kill(child, 9)

    for failure in failures:
        print(failure)
    print(f"{len(CASES) + 3} cases, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
