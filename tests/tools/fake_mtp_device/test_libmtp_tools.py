#!/usr/bin/env python3
"""libmtp's tools (Debian's mtp-tools) against the fake MTP device through
libfake_usb.so, beside mtp_probe: mtp-detect shows what `mtp_probe info`
prints, mtp-files what `mtp_probe ls` lists, and mtp-getfile's bytes equal
the source's and mtp_probe get's for 0, 512, 16896 bytes and 10 MB, at
packet sizes 64 and 512. An initiator written apart from ours checks the
fake first."""

import os
import random
import re
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from headunit_e2e import scaled  # noqa: E402

SIZES = {"zero.bin": 0, "packet.bin": 512, "chunk_and_packet.bin": 16896, "ten_mb.bin": 10 * 1000 * 1000}


def run(cmd, env=None, stdin=None):
    r = subprocess.run(cmd, env=env, input=stdin, capture_output=True, text=True, timeout=scaled(60))
    return r.returncode, r.stdout + r.stderr


def main(probe, shim, source):
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        os.makedirs(data)
        rng = random.Random(20201218)
        for name, size in SIZES.items():
            with open(os.path.join(data, name), "wb") as f:
                f.write(rng.randbytes(size))
        for mps in ("64", "512"):
            usb = os.path.join(tmp, "usb" + mps)
            fake = subprocess.Popen([sys.executable, os.path.join(source, "tools/fake_mtp_device/fake_mtp_device.py"),
                                     "--usb-dir", usb, "--port", "1-2", "--mps", mps, "--storage", "Phone=" + data],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                assert '"ready"' in fake.stdout.readline()
                # The fake reports every request: its lines are drained so
                # that it never waits on a full pipe.
                threading.Thread(target=fake.stdout.read, daemon=True).start()
                env = dict(os.environ, FAKE_USB_DIR=usb, LD_PRELOAD=shim)
                # mtp_probe's view.
                script = "info\nls 0x00010001\n" + "".join(
                    f"get {i + 1} {tmp}/probe{i + 1}\n" for i in range(len(SIZES))) + "close\n"
                rc, probe_out = run([probe, "--usb-dir", usb, "1-2"], stdin=script)
                if rc:
                    failures.append(f"mps {mps}: mtp_probe failed: {probe_out}")
                    continue
                fields = dict(re.findall(r"^(manufacturer|model|version|serial|operations) (.*)$", probe_out, re.M))
                listed = {int(h): (n, int(s), int(p)) for h, n, s, p in re.findall(
                    r'^(\d+) "([^"]*)" size (\d+) format 0x[0-9A-F]+ parent (\d+)', probe_out, re.M)}
                # libmtp's views.
                rc, detect = run(["mtp-detect"], env)
                for label, key in (("Manufacturer", "manufacturer"), ("Model", "model"),
                                   ("Device version", "version"), ("Serial number", "serial")):
                    if f"{label}: {fields.get(key)}" not in detect:
                        failures.append(f"mps {mps}: mtp-detect lacks {label}: {fields.get(key)}")
                for code in fields.get("operations", "").split(","):
                    if code and f"   {code[2:].lower()}:" not in detect.lower():
                        failures.append(f"mps {mps}: mtp-detect lacks operation {code}")
                rc, files = run(["mtp-files"], env)
                found = {int(i): (n, int(s), int(p)) for i, n, s, p in re.findall(
                    r"File ID: (\d+)\n\s+Filename: (.*)\n\s+File size (\d+) .*\n\s+Parent ID: (\d+)", files)}
                if found != listed:
                    failures.append(f"mps {mps}: mtp-files {found} != mtp_probe ls {listed}")
                for handle, (name, size, _) in listed.items():
                    out = os.path.join(tmp, f"libmtp{handle}")
                    rc, text = run(["mtp-getfile", str(handle), out], env)
                    want = open(os.path.join(data, name), "rb").read()
                    got = open(out, "rb").read() if os.path.exists(out) else None
                    probe_got = open(os.path.join(tmp, f"probe{handle}"), "rb").read()
                    if got != want or probe_got != want:
                        failures.append(f"mps {mps}: {name} differs (libmtp {rc} {text[-200:]})")
            finally:
                fake.stdin.write("quit\n")
                fake.stdin.close()
                fake.wait(timeout=scaled(20))
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
