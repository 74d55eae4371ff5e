#!/usr/bin/env python3
"""The fake MTP device's fault rules against libmtp's tools (Debian's
mtp-tools) through libfake_usb.so, beside mtp_probe: for each rule that
applies to a whole-file read, libmtp's mtp-getfile meets it once (what
libmtp makes of it is libmtp's affair; it only has to end), and the next
mtp-getfile gets the file's bytes, as does mtp_probe, which meets the same
rule on its GetPartialObject and reads the file again in the same session.
An initiator written apart from ours shows that the fake's misbehaviours
leave a device that a host can go on using: the rules model a phone, not a
broken fake."""

import os
import random
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from headunit_e2e import scaled  # noqa: E402

FILE_BYTES = 300000
# Rules that apply to a read: (name, rule without its operation, whether
# libmtp meets it too). libmtp waits out a 20-second time-out of its own
# after an 8-byte response: only mtp_probe meets that one here.
RULES = [
    ("3 zero-length packets", '"zlps": 3', True),
    ("20 zero-length packets", '"zlps": 20', True),
    ("wrong transaction id", '"wrong_id": true', True),
    ("oversized data container", '"extra_bytes": 10', True),
    ("data container of another operation", '"wrong_code": true', True),
    ("8-byte response", '"response_bytes": 8', False),
    ("stall", '"stall": true', True),
]


def run(cmd, env=None, stdin=None):
    try:
        r = subprocess.run(cmd, env=env, input=stdin, capture_output=True, text=True, timeout=scaled(60))
    except subprocess.TimeoutExpired:
        return None, "timed out"
    return r.returncode, r.stdout + r.stderr


class Fake:
    def __init__(self, source, usb, data):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(source, "tools/fake_mtp_device/fake_mtp_device.py"), "--usb-dir", usb,
             "--port", "1-2", "--storage", "Phone=" + data], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert '"ready"' in self.process.stdout.readline()
        self.done = threading.Semaphore(0)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if '"event": "done"' in line:
                self.done.release()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        assert self.done.acquire(timeout=scaled(20)), "the fake did not take " + line

    def stop(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        self.process.wait(timeout=scaled(20))


def main(probe, shim, source):
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        want = random.Random(20261228).randbytes(FILE_BYTES)
        with open(os.path.join(data, "song.mp3"), "wb") as f:
            f.write(want)
        usb = os.path.join(tmp, "usb")
        fake = Fake(source, usb, data)
        env = dict(os.environ, FAKE_USB_DIR=usb, LD_PRELOAD=shim)
        try:
            for name, rule, libmtp in RULES:
                # libmtp reads a whole file with GetObject (0x1009): it meets
                # the rule once, then reads the file whole.
                out = os.path.join(tmp, "libmtp.bin")
                if libmtp:
                    fake.command('rule {"operation": 4105, "once": true, %s}' % rule)
                    started = time.monotonic()
                    rc, text = run(["mtp-getfile", "1", out], env)
                    if rc is None:
                        failures.append(f"{name}: mtp-getfile did not end")
                    print(f"{name}: libmtp's mtp-getfile under the rule: {rc} in {time.monotonic() - started:.1f} s")
                fake.command('rule {"operation": 4105}')
                if os.path.exists(out):
                    os.unlink(out)
                rc, text = run(["mtp-getfile", "1", out], env)
                got = open(out, "rb").read() if os.path.exists(out) else None
                if got != want:
                    failures.append(f"{name}: libmtp's next read: {rc} {text[-300:]}")
                # mtp_probe meets it on GetPartialObject (0x101B) and reads again.
                fake.command('rule {"operation": 4123, "once": true, %s}' % rule)
                script = f"get 1 {tmp}/probe1.bin 65536\nget 1 {tmp}/probe2.bin 65536\nclose\n"
                rc, text = run([probe, "--usb-dir", usb, "1-2"], stdin=script)
                second = open(f"{tmp}/probe2.bin", "rb").read() if os.path.exists(f"{tmp}/probe2.bin") else None
                if second != want:
                    failures.append(f"{name}: mtp_probe's second read in the session: {rc} {text[-300:]}")
                for f in ("probe1.bin", "probe2.bin"):
                    if os.path.exists(os.path.join(tmp, f)):
                        os.unlink(os.path.join(tmp, f))
        finally:
            fake.stop()
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
