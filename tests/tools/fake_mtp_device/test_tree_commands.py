#!/usr/bin/env python3
"""The fake MTP device's timed changes, object rules and text playlists,
seen through mtp_probe (the transaction engine on the USB library) with
the player tree: a rule naming a folder by "handle" refuses that folder's
GetObjectHandles and no other; `burst add` sends one ObjectAdded per new
file and `stream` one ObjectInfoChanged per interval, as many as it
reports; a playlist given by "entries" reads back as its lines."""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from headunit_e2e import scaled  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..", "..")
FAKE = os.path.join(SOURCE, "tools", "fake_mtp_device", "fake_mtp_device.py")
TREE = os.path.join(SOURCE, "tests", "src", "DaxMTP", "data", "player.json")
WAIT = 30


class Lines:
    def __init__(self, args):
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def until(self, predicate, what):
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=scaled(WAIT))
            except queue.Empty:
                raise AssertionError("no line for %s; seen %s" % (what, seen[-10:]))
            seen.append(line)
            if predicate(line):
                return seen

    def stop(self):
        try:
            self.send("quit")
            self.process.stdin.close()
            self.process.wait(timeout=scaled(WAIT))
        except Exception:
            self.process.kill()
            self.process.wait()


def main(probe_binary):
    failures = []
    with tempfile.TemporaryDirectory() as work:
        usb = os.path.join(work, "usb")
        fake = Lines([sys.executable, FAKE, "--usb-dir", usb, "--port", "1-2", "--tree", TREE])
        probe = None
        try:
            fake.until(lambda l: '"ready"' in l, "the fake's ready")
            probe = Lines([probe_binary, "--usb-dir", usb, "1-2"])
            probe.until(lambda l: l.startswith("session"), "the session")
            # Handles of the tree: Music 1, Playlists 2, readme.txt 3, Album 4, Singles 5, ... road.m3u 7.
            fake.send('rule {"operation": 4103, "handle": 4, "response": 8201}')
            fake.until(lambda l: '"done"' in l, "the rule")
            probe.send("ls 0x00010001 4")
            probe.send("ls 0x00010001 5")
            lines = probe.until(lambda l: '"long.mp3"' in l, "the other folder")
            if not any(l.startswith("error ls") for l in lines):
                failures.append("the rule did not refuse folder 4: %s" % lines)
            if sum(1 for l in lines if " parent 5 " in l) != 4:
                failures.append("folder 5 not listed whole: %s" % lines)

            fake.send("burst add 5 3 50")
            burst = fake.until(lambda l: '"burst_done"' in l, "the burst")
            added = sum(1 for l in burst if '"added"' in l)
            probe.send("events")
            probe.send("info")
            lines = probe.until(lambda l: l.startswith("manufacturer"), "the burst's events")
            events = [l for l in lines if l.startswith("event 0x4002 ")]
            if added != 3 or len(events) != 3:
                failures.append("burst: %d added, events %s" % (added, events))

            fake.send("stream 50 0.4")
            done = json.loads(fake.until(lambda l: '"stream_done"' in l, "the stream")[-1])
            probe.send("events")
            probe.send("info")
            lines = probe.until(lambda l: l.startswith("manufacturer"), "the stream's events")
            events = [l for l in lines if l.startswith("event 0x4007 ")]
            if done["count"] < 1 or len(events) != done["count"]:
                failures.append("stream: reported %d, events %s" % (done["count"], events))

            playlist = os.path.join(work, "road.m3u")
            probe.send("get 7 " + playlist)
            probe.until(lambda l: l.startswith("bytes ") or l.startswith("error"), "the playlist")
            with open(TREE) as f:
                tree = json.load(f)
            entries = next(o for o in tree["storages"][0]["objects"][1]["children"] if o["name"] == "road.m3u")["entries"]
            with open(playlist) as f:
                if f.read() != "".join(e + "\n" for e in entries):
                    failures.append("road.m3u is not its entries")
        finally:
            if probe:
                probe.stop()
            fake.stop()
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
