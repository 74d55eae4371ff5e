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

import functools
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support", "python"))
from headunit_e2e import (  # noqa: E402
    BROWSER_PORT as BROWSER, CONTROLLER_PORT as CONTROLLER, DISPLAY_PORT as DISPLAY,
    INPUT_PORT as INPUT, REGISTRY_PORT as REGISTRY, BrowserService, Simulator, check, data,
    request, scenario_main, write_pipe)
import headunit_e2e  # noqa: E402

WORK = "/tmp/factory_reset_e2e"
SIM_LOG = WORK + "/requests.jsonl"
STORAGE = WORK + "/user_storage"
OUTSIDE = WORK + "/outside"
STATUS_PIPE = "/tmp/fifo_io_bs"
RESETTABLES = "/factoryresetcontroller/resettables"
# A reset goes through the controller, the service and the status pipe: a
# longer bound than the shared one.
WAIT_SECONDS = 30
wait_until = functools.partial(headunit_e2e.wait_until, seconds=WAIT_SECONDS)


def start_sim(exe):
    """headunit_sim with its default configuration and a request log."""
    return Simulator(exe, SIM_LOG, stderr_path=WORK + "/headunit_sim.err",
                     wait_seconds=WAIT_SECONDS)


def start_service(exe):
    """browser_service on the user storage of the scenario."""
    return BrowserService(exe, WORK, env={"WEBENGINE_USER_STORAGE_PATH": STORAGE},
                          wait_seconds=WAIT_SECONDS)


def write_status(process_id, status):
    """A browser process's report on the status pipe."""
    write_pipe(STATUS_PIPE, json.dumps({"data": {"processId": process_id, "processStatus": status}})
               + "-END-")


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
    wait_until(lambda: sim.received(CONTROLLER, "GET", resettable, exact=True),
               "browser_service reading the new resettable (subscription to "
               "%s/?name=browser_reset)" % RESETTABLES)
    wait_until(lambda: engine().get("reset", {}).get("uri") == reset_uri,
               "the engine element's reset")
    # The controller publishes its lists in the order of the changes, so the
    # resettable of another name would have been read by now.
    check(not sim.received(CONTROLLER, "GET", foreign, exact=True),
          "read a resettable not named browser_reset")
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


def start_reset(service, sim, reset_uri, resettable, processes):
    """Two instances, browser processes reporting; then isFactoryDefault true.
    Answers the instances' surfaces and input targets."""
    left = service.left_factory_default()
    owned = [create_instance(sim)[1:] for _ in range(2)]
    for process_id in processes:
        write_status(process_id, "start")
        write_status(process_id, "active")
    # The status pipe is read every 30 ms on a thread of its own: a reset
    # started before the reports were read would find no process to wait for.
    wait_until(lambda: "OnBrowserProcessActive Browser process count: %d" % len(processes)
               in service.log(), "the browser processes' reports read")
    # Creating an instance took the browser out of its factory default (after
    # answering the creation).
    wait_until(lambda: service.left_factory_default() == left + 2,
               "the creations leaving the factory default")
    check(data(BROWSER, reset_uri)["isFactoryDefault"] is False, "isFactoryDefault after the creations")

    status, _, _ = request("POST", BROWSER, reset_uri, {"isFactoryDefault": True})
    check(status == 200, "isFactoryDefault true: %d" % status)
    wait_until(lambda: engine()["cacheUsed"] == 0, "cacheUsed 0")
    wait_until(lambda: data(BROWSER, "/browser/instances") == [], "every instance deleted")
    for surface, target in owned:
        check(sim.received(DISPLAY, "DELETE", surface, exact=True),
              "surface %s not deleted" % surface)
        check(sim.received(INPUT, "DELETE", target, exact=True),
              "input target %s not deleted" % target)
    return time.monotonic()


def scenario_ok(args):
    make_storage()
    sim = start_sim(args.headunit_sim)
    service = start_service(args.browser_service)
    try:
        check_registry()
        reset_uri = browser_reset_uri()
        resettable = register(sim, reset_uri)
        start_reset(service, sim, reset_uri, resettable, ["1001", "1002"])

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
        check(sim.received(DISPLAY, "DELETE", surface, exact=True),
              "instance not cleared at shutdown")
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
    sim = start_sim(args.headunit_sim)
    service = start_service(args.browser_service)
    try:
        reset_uri = browser_reset_uri()
        resettable = register(sim, reset_uri)
        deleted = start_reset(service, sim, reset_uri, resettable, ["2001", "2002"])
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


if __name__ == "__main__":
    sys.exit(scenario_main({"ok": scenario_ok, "failed": scenario_failed}, WORK, tail_chars=6000))
