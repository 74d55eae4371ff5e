"""Helpers of the end-to-end scripts: headunit_sim, browser_service and
media_host as processes, REST calls, WebSocket subscriptions, the sim's
request log, the pipes browser_service reads, and local media, TLS and proxy
servers with ffprobe's view of the media.

The scripts run inside tools/testing/in_namespace.sh, so the head unit's fixed
ports and /tmp paths below are their own. Plain standard library: the
WebSocket helpers take a connection the script opened (python3-websockets).

A script imports it with
    sys.path.insert(0, os.path.join(<tests folder>, "support", "python"))
    import headunit_e2e
"""

import argparse
import asyncio
import functools
import http.client
import http.server
import json
import os
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

# The head unit's fixed ports, as headunit_sim and browser_service serve them.
REGISTRY_PORT = 80
AUDIO_PORT = 49584
AUDIO_MGMT_PORT = 49253
BROWSER_PORT = 49585
DISPLAY_PORT = 49600
CONTROLLER_PORT = 49602
INPUT_PORT = 49611
HMI_INTEGRATION_PORT = 49270
DISPLAY_SPEED_PORT = 49271
TIME_PORT = 29711

# The audio management's elements the media peer uses by default, as
# headunit_sim seeds them on AUDIO_MGMT_PORT.
AUDIO_MGMT_SOURCE = "/api/v1/audiomanagement/sources/07944a49-863c-52db-8c01-0995e3b500be"
AUDIO_MGMT_CONNECTION = "/api/v1/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b97100be"
AUDIO_MGMT_USER_MUTE = "/api/v1/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b9710002"
# The vehicle states as headunit_sim seeds them: day/night (one element,
# "name" "daymode" or "nightmode"), the display-speed blockings (the other
# type first, then the moderate one the MirrorLink service follows) and the
# time service's elements ("UTC" follows the machine's clock).
DAY_NIGHT = "/hmiintegration/dayNight/6a1d3f20-0d4e-4b7c-8a5e-0000000000d1"
SPEED_BLOCKING_OTHER = "/DisplaySpeed/speedBlockings/5b10c0de-0000-4000-8000-000000000001"
SPEED_BLOCKING_MODERATE = "/DisplaySpeed/speedBlockings/5b10c0de-0000-4000-8000-000000000002"
TIME_UTC = "/Time/times/7e3a0000-0000-4000-8000-000000000001"
TIME_CUSTOMER = "/Time/times/7e3a0000-0000-4000-8000-000000000002"
CUSTOMER_TIME_UNIX = 1767225600
# headunit_sim's control resource of failures, on every port configured with
# "control" (AUDIO_MGMT_PORT by default).
SIM_FAILURES = "/headunit_sim/failures"



def _time_scale():
    """HEADUNIT_TEST_TIME_SCALE: one factor for every bound of the end-to-end
    tests (a number above 0; 1 when unset or unusable). A slow or loaded
    machine runs the whole suite with, say, 3; the tests wait for events, so
    a larger factor only makes a failure take longer to be reported."""
    text = os.environ.get("HEADUNIT_TEST_TIME_SCALE", "")
    try:
        factor = float(text)
    except ValueError:
        return 1.0
    return factor if 0 < factor <= 1000 else 1.0


TIME_SCALE = _time_scale()


def scaled(seconds):
    """A bound of `seconds` on this machine: times HEADUNIT_TEST_TIME_SCALE.
    Every helper here scales the bounds it is given; a script scales its own
    bounds (a process's wait, a socket's time-out) with this."""
    return seconds * TIME_SCALE


# Default bound of every wait, in seconds, before the factor: generous, since
# a loaded CI machine is slow, and only reached when something is wrong.
WAIT_SECONDS = 30
# Bound of a start-up wait (a fake's "ready", a tool's first line), before
# the factor: a Python fake or a sanitized program on a loaded machine
# takes seconds to start, not the usual tenth.
STARTUP_SECONDS = 60


class Failure(Exception):
    """A check of the scenario did not hold."""


def check(condition, what):
    if not condition:
        raise Failure(what)


def poll(condition, seconds=WAIT_SECONDS, interval=0.02):
    """Calls `condition` until it answers something true, and answers that;
    after `seconds` (times the factor) the last (false) answer. A bound,
    never a fixed sleep."""
    deadline = time.monotonic() + scaled(seconds)
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def wait_until(condition, what, seconds=WAIT_SECONDS):
    """As poll(), but a Failure naming `what` when the bound passes."""
    value = poll(condition, seconds)
    if not value:
        raise Failure("timed out waiting for " + what)
    return value


def takes_signal(pid, signum):
    """Whether process `pid` has set itself up for `signum`: it blocks it
    (to take it with sigwait) or catches it, as its /proc status says. A
    signal sent before that may end it by the default action instead."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return False
    mask = int(fields.get("SigBlk", "0"), 16) | int(fields.get("SigCgt", "0"), 16)
    return bool(mask & (1 << (signum - 1)))


def json_lines(path):
    """The complete JSON lines of a log another process is still appending
    to: a last line without its newline is being written and is left for the
    next read, so a poll never parses half a record."""
    if not os.path.exists(path):
        return []
    # One read, cut after its last newline before decoding (the cut may
    # fall inside a character). Reading line by line would go on past a
    # half-written last line once the writer has added the rest, and take
    # that rest for a line of its own.
    with open(path, "rb") as f:
        data = f.read()
    complete = data[:data.rfind(b"\n") + 1].decode("utf-8")
    return [json.loads(line) for line in complete.split("\n") if line.strip()]


# --- REST ---------------------------------------------------------------------

def request(method, port, path, body=None, raw=None, timeout=10):
    """One REST call to localhost; answers (status, parsed JSON body or None,
    headers). `body` goes as JSON, `raw` as the bytes given. An error answer
    is an answer; a refused connection raises (URLError, OSError)."""
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request("http://localhost:%d%s" % (port, path), data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=scaled(timeout)) as answer:
            text = answer.read()
            return answer.status, (json.loads(text) if text else None), answer.headers
    except urllib.error.HTTPError as error:
        text = error.read()
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        return error.code, parsed, error.headers


def data(port, path):
    """The "data" of a GET answer, or None unless it answered 200."""
    status, body, _ = request("GET", port, path)
    return body["data"] if status == 200 and body else None


def serves(port, path="/browser/engines"):
    """Whether something answers 200 to a GET of `path` on `port`."""
    try:
        return request("GET", port, path)[0] == 200
    except (urllib.error.URLError, ConnectionError, OSError):
        return False


# --- processes ----------------------------------------------------------------

class Simulator:
    """headunit_sim with a request log; its default configuration unless
    `config` (the JSON text) is given, which it reads from its stdin.
    `register_late` maps service names to the milliseconds their registry
    entries stay out after start (a service that comes up late)."""

    def __init__(self, exe, request_log, stderr_path=None, config=None, wait_seconds=WAIT_SECONDS,
                 register_late=None):
        self.request_log = request_log
        self.wait_seconds = wait_seconds
        command = [exe]
        if config is not None:
            command += ["--config", "/dev/stdin"]
        command += ["--request-log", request_log]
        for service, ms in (register_late or {}).items():
            command += ["--register-late", "%s=%d" % (service, ms)]
        stderr = open(stderr_path, "w") if stderr_path else None
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=True,
                                        stdin=subprocess.PIPE if config is not None else None)
        if config is not None:
            self.process.stdin.write(config)
            self.process.stdin.close()
        # It prints this line once every port listens.
        line = self.process.stdout.readline()
        if not line.startswith("headunit_sim ready"):
            self.process.kill()
            self.process.wait()
            raise Failure("headunit_sim did not start: %r" % line)

    def requests(self):
        """Every request the sim has logged, oldest first."""
        return json_lines(self.request_log)

    def received(self, port, method, uri, exact=False):
        """The logged requests of `method` on `port` whose URI starts with
        `uri`; with `exact`, only those whose URI is `uri` itself (so that
        ".../1" does not also take ".../10" or a query)."""
        return [r for r in self.requests()
                if r["port"] == port and r["method"] == method
                and (r["uri"] == uri if exact else r["uri"].startswith(uri))]

    def subscriptions(self, port, kind="SUBSCRIBE"):
        """The "event" texts of the WebSocket messages of `kind` ("SUBSCRIBE"
        or "UNSUBSCRIBE") the sim took on `port`, in order."""
        return [r["uri"] for r in self.requests() if r["port"] == port and r["method"] == kind]

    def order_failure(self, port, method, uri, status=500, body="", count=1, close=False):
        """Tells the sim to answer the next `count` requests of `method` on
        the path `uri` with `status` and the text `body` (or, with `close`, to
        close their connection unanswered)."""
        order = {"method": method, "uri": uri, "count": count, "status": status,
                 "body": body, "close": close}
        answer = request("POST", port, SIM_FAILURES, order)
        check(answer[0] == 200, "failure order refused: %r" % (answer,))

    def clear_failures(self, port):
        """Drops the failures ordered on `port` that have not happened."""
        request("DELETE", port, SIM_FAILURES)

    def stop(self):
        """SIGTERM; answers the exit status."""
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=scaled(self.wait_seconds))


class BrowserService:
    """browser_service with an environment cleaned of BROWSER_SERVICE_*
    (plus `env`), its stderr in <work_dir>/<log_name>; ready once `port`
    serves its engines."""

    def __init__(self, exe, work_dir, args=(), env=None, port=BROWSER_PORT,
                 log_name="browser_service.log", wait_seconds=WAIT_SECONDS):
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("BROWSER_SERVICE_")}
        environment.update(env or {})
        self.log_path = os.path.join(work_dir, log_name)
        self.port = port
        self.wait_seconds = wait_seconds
        self.process = subprocess.Popen([exe] + list(args), env=environment,
                                        stdout=subprocess.DEVNULL,
                                        stderr=open(self.log_path, "w"))
        wait_until(lambda: serves(port) or self.process.poll() is not None,
                   "browser_service on port %d" % port, wait_seconds)
        check(self.process.poll() is None, "browser_service ended at start")

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def terminate(self):
        """SIGTERM; answers the exit status."""
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=scaled(self.wait_seconds))

    def left_factory_default(self):
        """How many instance creations have posted "isFactoryDefault" false
        to the browser's reset element. The service does that after it has
        answered the creation, so a test that then changes the element waits
        for this count first."""
        return self.log().count("left factory default: ")

    def kill(self):
        """For a `finally`: ends it if a failed check left it running."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def write_pipe(path, text):
    """Writes `text` into a named pipe browser_service reads. Non-blocking:
    the service holds the pipe open for reading, and a test must not hang
    when it does not."""
    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


class MediaHost:
    """media_host (tools/media_host) with `args`: commands go to its standard
    input, its JSON lines are collected as they come (each gets its position
    under "#"), its standard error goes to <work_dir>/<log_name>. Ready once
    it printed {"ready":true}; a host that ends before is a Failure."""

    def __init__(self, exe, args, work_dir, log_name="media_host.log", env=None,
                 wait_seconds=WAIT_SECONDS, wait_ready=True):
        self.log_path = os.path.join(work_dir, log_name)
        self.wait_seconds = wait_seconds
        self.lines = []
        self.changed = threading.Condition()
        self.ended = False
        self.process = subprocess.Popen([exe] + list(args), env=dict(os.environ, **(env or {})),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(self.log_path, "w"), text=True)
        threading.Thread(target=self._read, daemon=True).start()
        if wait_ready:
            self.wait_for(lambda line: line.get("ready") or line.get("ended"), "ready")
            check(self.process.poll() is None or any(line.get("ready") for line in self.lines),
                  "media_host ended at start: %s" % self.log()[-2000:])

    def _read(self):
        for text in self.process.stdout:
            try:
                line = json.loads(text)
            except ValueError:
                line = {"raw": text.rstrip("\n")}
            with self.changed:
                line["#"] = len(self.lines)
                self.lines.append(line)
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def send(self, *commands):
        """Writes each command as one line."""
        for command in commands:
            self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def find(self, predicate, after=-1):
        """The lines after position `after` that satisfy `predicate`."""
        with self.changed:
            return [line for line in self.lines if line["#"] > after and predicate(line)]

    def wait_for(self, predicate, what, after=-1, seconds=None):
        """The first line after position `after` that satisfies `predicate`;
        a Failure naming `what` when none came in time or the host ended."""
        deadline = time.monotonic() + scaled(seconds or self.wait_seconds)
        with self.changed:
            while True:
                for line in self.lines:
                    if line["#"] > after and predicate(line):
                        return line
                left = deadline - time.monotonic()
                if self.ended or left <= 0:
                    raise Failure("media_host: no line of %s (last lines: %r)"
                                  % (what, self.lines[-8:]))
                self.changed.wait(left)

    def event(self, element, name, after=-1, seconds=None, **fields):
        """Waits for the listener call `name` of `element` with `fields`."""
        return self.wait_for(lambda line: line.get("element") == element
                             and line.get("event") == name
                             and all(line.get(k) == v for k, v in fields.items()),
                             "%s of element %d %r" % (name, element, fields), after, seconds)

    def host_call(self, name, after=-1, seconds=None, **fields):
        """Waits for the host callable `name` with `fields`."""
        return self.wait_for(lambda line: line.get("host") == name
                             and all(line.get(k) == v for k, v in fields.items()),
                             "%s %r" % (name, fields), after, seconds)

    def ask(self, element):
        """The answers of every query of `element` ("ask")."""
        last = len(self.lines) - 1
        self.send("ask %d" % element)
        return self.wait_for(lambda line: line.get("element") == element and "ask" in line,
                             "ask %d" % element, last)["ask"]

    def finish(self):
        """Ends the input (a quit) and answers the exit status."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        code = self.process.wait(timeout=scaled(self.wait_seconds))
        with self.changed:
            self.changed.wait_for(lambda: self.ended, scaled(self.wait_seconds))
        return code

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def kill(self):
        """For a `finally`: ends it if a failed check left it running."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


# --- local media, TLS and proxy servers ----------------------------------------

def ffprobe(path, entries, extra=()):
    """One ffprobe reading of `path`: the values of `entries`, one a line."""
    out = subprocess.run(["ffprobe", "-v", "error", *extra, "-show_entries", entries,
                          "-of", "default=nw=1:nk=1", path],
                         capture_output=True, text=True, check=True).stdout
    return out.strip()


@functools.lru_cache(maxsize=None)
def duration_ms(path):
    """The medium's duration in whole milliseconds, as ffprobe gives it."""
    return int(float(ffprobe(path, "format=duration")) * 1000)


@functools.lru_cache(maxsize=None)
def has_video(path):
    return "video" in ffprobe(path, "stream=codec_type", ("-select_streams", "v"))


@functools.lru_cache(maxsize=None)
def video_size(path):
    """(width, height) of the first video stream."""
    width, height = ffprobe(path, "stream=width,height", ("-select_streams", "v:0")).split()
    return int(width), int(height)


def finish_body(handler, body):
    """Ends the headers with the length and sends the body; a client that
    went away (ffmpeg drops connections when it seeks) is not an error."""
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    try:
        handler.wfile.write(body)
    except (BrokenPipeError, ConnectionResetError):
        pass


class RangeHandler(http.server.BaseHTTPRequestHandler):
    """Serves the files of `folder` (set by the script) with single byte
    ranges, as a media server does; logs each path in `requests`."""
    protocol_version = "HTTP/1.1"
    folder = None
    requests = []

    def do_GET(self):
        RangeHandler.requests.append(self.path)
        path = os.path.join(RangeHandler.folder, os.path.basename(self.path.split("?")[0]))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        start, end = 0, len(data) - 1
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes="):
            first, _, last = ranged[6:].partition("-")
            start = int(first or 0)
            end = int(last) if last else len(data) - 1
        if start >= len(data):
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % len(data))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = data[start:end + 1]
        self.send_response(206 if ranged else 200)
        self.send_header("Accept-Ranges", "bytes")
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        finish_body(self, body)

    def log_message(self, *args):
        pass


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    """A logging forward proxy: absolute-URI GET and CONNECT tunnels; logs
    "GET <url>" and "CONNECT <host:port>" in `requests`."""
    protocol_version = "HTTP/1.1"
    requests = []

    def do_GET(self):
        ProxyHandler.requests.append("GET " + self.path)
        rest = self.path.split("://", 1)[1]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.partition(":")
        upstream = http.client.HTTPConnection(host, int(port or 80), timeout=scaled(10))
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-connection", "connection", "host")}
        upstream.request("GET", "/" + path, headers=headers)
        answer = upstream.getresponse()
        body = answer.read()
        self.send_response(answer.status)
        for key, value in answer.getheaders():
            if key.lower() not in ("connection", "transfer-encoding", "content-length"):
                self.send_header(key, value)
        finish_body(self, body)

    def do_CONNECT(self):
        ProxyHandler.requests.append("CONNECT " + self.path)
        host, _, port = self.path.partition(":")
        upstream = socket.create_connection((host, int(port)), timeout=scaled(10))
        self.send_response(200, "Connection established")
        self.end_headers()
        sockets = [self.connection, upstream]
        while True:
            readable, _, _ = select.select(sockets, [], [], 10)
            if not readable:
                break
            done = False
            for s in readable:
                data = s.recv(65536)
                if not data:
                    done = True
                    break
                (upstream if s is self.connection else self.connection).sendall(data)
            if done:
                break
        upstream.close()
        self.close_connection = True

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(server):
    """Serves on a thread of its own; answers the server."""
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and localhost: (key, cert)."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return key, cert


def serve_tls(port, folder):
    """A RangeHandler over TLS on 127.0.0.1:`port` with a self-signed
    certificate made in `folder`; answers the certificate's file."""
    key, cert = make_certificate(folder)
    tls = Server(("127.0.0.1", port), RangeHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    serve(tls)
    return cert


def tls_through_proxy_env(folder):
    """The environment of a sanitizer-built program that opens TLS through a
    proxy: Debian's libavformat leaks a few bytes of its own there, which is
    not ours to report."""
    suppressions = os.path.join(folder, "lsan.supp")
    with open(suppressions, "w") as f:
        f.write("leak:libavformat.so\n")
    return {"LSAN_OPTIONS": "suppressions=" + suppressions,
            # full stacks, so that the suppression sees libavformat
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"}


# --- WebSocket ----------------------------------------------------------------

async def receive(ws, seconds=WAIT_SECONDS):
    """The next message, parsed."""
    return json.loads(await asyncio.wait_for(ws.recv(), scaled(seconds)))


async def subscribe(ws, event, seconds=WAIT_SECONDS):
    """Subscribes to `event` and waits for the server's "ok"."""
    await ws.send(json.dumps({"type": "subscribe", "event": event}))
    while True:
        message = await receive(ws, seconds)
        if message.get("type") == "subscribe" and message.get("event") == event:
            check(message.get("status") == "ok", "subscription of %s: %r" % (event, message))
            return


async def next_data(ws, event, predicate, what, seconds=WAIT_SECONDS):
    """The "data" of the next publication of `event` that satisfies
    `predicate`; those before it are passed over."""
    async def wanted():
        while True:
            message = json.loads(await ws.recv())
            if message.get("type") == "data" and message.get("event") == event \
                    and predicate(message["data"]):
                return message["data"]
    try:
        return await asyncio.wait_for(wanted(), scaled(seconds))
    except asyncio.TimeoutError:
        raise Failure("no publication: " + what)


# --- scenario scripts ---------------------------------------------------------

def print_log_tails(work_dir, chars=3000):
    """The end of every *.log in `work_dir`, on stderr: what the processes
    said before a failure."""
    for name in sorted(os.listdir(work_dir)):
        if name.endswith(".log"):
            with open(os.path.join(work_dir, name), errors="replace") as log:
                tail = log.read()[-chars:]
            print("--- %s (tail)\n%s" % (name, tail), file=sys.stderr)


# The programs most scripts start: option name, and whether it is required.
SERVICE_AND_SIM = (("browser-service", True), ("headunit-sim", True))


def scenario_main(scenarios, work_dir, tail_chars=3000, programs=SERVICE_AND_SIM):
    """main() of a script of scenarios: `--<program> <exe>... <scenario>`,
    with `programs` naming the options and whether each is required (by
    default `--browser-service <exe> --headunit-sim <exe>`), and `scenarios`
    mapping each name to a function of the parsed arguments. Answers the exit
    status: 1 and the logs' tails after a Failure."""
    parser = argparse.ArgumentParser()
    for program, required in programs:
        parser.add_argument("--" + program, required=required)
    parser.add_argument("scenario", choices=list(scenarios))
    args = parser.parse_args()
    os.makedirs(work_dir, exist_ok=True)
    try:
        scenarios[args.scenario](args)
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        print_log_tails(work_dir, tail_chars)
        return 1
    print("%s: passed" % args.scenario)
    return 0
