"""iap_host as a process for end-to-end tests: its standard output and
error as one line queue, its standard input for typed commands."""

import json
import os
import queue
import signal
import subprocess
import threading
import time

from headunit_e2e import scaled


class IapHostProcess:
    def __init__(self, command, env, report, stdin=subprocess.PIPE):
        """report(condition, what) records a failed check of the test."""
        self._report = report
        self.process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        self._markers = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, text, seconds=20):
        """The next line containing text (None when it never came); the bound
        is times the factor."""
        deadline = time.monotonic() + scaled(seconds)
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                continue
            if line is None:
                return None
            self.seen.append(line)
            if text in line:
                return line
        return None

    def seen_or_wait(self, text, seconds=20):
        """The first line so far containing text, else the next one (None
        when it never came): for a line another thread of iap_host may
        print before the answer a test waited for."""
        line = next((line for line in self.seen if text in line), None)
        return line if line is not None else self.wait_for(text, seconds)

    def next_since(self, text, since, seconds=20):
        """The first line containing text from seen[since] on, else the next
        one (None when it never came), and where the next call starts: for
        lines another thread of iap_host may print before the answer a test
        waited for, taken one after another."""
        for index in range(since, len(self.seen)):
            if text in self.seen[index]:
                return self.seen[index], index + 1
        line = self.wait_for(text, seconds)
        return line, len(self.seen)

    def block(self, text, seconds=30):
        """The next line containing text and the indented lines that follow
        it (a listing or a dump), as a list; [] when the line never came.

        iap_host prints such a block as one piece, so it ends at the next
        line that is not indented, whichever thread printed it (an event,
        another dump's heading). To know that no more of it is on its way
        without guessing a pause, the helper types a command iap_host does
        not know and reads up to its answer, which iap_host can only print
        after the whole block: the lines after the block stay, in order,
        for the next waits."""
        if self.process.stdin is None:
            raise RuntimeError("block() types into iap_host: start it with stdin=subprocess.PIPE")
        first = self.wait_for(text, seconds)
        if first is None:
            return []
        self._markers += 1
        marker = "end-of-block-%d" % self._markers
        answer = "unknown command %s " % marker
        try:
            self.type(marker)
        except OSError:
            pass  # iap_host has ended: the block ends with its output
        block = [first]
        after = []  # lines after the block, before the answer
        bound = scaled(30)
        deadline = time.monotonic() + bound
        while True:
            try:
                line = self.lines.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                if time.monotonic() < deadline:
                    continue
                self._report(False, "iap_host did not answer %s within %.0f s after %r" % (marker, bound, first))
                break
            if line is None:
                after.append(line)
                break
            if line.startswith(answer):
                break
            if not after and line.startswith("  "):
                self.seen.append(line)
                block.append(line)
            elif not after and line.startswith("[Velmora/"):
                self.seen.append(line)  # a log line of another thread (-v) in between
            else:
                after.append(line)
        # What came after the block goes back before anything not yet read.
        with self.lines.mutex:
            self.lines.queue.extendleft(reversed(after))
            self.lines.not_empty.notify()
        return block

    def type(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Ctrl-C, then what is left of the output; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=scaled(15))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self._report(False, "iap_host did not end on Ctrl-C")
        while True:
            try:
                line = self.lines.get(timeout=scaled(1))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
        return self.process.returncode


def accessory_auth_url(folder):
    """The authentication component's URL on a certificate and key for the
    accessory made in folder (openssl)."""
    cert, key = os.path.join(folder, "cert.der"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                    "-keyout", key, "-outform", "DER", "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return "appleauth://chip?cert=%s&key=%s" % (cert, key)


def port_args(fake, transport):
    """iap_host's arguments for the port of a running fake on `transport`
    ("usb", "bluetooth" or "wifi"; USB needs none)."""
    if transport == "bluetooth":
        return ["--bluetooth", "00:11:22:33:44:55", "--bt-socket", fake.ready["socket"]]
    if transport == "wifi":
        return ["--wifi", "phone", "--wifi-port", str(fake.ready["port"])]
    return []


def url_of(transport):
    """The URL iap_host names the port of port_args by."""
    return {"usb": "usb://1-1", "bluetooth": "bluetooth://00:11:22:33:44:55", "wifi": "wifi://phone"}[transport]


def result_of(line):
    """The result code of a line ending "<what>: <code> (<text>)" as
    iap_host prints results ("open wifi://phone: 0 (ok)"), or None."""
    if line is None:
        return None
    try:
        return int(line.rsplit(": ", 1)[1].split()[0])
    except (IndexError, ValueError):
        return None


def nav_calls(path):
    """What the recording output of "nav open ... --out <path>" received:
    its JSON lines in <path>.calls, the navigator's events among them."""
    with open(path + ".calls") as f:
        return [json.loads(line) for line in f if line.strip()]


def nav_ending(calls):
    """The end of a played item in the output's calls, in their order: the
    end sample ("end <stream>"), the EOF and FINISHED events ("event 19",
    "event 20") and the end-of-stream wait ("wait"; the navigator waits
    again after a command that came meanwhile, counted once)."""
    ending = []
    for c in calls:
        if c["call"] == "Deliver" and c["flags"] & 0x80:
            ending.append("end %d" % c["stream"])
        elif c["call"] == "Event" and c["code"] in (19, 20):
            ending.append("event %d" % c["code"])
        elif c["call"] == "WaitEndOfStream" and ending[-1:] != ["wait"]:
            ending.append("wait")
    return ending


class HostSession:
    """Base of a case's set-up: iap_host (self.host), the fake Apple device
    (self.fake) and the test plug-in's script (self.script), ended together
    when the with-block is left."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.host.stop()
        self.fake.stop()
        self.script.close()
