#!/usr/bin/env python3
"""browser_service as a process against the simulated head-unit services.

Runs inside tools/testing/in_namespace.sh (private network with lo, private
/tmp, private mount namespace), so the fixed ports, "/tmp/fifo_io" and a
bind-mounted /proc/meminfo touch nothing outside the test.

  browser_service_e2e.py --browser-service <exe> --headunit-sim <exe> <scenario>

Scenarios: "instances" (the road of an instance, pipe, resets, bad input,
SIGTERM), "startup" (ports, environment, pipe path), "memory" (the memory
gate at its threshold).
"""

import asyncio
import json
import os
import re
import stat
import subprocess
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "support", "python"))
from headunit_e2e import (  # noqa: E402
    AUDIO_PORT as AUDIO, BROWSER_PORT as DEFAULT_PORT, DISPLAY_PORT as DISPLAY,
    INPUT_PORT as INPUT, WAIT_SECONDS, check, next_data, request, scenario_main,
    serves, subscribe, wait_until, write_pipe)
import headunit_e2e  # noqa: E402

WORK = "/tmp/browser_service_e2e"
SIM_LOG = WORK + "/requests.jsonl"
FIFO = "/tmp/fifo_io"


def start_sim(exe):
    """headunit_sim with its default configuration and a request log."""
    return headunit_e2e.Simulator(exe, SIM_LOG, stderr_path=WORK + "/headunit_sim.err")


def start_service(exe, args=(), env=None, port=DEFAULT_PORT, log_name="browser_service.log"):
    return headunit_e2e.BrowserService(exe, WORK, args, env, port, log_name)


def write_fifo(text):
    write_pipe(FIFO, text)


# --- scenario "instances" ------------------------------------------------------

def check_start_resources():
    status, body, _ = request("GET", DEFAULT_PORT, "/browser/engines")
    check(status == 200, "GET /browser/engines: %d" % status)
    engines = {e["name"]: e for e in body["data"]}
    check("webApps_engine" in engines, "no webApps_engine: %r" % body)
    check(engines["webApps_engine"]["cacheUsed"] == 2147483647, "cacheUsed: %r" % engines)

    status, body, _ = request("GET", DEFAULT_PORT, "/FactoryReset/resets")
    check(status == 200, "GET /FactoryReset/resets: %d" % status)
    resets = {r["name"]: r for r in body["data"]}
    check("browser_reset" in resets, "no browser_reset: %r" % body)
    check(resets["browser_reset"]["category"] == "webApps", "category: %r" % resets)
    return resets["browser_reset"]["uri"]


def create_instance(body):
    status, answer, headers = request("POST", DEFAULT_PORT, "/browser/instances", body)
    check(status == 201, "POST /browser/instances: %d %r" % (status, answer))
    location = headers.get("Location")
    check(location and location.startswith("/browser/instances/"), "Location: %r" % location)
    return location, answer["data"]


def check_instance_road(sim):
    before_surfaces = len(sim.received(DISPLAY, "POST", "/displaymanagement/renderingSurfaces"))
    location, instance = create_instance({"viewportWidth": 800, "viewportHeight": 480})

    surfaces = sim.received(DISPLAY, "POST", "/displaymanagement/renderingSurfaces")
    check(len(surfaces) == before_surfaces + 1, "surface creations: %r" % surfaces)
    check(json.loads(surfaces[-1]["body"]) == {"height": 480, "name": "browserservice", "width": 800},
          "surface body: %r" % surfaces[-1])
    targets = sim.received(INPUT, "POST", "/input/inputTargets")
    check(targets and json.loads(targets[-1]["body"]) ==
          {"inputTypeSelector": "touch", "name": "InputTargetElement"},
          "input target body: %r" % targets)

    surface_uri = instance["renderingSurface"]["uri"]
    target_uri = instance["inputTarget"]["uri"]
    check(surface_uri.startswith("/displaymanagement/renderingSurfaces/"), "surface: %r" % instance)
    check(target_uri.startswith("/input/inputTargets/"), "input target: %r" % instance)
    check(request("GET", DISPLAY, surface_uri)[0] == 200, "surface missing at the display management")
    check(request("GET", INPUT, target_uri)[0] == 200, "input target missing at the input service")
    return location, surface_uri, target_uri


async def check_pipe_reaches_subscriber(location):
    instance_id = location.rsplit("/", 1)[1]
    async with websockets.connect("ws://localhost:%d/" % DEFAULT_PORT) as ws:
        await subscribe(ws, location)
        await next_data(ws, location, lambda d: d.get("id") == instance_id, "initial instance")

        # A number where a text is expected, in one write with a second message.
        first = {"data": {"id": instance_id, "pageTitle": "Hello", "scrollPositionY": 120}}
        second = {"data": {"id": instance_id, "browserState": "loading"}}
        write_fifo(json.dumps(first) + "-END-" + json.dumps(second) + "-END-")
        data = await next_data(ws, location, lambda d: d.get("browserState") == "loading",
                               "two messages in one write")
        check(data["pageTitle"] == "Hello" and data["scrollPositionY"] == 120, "page state: %r" % data)

        # What cannot be read is refused; the process goes on.
        write_fifo('not json at all-END-{"data":{"id":"%s","scrollPositionX":"12px",'
                   '"pageContentWidth":"1560"}}-END-' % instance_id)
        data = await next_data(ws, location, lambda d: d.get("pageContentWidth") == 1560,
                               "message after a refused one")
        check(data["scrollPositionX"] == 0, "refused value applied: %r" % data)

        # A message split across writes (and so across reads).
        text = json.dumps({"data": {"id": instance_id, "pageTitle": "Split " + "x" * 1500}})
        write_fifo(text[:700])
        write_fifo(text[700:] + "-END-")
        await next_data(ws, location, lambda d: d.get("pageTitle", "").startswith("Split "),
                        "message split across writes")
    return instance_id


def check_ownership(sim, location, surface_uri, target_uri, instance_id):
    # An audio source the browser process reports belongs to the instance.
    status, _, headers = request("POST", AUDIO, "/AudioInformation/entertainmentSources/",
                                 {"state": "ENTERTAINMENTSOURCE_INACTIVE"})
    check(status == 201, "audio source at the simulator: %d" % status)
    audio_uri = headers["Location"]
    write_fifo(json.dumps({"data": {"id": instance_id, "audioInformation": audio_uri}}) + "-END-")
    wait_until(lambda: request("GET", DEFAULT_PORT, location)[1]["data"]
               .get("audioInformation", {}).get("uri") == audio_uri, "audio reference")

    # Objects named in a request body belong to whoever named them.
    status, _, headers = request("POST", DISPLAY, "/displaymanagement/renderingSurfaces",
                                 {"name": "hmi", "width": 10, "height": 10})
    foreign_surface = headers["Location"]
    foreign_location, foreign = create_instance({"renderingSurface": foreign_surface})
    check(foreign["renderingSurface"]["uri"] != foreign_surface, "own surface not made")
    check(request("GET", DISPLAY, foreign_surface)[0] == 200, "foreign surface deleted on create")
    status, _, _ = request("POST", DEFAULT_PORT, foreign_location, {"renderingSurface": foreign_surface})
    check(status == 200, "update with a foreign surface: %d" % status)
    check(request("DELETE", DEFAULT_PORT, foreign_location)[0] == 200, "DELETE foreign instance")
    check(request("GET", DISPLAY, foreign_surface)[0] == 200, "foreign surface deleted")
    check(request("GET", DISPLAY, foreign["renderingSurface"]["uri"])[0] == 404,
          "the instance's own surface was not deleted when it was replaced")

    status, _, _ = request("DELETE", DEFAULT_PORT, location)
    check(status == 200, "DELETE instance: %d" % status)
    check(request("GET", DEFAULT_PORT, location)[0] == 404, "instance still there")
    check(any(r["uri"] == surface_uri for r in sim.received(DISPLAY, "DELETE", surface_uri)),
          "surface not deleted at the display management")
    check(any(r["uri"] == target_uri for r in sim.received(INPUT, "DELETE", target_uri)),
          "input target not deleted at the input service")
    check(sim.received(AUDIO, "DELETE", audio_uri), "audio source not deleted")
    check(request("GET", DISPLAY, surface_uri)[0] == 404, "surface still at the display management")


def check_instance_lists():
    """Sorting and filtering over the instances' own keys."""
    made = []
    for url, width, title in (("http://b", 300, "x"), ("http://a", 100, "y"), ("http://c", 200, "x")):
        location, _ = create_instance({"url": url, "pageContentWidth": width, "pageTitle": title})
        made.append(location)

    def urls(query):
        status, body, _ = request("GET", DEFAULT_PORT, "/browser/instances?" + query)
        check(status == 200, "%s: %d" % (query, status))
        return ",".join(i["url"][7:] for i in body["data"])

    by_id = urls("")
    cases = [
        ("$sort=url_", "a,b,c"),
        ("$sort=-url_", "c,b,a"),
        ("$sort=-page_content_width_", "b,c,a"),
        ("$sort=page_title_,-url_", "c,b,a"),
        ("$sort=pageContentWidth", by_id),   # JSON name: no key, name (all empty) then id
        ("url=http://b", "b"),
        ("pageTitle=x&$sort=url_", "b,c"),
        ("$q=http://c", "c"),
        ("$q=nowhere", ""),
    ]
    for query, expected in cases:
        check(urls(query) == expected, "%s: %s" % (query, urls(query)))
    status, body, _ = request("GET", DEFAULT_PORT, "/browser/instances?$fields=url&url=http://a")
    check(set(body["data"][0]) == {"id", "name", "uri", "url"}, "field selection: %r" % body)
    for location in made:
        check(request("DELETE", DEFAULT_PORT, location)[0] == 200, "DELETE " + location)


def check_factory_default(reset_uri):
    status, _, _ = request("POST", DEFAULT_PORT, reset_uri, {"isFactoryDefault": True})
    check(status == 200, "update isFactoryDefault: %d" % status)
    element = request("GET", DEFAULT_PORT, reset_uri)[1]["data"]
    check(element["isFactoryDefault"] is True, "isFactoryDefault: %r" % element)
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", element["lastReset"]),
          "lastReset not in %%FT%%TZ: %r" % element["lastReset"])


def check_leaves_factory_default(reset_uri):
    """Once the engine names the browser's reset element, a new instance takes
    the browser out of its factory-default state."""
    engine_uri = request("GET", DEFAULT_PORT, "/browser/engines")[1]["data"][0]["uri"]
    status, _, _ = request("POST", DEFAULT_PORT, engine_uri, {"reset": reset_uri})
    check(status == 200, "engine reset reference: %d" % status)
    engine = request("GET", DEFAULT_PORT, engine_uri)[1]["data"]
    check(engine["reset"]["uri"] == reset_uri, "engine reset: %r" % engine)
    check(request("GET", DEFAULT_PORT, reset_uri)[1]["data"]["isFactoryDefault"] is True,
          "reset element not at factory default before the creation")
    location, _ = create_instance({})
    wait_until(lambda: request("GET", DEFAULT_PORT, reset_uri)[1]["data"]["isFactoryDefault"] is False,
               "isFactoryDefault false after an instance creation")
    return location


def check_bad_input():
    status, body, _ = request("GET", DEFAULT_PORT, "/browser/engines")
    engine_uri = body["data"][0]["uri"]
    before = request("GET", DEFAULT_PORT, engine_uri)[1]
    cases = [
        ("body that is not JSON", "POST", engine_uri, b"{cacheUsed:", 400),
        ("wrong type", "POST", engine_uri, b'{"acceptLanguages":"de","cacheUsed":{}}', 400),
        ("unknown id", "POST", "/browser/engines/no-such-id", b'{"cacheUsed":1}', 404),
        ("oversized paging", "GET", "/browser/matchlists?$limit.matchTexts=99999999999", None, 400),
        ("instance with a wrong type", "POST", "/browser/instances", b'{"viewportWidth":"wide"}', 400),
    ]
    for name, method, path, raw, expected in cases:
        status, answer, _ = request(method, DEFAULT_PORT, path, raw=raw)
        check(status == expected, "%s: %d %r" % (name, status, answer))
        check(answer and answer.get("status") == "err" and answer.get("message"),
              "%s: no clear error: %r" % (name, answer))
    check(request("GET", DEFAULT_PORT, engine_uri)[1] == before, "bad input changed the engine")
    check(request("GET", DEFAULT_PORT, "/browser/instances")[1]["data"] == [],
          "bad input created an instance")
    status, body, _ = request("GET", DEFAULT_PORT, "/browser/engines")
    check(status == 200 and len(body["data"]) == 1, "bad input changed the engines: %r" % body)


def scenario_instances(args):
    sim = start_sim(args.headunit_sim)
    service = start_service(args.browser_service)
    try:
        reset_uri = check_start_resources()
        location, surface_uri, target_uri = check_instance_road(sim)
        instance_id = asyncio.run(check_pipe_reaches_subscriber(location))
        check(service.process.poll() is None, "browser_service ended on pipe input")
        check_ownership(sim, location, surface_uri, target_uri, instance_id)
        check_instance_lists()
        check_factory_default(reset_uri)
        check_bad_input()
        location = check_leaves_factory_default(reset_uri)
        instance = request("GET", DEFAULT_PORT, location)[1]["data"]
        status = service.terminate()
        check(status == 0, "exit status after SIGTERM: %r" % status)
        # Shutdown clears the instances while the other services still serve.
        for port, uri in ((DISPLAY, instance["renderingSurface"]["uri"]),
                          (INPUT, instance["inputTarget"]["uri"])):
            check(sim.received(port, "DELETE", uri), "%s not deleted at shutdown" % uri)
    finally:
        service.kill()
        sim.stop()


# --- scenario "startup" --------------------------------------------------------

def scenario_startup(args):
    exe = args.browser_service
    cases = [
        # (name, arguments, environment, port served)
        ("argument", ["49588"], {}, 49588),
        ("argument over the variable", ["49586"], {"BROWSER_SERVICE_PORT": "49587"}, 49586),
        ("variable without an argument", [], {"BROWSER_SERVICE_PORT": "49587"}, 49587),
        ("leading blanks and trailing text", [" 49589x"], {}, 49589),
    ]
    for name, arguments, env, port in cases:
        service = start_service(exe, arguments, env, port, "startup-%d.log" % port)
        for other in {DEFAULT_PORT, 49586, 49587, 49588} - {port}:
            check(not serves(other), "%s: also serves %d" % (name, other))
        check(service.terminate() == 0, "%s: exit status" % name)

    for value, factory_reset in (("false", False), ("FALSE", True), ("", True)):
        service = start_service(exe, [], {"BROWSER_SERVICE_ENABLE_FACTORYRESET": value},
                                 DEFAULT_PORT, "enable-%s.log" % (value or "empty"))
        status, _, _ = request("GET", DEFAULT_PORT, "/FactoryReset/resets")
        check((status == 200) == factory_reset, "ENABLE_FACTORYRESET=%r: resets %d" % (value, status))
        check(request("GET", DEFAULT_PORT, "/browser/instances")[0] == 200, "browser not served")
        mode = os.lstat(FIFO).st_mode
        check(stat.S_ISFIFO(mode) and stat.S_IMODE(mode) == 0o660, "pipe mode %o" % mode)
        check(service.terminate() == 0, "exit status")

    # The web engine's minimum log level: switch over variable, info by default.
    for index, (arguments, env, port, informs) in enumerate((
            ([], {}, DEFAULT_PORT, True),
            (["--log-severity=warning", "49588"], {}, 49588, False),
            ([], {"CEF_LOG_SEVERITY": "error"}, DEFAULT_PORT, False),
            (["--log-severity=info"], {"CEF_LOG_SEVERITY": "error"}, DEFAULT_PORT, True))):
        name = "log severity %r %r" % (arguments, env)
        service = start_service(exe, arguments, env, port, "severity-%d.log" % index)
        check(request("GET", port, "/browser/instances")[0] == 200, "%s: list not served" % name)
        check(service.terminate() == 0, "%s: exit status" % name)
        check(("onReadElementList" in service.log()) == informs, "%s: information lines" % name)

    for text in ("none", "99999999999", "70000", "0"):
        process = subprocess.run([exe, text], env={}, capture_output=True, timeout=headunit_e2e.scaled(WAIT_SECONDS))
        check(process.returncode != 0 and b"port" in process.stderr,
              "port %r: %d %r" % (text, process.returncode, process.stderr))

    # A file that is no pipe at the pipe's path is left alone.
    os.remove(FIFO)
    with open(FIFO, "w") as planted:
        planted.write("keep me")
    service = start_service(exe, [], {}, DEFAULT_PORT, "planted.log")
    with open(FIFO) as planted:
        check(planted.read() == "keep me", "planted file replaced")
    check("is not a named pipe" in service.log(), "no clear error for the planted file")
    check(service.terminate() == 0, "exit status with a planted file")


# --- scenario "memory" ---------------------------------------------------------

def with_meminfo(available_kb):
    path = WORK + "/meminfo"
    with open(path, "w") as meminfo:
        meminfo.write("MemTotal:        8000000 kB\nMemFree:           10000 kB\n")
        if available_kb is not None:
            meminfo.write("MemAvailable:   %8d kB\n" % available_kb)
        meminfo.write("Buffers:            1000 kB\nHugePages_Total:       0\n")
    subprocess.run(["umount", "/proc/meminfo"], stderr=subprocess.DEVNULL)
    subprocess.run(["mount", "--bind", path, "/proc/meminfo"], check=True)


def scenario_memory(args):
    sim = start_sim(args.headunit_sim)
    service = start_service(args.browser_service)
    try:
        # None: a meminfo without "MemAvailable:" lets every creation pass.
        cases = [(51200, 503), (52428, 503), (52429, 201), (10 ** 9, 201), (None, 201), (0, 503)]
        for available, expected in cases:
            with_meminfo(available)
            surfaces = len(sim.received(DISPLAY, "POST", "/displaymanagement/renderingSurfaces"))
            status, body, _ = request("POST", DEFAULT_PORT, "/browser/instances", {})
            check(status == expected, "MemAvailable %r kB: %d %r" % (available, status, body))
            made = len(sim.received(DISPLAY, "POST", "/displaymanagement/renderingSurfaces")) - surfaces
            if expected == 503:
                check(body["message"] == "Not enough resources", "message: %r" % body)
                check(made == 0, "a refused creation reached the display management")
            else:
                check(made == 1, "surface creations: %d" % made)
        subprocess.run(["umount", "/proc/meminfo"], check=True)
        check(service.terminate() == 0, "exit status")
    finally:
        subprocess.run(["umount", "/proc/meminfo"], stderr=subprocess.DEVNULL)
        service.kill()
        sim.stop()


def main():
    return scenario_main({"instances": scenario_instances, "startup": scenario_startup,
                          "memory": scenario_memory}, WORK)


if __name__ == "__main__":
    sys.exit(main())
