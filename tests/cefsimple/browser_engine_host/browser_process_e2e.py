#!/usr/bin/env python3
"""browser_process (tools/browser_process) as a process: commands on its
standard input, touch frames from the simulated input service, the on-screen
keyboard through browser_service's "/browser/spellers".

Runs inside tools/testing/in_namespace.sh (private network with lo, private
/tmp), so the fixed ports and "/tmp/fifo_io" touch nothing outside the test.

  browser_process_e2e.py --browser-process <exe> [--browser-service <exe>]
                         [--headunit-sim <exe>] <scenario>

Scenarios: "commands" (the command interface alone), "terminal" (standard
input on a terminal), "touch", "keyboard" and "pages" (with browser_service
and headunit_sim), "keyboard-timeout" (headunit_sim serving
"/browser/spellers" where no keyboard ever answers), "slow-input" (an input
service that never answers does not hold the browser back).
"""

import hashlib
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support", "python"))
from headunit_e2e import (  # noqa: E402
    BROWSER_PORT, INPUT_PORT, WAIT_SECONDS, BrowserService, Simulator, check, request,
    STARTUP_SECONDS, scaled, scenario_main, wait_until)

WORK = "/tmp/browser_process_e2e"
SIM_LOG = WORK + "/requests.jsonl"
WEB_PORT = 8000


class WebServer:
    """Pages on 127.0.0.1:WEB_PORT: "/start" and "/ok" with titles, anything
    else 404."""

    PAGES = {"/start": "<html><title>Start</title></html>",
             "/ok": "<html><title>OK</title></html>"}

    def __init__(self):
        pages = self.PAGES

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = pages.get(self.path)
                status = 200 if body is not None else 404
                body = (body or "<html><title>gone</title></html>").encode()
                self.send_response(status)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", WEB_PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @staticmethod
    def url(path):
        return "http://127.0.0.1:%d%s" % (WEB_PORT, path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class SilentServer:
    """Takes connections (the kernel does) and never answers; closing it
    ends the waits of its clients."""

    def __init__(self, port, accept=False):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.listen(16)
        self.port = port
        self.connections = []
        if accept:
            threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                self.connections.append(self.socket.accept()[0])
        except OSError:
            pass

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        for connection in list(self.connections):
            connection.close()
        self.socket.close()


def start_sim(exe, config=None):
    """headunit_sim with a request log; its default configuration unless
    `config` (a dict) is given."""
    return Simulator(exe, SIM_LOG, stderr_path=WORK + "/headunit_sim.log",
                     config=json.dumps(config) if config is not None else None)


def start_neighbours(args, config=None, with_service=True):
    """headunit_sim (see start_sim) and, unless `with_service` is false,
    browser_service (else None); end them with stop_neighbours."""
    os.makedirs(WORK, exist_ok=True)
    sim = start_sim(args.headunit_sim, config)
    return sim, BrowserService(args.browser_service, WORK) if with_service else None


def stop_neighbours(sim, service):
    if service is not None:
        service.terminate()
    sim.stop()


class BrowserProcess:
    """The harness with a pipe on its standard input; its output lines are
    collected by a thread of their own."""

    def __init__(self, exe, args=(), stdin=subprocess.PIPE):
        self.log_path = WORK + "/browser_process.log"
        self.process = subprocess.Popen([exe] + list(args), stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=open(self.log_path, "w"),
                                        text=True, bufsize=1)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_line(lambda l: l == "browser_process ready", "browser_process ready", seconds=STARTUP_SECONDS)

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def write(self, text):
        self.process.stdin.write(text)
        self.process.stdin.flush()

    def command(self, cmd, **params):
        self.write(json.dumps({"cmd": cmd, "params": params}))

    def wait_line(self, predicate, what, start=0, seconds=WAIT_SECONDS):
        return wait_until(lambda: next((l for l in self.output()[start:] if predicate(l)), None), what, seconds)

    def test_command(self, *params):
        """Runs a testCommand and answers the index of its echo line."""
        start = len(self.output())
        names = ["param1", "param2", "param3", "param4"]
        self.command("testCommand", **dict(zip(names, params)))
        echo = "test " + "|".join(list(params) + [""] * (4 - len(params)))
        self.wait_line(lambda l: l == echo, echo, start)
        return start

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=scaled(WAIT_SECONDS))
        self.reader.join(timeout=scaled(WAIT_SECONDS))
        check(code == 0, "browser_process ended with %r" % code)


# --- scenario "commands" -------------------------------------------------------

def scenario_commands(args):
    process = BrowserProcess(args.browser_process)
    try:
        # Two objects back to back in one write, a string holding "}{" and
        # one object split across two writes: all arrive, in order.
        start = len(process.output())
        process.write('{"cmd":"testCommand","params":{"param1":"a","param2":"x}{y"}}'
                      '{"cmd":"browserInstanceUri","params":{"uri":"/browser/instances/e2e"}}'
                      '{"cmd":"testComm')
        process.wait_line(lambda l: l == "instance /browser/instances/e2e", "instance", start)
        process.write('and","params":{"param1":"b"}}')
        process.wait_line(lambda l: l == "test b|||", "split command", start)
        lines = process.output()[start:]
        check(lines.index("test a|x}{y||") < lines.index("instance /browser/instances/e2e"),
              "order: %r" % lines)
        process.wait_line(lambda l: l == "state /browser/instances/e2e idle", "browser created")

        # Launch: the URL with its arguments, the user-data path, the engine id.
        start = len(process.output())
        process.command("launch", webAppId="app1", engineId="12abc", url="about:blank", args="a=1")
        process.wait_line(lambda l: l.startswith("launch "), "launch", start)
        process.command("changeUserDir", userRoot="/data/users/2")
        # A launch takes the directory when the command thread reads it; the
        # change happens when the UI thread runs it, so wait for that.
        process.test_command("directory changed")
        process.command("launch", webAppId="app2", engineId=" 7", url="about:blank", args="?b=2")
        process.command("close", engineId="3")
        process.wait_line(lambda l: l == "close 3", "close", start)
        # No browser has the engine ids 12, 7 or 3 (the only one has 1).
        process.wait_line(lambda l: l == "no engine 3", "close of an unknown engine", start)
        unknown = [l for l in process.output()[start:] if l.startswith("no engine ")]
        check(unknown == ["no engine 12", "no engine 7", "no engine 3"], "unknown: %r" % unknown)
        launches = [l for l in process.output()[start:] if l.startswith("launch ")]
        check(launches == ["launch about:blank?a=1 /qvn/webengine/user_data_dir/app1 12",
                           "launch about:blank?b=2 /data/users/2/app2 7"], "launches: %r" % launches)

        # Refused: invalid JSON, an unknown command, missing or bad values,
        # a number that is none, an id that would leave its directory. None
        # of them runs; the command after them does.
        start = len(process.output())
        process.write('{"cmd": not json}')
        process.command("unknown")
        process.command("testCommand", param2="b")
        process.command("browserInstanceUri", uri="")
        process.command("close", engineId="seven")
        process.command("close", engineId="99999999999")
        process.command("launch", webAppId="../../etc", engineId="1", url="about:blank")
        process.command("launch", webAppId="a/b", engineId="1", url="about:blank")
        process.command("launch", webAppId="app", engineId=1, url="about:blank")
        process.write('{"cmd":"testCommand"}')
        process.test_command("after")
        refused = [l for l in process.output()[start:] if not l.startswith("test after")]
        check(refused == [], "refused commands ran: %r" % refused)
        log = process.log()
        for text in ["JSON Parse Fail", "NO Dispatcher", "engineId is not a decimal int",
                     "webAppId is no directory name"]:
            check(text in log, "no log line %r" % text)

        # At the end of its input the command thread waits without spinning.
        process.process.stdin.close()
        time.sleep(0.2)
        before = process.cpu_seconds()
        time.sleep(1.0)
        used = process.cpu_seconds() - before
        check(used < 0.3, "browser_process used %.2f s of processor in 1 s at end of input" % used)
        check(process.process.poll() is None, "browser_process ended at end of input")
    finally:
        process.stop()
    check(process.output()[-1] == "stopped", "no orderly stop: %r" % process.output()[-3:])


def scenario_terminal(args):
    """Standard input on a terminal: a typed line is a command as soon as
    Enter is pressed, and waiting for the next line costs no processor."""
    master, slave = os.openpty()
    process = BrowserProcess(args.browser_process, stdin=slave)
    try:
        os.write(master, b'{"cmd":"testCommand","params":{"param1":"typed"}}'
                         b'{"cmd":"testCommand","params":{"param1":"same line"}}\n')
        process.wait_line(lambda l: l == "test same line|||", "typed commands")
        check(process.output()[-2:] == ["test typed|||", "test same line|||"],
              "typed commands: %r" % process.output())
        before = process.cpu_seconds()
        time.sleep(1.0)
        used = process.cpu_seconds() - before
        check(used < 0.3, "browser_process used %.2f s of processor in 1 s on a terminal" % used)
        os.write(master, b'{"cmd":"testCommand","params":{"param1":"later"}}\n')
        process.wait_line(lambda l: l == "test later|||", "a later line")
    finally:
        process.stop()
        os.close(master)
        os.close(slave)


# --- scenario "touch" ----------------------------------------------------------

def create_instance():
    status, _, headers = request("POST", BROWSER_PORT, "/browser/instances",
                                 {"viewportWidth": 800, "viewportHeight": 480})
    check(status == 201, "POST /browser/instances: %d" % status)
    return headers["Location"]


def input_state_class(instance):
    _, body, _ = request("GET", BROWSER_PORT, instance)
    target = body["data"]["inputTarget"]["uri"]
    _, body, _ = request("GET", INPUT_PORT, target)
    return target, body["data"]["inputStateClass"]["uri"]


def scenario_touch(args):
    sim, service = start_neighbours(args)
    process = None
    try:
        instance = create_instance()
        target, state_class = input_state_class(instance)
        process = BrowserProcess(args.browser_process)
        process.command("browserInstanceUri", uri=instance)
        process.wait_line(lambda l: l == "touch following " + target, "input target followed")
        process.wait_line(lambda l: l == "touch ready " + state_class, "input-state class followed")
        process.wait_line(lambda l: l == "state %s idle" % instance, "browser created")

        frame_number = [0]

        def frame(ids, actions, hovering=None, x=None):
            frame_number[0] += 1
            body = {"id": "frame%d" % frame_number[0], "touchIds": ids, "touchActions": actions,
                    "hoveringDistances": hovering or [0] * len(ids),
                    "touchesClientX": x or [10 * i for i in ids],
                    "touchesClientY": [20 * i for i in ids]}
            status, _, _ = request("POST", INPUT_PORT, state_class, body)
            check(status == 200, "touch frame: %d" % status)

        def engine_touches(count):
            def got():
                start = process.test_command("touches")
                line = process.wait_line(lambda l: l.startswith("touches "), "touches", start)
                touches = json.loads(line[len("touches "):])
                return touches if len(touches) >= count else None
            return wait_until(got, "%d engine touch events" % count)

        # The input service publishes each frame as the element's current
        # data; a frame posted before the last was delivered could overwrite
        # it, so each frame waits for its events.
        expected = [
            ("touchstart", [[1, 10, 20], [2, 20, 40]]),
            ("touchend", [[2, 20, 40]]),
            ("touchmove", [[1, 10, 20]]),
            ("touchcancel", [[1, 10, 20]]),
            ("touchstart", [[1, 10, 20]]),
            ("touchstart", [[7, 70, 140]]),
            ("touchmove", [[7, 70, 140]]),
            ("touchend", [[1, 10, 20], [3, 30, 60]]),
        ]
        frame([1, 2], ["start", "start"])
        engine_touches(1)
        frame([1, 2], ["move", "end"])
        engine_touches(3)
        frame([1], ["start"])                 # 1 still down: dangling
        engine_touches(5)
        frame([7], ["move"])                  # never started
        engine_touches(7)
        refusals = process.log().count("touches length is not valid")
        frame([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], ["end"] * 11)  # too many: nothing
        wait_until(lambda: process.log().count("touches length is not valid") > refusals,
                   "eleven points refused")
        frame([1, 2, 3], ["end", "start", "end"], hovering=[0, 4, 0])
        touches = engine_touches(len(expected))
        got = [(t["type"], t["points"]) for t in touches]
        check(got == expected, "engine touch events:\n%r\nexpected\n%r" % (got, expected))
        ids = [t["id"] for t in touches]
        check(ids == list(range(1, len(expected) + 1)), "event ids: %r" % ids)

        # The event id wraps from 0xFFFFFFFF to 1, never giving 0.
        process.test_command("touch-event-id", "4294967294")
        frame([5], ["start"])
        engine_touches(len(expected) + 1)
        frame([5], ["end"])
        touches = engine_touches(len(expected) + 2)
        check([t["id"] for t in touches[-2:]] == [4294967295, 1], "wrapped ids: %r" % touches[-2:])

        # A malformed frame is dropped; the next one still arrives.
        errors = process.log().count("Data Error")
        request("POST", INPUT_PORT, state_class, {"id": "bad", "touchIds": "one"})
        wait_until(lambda: process.log().count("Data Error") > errors, "malformed frame refused")
        frame([6], ["start"])
        touches = engine_touches(len(expected) + 3)
        check(touches[-1]["type"] == "touchstart" and touches[-1]["points"][0][0] == 6,
              "after a malformed frame: %r" % touches[-1])

        # The input target's activation: while the browser lacks the touch
        # input, the touches that were down are forgotten, so a later move
        # of one of them starts it anew. (The last frame before the change
        # is one that gives no events: a new subscription may repeat it.)
        frame([8], ["start"])
        engine_touches(len(expected) + 4)
        refusals = process.log().count("touches length is not valid")
        frame(list(range(11, 22)), ["end"] * 11)
        wait_until(lambda: process.log().count("touches length is not valid") > refusals,
                   "frame without events")
        start = len(process.output())
        check(request("POST", INPUT_PORT, target, {"active": False})[0] == 200, "deactivate")
        process.wait_line(lambda l: l == "touch active 0", "activation change", start)
        frame([8], ["move"])
        touches = engine_touches(len(expected) + 6)
        got = [(t["type"], t["points"]) for t in touches[-2:]]
        check(got == [("touchstart", [[8, 80, 160]]), ("touchmove", [[8, 80, 160]])],
              "after the activation change: %r" % got)
        check(request("POST", INPUT_PORT, target, {"active": True})[0] == 200, "activate")
        process.wait_line(lambda l: l == "touch active 1", "activation back", start)
    finally:
        if process:
            process.stop()
        stop_neighbours(sim, service)


# --- scenario "keyboard" -------------------------------------------------------

def spellers(port):
    _, body, _ = request("GET", port, "/browser/spellers")
    return body["data"]


def scenario_keyboard(args):
    sim, service = start_neighbours(args)
    process = None
    try:
        instance = create_instance()
        process = BrowserProcess(args.browser_process)
        process.command("browserInstanceUri", uri=instance)
        process.wait_line(lambda l: l == "state %s idle" % instance, "browser created")

        # A password field asks for the keyboard.
        start = process.test_command("fepui", "6", "", json.dumps({"title": "Wi-Fi key"}))
        process.wait_line(lambda l: l == "fepui handled 1", "request handled", start)
        speller = wait_until(lambda: spellers(BROWSER_PORT), "speller element")[0]
        check(speller["type"] == "password", "speller: %r" % speller)
        check(speller["title"] == "Wi-Fi key", "speller: %r" % speller)
        check(speller["instance"]["uri"] == instance, "speller: %r" % speller)

        # The HMI takes it, the user types, then confirms.
        secret = "pw-e2e-91c4"
        uri = speller["uri"]
        for body in ({"state": "active"}, {"value": secret[:3]}, {"value": secret}):
            check(request("POST", BROWSER_PORT, uri, body)[0] == 200, "HMI post %r" % body)
        check(not [l for l in process.output() if l.startswith("fepui answer")], "answered early")
        confirmed = time.monotonic()
        check(request("POST", BROWSER_PORT, uri, {"state": "confirmed"})[0] == 200, "confirm")
        line = process.wait_line(lambda l: l.startswith("fepui answer"), "answer", start)
        delay = time.monotonic() - confirmed
        check(line == "fepui answer 1 sha1:" + hashlib.sha1(secret.encode()).hexdigest(),
              "answer: %r" % line)
        check(delay >= 0.1, "answered %.3f s after the confirmation" % delay)
        wait_until(lambda: not spellers(BROWSER_PORT), "speller deleted")

        # A field that loses the focus ends its request without an answer.
        start = process.test_command("fepui", "1", "abc")
        process.wait_line(lambda l: l == "fepui handled 1", "second request", start)
        uri = wait_until(lambda: spellers(BROWSER_PORT), "second speller")[0]["uri"]
        process.test_command("fepuiclose")
        wait_until(lambda: not spellers(BROWSER_PORT), "second speller deleted")

        # A PIN field (a text field of the element type "pin") is a secret
        # too: its value is confirmed but never logged.
        pin = "90417365"
        start = process.test_command("fepui", "1", "", json.dumps({"type": "pin"}))
        process.wait_line(lambda l: l == "fepui handled 1", "PIN request", start)
        speller = wait_until(lambda: spellers(BROWSER_PORT), "PIN speller")[0]
        check(speller["type"] == "pin", "speller: %r" % speller)
        for body in ({"state": "active"}, {"value": pin}, {"state": "confirmed"}):
            check(request("POST", BROWSER_PORT, speller["uri"], body)[0] == 200, "HMI %r" % body)
        line = process.wait_line(lambda l: l.startswith("fepui answer"), "PIN answer", start)
        check(line == "fepui answer 1 sha1:" + hashlib.sha1(pin.encode()).hexdigest(),
              "PIN answer: %r" % line)
        wait_until(lambda: not spellers(BROWSER_PORT), "PIN speller deleted")

        for value, what in ((secret, "password"), (pin, "PIN")):
            check(value not in process.log(), "the %s appears in browser_process's log" % what)
            check(value not in service.log(), "the %s appears in browser_service's log" % what)
    finally:
        if process:
            process.stop()
        stop_neighbours(sim, service)


def scenario_keyboard_timeout(args):
    """A spellers resource whose elements start without a state and which no
    keyboard answers: the request is cancelled after its bound."""
    os.makedirs(WORK, exist_ok=True)
    config = {"servers": [{"port": BROWSER_PORT, "services": [
        {"name": "browser", "resources": [{"name": "spellers"}, {"name": "instances"}]}]}]}
    sim, service = start_neighbours(args, config, with_service=False)
    process = None
    try:
        process = BrowserProcess(args.browser_process)
        process.command("browserInstanceUri", uri="/browser/instances/lonely")
        process.wait_line(lambda l: l == "state /browser/instances/lonely idle", "browser created")
        # The bound runs from the request inside the browser process; the
        # moment the request is sent is the earliest it can start (the
        # "handled" line may reach us late on a loaded machine).
        requested = time.monotonic()
        start = process.test_command("fepui", "1", "draft")
        process.wait_line(lambda l: l == "fepui handled 1", "request handled", start)
        uri = wait_until(lambda: spellers(BROWSER_PORT), "speller element")[0]["uri"]
        line = process.wait_line(lambda l: l.startswith("fepui answer"), "answer", start)
        check(line == "fepui answer 0 ", "answer: %r" % line)
        check(time.monotonic() - requested >= 1.9, "cancelled before the bound")
        posts = sim.received(BROWSER_PORT, "POST", uri, exact=True)
        check(any(json.loads(r["body"]) == {"state": "canceled"} for r in posts),
              "no cancellation posted: %r" % posts)
        wait_until(lambda: sim.received(BROWSER_PORT, "DELETE", uri, exact=True), "speller deleted")
    finally:
        if process:
            process.stop()
        stop_neighbours(sim, service)


# --- scenario "pages" ---------------------------------------------------------

def instance_data(instance):
    _, body, _ = request("GET", BROWSER_PORT, instance)
    return body["data"]


def scenario_pages(args):
    """Two instances (engines 1 and 2) with browser_service and the simulated
    services: launch and close go to the engine they name, keys reach the
    keyboard handler, a failed page shows the black page with the failure's
    state kept at browser_service, and a page whose server never answers
    holds nothing up."""
    sim, service = start_neighbours(args)
    web = WebServer()
    silent = SilentServer(8001)
    process = None
    try:
        first, second = create_instance(), create_instance()
        process = BrowserProcess(args.browser_process, ["--url=" + web.url("/start")])
        for number, instance in ((1, first), (2, second)):
            process.command("browserInstanceUri", uri=instance)
            process.wait_line(lambda l, n=number, i=instance: l == "engine %d %s" % (n, i),
                              "engine %d" % number)
            process.wait_line(lambda l, i=instance: l == "title %s Start" % i, "start page")
            process.wait_line(lambda l, i=instance: l == "state %s complete" % i, "complete")

        # A launch loads into the browser of its engine only.
        start = len(process.output())
        process.command("launch", webAppId="app", engineId="2", url=web.url("/ok"))
        process.wait_line(lambda l: l == "title %s OK" % second, "engine 2 loaded", start)
        wait_until(lambda: instance_data(second).get("pageTitle") == "OK", "title at the service")
        check(not [l for l in process.output()[start:] if l.startswith("title " + first)],
              "engine 1 loaded too: %r" % process.output()[start:])
        process.command("launch", webAppId="app", engineId="9", url=web.url("/ok"))
        process.wait_line(lambda l: l == "no engine 9", "unknown engine", start)

        # A 404 shows the black page under the same address (a load of its
        # own, with the address as its title) and reports no "complete".
        start = len(process.output())
        missing = web.url("/missing")
        process.command("launch", webAppId="app", engineId="2", url=missing)
        process.wait_line(lambda l: l == "title %s %s" % (second, missing), "black page", start)
        lines = process.output()[start:]
        check("state %s complete" % second not in lines, "a 404 reported complete: %r" % lines)
        check("title %s gone" % second in lines, "the 404 page's own title: %r" % lines)

        # A server that refuses: "notFound" stays at browser_service after
        # the black page has loaded.
        start = len(process.output())
        refused = "http://127.0.0.1:8002/x"
        process.command("launch", webAppId="app", engineId="2", url=refused)
        process.wait_line(lambda l: l == "title %s %s" % (second, refused), "black page", start)
        lines = process.output()[start:]
        states = [l.split()[-1] for l in lines if l.startswith("state %s " % second)]
        check(states[-1] == "notFound", "states after a refused load: %r" % states)
        wait_until(lambda: instance_data(second).get("pageTitle") == refused, "title at service")
        check(instance_data(second).get("browserState") == "notFound",
              "state at the service: %r" % instance_data(second))

        # A page whose server never answers: keys and test commands are
        # answered meanwhile, and a new launch replaces the waiting load.
        start = len(process.output())
        process.command("launch", webAppId="app", engineId="1", url=silent.url("/never"))
        process.wait_line(lambda l: l == "state %s loading" % first, "loading", start)
        began = time.monotonic()
        process.test_command("key", "BACK", "1")
        process.wait_line(lambda l: l == "key 8 0", "BACK handled", start)
        process.test_command("touches")
        process.command("launch", webAppId="app", engineId="1", url=web.url("/ok"))
        process.wait_line(lambda l: l == "title %s OK" % first, "replacing load", start)
        took = time.monotonic() - began
        check(took < 5, "the waiting page held the browser for %.1f s" % took)
        check(" BACK key pressed" in process.log(), "BACK never reached the keyboard handler")

        # Keys: F12 reloads the start page, F4 lists the cookies, F1 closes.
        start = len(process.output())
        process.test_command("key", "F12", "2")
        process.wait_line(lambda l: l == "title %s Start" % second, "F12 reload", start)
        process.test_command("key", "115", "2")
        process.wait_line(lambda l: l == "key 115 1", "F4 handled", start)
        process.test_command("key", "F1", "1")
        process.wait_line(lambda l: l == "closed " + first, "F1 closed engine 1", start)
        # "close" closes the browser of its engine.
        process.command("close", engineId="2")
        process.wait_line(lambda l: l == "closed " + second, "close engine 2", start)
    finally:
        if process:
            process.stop()
        silent.close()
        web.stop()
        stop_neighbours(sim, service)


# --- scenario "title" ----------------------------------------------------------

def scenario_title(args):
    """A page title holding the pipe's frame marker reaches browser_service
    whole, and the reports after it still arrive."""
    os.makedirs(WORK, exist_ok=True)
    pages = {"marker.html": 'Part -END- two "-END-END-" \\-END-', "after.html": "After"}
    for name, title in pages.items():
        with open(os.path.join(WORK, name), "w") as page:
            page.write("<html><head><title>%s</title></head><body>x</body></html>"
                       % title.replace("&", "&amp;"))
    sim, service = start_neighbours(args)
    process = None
    try:
        instance = create_instance()
        process = BrowserProcess(args.browser_process)
        process.command("browserInstanceUri", uri=instance)
        process.wait_line(lambda l: l == "state %s idle" % instance, "browser created")
        for name, title in pages.items():
            process.command("launch", webAppId="titles", engineId="1",
                            url="file://" + os.path.join(WORK, name))
            wait_until(lambda: request("GET", BROWSER_PORT, instance)[1]["data"].get("pageTitle")
                       == title, "pageTitle %r at browser_service" % title)
        check("Abnormal string" not in service.log(), "a report was cut at a marker")
    finally:
        if process:
            process.stop()
        stop_neighbours(sim, service)


def scenario_slow_input(args):
    """An input service that takes the connection but never answers: the
    browser's start page loads at once all the same."""
    os.makedirs(WORK, exist_ok=True)
    config = {"servers": [{"port": BROWSER_PORT, "services": [
        {"name": "browser", "resources": [{"name": "instances"}]}]}]}
    sim, service = start_neighbours(args, config, with_service=False)
    web = WebServer()
    input_service = SilentServer(INPUT_PORT, accept=True)
    process = None
    try:
        status, _, headers = request("POST", BROWSER_PORT, "/browser/instances",
                                     {"inputTarget": {"uri": "/input/inputTargets/silent"}})
        check(status == 201, "instance at the simulator: %d" % status)
        instance = headers["Location"]
        process = BrowserProcess(args.browser_process, ["--url=" + web.url("/start")])
        began = time.monotonic()
        process.command("browserInstanceUri", uri=instance)
        process.wait_line(lambda l: l == "state %s complete" % instance, "start page")
        took = time.monotonic() - began
        check(took < 5, "the start page waited %.1f s for the input service" % took)
        # The subscription still waits: its connection is open and unanswered.
        wait_until(lambda: input_service.connections, "the input service's connection")
        check(not [l for l in process.output() if l.startswith("touch following")],
              "the silent input service answered")
        # Closing the connection ends the subscription's wait.
        start = len(process.output())
        input_service.close()
        process.wait_line(lambda l: l.startswith("touch failed"), "subscription failed", start)
    finally:
        input_service.close()
        if process:
            process.stop()
        web.stop()
        stop_neighbours(sim, service)


SCENARIOS = {"commands": scenario_commands, "terminal": scenario_terminal,
             "touch": scenario_touch, "pages": scenario_pages, "title": scenario_title,
             "keyboard": scenario_keyboard, "keyboard-timeout": scenario_keyboard_timeout,
             "slow-input": scenario_slow_input}


if __name__ == "__main__":
    sys.exit(scenario_main(SCENARIOS, WORK, tail_chars=4000,
                           programs=(("browser-process", True), ("browser-service", False),
                                     ("headunit-sim", False))))
