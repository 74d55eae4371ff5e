#!/usr/bin/env python3
"""mtp_host with libDaxMTP against the fake MTP device as a process: the
device root, a storage, a folder page by page, files of 0, 512, 16896 bytes
and 10 MB read byte-identical, a playlist's entries resolved, a watch that
hears an add and a remove, a burst of adds heard no sooner than 500 ms after
the last one (the receipt times against the fake's), a watched folder's
new parameters (event 74), its cancellation and enabling, the
unplug (EC_ERROR 30 to the watcher, the device's threads gone, requests
answered 30), the return (a new device object browsing again) and a second
device beside the first, three threads each."""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support", "python"))
from headunit_e2e import STARTUP_SECONDS, WAIT_SECONDS, check, poll, scaled  # noqa: E402

FAKE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "fake_mtp_device", "fake_mtp_device.py")


class Lines:
    """A process whose standard output is read line by line on a thread."""

    def __init__(self, args):
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.received = []  # (monotonic time, line), every line
        self.seen_lines = []  # every line expect() took
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.received.append((time.monotonic(), line.rstrip("\n")))
            self.lines.put(line.rstrip("\n"))

    def send(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def expect(self, predicate, what, seconds=WAIT_SECONDS):
        """Lines up to and including the first one predicate accepts."""
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=scaled(seconds))
            except queue.Empty:
                raise AssertionError("no line for %s; seen %s" % (what, seen[-20:]))
            seen.append(line)
            self.seen_lines.append(line)
            if predicate(line):
                return seen

    def stop(self):
        try:
            self.send("quit")
            self.process.wait(timeout=scaled(WAIT_SECONDS))
        except Exception:
            self.process.kill()
            self.process.wait()


def thread_names(pid):
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def main(host_binary, plugin):
    work = tempfile.mkdtemp(prefix="mtp_host_e2e_")
    fake = host = second = None
    try:
        tree = os.path.join(work, "tree")
        usb = os.path.join(work, "usb")
        os.makedirs(os.path.join(tree, "Music"))
        os.makedirs(usb)
        sizes = {"zero.bin": 0, "small.bin": 512, "odd.bin": 16896, "big.bin": 10 * 1024 * 1024}
        for name, size in sizes.items():
            with open(os.path.join(tree, "Music", name), "wb") as f:
                f.write(os.urandom(size))
        with open(os.path.join(tree, "Music", "list.m3u"), "w") as f:
            f.write("small.bin\n")
        fake = Lines([sys.executable, FAKE, "--usb-dir", usb, "--port", "1-2", "--storage", "Card=" + tree])
        fake.expect(lambda l: '"ready"' in l, "the fake's ready", seconds=STARTUP_SECONDS)
        host = Lines([host_binary, "--plugin", plugin, "--usb-dir", usb])
        host.expect(lambda l: l == "device 1-2 arrived", "the arrival")

        host.send("ls mtp://1-2")
        lines = host.expect(lambda l: "index" in l and "total" in l, "the root")
        check(any(l.startswith("ls mtp://1-2: 0") for l in lines), "the root lists")
        lines += host.expect(lambda l: "Card" in l, "the storage")
        storage = [l for l in lines if "Card" in l][-1].split()[-1]
        host.send("ls " + storage)
        lines = host.expect(lambda l: "Music" in l, "the storage's folder")
        music = [l for l in lines if " Music " in l][-1].split()[-1]
        host.send("ls %s 1 2" % music)
        lines = host.expect(lambda l: l.startswith("  index"), "page 1")
        check("count 2 total 5" in lines[-1], "first page of two of five: %s" % lines[-1])
        host.send("ls %s 5 2" % music)
        lines = host.expect(lambda l: l.startswith("  index"), "page 3")
        check("index 5 count 1 total 5" in lines[-1], "the last page holds one: %s" % lines[-1])

        # Every file read byte-identical.
        host.send("ls " + music)
        lines = host.expect(lambda l: l.startswith("  index"), "the whole folder")
        lines += host.expect(lambda l: l.startswith("  5 "), "its last item")
        urls = {l.split()[1]: l.split()[-1] for l in lines if l.startswith("  ") and "mtpfile://" in l}
        for name, size in sizes.items():
            out = os.path.join(work, "got-" + name)
            host.send("get %s %s" % (urls[name], out))
            line = host.expect(lambda l: l.startswith("get "), "get " + name, seconds=WAIT_SECONDS * 3)[-1]
            check(": 0, %d bytes" % size in line, "get %s: %s" % (name, line))
            with open(out, "rb") as a, open(os.path.join(tree, "Music", name), "rb") as b:
                check(a.read() == b.read(), name + " byte-identical")

        host.send("resolve %s small.bin nothing.bin" % urls["list.m3u"])
        lines = host.expect(lambda l: "nothing.bin ->" in l, "resolve")
        check(any("small.bin -> mtpfile://" in l and "mtp_objid=" in l for l in lines), "resolved: %s" % lines)
        check(any("mtp_storid=z" in l for l in lines if "nothing.bin" in l), "unresolved: %s" % lines)

        # A watch hears an add and a remove of its folder.
        watch_sent = time.monotonic()
        host.send("watch " + music)
        host.expect(lambda l: l.startswith("watch "), "the watch")
        handle = music.split("mtp_objid=")[1].split("&")[0]
        fake.send("add 65537 %s new.bin 10" % handle)
        host.expect(lambda l: l.startswith("event %s fire 21" % music), "the add's notification")
        host.send("ls " + music)
        lines = host.expect(lambda l: " new.bin " in l, "the new file listed")
        new_handle = lines[-1].split("mtp_objid=")[1].split("&")[0]
        fake.send("remove " + new_handle)
        host.expect(lambda l: l.startswith("event %s fire 21" % music), "the remove's notification")

        # A burst of adds: the last notification no sooner than 500 ms after
        # the last add (both clocks are the machine's monotonic one), by the
        # receipt time and by the host's own milliseconds since the watch,
        # which began between sending "watch" and its answer.
        fake.send("burst add %s 5 100" % handle)
        fake.expect(lambda l: '"burst_done"' in l, "the burst")
        last_add = [json.loads(l)["t"] for l in fake.seen_lines if '"added"' in l][-1]
        host.expect(lambda l: l.startswith("event %s fire 21" % music), "the burst's notification")
        time.sleep(1.5)
        heard = [(t, l) for t, l in host.received if l.startswith("event %s fire 21" % music) and t > last_add - 1]
        check(heard and heard[-1][0] >= last_add + 0.5, "the burst's last notification %.3f s after the last add"
              % ((heard[-1][0] - last_add) if heard else -1))
        watch_answered = next(t for t, l in host.received if l.startswith("watch %s:" % music))
        host_ms = int(heard[-1][1].split()[-1])
        earliest = (last_add - watch_answered) * 1000 + 500 - 1
        latest = (heard[-1][0] - watch_sent) * 1000 + 1
        check(earliest <= host_ms <= latest, "the host's %d ms since the watch outside [%.0f, %.0f]"
              % (host_ms, earliest, latest))

        # A second watch: new parameters, then its cancellation (it ends
        # what the folder has under way; its next pages come from its cached
        # handles in a batch, which the cancellation does not stop) and its
        # enabling.
        host.send("watch " + storage)
        host.expect(lambda l: l.startswith("watch "), "the storage's watch")
        host.send("params %s index=1&count=1" % storage)
        lines = host.expect(lambda l: l.startswith("  index"), "the new page")
        check(any(l.startswith("event %s fire 74" % storage) for l in lines), "event 74: %s" % lines)
        check(any(l == "params %s: 0" % storage for l in lines), "params: %s" % lines)
        check(lines[-1].startswith("  index 1 count 1 "), "one item: %s" % lines[-1])
        for command, result in (("cancel", "cancel %s: 0"), ("params", "params %s: 0"), ("enable", "enable %s: 0"),
                                ("params", "params %s: 0")):
            host.send("%s %s%s" % (command, storage, " count=1" if command == "params" else ""))
            line = host.expect(lambda l: l.startswith(command + " "), command)[-1]
            check(line == result % storage, "%s: %s" % (command, line))
        host.send("unwatch " + storage)
        host.expect(lambda l: l.startswith("unwatch "), "the storage's unwatch")

        # The unplug: EC_ERROR 30, the device leaves, its threads go.
        fake.send("unplug")
        # The link's report and the watcher's disconnect come in either order.
        gone = "event %s fire 15 30" % music
        lines = host.expect(lambda l: l == "device 1-2 left" or l.startswith(gone), "the departure")
        if lines[-1] == "device 1-2 left":
            host.expect(lambda l: l.startswith(gone), "EC_ERROR 30")
        else:
            host.expect(lambda l: l == "device 1-2 left", "the departure")
        for _ in range(int(WAIT_SECONDS * 50)):
            names = thread_names(host.process.pid)
            if not any(n.startswith("DaxMTP") for n in names):
                break
            threading.Event().wait(0.02)
        check(not any(n.startswith("DaxMTP") for n in thread_names(host.process.pid)), "the device's threads ended")
        host.send("ls " + music)
        line = host.expect(lambda l: l.startswith("ls "), "a request after the unplug")[-1]
        check(line.endswith(": 30"), "30 after the unplug: " + line)
        host.send("unwatch " + music)
        host.expect(lambda l: l.startswith("unwatch "), "the unwatch")

        # The return: a new device object browses again.
        fake.send("plug")
        host.expect(lambda l: l == "device 1-2 arrived", "the return")
        host.send("ls " + music)
        line = host.expect(lambda l: l.startswith("ls "), "browsing again")[-1]
        check(line.endswith(": 0"), "browsing after the return: " + line)
        host.expect(lambda l: l.startswith("  index"), "the listing")
        # A new thread names itself once it runs.
        wanted = ("DaxMTPLink::Pro", "DaxMTPLink::Eve", "DaxMTPDeviceThr")
        poll(lambda: all(thread_names(host.process.pid).count(n) == 1 for n in wanted))
        names = thread_names(host.process.pid)
        for name in wanted:
            check(names.count(name) == 1, "one %s: %s" % (name, names))

        # A second device beside the first: both browse, three threads each.
        second = Lines([sys.executable, FAKE, "--usb-dir", usb, "--port", "1-3", "--serial", "SECOND",
                        "--storage", "Other=" + tree])
        second.expect(lambda l: '"ready"' in l, "the second fake's ready", seconds=STARTUP_SECONDS)
        host.expect(lambda l: l == "device 1-3 arrived", "the second arrival")
        for device in ("1-3", "1-2"):
            host.send("ls mtp://%s" % device)
            lines = host.expect(lambda l: l.startswith("  index"), "the root of " + device)
            check("ls mtp://%s: 0" % device in lines, "%s lists: %s" % (device, lines))
        poll(lambda: all(thread_names(host.process.pid).count(n) == 2 for n in wanted))
        names = thread_names(host.process.pid)
        for name in wanted:
            check(names.count(name) == 2, "two %s: %s" % (name, names))
        host.send("devices")
        line = host.expect(lambda l: l.startswith("devices:"), "the devices")[-1]
        check(line == "devices: 1-2 1-3", "both devices: " + line)

        # A watch still open at quit is stopped by its own name, and the host ends cleanly.
        host.send("watch mtp://1-3")
        host.expect(lambda l: l.startswith("watch mtp://1-3: "), "the last watch")
        host.send("quit")
        host.expect(lambda l: l.startswith("unwatch "), "the watch stopped at quit")
        check(host.seen_lines[-1] == "unwatch mtp://1-3: 0", "stopped by name: %r" % host.seen_lines[-1])
        # Quit closes both devices as their unplugging would: each session ends.
        for device, peer in (("1-2", fake), ("1-3", second)):
            host.expect(lambda l, d=device: l.startswith("closed %s: " % d), "the close of " + device)
            peer.expect(lambda l: '"operation": 4099' in l and '"response": 8193' in l, "CloseSession of " + device)
        status = host.process.wait(timeout=scaled(WAIT_SECONDS))
        check(status == 0, "mtp_host ended with %d" % status)
        print("mtp_host e2e: ok")
        return 0
    finally:
        if host:
            host.stop()
        if fake:
            fake.stop()
        if second:
            second.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
