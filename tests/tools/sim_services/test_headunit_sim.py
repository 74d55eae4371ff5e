#!/usr/bin/python3
"""headunit_sim as its peers see it: REST through curl, WebSocket through the
websockets package. Run by CTest inside private network and mount namespaces
(tools/testing/in_namespace.sh), since it uses the head unit's fixed ports."""

import asyncio
import json
import os
import subprocess
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support", "python"))
import headunit_e2e  # noqa: E402

SIM = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.environ.get("HEADUNIT_BUILD_DIR", "."), "tools", "sim_services", "headunit_sim")
LOG = "/tmp/headunit_sim_e2e/requests.jsonl"
WAIT = 10  # seconds; generous bound of every wait


def curl(method, url, body=None):
    """Returns (status, headers dict, body text) of one exchange."""
    command = ["curl", "-s", "-i", "-X", method, "--max-time", str(WAIT)]
    if body is not None:
        command += ["-H", "Content-Type: application/json", "--data-binary", body]
    # Bytes, not text mode: text mode would turn the header's CRLF into LF.
    out = subprocess.run(command + [url], capture_output=True, check=True).stdout.decode()
    head, _, text = out.partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, text


async def receive(ws):
    return await headunit_e2e.receive(ws, WAIT)


class OneSimulatorForTheClass(unittest.TestCase):
    """The default simulator, started once for the tests of a class."""
    sim = None

    @classmethod
    def setUpClass(cls):
        cls.sim = headunit_e2e.Simulator(SIM, LOG, wait_seconds=WAIT)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()


class HeadunitSimTest(OneSimulatorForTheClass):

    def test_rest_create_read_errors(self):
        body = '{"height":700,"name":"browserservice","width":1560}'
        status, headers, text = curl("POST", "http://127.0.0.1:49600/displaymanagement/renderingSurfaces", body)
        self.assertEqual(status, 201, text)
        location = headers["location"]
        self.assertRegex(location, r"^/displaymanagement/renderingSurfaces/[0-9a-f-]{36}$")
        self.assertEqual(json.loads(text)["status"], "ok")

        status, _, text = curl("GET", "http://127.0.0.1:49600" + location)
        self.assertEqual(status, 200)
        answer = json.loads(text)
        self.assertEqual(answer["status"], "ok")
        self.assertEqual(answer["data"]["width"], 1560)
        self.assertEqual(answer["data"]["uri"], location)

        for method, url, sent, expected in [
                ("GET", "http://127.0.0.1:49600/displaymanagement/renderingSurfaces/no-such-id", None, 404),
                ("GET", "http://127.0.0.1:49600/displaymanagement/nothing", None, 404),
                ("POST", "http://127.0.0.1:49600/displaymanagement/renderingSurfaces", "{not json", 400),
                ("POST", "http://127.0.0.1:49600/displaymanagement/renderingSurfaces", "[1,2]", 400),
                ("POST", "http://127.0.0.1:49600" + location, "garbage", 400),
                ("DELETE", "http://127.0.0.1:49600/displaymanagement/renderingSurfaces/no-such-id", None, 404)]:
            status, _, text = curl(method, url, sent)
            self.assertEqual(status, expected, (method, url, sent, text))
            answer = json.loads(text)
            self.assertNotEqual(answer["status"], "ok")
            self.assertEqual(answer["code"], expected)
            self.assertTrue(answer["message"])

        status, _, _ = curl("DELETE", "http://127.0.0.1:49600" + location)
        self.assertEqual(status, 200)
        status, _, _ = curl("GET", "http://127.0.0.1:49600" + location)
        self.assertEqual(status, 404)

    def test_registry_and_name_filters(self):
        status, _, text = curl("GET", "http://127.0.0.1:80/?name=factoryresetcontroller,FactoryReset,browser")
        self.assertEqual(status, 200)
        entries = {entry["name"]: entry for entry in json.loads(text)["data"]}
        self.assertEqual(set(entries), {"factoryresetcontroller", "FactoryReset", "browser"})
        self.assertEqual(entries["factoryresetcontroller"]["port"], 49602)
        self.assertEqual(entries["browser"]["port"], 49585)
        for entry in entries.values():
            self.assertTrue(entry["id"] and entry["uri"])

        resettable = ('{"category":"webApps","isFactoryDefault":true,"name":"browser_reset",'
                      '"resettableClientsResets":"/FactoryReset/resets/x","state":"idle"}')
        status, headers, _ = curl("POST", "http://127.0.0.1:49602/factoryresetcontroller/resettables", resettable)
        self.assertEqual(status, 201)
        curl("POST", "http://127.0.0.1:49602/factoryresetcontroller/resettables", '{"name":"radio_reset"}')
        status, _, text = curl("GET", "http://127.0.0.1:49602/factoryresetcontroller/resettables/?name=browser_reset")
        listed = json.loads(text)["data"]
        self.assertEqual([entry["uri"] for entry in listed], [headers["location"]])

    def test_input_target_names_its_state_class(self):
        status, headers, text = curl("POST", "http://[::1]:49611/input/inputTargets",
                                     '{"inputTypeSelector":"touch","name":"InputTargetElement"}')
        self.assertEqual(status, 201, text)
        state_class = json.loads(text)["data"]["inputStateClass"]["uri"]
        self.assertTrue(state_class.startswith("/input/inputStateClasses/"))
        status, _, _ = curl("GET", "http://127.0.0.1:49611" + state_class)
        self.assertEqual(status, 200)

    def test_request_log_keeps_the_body_as_received(self):
        body = '{ "state" : "ENTERTAINMENTSOURCE_INACTIVE",\n  "extra": [1, 2] }'
        status, headers, _ = curl("POST", "http://127.0.0.1:49584/AudioInformation/entertainmentSources/", body)
        self.assertEqual(status, 201)
        mine = headunit_e2e.poll(lambda: [r for r in self.sim.requests() if r["body"] == body], WAIT)
        self.assertEqual(len(mine), 1)
        self.assertEqual(mine[0]["method"], "POST")
        self.assertEqual(mine[0]["port"], 49584)
        self.assertEqual(mine[0]["uri"], "/AudioInformation/entertainmentSources/")
        self.assertEqual(mine[0]["status"], 201)

    def test_websocket_subscribe_data_gone(self):
        asyncio.run(self.websocket_flow("ws://127.0.0.1:49584/"))

    def test_websocket_over_ipv6(self):
        try:
            asyncio.run(self.websocket_flow("ws://[::1]:49584/"))
        except OSError as error:
            self.skipTest("no IPv6 loopback: %s" % error)

    async def websocket_flow(self, url):
        owner = "flow-%d" % time.monotonic_ns()  # keeps other tests' elements out of the filtered list
        status, headers, _ = curl("POST", "http://127.0.0.1:49584/AudioInformation/entertainmentSources/",
                                  '{"state":"ENTERTAINMENTSOURCE_REQUESTED","owner":"%s"}' % owner)
        self.assertEqual(status, 201)
        element = headers["location"]
        async with websockets.connect(url) as ws:
            await ws.send(json.dumps({"type": "subscribe", "event": element}))
            ack = await receive(ws)
            self.assertEqual((ack["type"], ack["status"], ack["event"]), ("subscribe", "ok", element))
            initial = await receive(ws)
            self.assertEqual(initial["type"], "data")
            self.assertEqual(initial["data"]["state"], "ENTERTAINMENTSOURCE_REQUESTED")

            # A list subscription with a filter and a tag in the event.
            listed = "/AudioInformation/entertainmentSources/?state=ENTERTAINMENTSOURCE_INACTIVE&owner=%s#list" % owner
            await ws.send(json.dumps({"type": "subscribe", "event": listed}))
            self.assertEqual((await receive(ws))["event"], listed)
            self.assertEqual((await receive(ws))["data"], [])

            curl("POST", "http://127.0.0.1:49584" + element, '{"state":"ENTERTAINMENTSOURCE_INACTIVE"}')
            got = {}
            for _ in range(2):
                message = await receive(ws)
                got[message["event"]] = message
            self.assertEqual(got[element]["data"]["state"], "ENTERTAINMENTSOURCE_INACTIVE")
            self.assertEqual([e["uri"] for e in got[listed]["data"]], [element])

            # A malformed message gets an error; the connection stays.
            await ws.send("this is not json")
            error = await receive(ws)
            self.assertEqual((error["type"], error["status"], error["code"]), ("error", "err", 400))

            curl("DELETE", "http://127.0.0.1:49584" + element)
            got = {}
            for _ in range(2):
                message = await receive(ws)
                got[message["event"]] = message
            self.assertEqual(got[element]["type"], "error")
            self.assertEqual(got[element]["code"], 410)
            self.assertEqual(got[listed]["data"], [])

            await ws.send(json.dumps({"type": "unsubscribe", "event": listed}))
            self.assertEqual(await receive(ws), {"type": "unsubscribe", "status": "ok", "event": listed})
            await ws.send(json.dumps({"type": "unsubscribe", "event": element}))
            answer = await receive(ws)
            self.assertEqual((answer["status"], answer["code"]), ("err", 404))

            await ws.send(json.dumps({"type": "subscribe", "event": "/AudioInformation/nothing"}))
            refused = await receive(ws)
            self.assertEqual((refused["type"], refused["status"], refused["code"]), ("subscribe", "err", 404))

    def test_ends_cleanly_on_sigterm(self):
        other = headunit_e2e.Simulator(
            SIM, "", wait_seconds=WAIT,
            config='{"servers":[{"port":0,"services":[{"name":"x","resources":[{"name":"y"}]}]}]}')
        self.assertEqual(other.stop(), 0)


AM = headunit_e2e.AUDIO_MGMT_PORT
SOURCE = headunit_e2e.AUDIO_MGMT_SOURCE
CONNECTION = headunit_e2e.AUDIO_MGMT_CONNECTION
USER_MUTE = headunit_e2e.AUDIO_MGMT_USER_MUTE


def am_url(path):
    return "http://127.0.0.1:%d%s" % (AM, path)


class AudioManagementTest(unittest.TestCase):
    """The audio management on 49253 as the media peer meets it: seeded
    elements, reactions, ordered failures and the subscription record. A
    fresh simulator per test, since the elements keep what a test did."""

    def setUp(self):
        self.sim = headunit_e2e.Simulator(SIM, LOG, wait_seconds=WAIT)

    def tearDown(self):
        self.assertEqual(self.sim.stop(), 0)

    def test_seeded_elements(self):
        for path, expected in [(SOURCE, {"playStatus": "idle", "audioStatus": "muted"}),
                               (CONNECTION, {"status": "stopped"}),
                               (USER_MUTE, {"status": "started"})]:
            status, _, text = curl("GET", am_url(path))
            self.assertEqual(status, 200, path)
            element = json.loads(text)["data"]
            self.assertEqual({k: element[k] for k in expected}, expected, path)
            self.assertEqual(element["uri"], path)

    def test_reactions_follow_the_requests_in_order(self):
        asyncio.run(self.reactions_flow())

    async def reactions_flow(self):
        async with websockets.connect("ws://127.0.0.1:%d/" % AM) as ws:
            for path in (SOURCE, CONNECTION):
                await headunit_e2e.subscribe(ws, path, WAIT)
                await headunit_e2e.next_data(ws, path, lambda data: True, "initial " + path, WAIT)

            async def source_after(request_path, body, audio_status):
                self.assertEqual(curl("POST", am_url(request_path), body)[0], 200)
                await headunit_e2e.next_data(ws, SOURCE, lambda data: data["audioStatus"] == audio_status,
                                             "%s after %s" % (audio_status, body), WAIT)

            await source_after(CONNECTION, '{"status": "started", "postIdentifier":"zolb7"}', "readyToFade")
            await source_after(SOURCE, '{"playStatus": "playing", "postIdentifier":"zolb7"}', "fadedIn")
            await source_after(SOURCE, '{"playStatus": "idle", "postIdentifier":"zolb7"}', "muted")
            curl("POST", am_url(SOURCE), '{"audioStatus":"fadedIn"}')
            await headunit_e2e.next_data(ws, SOURCE, lambda data: data["audioStatus"] == "fadedIn", "outside change",
                                         WAIT)
            await source_after(CONNECTION, '{"status": "stopped"}', "muted")

            # An outside change that no rule names is stored and published alone.
            curl("POST", am_url(CONNECTION), '{"status":"paused"}')
            curl("POST", am_url(SOURCE), '{"marker":1}')
            data = await headunit_e2e.next_data(ws, SOURCE, lambda data: True, "marker", WAIT)
            self.assertEqual((data["marker"], data["audioStatus"]), (1, "muted"))

    def test_mirrorlink_source_fades_in_with_its_playing(self):
        asyncio.run(self.mirrorlink_flow())

    async def mirrorlink_flow(self):
        # A client that answers "readyToFade" with "playing" must not see
        # "readyToFade" again: the source fades in in the same change.
        source = "/audiomanagement/sources/07944a49-863c-52db-8c01-0995e3b50096"
        connection = "/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b9710096"
        async with websockets.connect("ws://[::1]:%d/" % AM) as ws:
            await headunit_e2e.subscribe(ws, source, WAIT)
            await headunit_e2e.next_data(ws, source, lambda data: True, "initial source", WAIT)
            self.assertEqual(curl("POST", am_url(connection), '{"status":"started"}')[0], 200)
            await headunit_e2e.next_data(ws, source, lambda data: data["audioStatus"] == "readyToFade",
                                         "readyToFade", WAIT)
            self.assertEqual(curl("POST", am_url(source), '{"playStatus":"playing"}')[0], 200)
            data = (await receive(ws))["data"]
            self.assertEqual((data["playStatus"], data["audioStatus"]), ("playing", "fadedIn"))
            self.assertEqual(curl("POST", am_url(connection), '{"status":"stopped"}')[0], 200)
            await headunit_e2e.next_data(ws, source, lambda data: data["audioStatus"] == "muted", "muted", WAIT)

    def test_ordered_failures(self):
        cases = [  # (order, expected status, expected body or None for no answer)
            ({"status": 503, "body": ""}, 503, ""),
            ({"status": 200, "body": "not json"}, 200, "not json"),
            ({"status": 200, "body": {"data": {}}}, 200, '{"data":{}}'),
            ({"status": 200, "body": '{"status":"error"}'}, 200, '{"status":"error"}'),
            ({"close": True}, None, None),
        ]
        body = '{"status": "started", "postIdentifier":"zolb9"}'
        for order, expected_status, expected_body in cases:
            self.sim.order_failure(AM, "POST", CONNECTION, **order)
            out = subprocess.run(["curl", "-s", "-i", "--max-time", str(WAIT), "-X", "POST",
                                  "-H", "Content-Type: application/json", "--data-binary", body,
                                  am_url(CONNECTION)], capture_output=True)
            if expected_status is None:
                self.assertEqual(out.returncode, 52, order)  # curl: empty reply from server
                self.assertEqual(out.stdout, b"", order)
            else:
                head, _, text = out.stdout.decode().partition("\r\n\r\n")
                self.assertEqual(int(head.split()[1]), expected_status, order)
                self.assertEqual(text, expected_body, order)
            # The order is used up: the next request reaches the service.
            self.assertEqual(curl("POST", am_url(CONNECTION), body)[0], 200, order)

        injected = [r for r in self.sim.requests() if "injected" in r]
        self.assertEqual([(r["status"], r["injected"]) for r in injected],
                         [(503, "answer"), (200, "answer"), (200, "answer"), (200, "answer"), (0, "close")])
        self.assertTrue(all(r["body"] == body and r["uri"] == CONNECTION for r in injected))

        # Counts, any method, the pending list and clearing it; other paths pass.
        self.sim.order_failure(AM, "*", SOURCE, status=500, count=2)
        self.sim.order_failure(AM, "GET", CONNECTION, status=404)
        self.assertEqual(curl("GET", am_url(USER_MUTE))[0], 200)
        self.assertEqual(curl("GET", am_url(SOURCE))[0], 500)
        self.assertEqual(curl("POST", am_url(SOURCE), "{}")[0], 500)
        self.assertEqual(curl("GET", am_url(SOURCE))[0], 200)
        pending = json.loads(curl("GET", am_url(headunit_e2e.SIM_FAILURES))[2])["data"]["pending"]
        self.assertEqual([(p["method"], p["uri"], p["count"]) for p in pending], [("GET", CONNECTION, 1)])
        self.sim.clear_failures(AM)
        self.assertEqual(curl("GET", am_url(CONNECTION))[0], 200)
        for bad in ['{"uri":"/x"}', '{"method":"GET","uri":"x"}', '{"method":"GET","uri":"/x","count":0}',
                    '{"method":"GET","uri":"/x","status":99}', "not json"]:
            self.assertEqual(curl("POST", am_url(headunit_e2e.SIM_FAILURES), bad)[0], 400, bad)

    def test_subscribe_and_unsubscribe_messages_are_logged(self):
        asyncio.run(self.subscription_flow())

    async def subscription_flow(self):
        async with websockets.connect("ws://127.0.0.1:%d/" % AM) as ws:
            for number, path in enumerate((SOURCE, CONNECTION, USER_MUTE), 1):
                await headunit_e2e.subscribe(ws, "%s#%d" % (path, number), WAIT)
            await ws.send(json.dumps({"type": "unsubscribe", "event": CONNECTION + "#2"}))
            while (await receive(ws)).get("type") != "unsubscribe":
                pass
            await ws.send(json.dumps({"type": "subscribe", "event": "/api/v1/audiomanagement/sources/none"}))
            while (await receive(ws)).get("type") != "subscribe":
                pass
        subscribed = self.sim.subscriptions(AM)
        self.assertEqual(subscribed, [SOURCE + "#1", CONNECTION + "#2", USER_MUTE + "#3",
                                      "/api/v1/audiomanagement/sources/none"])
        self.assertEqual(self.sim.subscriptions(AM, "UNSUBSCRIBE"), [CONNECTION + "#2"])
        logged = [r for r in self.sim.requests() if r["method"] in ("SUBSCRIBE", "UNSUBSCRIBE")]
        self.assertEqual([r["status"] for r in logged], [200, 200, 200, 200, 404])
        self.assertEqual(json.loads(logged[0]["body"]), {"type": "subscribe", "event": SOURCE + "#1"})


class VehicleStatesTest(OneSimulatorForTheClass):
    """Day/night, display speed and time as the MirrorLink service reads
    them: the registry entries libhoxc looks names up in, the elements'
    members and the time's formats ("2021-03-04", "05:06:07.000+00:00").
    One simulator for the class: a test that changes an element puts it
    back."""

    def get(self, port, path):
        return registry_get(self, port, path)

    def test_registry_lists_the_named_services(self):
        # libhoxc asks "/?name=<service>" and takes the entry's "port".
        for name, port in [("DisplaySpeed", headunit_e2e.DISPLAY_SPEED_PORT), ("Time", headunit_e2e.TIME_PORT)]:
            entries = self.get(headunit_e2e.REGISTRY_PORT, "/?name=" + name)
            self.assertEqual([(e["name"], e["port"]) for e in entries], [(name, port)])

    def test_seeded_elements(self):
        day_night = self.get(headunit_e2e.HMI_INTEGRATION_PORT, "/hmiintegration/dayNight/")
        self.assertEqual([(e["uri"], e["name"]) for e in day_night], [(headunit_e2e.DAY_NIGHT, "daymode")])
        blockings = self.get(headunit_e2e.DISPLAY_SPEED_PORT, "/DisplaySpeed/speedBlockings/")
        self.assertEqual([b["uri"] for b in blockings],
                         [headunit_e2e.SPEED_BLOCKING_OTHER, headunit_e2e.SPEED_BLOCKING_MODERATE])
        self.assertNotEqual(blockings[0]["type"], "driverDistractionPreventionModerate")
        moderate = blockings[1]
        self.assertEqual({k: moderate[k] for k in ("isCodedStrict", "isActivated", "threshold", "type")},
                         {"isCodedStrict": True, "isActivated": False, "threshold": 8,
                          "type": "driverDistractionPreventionModerate"})
        times = {t["type"]: t for t in self.get(headunit_e2e.TIME_PORT, "/Time/times/")}
        self.assertEqual(set(times), {"UTC", "CustomerTime"})
        self.assertEqual(times["UTC"]["uri"], headunit_e2e.TIME_UTC)
        self.assertEqual(times["CustomerTime"]["uri"], headunit_e2e.TIME_CUSTOMER)
        self.assertEqual(self.get(headunit_e2e.TIME_PORT, headunit_e2e.TIME_CUSTOMER)["unix"],
                         headunit_e2e.CUSTOMER_TIME_UNIX)

    def test_utc_follows_the_clock_every_second(self):
        asyncio.run(self.utc_flow())

    async def utc_flow(self):
        async with websockets.connect("ws://[::1]:%d/" % headunit_e2e.TIME_PORT) as ws:
            await headunit_e2e.subscribe(ws, headunit_e2e.TIME_UTC, WAIT)
            seen = []
            while len(seen) < 3:
                seen.append(await headunit_e2e.next_data(ws, headunit_e2e.TIME_UTC, lambda data: True, "UTC", WAIT))
        for element in seen:
            self.assertRegex(element["date"], r"^\d{4}-\d{2}-\d{2}$")
            self.assertRegex(element["time"], r"^\d{2}:\d{2}:\d{2}\.\d{3}\+00:00$")
            # date and time are "unix" written out in UTC.
            written = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(element["unix"]))
            self.assertEqual(written, element["date"] + " " + element["time"][:8])
            self.assertLessEqual(element["unix"], time.time())
            self.assertLess(time.time() - element["unix"], 5)
        # After the initial data, one publication per whole second (a loaded
        # machine may let one pass).
        self.assertIn(seen[2]["unix"] - seen[1]["unix"], (1, 2))

    def test_changes_from_outside_are_published(self):
        asyncio.run(self.outside_flow())

    async def outside_flow(self):
        cases = [  # (port, subscribed URI, element, body, what the publication holds)
            (headunit_e2e.HMI_INTEGRATION_PORT, "/hmiintegration/dayNight/", headunit_e2e.DAY_NIGHT,
             '{"name":"nightmode"}', lambda data: data[0]["name"] == "nightmode"),
            (headunit_e2e.DISPLAY_SPEED_PORT, headunit_e2e.SPEED_BLOCKING_MODERATE,
             headunit_e2e.SPEED_BLOCKING_MODERATE, '{"isActivated":true}', lambda data: data["isActivated"] is True),
            (headunit_e2e.TIME_PORT, headunit_e2e.TIME_CUSTOMER, headunit_e2e.TIME_CUSTOMER,
             '{"unix":1800000000}', lambda data: data["unix"] == 1800000000),
        ]
        seeded = ['{"name":"daymode"}', '{"isActivated":false}', '{"unix":%d}' % headunit_e2e.CUSTOMER_TIME_UNIX]
        for (port, subscribed, element, body, holds), original in zip(cases, seeded):
            async with websockets.connect("ws://[::1]:%d/" % port) as ws:
                await headunit_e2e.subscribe(ws, subscribed, WAIT)
                await headunit_e2e.next_data(ws, subscribed, lambda data: True, "initial " + subscribed, WAIT)
                self.assertEqual(curl("POST", "http://127.0.0.1:%d%s" % (port, element), body)[0], 200)
                await headunit_e2e.next_data(ws, subscribed, holds, body, WAIT)
            self.assertEqual(curl("POST", "http://127.0.0.1:%d%s" % (port, element), original)[0], 200)




def registry_get(test, port, path):
    status, _, text = curl("GET", "http://[::1]:%d%s" % (port, path))
    test.assertEqual(status, 200, path)
    return json.loads(text)["data"]


class LateRegistrationTest(unittest.TestCase):
    """--register-late: a named service listed some time after start."""

    def test_a_service_registered_late(self):
        started = time.monotonic()
        sim = headunit_e2e.Simulator(SIM, LOG, wait_seconds=WAIT, register_late={"DisplaySpeed": 3000})
        try:
            listed = lambda name: registry_get(self, headunit_e2e.REGISTRY_PORT, "/?name=" + name)
            self.assertEqual(listed("DisplaySpeed"), [])
            self.assertEqual(len(listed("Time")), 1)
            entry = headunit_e2e.wait_until(lambda: listed("DisplaySpeed"), "the late registry entry", WAIT)
            self.assertGreaterEqual(time.monotonic() - started, 3.0)
            self.assertEqual((entry[0]["name"], entry[0]["port"]), ("DisplaySpeed", headunit_e2e.DISPLAY_SPEED_PORT))
        finally:
            self.assertEqual(sim.stop(), 0)

    def test_register_late_refuses_what_it_cannot_do(self):
        for option, status, said in [("Nothing=10", 1, "no service registry lists"),
                                     ("DisplaySpeed", 2, "needs <service>=<ms>"),
                                     ("DisplaySpeed=-5", 2, "needs <service>=<ms>"),
                                     ("=5", 2, "needs <service>=<ms>")]:
            out = subprocess.run([SIM, "--request-log", LOG, "--register-late", option],
                                 capture_output=True, text=True, timeout=headunit_e2e.scaled(WAIT))
            self.assertEqual(out.returncode, status, option)
            self.assertIn(said, out.stderr, option)
            self.assertNotIn("ready", out.stdout, option)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
