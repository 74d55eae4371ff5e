"""tools/ddp_iap_server as a process for end-to-end tests: started on an
AF_UNIX path in a private directory or on a loopback TCP port it picks, its
JSON-line events parsed, its commands sent and waited for.

    with DdpIapServerProcess(source_dir, unix=True) as server:
        url = server.url + "?PATH=iapdevice%3A%2F%2Fwifi%3A%2F%2Fphone"
        server.command("rule SwapCall 162")
        message = server.wait_event("message")
        assert message["request"] == "SwapCall"
"""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

from headunit_e2e import STARTUP_SECONDS, scaled


class DdpIapServerProcess:
    def __init__(self, source_dir, unix=True, options=()):
        self.directory = tempfile.mkdtemp(prefix="ddp_iap_server_")
        command = ["/usr/bin/python3", os.path.join(source_dir, "tools", "ddp_iap_server", "ddp_iap_server.py")]
        if unix:
            command += ["--unix", os.path.join(self.directory, "ddp.sock")]
        else:
            command += ["--tcp", "0"]
        command += list(options)
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._events = queue.Queue()
        self._backlog = []
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.wait_event("ready", STARTUP_SECONDS)
        if ready is None:
            raise RuntimeError("the DDP server did not start")
        self.port = ready["port"]
        self.path = ready["path"]
        self.url = ("ddpiapdevice://unix:" + self.path) if unix else ("ddpiapdevice://127.0.0.1:%d" % self.port)

    def _read(self):
        for line in self.process.stdout:
            try:
                self._events.put(json.loads(line))
            except ValueError:
                pass
        self._events.put(None)

    def wait_event(self, name, seconds=30):
        """The oldest event called name not waited for yet (None after seconds)."""
        for i, event in enumerate(self._backlog):
            if event.get("event") == name:
                return self._backlog.pop(i)
        deadline = time.monotonic() + scaled(seconds)
        while time.monotonic() < deadline:
            try:
                event = self._events.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                continue
            if event is None:
                return None
            if event.get("event") == name:
                return event
            self._backlog.append(event)
        return None

    def command(self, line):
        """Sends a command and waits until the server carried it out."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        done = self.wait_event("done")
        return done is not None and "error" not in done

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
