"""Drives the recording protocol devices of the test plug-in
(libDaxIAPTest.so) from an end-to-end script: listens on the local socket
that the engine option "iap.test.script_socket" names, answers the
plug-in's "hello" with an opening script and "ready", then sends commands
and collects what the devices report (docs/iap-test-plugin.md).

    script = IapScript("/tmp/iap_script.sock", opening=["create 164 0"])
    host = ... iap_host --plugin libDaxIAPTest.so --option iap.test.script_socket=/tmp/iap_script.sock
    script.wait_call("iAP2 Create")
    script.command("error 5")        # -> "ok error"
    script.close()

A process that loads the plug-in again (a new iap_host) connects anew and
gets the same opening script.
"""

import json
import os
import socket
import threading
import time

from headunit_e2e import STARTUP_SECONDS, scaled


class ScriptError(Exception):
    pass


class IapScript:
    def __init__(self, path, opening=()):
        self.path = path
        self.opening = list(opening)
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        self.cond = threading.Condition()
        self.connection = None
        self.connections = 0
        self.calls_seen = []
        self.replies = []
        self.events = []
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    # --- the plug-in's side of the conversation ------------------------------------
    def _serve(self):
        while not self.closed:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            reader = connection.makefile("r", encoding="utf-8", errors="replace")
            hello = reader.readline()
            if hello.strip() != "hello":
                connection.close()
                continue
            for line in self.opening + ["ready"]:
                connection.sendall((line + "\n").encode())
            # The acknowledgements of the opening script are not replies to
            # commands of the test.
            for line in reader:
                line = line.rstrip("\n")
                if line == "ok ready":
                    break
                if line.startswith("fail "):
                    self._take("event " + line)
                elif not line.startswith("ok "):
                    self._take(line)
            with self.cond:
                self.connection = connection
                self.connections += 1
                self.cond.notify_all()
            for line in reader:
                self._take(line.rstrip("\n"))
            with self.cond:
                if self.connection is connection:
                    self.connection = None
                self.cond.notify_all()

    def _take(self, line):
        with self.cond:
            if line.startswith("call "):
                self.calls_seen.append(line[5:])
            elif line.startswith(("ok ", "fail ", "params ")):
                self.replies.append(line)
            else:
                self.events.append(line)
            self.cond.notify_all()

    def _wait(self, predicate, seconds):
        deadline = time.monotonic() + scaled(seconds)
        with self.cond:
            while True:
                result = predicate()
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    # --- what a test uses --------------------------------------------------------------
    def wait_connected(self, count=1, seconds=STARTUP_SECONDS):
        """True once the plug-in has connected count times in all (a
        start-up wait: the plug-in connects once iap_host has loaded it)."""
        return bool(self._wait(lambda: self.connections >= count, seconds))

    def command(self, line, seconds=10):
        """Sends a command; its reply line ("ok ...", "params {...}"), or
        ScriptError for "fail ..." or no reply."""
        if not self.wait_connected():
            raise ScriptError("the plug-in never connected")
        with self.cond:
            count = len(self.replies)
            self.connection.sendall((line + "\n").encode())
        reply = self._wait(lambda: self.replies[count] if len(self.replies) > count else None, seconds)
        if reply is None or reply.startswith("fail "):
            raise ScriptError("%s: %s" % (line, reply))
        return reply

    def params(self):
        """The present device's port identity as a dict."""
        return json.loads(self.command("params")[len("params "):])

    def calls(self):
        with self.cond:
            return list(self.calls_seen)

    def wait_call(self, call, seconds=10, count=1):
        """True once call (a whole reported call, or its beginning when it
        ends with "(") has been seen count times."""
        def seen():
            matches = [c for c in self.calls_seen if c == call or (call.endswith("(") and c.startswith(call))]
            return len(matches) >= count
        return bool(self._wait(seen, seconds))

    def wait_event(self, prefix, seconds=10):
        """The oldest event line beginning with prefix (removed), or None."""
        def find():
            for i, line in enumerate(self.events):
                if line.startswith(prefix):
                    return self.events.pop(i)
            return None
        return self._wait(find, seconds)

    def close(self):
        self.closed = True
        with self.cond:
            connection = self.connection
        if connection:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(timeout=scaled(5))
        if os.path.exists(self.path):
            os.unlink(self.path)
