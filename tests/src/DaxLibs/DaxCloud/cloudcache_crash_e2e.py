#!/usr/bin/python3
"""Kills cloudcache_try with SIGKILL at random moments of its stress run and
checks what a restart finds: the database opens without being rebuilt and
passes the integrity check, every acknowledged track is there and reads back
equal to the origin, and rows, items and the track storage's tracks name the
same uids.

usage: cloudcache_crash_e2e.py <cloudcache_try> <origin.py> [rounds]
"""

import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from headunit_e2e import scaled  # noqa: E402


def sqlite(db, sql):
    return subprocess.run(["sqlite3", db, sql], capture_output=True, text=True, timeout=scaled(30)).stdout


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    try_program, origin_script = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    seed = int(os.environ.get("CLOUDCACHE_CRASH_SEED", str(int(time.time()))))
    print("seed %d" % seed)
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="cloudcache_crash_")
    root, folder = os.path.join(work, "origin"), os.path.join(work, "cache")
    os.mkdir(root)
    content = bytes((i * 131 + i // 251) & 0xFF for i in range(64 * 1024))
    with open(os.path.join(root, "track.bin"), "wb") as f:
        f.write(content)
    origin = subprocess.Popen([sys.executable, origin_script, "--root", root, "--port", "0", "--log", os.devnull],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(origin.stdout.readline().split()[-1])
        url = "http://127.0.0.1:%d/track.bin" % port
        expected = set()
        first = 0
        for round_number in range(rounds):
            program = subprocess.Popen([try_program, "--folder", folder, "--quota", "512"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
            program.stdin.write("stress %s 100000 %d\n" % (url, first))
            program.stdin.flush()
            first += 100000
            deadline = time.monotonic() + rng.uniform(0.1, 1.2)
            acked, removing = set(), set()
            while time.monotonic() < deadline:
                ready, _, _ = select.select([program.stdout], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    break
                line = program.stdout.readline()
                if not line:
                    break
                words = line.split()
                if words[:1] == ["ack"]:
                    acked.add(words[1])
                elif words[:1] == ["removing"]:
                    removing.add(words[1])
                elif words[:1] == ["error"]:
                    fail("round %d: %s" % (round_number, line.strip()))
            program.send_signal(signal.SIGKILL)
            program.wait()
            # Lines written before the kill and not read yet count as well.
            for line in program.stdout.read().splitlines():
                words = line.split()
                if words[:1] == ["ack"]:
                    acked.add(words[1])
                elif words[:1] == ["removing"]:
                    removing.add(words[1])
            expected |= acked
            expected -= removing
            db = os.path.join(folder, "velmora_cloudcache.db")
            if not os.path.exists(db) or not os.path.isdir(os.path.join(folder, "tracks")):
                # Killed before the storage had made its files (a slow start
                # under load): nothing can have been acknowledged yet, and
                # sqlite3 must not create the file in its place.
                if expected:
                    fail("round %d: the cache's files are gone with %d acknowledged tracks" %
                         (round_number, len(expected)))
                print("round %d: killed before the cache's files existed" % round_number)
                continue
            check = sqlite(db, "PRAGMA integrity_check").strip()
            if check != "ok":
                fail("round %d: integrity_check says %r" % (round_number, check))
            rows_before = set(sqlite(db, "SELECT uid FROM tracks").split())
            if not expected <= rows_before:
                fail("round %d: acknowledged rows missing: %s" % (round_number, sorted(expected - rows_before)))
            sample = sorted(expected)[-3:]
            commands = "list\n" + "".join("read %s master %s/%s.copy\n" % (u, work, u) for u in sample) + "quit\n"
            restart = subprocess.run([try_program, "--folder", folder, "--quota", "512"], input=commands,
                                     capture_output=True, text=True, timeout=scaled(60))
            out = restart.stdout.splitlines()
            found = [l for l in out if l.startswith("found ")]
            if not found or int(found[0].split()[1]) != len(rows_before):
                fail("round %d: the restart found %s, the file holds %d rows" % (round_number, found, len(rows_before)))
            items = set(l.split()[0] for l in out if l.endswith(" complete") or l.endswith(" partial")
                        or l.endswith(" empty") or l.endswith(" no track"))
            incomplete = [l for l in out if l.startswith("s") and not l.endswith(" complete")]
            if not expected <= items:
                fail("round %d: acknowledged tracks not listed: %s" % (round_number, sorted(expected - items)))
            for line in incomplete:
                if line.split()[0] in expected:
                    fail("round %d: an acknowledged track is not complete: %s" % (round_number, line))
            for u in sample:
                with open("%s/%s.copy" % (work, u), "rb") as f:
                    if f.read() != content:
                        fail("round %d: %s reads back different bytes" % (round_number, u))
            rows = set(sqlite(db, "SELECT uid FROM tracks").split())
            tracks_dir = os.path.join(folder, "tracks")
            tracks = set(bytes.fromhex(n.replace("%", "")).decode() if "%" in n else n
                         for n in os.listdir(tracks_dir))
            if not (rows == items == tracks):
                fail("round %d: rows %d, items %d, tracks %d disagree: %s / %s / %s" %
                     (round_number, len(rows), len(items), len(tracks), sorted(rows ^ items),
                      sorted(rows ^ tracks), sorted(items ^ tracks)))
            print("round %d: %d acknowledged, %d rows, all agree" % (round_number, len(expected), len(rows)))
    finally:
        origin.kill()
        origin.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()
