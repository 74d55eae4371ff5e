#!/usr/bin/env python3
"""The road of a factory reset: browser_service as a process against the
simulated head-unit services (service registry on port 80, factory-reset
controller on 49602, display management, input, audio information).

Runs inside tools/testing/in_namespace.sh (private network with lo, private
/tmp), so the fixed ports and "/tmp/fifo_io_bs" touch nothing outside it.

  factory_reset_e2e.py --browser-service <exe> --headunit-sim <exe> <scenario>

Scenarios: "ok" (the whole reset up to "ok", then the shutdown order) and
"failed" (a browser process that never reports its shutdown: "failed" after
the 20 s bound, storage untouched).
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

WORK = "/tmp/factory_reset_e2e"
SIM_LOG = WORK + "/requests.jsonl"
STORAGE = WORK + "/user_storage"
OUTSIDE = WORK + "/outside"
STATUS_PIPE = "/tmp/fifo_io_bs"
BROWSER, CONTROLLER, REGISTRY, DISPLAY, INPUT = 49585, 49602, 80, 49600, 49611
RESETTABLES = "/factoryresetcontroller/resettables"
WAIT_SECONDS = 30


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_until(condition, what, seconds=WAIT_SECONDS):
    """Polls `condition` until it holds; a generous bound, never a fixed sleep."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise Failure("timed out waiting for " + what)


def request(method, port, path, body=None):
    """One REST call; answers (status, parsed JSON body or None, headers)."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request("http://localhost:%d%s" % (port, path), data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=10) as answer:
            text = answer.read()
            return answer.status, (json.loads(text) if text else None), answer.headers
    except urllib.error.HTTPError as error:
        text = error.read()
        return error.code, (json.loads(text) if text else None), error.headers
    except (urllib.error.URLError, ConnectionError, OSError):
        return 0, None, {}


def data(port, path):
    status, body, _ = request("GET", port, path)
    return body["data"] if status == 200 else None


class Simulator:
    """headunit_sim with its default configuration and a request log."""

    def __init__(self, exe):
        self.process = subprocess.Popen([exe, "--request-log", SIM_LOG], stdout=subprocess.PIPE,
                                        stderr=open(WORK + "/headunit_sim.err", "w"), text=True)
        line = self.process.stdout.readline()
        check(line.startswith("headunit_sim ready"), "headunit_sim did not start: %r" % line)

    def requests(self):
        with open(SIM_LOG) as log:
            return [json.loads(line) for line in log if line.strip()]

    def received(self, port, method, uri):
        return [r for r in self.requests()
                if r["port"] == port and r["method"] == method and r["uri"] == uri]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=WAIT_SECONDS)


class BrowserService:
    def __init__(self, exe):
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("BROWSER_SERVICE_")}
        environment["WEBENGINE_USER_STORAGE_PATH"] = STORAGE
        self.log_path = WORK + "/browser_service.log"
        self.process = subprocess.Popen([exe], env=environment, stdout=subprocess.DEVNULL,
                                        stderr=open(self.log_path, "w"))
        wait_until(lambda: request("GET", BROWSER, "/browser/engines")[0] == 200
                   or self.process.poll() is not None, "browser_service on port %d" % BROWSER)
        check(self.process.poll() is None, "browser_service ended at start")

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def terminate(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=WAIT_SECONDS)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def write_status(process_id, status):
    # Non-blocking: the service holds the pipe open for reading.
    fd = os.open(STATUS_PIPE, os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, (json.dumps({"data": {"processId": process_id, "processStatus": status}})
                      + "-END-").encode())
    finally:
        os.close(fd)


def make_storage():
    """A user storage with files, a sub-directory and a link to a directory
    outside it, whose content must survive the reset."""
    os.makedirs(STORAGE + "/Local Storage/leveldb")
    with open(STORAGE + "/Cookies", "w") as f:
        f.write("cookie")
    with open(STORAGE + "/Local Storage/leveldb/000003.log", "w") as f:
        f.write("x")
    os.makedirs(OUTSIDE + "/profile")
    with open(OUTSIDE + "/profile/keep", "w") as f:
        f.write("keep")
    os.symlink(OUTSIDE + "/profile", STORAGE + "/linked_profile")


def storage_entries():
    return sorted(os.listdir(STORAGE))


def check_outside_intact():
    with open(OUTSIDE + "/profile/keep") as f:
        check(f.read() == "keep", "the link's target was touched")


def check_registry():
    """The registry lists the three services on the expected ports."""
    entries = data(REGISTRY, "/?name=factoryresetcontroller,FactoryReset,browser")
    check(entries is not None, "registry not served")
    ports = {e["name"]: e["port"] for e in entries}
    check(ports == {"browser": BROWSER, "FactoryReset": BROWSER, "factoryresetcontroller": CONTROLLER},
          "registry entries: %r" % entries)


def browser_reset_uri():
    resets = data(BROWSER, "/FactoryReset/resets")
    named = [r for r in resets if r["name"] == "browser_reset"]
    check(len(named) == 1, "browser_reset: %r" % resets)
    return named[0]["uri"]


def engine():
    engines = data(BROWSER, "/browser/engines")
    check(len(engines) == 1 and engines[0]["name"] == "webApps_engine", "engines: %r" % engines)
    return engines[0]


def register(sim, reset_uri):
    """Creates the browser's resettable at the controller and waits until
    browser_service has read it and the engine element names the reset.
    A resettable of another name, created first, is none of its business."""
    status, _, headers = request("POST", CONTROLLER, RESETTABLES, {
        "name": "radio_reset", "category": "radio", "isFactoryDefault": False,
        "resettableClientsResets": reset_uri, "state": "idle"})
    check(status == 201, "resettable creation: %d" % status)
    foreign = headers["Location"]
    status, _, headers = request("POST", CONTROLLER, RESETTABLES, {
        "name": "browser_reset", "category": "webApps", "isFactoryDefault": False,
        "resettableClientsResets": reset_uri, "state": "idle"})
    check(status == 201, "resettable creation: %d" % status)
    resettable = headers["Location"]
    # browser_service follows the resettables named "browser_reset": it
    # reads each one that appears in that list.
    wait_until(lambda: sim.received(CONTROLLER, "GET", resettable), "browser_service reading "
               "the new resettable (subscription to %s/?name=browser_reset)" % RESETTABLES)
    wait_until(lambda: engine().get("reset", {}).get("uri") == reset_uri,
               "the engine element's reset")
    # The controller publishes its lists in the order of the changes, so the
    # resettable of another name would have been read by now.
    check(not sim.received(CONTROLLER, "GET", foreign), "read a resettable not named browser_reset")
    return resettable


def create_instance(sim):
    status, answer, headers = request("POST", BROWSER, "/browser/instances",
                                      {"viewportWidth": 800, "viewportHeight": 480})
    check(status == 201, "instance creation: %d %r" % (status, answer))
    instance = answer["data"]
    surface = instance["renderingSurface"]["uri"]
    target = instance["inputTarget"]["uri"]
    check(request("GET", DISPLAY, surface)[0] == 200, "no surface at the display management")
    check(request("GET", INPUT, target)[0] == 200, "no input target at the input service")
    return headers["Location"], surface, target


def resettable_state(resettable):
    element = data(CONTROLLER, resettable)
    return element.get("state") if element else None


def start_reset(sim, reset_uri, resettable, processes):
    """Two instances, browser processes reporting; then isFactoryDefault true.
    Answers the instances' surfaces and input targets."""
    owned = [create_instance(sim)[1:] for _ in range(2)]
    for process_id in processes:
        write_status(process_id, "start")
        write_status(process_id, "active")
    # Creating an instance took the browser out of its factory default.
    wait_until(lambda: data(BROWSER, reset_uri)["isFactoryDefault"] is False,
               "isFactoryDefault false after the creations")

    status, _, _ = request("POST", BROWSER, reset_uri, {"isFactoryDefault": True})
    check(status == 200, "isFactoryDefault true: %d" % status)
    wait_until(lambda: engine()["cacheUsed"] == 0, "cacheUsed 0")
    wait_until(lambda: data(BROWSER, "/browser/instances") == [], "every instance deleted")
    for surface, target in owned:
        check(sim.received(DISPLAY, "DELETE", surface), "surface %s not deleted" % surface)
        check(sim.received(INPUT, "DELETE", target), "input target %s not deleted" % target)
    return time.monotonic()


def scenario_ok(args):
    make_storage()
    sim = Simulator(args.headunit_sim)
    service = BrowserService(args.browser_service)
    try:
        check_registry()
        reset_uri = browser_reset_uri()
        resettable = register(sim, reset_uri)
        start_reset(sim, reset_uri, resettable, ["1001", "1002"])

        # While a browser process lives, the reset waits.
        write_status("1001", "shutdown")
        time.sleep(0.3)  # a window for a wrong early report; the bound below decides
        check(resettable_state(resettable) == "idle", "reported while a process lives")
        check("Cookies" in storage_entries(), "storage emptied while a process lives")

        write_status("1002", "shutdown")
        wait_until(lambda: resettable_state(resettable) == "ok", "state ok")
        element = data(CONTROLLER, resettable)
        check(element["isFactoryDefault"] is True and element["category"] == "webApps"
              and element["name"] == "browser_reset", "resettable after the reset: %r" % element)
        check(os.path.isdir(STORAGE) and storage_entries() == [],
              "storage after the reset: %r" % storage_entries())
        check_outside_intact()

        # Shutdown: the listeners go first, then the instances are cleared.
        location, surface, _ = create_instance(sim)
        check(service.terminate() == 0, "exit status after SIGTERM")
        check(sim.received(DISPLAY, "DELETE", surface), "instance not cleared at shutdown")
        log = service.log()
        order = ["waitForTerminationRequest", "reset ServiceRegistry Listener",
                 "~ServiceRegistryListener", "reset factoryresetcontroller listener",
                 "~FactoryResetControllerListener", "reset factoryreset listener",
                 "~FactoryResetListener", "ClearElements", "server shutdown", "hox_done", "] exit "]
        position = 0
        for line in order:
            found = log.find(line, position)
            check(found >= 0, "shutdown line %r missing or out of order" % line)
            position = found + len(line)
        # The instances were cleared once, after the listeners had gone.
        check(log.find("ClearElements") > log.find("~FactoryResetListener"),
              "instances cleared before the listeners went")
    finally:
        service.kill()
        sim.stop()


def scenario_failed(args):
    make_storage()
    sim = Simulator(args.headunit_sim)
    service = BrowserService(args.browser_service)
    try:
        reset_uri = browser_reset_uri()
        resettable = register(sim, reset_uri)
        deleted = start_reset(sim, reset_uri, resettable, ["2001", "2002"])
        write_status("2001", "shutdown")  # 2002 never ends

        wait_until(lambda: resettable_state(resettable) == "failed", "state failed", seconds=60)
        waited = time.monotonic() - deleted
        check(waited >= 19, "failed after only %.1f s" % waited)
        check(data(CONTROLLER, resettable)["isFactoryDefault"] is False, "isFactoryDefault")
        check("Cookies" in storage_entries() and "linked_profile" in storage_entries(),
              "storage touched: %r" % storage_entries())
        check_outside_intact()
        check(service.terminate() == 0, "exit status after SIGTERM")
    finally:
        service.kill()
        sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser-service", required=True)
    parser.add_argument("--headunit-sim", required=True)
    parser.add_argument("scenario", choices=["ok", "failed"])
    args = parser.parse_args()
    os.makedirs(WORK, exist_ok=True)
    try:
        {"ok": scenario_ok, "failed": scenario_failed}[args.scenario](args)
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        log = WORK + "/browser_service.log"
        if os.path.exists(log):
            with open(log, errors="replace") as text:
                sys.stderr.write("--- browser_service log (tail) ---\n" + text.read()[-6000:])
        return 1
    print("passed: " + args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
