#!/usr/bin/env python3
"""Figures of the MTP plug-in through mtp_host against the fake MTP device
(docs/mtp-device.md): connect time, listing a folder of N objects through a
folder object with and without property lists, beside a plain initiator on
the USB library (mtp_initiator, without the plug-in's engine: the same
GetObjectHandles and, back to back, one property list or one ObjectInfo
per object) and libmtp's mtp-files on the same fake, with mtp_host's memory
before and after the listing; reading a large file in 32 KiB and 1 MiB
pages beside the plain initiator's GetPartialObject of the same pages; the
lateness of a notification after the last change (p50, p99 over single
adds); threads per device. Not a test: it prints one run.

    python3 tools/benchmarks/mtp_host/mtp_host_benchmark.py build [objects] [megabytes]
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
FAKE = os.path.join(ROOT, "tools", "fake_mtp_device", "fake_mtp_device.py")
LATENESS_SAMPLES = int(os.environ.get("MTP_BENCH_LATENESS_SAMPLES", "40"))


class Lines:
    def __init__(self, args, env=None):
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                        env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def until(self, predicate, seconds=600):
        seen = []
        while True:
            line = self.lines.get(timeout=seconds)
            seen.append(line)
            if predicate(line):
                return seen

    def stop(self):
        try:
            self.send("quit")
            self.process.wait(timeout=30)
        except Exception:
            self.process.kill()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def plain_client(build, usb, objects, page_sizes, big_handle, property_lists, copy):
    """A plain initiator straight on the USB library (mtp_initiator, without
    the plug-in's engine): the folder's GetObjectHandles and then, back to
    back, what the folder object sends first for each object (its property
    list, or its ObjectInfo); GetPartialObject of the same pages."""
    figures = {}
    client = Lines([os.path.join(build, "tests", "src", "DaxMTP", "mtp_initiator"), "--usb-dir", usb, "1-2"])
    client.until(lambda l: l.startswith("session"))
    start = time.monotonic()
    client.send("list 0x00010001 1 %s" % ("props" if property_lists else "info"))
    line = client.until(lambda l: l.startswith("listed ") or l.startswith("error"))[-1]
    if line != "listed %d" % objects:
        raise SystemExit("the plain client listed: " + line)
    figures["plain client: list %d objects (ms)" % objects] = (time.monotonic() - start) * 1000
    for page in page_sizes:
        # Written to a file and hashed, as mtp_host's get does, timed alike.
        client.send("get %d %d %d %s" % (big_handle, BIG_BYTES, page, copy))
        line = client.until(lambda l: l.startswith("bytes ") or l.startswith("error"))[-1]
        if not line.startswith("bytes %d " % BIG_BYTES):
            raise SystemExit("the plain client read: " + line)
        figures["plain client: GetPartialObject, %d KiB pages (MB/s)" % (page // 1024)] = float(
            line.split(", ")[-1].split()[0])
    client.stop()
    return figures


BIG_BYTES = 0


def lateness(host, fake, storage_url, samples):
    """ms from each single add (the fake's report) to the host's receipt of
    the notification, less the 500 ms the device waits for quiet."""
    host.send("watch " + storage_url)
    host.until(lambda l: l.startswith("watch "))
    late = []
    for i in range(samples):
        fake.send("add 65537 0 late%03d.bin 1" % i)
        done = fake.until(lambda l: '"done"' in l)[-1]
        added = json.loads(done)["t"]
        host.until(lambda l: l.startswith("event ") and " fire 21 " in l)
        late.append((time.monotonic() - added) * 1000 - 500)
    host.send("unwatch " + storage_url)
    host.until(lambda l: l.startswith("unwatch "))
    return late


def run(build, objects, megabytes, device_list=None):
    work = tempfile.mkdtemp(prefix="mtp_bench_")
    try:
        tree, usb = os.path.join(work, "tree"), os.path.join(work, "usb")
        os.makedirs(os.path.join(tree, "Big"))
        os.makedirs(usb)
        for i in range(objects):
            open(os.path.join(tree, "Big", "f%05d.mp3" % i), "wb").close()
        big = os.path.join(tree, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(megabytes * 1024 * 1024))
        fake = Lines([sys.executable, FAKE, "--usb-dir", usb, "--port", "1-2", "--storage", "Card=" + tree])
        fake.until(lambda l: '"ready"' in l)
        args = [os.path.join(build, "tools", "mtp_host", "mtp_host"), "--plugin",
                os.path.join(build, "src", "DaxMTP", "libDaxMTP.so"), "--usb-dir", usb]
        if device_list:
            path = os.path.join(work, "devices.list")
            with open(path, "w") as f:
                f.write(device_list + "\n")
            args += ["-o", "mtp.device_list=" + path]
        host = Lines(args)
        host.until(lambda l: l == "device 1-2 arrived")
        figures = {}
        start = time.monotonic()
        host.send("ls mtp://1-2?mtp_storid=65537&mtp_objid=4294967295")
        lines = host.until(lambda l: l.startswith("  2 "))
        figures["connect and list the storage root (ms)"] = (time.monotonic() - start) * 1000
        folder = [l for l in lines if " Big " in l][-1].split()[-1]
        figures["mtp_host memory before the listing (KiB)"] = rss_kib(host.process.pid)
        start = time.monotonic()
        host.send("ls " + folder)
        host.until(lambda l: l.startswith("  %d " % objects))
        figures["list %d objects (ms)" % objects] = (time.monotonic() - start) * 1000
        figures["mtp_host memory after the listing (KiB)"] = rss_kib(host.process.pid)
        file_url = [l for l in lines if " big.bin " in l][-1].split()[-1]
        for page in (32768, 1048576):
            host.send("get %s %s %d" % (file_url, os.path.join(work, "copy"), page))
            line = host.until(lambda l: l.startswith("get "))[-1]
            figures["read %d MiB in %d KiB pages (MB/s)" % (megabytes, page // 1024)] = float(line.split(", ")[-1].split()[0])
        pid = host.process.pid
        figures["threads per device"] = sum(1 for t in os.listdir("/proc/%d/task" % pid)
                                            if open("/proc/%d/task/%s/comm" % (pid, t)).read().startswith("DaxMTP"))
        if device_list is None:
            late = lateness(host, fake, "mtp://1-2?mtp_storid=65537&mtp_objid=4294967295", LATENESS_SAMPLES)
            figures["notification lateness after the last change, p50 (ms)"] = percentile(late, 0.5)
            figures["notification lateness after the last change, p99 (ms)"] = percentile(late, 0.99)
        host.stop()
        global BIG_BYTES
        BIG_BYTES = megabytes * 1024 * 1024
        figures.update(plain_client(build, usb, objects, (32768, 1048576), 2, device_list is None,
                                    os.path.join(work, "copy")))
        if device_list is None:
            env = dict(os.environ, FAKE_USB_DIR=usb,
                       LD_PRELOAD=os.path.join(build, "tools", "fake_mtp_device", "libfake_usb.so"))
            start = time.monotonic()
            done = subprocess.run(["mtp-files"], env=env, capture_output=True, text=True, timeout=600)
            if done.returncode == 0:
                figures["mtp-files, whole device (ms)"] = (time.monotonic() - start) * 1000
        fake.stop()
        return figures
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    objects = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    for title, device_list in (("property lists", None), ("ObjectInfo (device-list flag 0x2)", "1d6b:0104 flags=0x2")):
        print("== " + title)
        for name, value in run(build, objects, megabytes, device_list).items():
            print("%-45s %10.1f" % (name, value))


if __name__ == "__main__":
    main()
