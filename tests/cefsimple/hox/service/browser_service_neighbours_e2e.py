#!/usr/bin/env python3
"""browser_service as a process, met the way its users and neighbours meet
it: clients that delete what the service still uses, pipe writers that die
in mid-message, loose boolean values, neighbours that start late or restart,
another port, the order of answers and publications, readers under a stream
of writers, a termination request at any time (also while the registry
leaves the connection's upgrade unanswered), the registry subscription ended
at the registry on the way out, and the road of a factory reset of docs/guides/browser-service.md.

Runs inside tools/testing/in_namespace.sh (private network with lo, private
/tmp), so the fixed ports and pipes touch nothing outside the test.

  browser_service_neighbours_e2e.py --browser-service <exe> --headunit-sim <exe> <scenario>
"""

import base64
import contextlib
import hashlib
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "support", "python"))
from headunit_e2e import (  # noqa: E402
    BROWSER_PORT as BROWSER, CONTROLLER_PORT as CONTROLLER, DISPLAY_PORT as DISPLAY,
    REGISTRY_PORT as REGISTRY, WAIT_SECONDS, BrowserService, scaled, Simulator, check, data, poll, request,
    scenario_main, serves, wait_until, write_pipe)

WORK = "/tmp/browser_service_neighbours_e2e"
SIM_LOG = WORK + "/requests.jsonl"
STORAGE = WORK + "/user_storage"
PAGE_PIPE = "/tmp/fifo_io"
STATUS_PIPE = "/tmp/fifo_io_bs"
RESETTABLES = "/factoryresetcontroller/resettables"


def start_sim(exe):
    return Simulator(exe, SIM_LOG, stderr_path=WORK + "/headunit_sim.log")


def start_service(exe, args=(), env=None, port=BROWSER, log_name="browser_service.log"):
    environment = {"WEBENGINE_USER_STORAGE_PATH": STORAGE}
    environment.update(env or {})
    return BrowserService(exe, WORK, args, environment, port, log_name)


@contextlib.contextmanager
def among_neighbours(args):
    """headunit_sim and browser_service for the body of a `with`; the
    service must then end with status 0 on SIGTERM."""
    sim = start_sim(args.headunit_sim)
    service = None
    try:
        service = start_service(args.browser_service)
        yield sim, service
        check(service.terminate() == 0, "exit status")
    finally:
        if service is not None:
            service.kill()
        sim.stop()


def make_storage():
    os.makedirs(STORAGE, exist_ok=True)
    with open(STORAGE + "/Cookies", "w") as cookies:
        cookies.write("cookie")


def engine(port=BROWSER):
    engines = data(port, "/browser/engines")
    return next(e for e in engines if e["name"] == "webApps_engine")


def browser_reset_uri(port=BROWSER):
    return next(r["uri"] for r in data(port, "/FactoryReset/resets") if r["name"] == "browser_reset")


def offer_resettable(reset_uri):
    """The controller's resettable for the browser, naming its reset element."""
    status, _, headers = request("POST", CONTROLLER, RESETTABLES, {
        "name": "browser_reset", "category": "webApps", "isFactoryDefault": False,
        "resettableClientsResets": reset_uri, "state": "idle"})
    check(status == 201, "resettable creation: %d" % status)
    return headers["Location"]


def create_instance(port=BROWSER):
    status, answer, headers = request("POST", port, "/browser/instances",
                                      {"viewportWidth": 800, "viewportHeight": 480})
    check(status == 201, "instance creation: %d %r" % (status, answer))
    return headers["Location"], answer["data"]


def write_status(process_id, status, torn_before=""):
    """A browser process's report; `torn_before` is what a crashed writer
    left in the pipe just before it."""
    write_pipe(STATUS_PIPE, torn_before + json.dumps(
        {"data": {"processId": process_id, "processStatus": status}}) + "-END-")


def resettable_state(resettable):
    element = data(CONTROLLER, resettable)
    return element.get("state") if element else None


def create_and_leave_default(service):
    """An instance, once its creation has taken the browser out of its
    factory default (which the service does after answering)."""
    left = service.left_factory_default()
    created = create_instance()
    wait_until(lambda: service.left_factory_default() > left,
               "the creation leaving the factory default")
    return created


def reset_road(service, resettable, reset_uri, process_id):
    """One whole factory reset: an instance and a live browser process, the
    request, the process's shutdown report behind a torn message of another
    writer, then "ok" at the controller and the storage emptied."""
    make_storage()
    request("POST", CONTROLLER, resettable, {"state": "idle"})
    location, instance = create_and_leave_default(service)
    surface = instance["renderingSurface"]["uri"]
    write_status(process_id, "start")
    write_status(process_id, "active")
    check(data(BROWSER, reset_uri)["isFactoryDefault"] is False, "isFactoryDefault after the creation")
    status, _, _ = request("POST", BROWSER, reset_uri, {"isFactoryDefault": True})
    check(status == 200, "isFactoryDefault true: %d" % status)
    wait_until(lambda: request("GET", BROWSER, location)[0] == 404, "instance deleted")
    wait_until(lambda: request("GET", DISPLAY, surface)[0] == 404, "surface deleted")
    # A writer that died in mid-message, then the process's whole report.
    write_status(process_id, "shutdown", torn_before='{"data":{"processId":"99","proc')
    wait_until(lambda: resettable_state(resettable) == "ok", "state ok at the controller")
    check(os.listdir(STORAGE) == [], "storage after the reset: %r" % os.listdir(STORAGE))


# --- the engine element deleted by a client -----------------------------------

def scenario_engine_delete(args):
    with among_neighbours(args) as (_, service):
        reset_uri = browser_reset_uri()
        for path in ("/browser/engines/" + engine()["id"], "/browser/engines"):
            if path == "/browser/engines":
                # Give the list something to delete again.
                status, _, _ = request("POST", BROWSER, "/browser/engines", {"cacheUsed": 5})
                check(status == 201, "engine creation: %d" % status)
            status, _, _ = request("DELETE", BROWSER, path)
            check(status == 200, "DELETE %s: %d" % (path, status))
            # The controller now offers the browser's resettable: the
            # registration matches it and would set the engine's reset.
            gone = service.log().count("is gone; reset")
            offer_resettable(reset_uri)
            wait_until(lambda: service.log().count("is gone; reset") > gone,
                       "the registration noticing the deleted engine element")
            check(service.process.poll() is None, "browser_service ended")
            check(serves(BROWSER, "/browser/instances"), "browser_service no longer serves")


# --- torn pipe messages ---------------------------------------------------------

def scenario_pipe(args):
    with among_neighbours(args) as (_, service):
        location, _ = create_instance()
        instance_id = location.rsplit("/", 1)[1]

        def title():
            return data(BROWSER, location)["pageTitle"]

        whole = json.dumps({"data": {"id": instance_id, "pageTitle": "Whole"}})
        split = whole.replace("Whole", "Split")
        cases = [
            # (name, writes, title expected afterwards)
            ("torn then whole", [whole[:25], whole.replace("Whole", "After torn") + "-END-"],
             "After torn"),
            ("whole split in two", [split[:30], split[30:] + "-END-"], "Split"),
            ("garbage between two whole",
             [whole.replace("Whole", "First") + "-END-garbage"
              + whole.replace("Whole", "Second") + "-END-"], "Second"),
            ("torn alone, then whole", [whole[:20]], None),
            ("", [whole.replace("Whole", "Last") + "-END-"], "Last"),
        ]
        for name, writes, expected in cases:
            for text in writes:
                write_pipe(PAGE_PIPE, text)
                time.sleep(0.1)  # separate reads: the reader pauses 30 ms between them
            if expected is not None:
                wait_until(lambda: title() == expected, "%s: title %r" % (name, expected))


# --- strict booleans ------------------------------------------------------------

def scenario_booleans(args):
    make_storage()
    with among_neighbours(args) as (_, service):
        reset_uri = browser_reset_uri()
        resettable = offer_resettable(reset_uri)
        wait_until(lambda: engine().get("reset", {}).get("uri") == reset_uri, "engine's reset")
        location, _ = create_and_leave_default(service)
        before = data(BROWSER, reset_uri)
        for value in ("no", "yes", "", "2", 2, None, [True], {"value": True}):
            status, body, _ = request("POST", BROWSER, reset_uri, {"isFactoryDefault": value})
            check(status == 400 and "isFactoryDefault" in body["message"],
                  "isFactoryDefault %r: %d %r" % (value, status, body))
            check(data(BROWSER, reset_uri) == before, "reset element changed by %r" % (value,))
        speller_status, body, headers = request("POST", BROWSER, "/browser/spellers", {})
        check(speller_status == 201, "speller creation: %d" % speller_status)
        speller = headers["Location"]
        for key in ("useMatchlist", "useEnabledCharacters"):
            status, body, _ = request("POST", BROWSER, speller, {key: "no"})
            check(status == 400 and key in body["message"], "%s \"no\": %d %r" % (key, status, body))
            status, _, _ = request("POST", BROWSER, speller, {key: "TRUE"})
            check(status == 200 and data(BROWSER, speller)[key] is True, "%s \"TRUE\"" % key)
        # No reset ran: the instance and the storage are still there.
        time.sleep(0.3)  # a window for a wrong reset; the checks below decide
        check(request("GET", BROWSER, location)[0] == 200, "the instance was deleted")
        check(os.listdir(STORAGE) == ["Cookies"], "storage touched")
        check(resettable_state(resettable) == "idle", "a result was reported")


# --- neighbours that start late or restart --------------------------------------

def scenario_late_neighbours(args):
    service = start_service(args.browser_service)
    sim = None
    try:
        wait_until(lambda: "subscribe to ServiceRegistry  failed" in service.log(),
                   "the start-up line of the failed registry subscription")
        reset_uri = browser_reset_uri()
        for round_number, process_id in ((1, "3001"), (2, "3002")):
            sim = start_sim(args.headunit_sim)
            resettable = offer_resettable(reset_uri)
            wait_until(lambda: engine().get("reset", {}).get("uri") == reset_uri,
                       "round %d: the engine's reset" % round_number)
            wait_until(lambda: sim.received(CONTROLLER, "GET", resettable, exact=True),
                       "round %d: the registration reading the resettable" % round_number)
            reset_road(service, resettable, reset_uri, process_id)
            # The neighbours go away (registry and controller with them) and
            # come back as new processes.
            check(sim.stop() == 0, "headunit_sim exit status")
            sim = None
        check(service.process.poll() is None, "browser_service ended")
        check(service.terminate() == 0, "exit status")
    finally:
        service.kill()
        if sim is not None:
            sim.stop()


# --- one port for the service and its own clients -------------------------------

def scenario_own_port(args):
    port = 49590
    sim = start_sim(args.headunit_sim)
    # Something else serves the default port: the service's own calls must
    # not go there.
    decoy = start_service(args.browser_service, log_name="decoy.log")
    # The argument wins over the variable, which is only the default.
    service = start_service(args.browser_service, [str(port)],
                            env={"BROWSER_SERVICE_PORT": "49586"}, port=port)
    check(not serves(49586), "the variable's port is served")
    try:
        reset_uri = browser_reset_uri(port)
        engine_id = engine(port)["id"]
        status, _, _ = request("POST", port, "/browser/engines/" + engine_id,
                               {"reset": reset_uri})
        check(status == 200, "engine reset: %d" % status)
        status, _, _ = request("POST", port, reset_uri, {"isFactoryDefault": True})
        check(status == 200, "isFactoryDefault true: %d" % status)
        create_instance(port)
        # The creation takes the browser out of its factory default at its
        # own reset element, on the port it serves.
        wait_until(lambda: data(port, reset_uri)["isFactoryDefault"] is False,
                   "isFactoryDefault false at the service's own port")
        check(service.terminate() == 0, "exit status")
        check(decoy.terminate() == 0, "decoy exit status")

        for env, arguments in (({"BROWSER_SERVICE_PORT": "115122"}, []), ({}, ["115122"]),
                               ({"BROWSER_SERVICE_PORT": "none"}, []), ({}, ["0"]),
                               ({}, ["--no-such-option"]), ({}, ["50000", "50001"])):
            process = subprocess.run([args.browser_service] + arguments, env=env,
                                     capture_output=True, timeout=scaled(20))
            check(process.returncode == 2 and b"port" in process.stderr,
                  "%r %r: %d %r" % (env, arguments, process.returncode, process.stderr))
        # The usage, not the service: no pipe is made.
        for pipe in (PAGE_PIPE, STATUS_PIPE):
            if os.path.exists(pipe):
                os.unlink(pipe)
        for program, switch in ((args.browser_service, "--help"), (args.browser_service, "-h"),
                                (args.headunit_sim, "--help"), (args.headunit_sim, "-h")):
            process = subprocess.run([program, switch], capture_output=True, timeout=scaled(20))
            check(process.returncode == 0 and b"usage:" in process.stdout,
                  "%s %s: %d %r" % (program, switch, process.returncode, process.stdout[:200]))
        check(not os.path.exists(PAGE_PIPE) and not os.path.exists(STATUS_PIPE),
              "--help made the pipes")
        process = subprocess.run([args.headunit_sim, "--no-such-option"], capture_output=True, timeout=scaled(20))
        check(process.returncode == 2 and b"usage:" in process.stderr,
              "headunit_sim --no-such-option: %d %r" % (process.returncode, process.stderr))
    finally:
        service.kill()
        decoy.kill()
        sim.stop()


# --- answers before publications ------------------------------------------------

class RawWebSocket:
    """A plain WebSocket client on a socket, so that the test sees when its
    bytes arrive."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(4096)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        check(b" 101 " in head.split(b"\r\n")[0], "WebSocket upgrade: %r" % head)

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        else:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _frame(self):
        """A whole frame from the buffer, or None."""
        if len(self.buffer) < 2:
            return None
        length = self.buffer[1] & 0x7F
        at = 2
        if length == 126:
            if len(self.buffer) < 4:
                return None
            length, at = struct.unpack(">H", self.buffer[2:4])[0], 4
        elif length == 127:
            if len(self.buffer) < 10:
                return None
            length, at = struct.unpack(">Q", self.buffer[2:10])[0], 10
        if len(self.buffer) < at + length:
            return None
        payload, self.buffer = self.buffer[at:at + length], self.buffer[at + length:]
        return payload.decode()

    def receive(self, seconds=10):
        deadline = time.monotonic() + scaled(seconds)
        while True:
            frame = self._frame()
            if frame is not None:
                return json.loads(frame)
            remaining = deadline - time.monotonic()
            check(remaining > 0, "no WebSocket message")
            readable, _, _ = select.select([self.sock], [], [], remaining)
            if readable:
                self.buffer += self.sock.recv(65536)


def read_http_answer(sock):
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(65536)
    head, body = answer.split(b"\r\n\r\n", 1)
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += sock.recv(65536)
    return int(head.split(b" ")[1])


def scenario_answer_order(args):
    with among_neighbours(args) as (_, service):
        element = "/browser/engines/" + engine()["id"]
        ws = RawWebSocket(BROWSER)
        ws.send(json.dumps({"type": "subscribe", "event": element}))
        while ws.receive().get("type") != "data":  # acknowledgement, then the current data
            pass
        rest = socket.create_connection(("127.0.0.1", BROWSER))
        publication_first = 0
        rounds = 300
        for i in range(rounds):
            body = json.dumps({"acceptLanguages": "en-%d" % i}).encode()
            rest.sendall(b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (element.encode(), len(body), body))
            # Which socket has bytes first: the publication must never come
            # before the answer of its change.
            readable, _, _ = select.select([rest, ws.sock], [], [], 10)
            check(readable, "round %d: neither answer nor publication" % i)
            if readable == [ws.sock]:
                publication_first += 1
            check(read_http_answer(rest) == 200, "round %d: answer" % i)
            message = ws.receive()
            check(message.get("data", {}).get("acceptLanguages") == "en-%d" % i,
                  "round %d: publication %r" % (i, message))
        check(publication_first == 0,
              "%d of %d publications came before their change's answer" % (publication_first, rounds))
        rest.close()


# --- readers under a stream of writers ------------------------------------------

def scenario_reader_load(args):
    with among_neighbours(args) as (_, service):
        stop = threading.Event()
        failures = []

        def writer():
            while not stop.is_set():
                status, _, headers = request("POST", BROWSER, "/browser/instances", {})
                if status != 201:
                    failures.append("creation %d" % status)
                    continue
                status = request("DELETE", BROWSER, headers["Location"])[0]
                if status != 200:
                    failures.append("deletion %d" % status)

        writers = [threading.Thread(target=writer) for _ in range(6)]
        for thread in writers:
            thread.start()
        reads = []
        try:
            # Longer than the lock's 10 s time-out: a starved reader shows.
            end = time.monotonic() + 13
            while time.monotonic() < end:
                began = time.monotonic()
                status = request("GET", BROWSER, "/browser/instances", timeout=30)[0]
                reads.append((status, time.monotonic() - began))
        finally:
            stop.set()
            for thread in writers:
                thread.join()
        check(not failures, "writers: %r" % failures[:5])
        refused = [r for r in reads if r[0] != 200]
        check(not refused, "%d of %d reads refused: %r" % (len(refused), len(reads), refused[:5]))
        slowest = max(seconds for _, seconds in reads)
        check(slowest < 5, "slowest read %.1f s" % slowest)


# --- a termination request during the start-up ---------------------------------

def registry_listener(ready, stop, upgrade):
    """A listener on the registry's port that keeps every connection it
    accepts and never answers what comes on it. With `upgrade` it first
    answers the WebSocket upgrade (so the service's subscription goes
    unanswered); without, it never writes a byte (so the upgrade does)."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", REGISTRY))
    server.listen(8)
    server.settimeout(0.2)
    ready.set()
    connections = []
    while not stop.is_set():
        try:
            connection, _ = server.accept()
        except socket.timeout:
            continue
        if upgrade:
            answer_upgrade(connection)
        connections.append(connection)
    for connection in connections:
        connection.close()
    server.close()


def answer_upgrade(connection):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(4096)
        if not chunk:
            break
        head += chunk
    key = next((line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                if line.lower().startswith(b"sec-websocket-key:")), b"")
    accept = base64.b64encode(hashlib.sha1(
        key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")


@contextlib.contextmanager
def unanswering_registry(upgrade):
    """registry_listener on a thread of its own while the block runs."""
    ready, stop = threading.Event(), threading.Event()
    listener = threading.Thread(target=registry_listener, args=(ready, stop, upgrade))
    listener.start()
    ready.wait(scaled(10))
    try:
        yield
    finally:
        stop.set()
        listener.join()


def sigterm_bound(browser_service):
    """Seconds the service may take to end after SIGTERM: 2, one of them the
    shutdown's pause for the last publications; a sanitizer build, several
    times slower and checking for leaks at exit, gets 5; both times the
    suite's time factor."""
    sanitized = b"libasan" in subprocess.run(["ldd", browser_service], capture_output=True).stdout
    return scaled(5 if sanitized else 2)


def scenario_sigterm(args):
    # A service that waits for the registry's answer would take 10 s.
    bound = sigterm_bound(args.browser_service)
    service = None
    with unanswering_registry(upgrade=True):
        try:
            for delay in (0.0, 0.5):
                service = start_service(args.browser_service, log_name="sigterm-%s.log" % delay)
                time.sleep(delay)  # at once, or well inside the wait for the answer
                check("subscribe to ServiceRegistry " not in service.log(),
                      "the registry's answer was not awaited")
                began = time.monotonic()
                service.process.send_signal(signal.SIGTERM)
                status = service.process.wait(timeout=scaled(20))
                took = time.monotonic() - began
                check(status == 0, "exit status %r" % status)
                check(took < bound, "ended %.1f s after SIGTERM" % took)
        finally:
            if service is not None:
                service.kill()


# --- a registry that takes the connection and never answers the upgrade -------

def scenario_sigterm_handshake(args):
    bound = sigterm_bound(args.browser_service)
    service = None
    with unanswering_registry(upgrade=False):
        try:
            # Each delay lands inside the client's wait for the upgrade (10 s);
            # HEADUNIT_SIGTERM_DELAYS="1,2,3,5" for the whole series by hand.
            delays = [float(d) for d in os.environ.get("HEADUNIT_SIGTERM_DELAYS", "1,3").split(",")]
            for delay in delays:
                started = time.monotonic()
                service = start_service(args.browser_service, log_name="handshake-%s.log" % delay)
                time.sleep(max(0.0, delay - (time.monotonic() - started)))
                began = time.monotonic()
                service.process.send_signal(signal.SIGTERM)
                status = service.process.wait(timeout=scaled(20))
                took = time.monotonic() - began
                check(status == 0, "SIGTERM %.0f s after start: exit status %r" % (delay, status))
                check(took < bound, "SIGTERM %.0f s after start: ended %.1f s later" % (delay, took))
        finally:
            if service is not None:
                service.kill()


# --- a front on the registry's port that stalls the first connection ----------

def stalling_front(port, accepted):
    """Takes the first connection on `port` and never writes a byte on it,
    then leaves the port to whoever binds it next (the connection stays
    open). `accepted` is set once it holds the connection; answers the
    listening socket's thread and a callable that closes the connection."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    held = []

    def take():
        connection, _ = server.accept()
        server.close()
        held.append(connection)
        accepted.set()

    thread = threading.Thread(target=take, daemon=True)
    thread.start()
    return thread, lambda: [c.close() for c in held]


def scenario_registry_stall(args):
    accepted = threading.Event()
    _, release = stalling_front(REGISTRY, accepted)
    service = None
    sim = None
    try:
        service = start_service(args.browser_service)
        check(accepted.wait(WAIT_SECONDS), "the service never connected to the registry's port")
        # The registry comes up behind the front while the service's first
        # try still waits for its upgrade: that try fails within its bound
        # and the next one reaches the registry.
        sim = start_sim(args.headunit_sim)
        wait_until(lambda: "subscribe to ServiceRegistry  failed" in service.log(),
                   "the first registry subscription failing within its bound")
        wait_until(lambda: any(e.split("#")[0] == REGISTRY_QUERY for e in sim.subscriptions(REGISTRY)),
                   "the registry subscription tried again")
        reset_uri = browser_reset_uri()
        resettable = offer_resettable(reset_uri)
        wait_until(lambda: engine().get("reset", {}).get("uri") == reset_uri,
                   "the factory reset offered through the registry's entry")
        wait_until(lambda: sim.received(CONTROLLER, "GET", resettable, exact=True),
                   "the registration reading the resettable")
        check(service.terminate() == 0, "exit status")
    finally:
        release()
        if service is not None:
            service.kill()
        if sim is not None:
            sim.stop()


# --- the registry subscription ends with the service ----------------------------

REGISTRY_QUERY = "/?name=factoryresetcontroller,FactoryReset,browser"


def scenario_registry_unsubscribe(args):
    sim = start_sim(args.headunit_sim)
    service = None
    try:
        service = start_service(args.browser_service)
        wait_until(lambda: "subscribe to ServiceRegistry  successed" in service.log(),
                   "the registry's acknowledgement")
        events = [e for e in sim.subscriptions(REGISTRY) if e.split("#")[0] == REGISTRY_QUERY]
        began = time.monotonic()
        check(service.terminate() == 0, "exit status")
        took = time.monotonic() - began

        def unsubscribes():
            return [r for r in sim.requests() if r["port"] == REGISTRY
                    and r["method"] == "UNSUBSCRIBE" and r["uri"] in events]
        # The simulated registry logs a request once it has answered it: the
        # service may have its answer and be gone a moment before the line.
        ended = poll(unsubscribes, 3) or []
        check(ended and all(r["status"] == 200 for r in ended),
              "the registry subscriptions %r were not ended at the registry: %r" % (events, ended))
        check(took < 5, "ended %.1f s after SIGTERM" % took)
    finally:
        if service is not None:
            service.kill()
        sim.stop()


# --- the guide's road of a factory reset ----------------------------------------

def scenario_readme(args):
    make_storage()
    sim = subprocess.Popen([args.headunit_sim, "--offer-browser-reset", "--request-log", SIM_LOG],
                           stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(sim.stdout.readline, "")))
    try:
        check(sim.stdout.readline().startswith("headunit_sim ready"), "headunit_sim not ready")
        reader.start()
        service = start_service(args.browser_service)
        try:
            reset_uri = browser_reset_uri()
            wait_until(lambda: any("offers browser_reset" in l and reset_uri in l for l in lines),
                       "the controller offering browser_reset")
            wait_until(lambda: engine().get("reset", {}).get("uri") == reset_uri,
                       "the engine's reset")
            location, instance = create_and_leave_default(service)
            surface = instance["renderingSurface"]["uri"]
            status, _, _ = request("POST", BROWSER, reset_uri, {"isFactoryDefault": True})
            check(status == 200, "reset request: %d" % status)
            wait_until(lambda: request("GET", BROWSER, location)[0] == 404, "instance deleted")
            wait_until(lambda: request("GET", DISPLAY, surface)[0] == 404, "surface deleted")
            wait_until(lambda: any("browser_reset reports ok" in l for l in lines),
                       "the controller showing ok")
            check(os.listdir(STORAGE) == [], "storage after the reset")
            check(service.terminate() == 0, "exit status")
        finally:
            service.kill()
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=scaled(20))
        if reader.is_alive():
            reader.join(timeout=scaled(5))


if __name__ == "__main__":
    sys.exit(scenario_main({
        "engine-delete": scenario_engine_delete,
        "pipe": scenario_pipe,
        "booleans": scenario_booleans,
        "late-neighbours": scenario_late_neighbours,
        "own-port": scenario_own_port,
        "answer-order": scenario_answer_order,
        "reader-load": scenario_reader_load,
        "sigterm": scenario_sigterm,
        "sigterm-handshake": scenario_sigterm_handshake,
        "registry-unsubscribe": scenario_registry_unsubscribe,
        "registry-stall": scenario_registry_stall,
        "readme": scenario_readme,
    }, WORK, tail_chars=6000))
