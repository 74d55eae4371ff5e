#!/usr/bin/env python3
"""mtp_probe against the fake MTP device, as docs/guides/mtp.md tells a new user to
run them: the session opens, info, storages and ls print what the fake
serves, get writes the file's bytes (SHA-256 and cmp), close shuts down."""

import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from headunit_e2e import scaled  # noqa: E402


def main(probe, source):
    music = os.path.join(source, "tests/src/DaxMTP/data/music")
    with tempfile.TemporaryDirectory() as tmp:
        usb = os.path.join(tmp, "usb-sim")
        fake = subprocess.Popen([sys.executable, os.path.join(source, "tools/fake_mtp_device/fake_mtp_device.py"),
                                 "--usb-dir", usb, "--port", "1-2", "--storage", "Internal storage=" + music],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert '"ready"' in fake.stdout.readline()
            out_file = os.path.join(tmp, "song.mp3")
            commands = f"info\nstorages\nls 0x00010001\nls 0x00010001 1\nprops 5\nget 4 {out_file} 1000\nsend 0x9999\nclose\n"
            run = subprocess.run([probe, "--usb-dir", usb, "1-2"], input=commands, capture_output=True, text=True,
                                 timeout=scaled(60))
            out = run.stdout
            print(out)
            expected = ["session 1 open", "manufacturer Velmora Test", "model Fake MTP Player",
                        'storage 0x00010001 "Internal storage"', '1 "Album" size 0 format 0x3001 parent 0',
                        '3 "notes.txt" size 39 format 0x3004', '4 "01 First Song.mp3" size 3000 format 0x3009 parent 1',
                        '0xDC07 ObjectFileName "02 Second Song.mp3"', "0xDC04 ObjectSize 16896", "send 0x9999: 10",
                        "closed"]
            missing = [e for e in expected if e not in out]
            song = open(os.path.join(music, "Album/01 First Song.mp3"), "rb").read()
            digest = hashlib.sha256(song).hexdigest()
            if f"bytes 3000 sha256 {digest}" not in out:
                missing.append("get's digest")
            if open(out_file, "rb").read() != song:
                missing.append("get's bytes")
            if run.returncode != 0 or missing:
                print("FAIL missing:", missing, "rc", run.returncode, run.stderr)
                return 1
            return 0
        finally:
            fake.stdin.write("quit\n")
            fake.stdin.close()
            fake.wait(timeout=scaled(10))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
