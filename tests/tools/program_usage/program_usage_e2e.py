#!/usr/bin/env python3
"""Every program and tool the README and the guides run, met on its command
line the way a newcomer meets it: `--help` prints the usage on standard
output and ends 0; an option it does not know prints the usage on standard
error and ends 2. Neither starts anything: the program ends at once and
leaves nothing behind in /tmp (the test's own, in_namespace.sh), where the
services put their sockets, pipes and logs.

  program_usage_e2e.py <name>=<executable>...

The tools written in Python are taken from the source tree.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support", "python"))
from headunit_e2e import scaled  # noqa: E402

SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
PYTHON = "/usr/bin/python3"

# The tools in Python, by their path in the source tree.
PYTHON_TOOLS = [
    "tools/fake_apple_device/fake_apple_device.py",
    "tools/ml_phone/ml_phone.py",
    "tools/vehicle_sim/vehicle_sim.py",
    "tools/cloudcache_origin/origin.py",
    "tools/fake_track_provider/fake_track_provider.py",
    "tools/fake_mtp_device/fake_mtp_device.py",
    "tools/ddp_iap_server/ddp_iap_server.py",
    "tools/kipc_peers/kipc_peers.py",
    "tools/upnp_client/upnp_client.py",
]

# Programs that hand every switch they do not know to the web engine, which
# takes any: for them no option is unknown.
ENGINE_SWITCHES = {"browser_process", "zolb_try"}

# Far beyond what printing a usage takes, even under a sanitizer on a
# loaded machine; a program that started its service runs past it.
BOUND_SECONDS = scaled(20)


def run(command, cwd):
    try:
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, errors="replace", timeout=BOUND_SECONDS)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:
        return None, "", ""


def tmp_listing():
    """What is in the test's own /tmp, leaving out what in_namespace.sh
    mounted into it (a build tree below /tmp, which a build beside the test
    may be changing)."""
    found = set()
    for root, dirs, files in os.walk("/tmp"):
        dirs[:] = [d for d in dirs if not os.path.ismount(os.path.join(root, d))]
        for name in dirs + files:
            found.add(os.path.join(root, name))
    return found


def check_program(name, command, failures):
    with tempfile.TemporaryDirectory() as cwd:
        cases = [("--help", 0, "stdout")]
        if name not in ENGINE_SWITCHES:
            cases.append(("--no-such-option", 2, "stderr"))
        for option, wanted, stream in cases:
            before = tmp_listing()
            code, out, err = run(command + [option], cwd)
            after = tmp_listing() - before - {cwd}
            text = out if stream == "stdout" else err
            where = "%s %s" % (name, option)
            if code is None:
                failures.append("%s: still running after %.0f s (it started)" % (where, BOUND_SECONDS))
                continue
            if code != wanted:
                failures.append("%s: ended %d, not %d (stderr %r)" % (where, code, wanted, err[-300:]))
            if "usage:" not in text.lower():
                failures.append("%s: no usage on %s: %r" % (where, stream, text[:200]))
            if after:
                failures.append("%s: left %s behind" % (where, sorted(after)[:5]))
            if os.listdir(cwd):
                failures.append("%s: made %s in its folder" % (where, os.listdir(cwd)))


def main(argv):
    programs = []
    for argument in argv[1:]:
        name, _, path = argument.partition("=")
        programs.append((name, [path]))
    for path in PYTHON_TOOLS:
        programs.append((os.path.basename(path)[:-3], [PYTHON, os.path.join(SOURCE, path)]))
    failures = []
    for name, command in programs:
        check_program(name, command, failures)
    for failure in failures:
        print("FAILED: " + failure)
    print("%d programs, %d failures" % (len(programs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
