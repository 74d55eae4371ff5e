"""Drives tools/fake_apple_device from an end-to-end script: starts it as a
process, waits for its events, sends it commands and reads its recording.

    fake = FakeAppleDevice(source_dir, "usb", "--profile", "iap1-ack")
    env = fake.environment()          # what the process under test needs
    ...
    fake.command("unplug"); fake.wait_event("unplugged")
    probes = fake.received_probes()   # timestamps of FF 55 02 00 EE 10
    fake.stop()
"""

import json
import os
import queue
import subprocess
import tempfile
import threading
import time

from headunit_e2e import STARTUP_SECONDS, json_lines, scaled

PROBE_HEX = "FF550200EE10"


class FakeAppleDevice:
    def __init__(self, source_dir, transport, *options, record=None, unplugged=False):
        """record: the recording's file (None: a temporary one; False: no
        recording, for measurements)."""
        self.script = os.path.join(source_dir, "tools", "fake_apple_device", "fake_apple_device.py")
        if record is None:
            handle, record = tempfile.mkstemp(prefix="fake_apple_", suffix=".jsonl")
            os.close(handle)
        self.record = record
        command = ["/usr/bin/python3", self.script, "--transport", transport, "--quit-on-eof"] + list(options)
        if record:
            command += ["--record", record]
        if unplugged:
            command.append("--unplugged")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.backlog = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.ready = self.wait_event("ready", STARTUP_SECONDS)

    def _read(self):
        for line in self.process.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass
        self.events.put({"event": "exit"})

    def wait_event(self, name, seconds=20):
        """The oldest event called name not waited for yet; events of other
        names stay for later waits. The bound is times the factor."""
        for i, event in enumerate(self.backlog):
            if event.get("event") == name:
                return self.backlog.pop(i)
        deadline = time.monotonic() + scaled(seconds)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("fake Apple device: no %r event after %.0f s" % (name, scaled(seconds)))
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event.get("event") == name:
                return event
            if event.get("event") == "exit":
                raise RuntimeError("fake Apple device ended while waiting for %r" % name)
            self.backlog.append(event)

    def command(self, line, wait=True):
        """Sends a command line; with wait, returns once the fake has carried
        it out (so that bytes sent afterwards meet its effect)."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        if wait and line.split()[0] != "quit":
            self.wait_event("done")

    def environment(self, base=None):
        """The environment of a process under test: for USB, umockdev's
        preload and the fake's testbed."""
        env = dict(base if base is not None else os.environ)
        directory = self.ready.get("umockdev_dir")
        if directory:
            env["UMOCKDEV_DIR"] = directory
            env["LD_PRELOAD"] = "libumockdev-preload.so.0"
            # A sanitizer runtime must come first otherwise; the preload only
            # redirects file names.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return env

    def recording(self):
        """Every recorded line so far."""
        return json_lines(self.record)

    def received_probes(self):
        """Monotonic timestamps of the received chunks that decoded to the
        version probe, one per probe."""
        times = []
        for entry in self.recording():
            if entry.get("dir") != "recv":
                continue
            for item in entry.get("decoded", []):
                if item.get("codec") == "iap1" and item.get("lingo") == 0 and item.get("command") == 0xEE:
                    times.append(entry["t"])
        return times

    def received_hex(self):
        """All received bytes, in hex, in order."""
        return "".join(e["hex"] for e in self.recording() if e.get("dir") == "recv")

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("quit", wait=False)
                self.process.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.process.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.record and os.path.exists(self.record):
            os.unlink(self.record)
