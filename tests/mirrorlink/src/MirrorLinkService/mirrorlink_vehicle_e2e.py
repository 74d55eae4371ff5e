"""mirrorlink_service's vehicle roads end to end, every program a process:
kipc_broker, kipc_peers (the HMI), headunit_sim (the time, day/night and
display-speed services), someipd_posix and vehicle_sim (the GNSS service),
mirrorlink_service, and the phone played on the core's control socket. The
core's record shows what the phone receives. Runs inside
tools/testing/in_namespace.sh and, for its own /proc (so that the service's
daemon check sees only this run's someipd_posix), in a PID namespace of its
own."""

import base64
import datetime
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mirrorlink_e2e  # noqa: E402
from mirrorlink_e2e import FS_ROOT, WORK, Head  # noqa: E402
from headunit_e2e import Failure, check, poll, wait_until  # noqa: E402
import headunit_e2e  # noqa: E402

APPLICATION_FILE = FS_ROOT + "/qvn/app_rw/tessaflow/etc/application.json"
KNOTS = 1.943844

# Two samples of the vehicle: a plain GNSS fix and a dead-reckoned position.
PLAIN = {"type": 1, "latitude": 48.1173, "longitude": 11.5167, "altitudeMeanSeaLevel": 545.4, "yawAngle": 84.4,
         "speed3D": 11.5232, "accuracyHorizontal": 2.5, "accuracyVertical": 4.0}
DEAD_RECKONED = {"type": 2, "latitude": -33.8568, "longitude": -151.2153, "altitudeMeanSeaLevel": 12.5,
                 "yawAngle": 270.25, "speed3D": 10.0, "accuracyHorizontal": 6.5, "accuracyVertical": 9.0}
SAMPLES = (PLAIN, DEAD_RECKONED)


def record_of(sample, counter):
    record = {"messageCounter": counter}
    for key, value in sample.items():
        record[key] = value
        if key not in ("type",):
            record[key + "ValueType"] = 4
    return [record]


def write_application_file():
    os.makedirs(os.path.dirname(APPLICATION_FILE), exist_ok=True)
    with open(APPLICATION_FILE, "w") as f:
        json.dump({"log_level": 3}, f)


class Vehicle:
    """someipd_posix and vehicle_sim sending `scenario`."""

    def __init__(self, args, scenario):
        self.daemon = subprocess.Popen([args.someipd], stdout=subprocess.PIPE,
                                       stderr=open(WORK + "/someipd.log", "w"), text=True)
        check(self.daemon.stdout.readline().startswith("someipd_posix ready"), "someipd_posix did not start")
        path = WORK + "/scenario.json"
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.sim = subprocess.Popen([args.vehicle_sim, "--scenario", path], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=open(WORK + "/vehicle_sim.log", "w"), text=True)
        check(self.sim.stdout.readline().startswith("vehicle_sim ready"), "vehicle_sim did not start")

    def close(self):
        for process in (self.sim, self.daemon):
            if process.poll() is None:
                process.kill()
                process.wait()


class Road:
    """The head unit with its neighbours; `vehicle` false leaves the daemon
    and the vehicle out."""

    def __init__(self, args, vehicle=True, scenario=None, scale=1, env=None, register_late=None):
        self.closers = []
        write_application_file()
        try:
            late = {"register_late": register_late} if register_late else {}
            self.sim = headunit_e2e.Simulator(args.headunit_sim, WORK + "/requests.jsonl", WORK + "/sim.log", **late)
            self.closers.append(self._close_sim)
            if vehicle:
                self.vehicle = Vehicle(args, scenario or {})
                self.closers.append(self.vehicle.close)
            # The sentences must stay UTC in a zone with an offset.
            self.head = Head(args, scale=scale, env=dict({"TZ": "Europe/Berlin"}, **(env or {})))
            self.closers.append(self.head.close)
        except BaseException:
            self.close()
            raise

    def _close_sim(self):
        if self.sim.process.poll() is None:
            self.sim.process.kill()
            self.sim.process.wait()

    def close(self):
        for closer in reversed(self.closers):
            closer()

    def calls(self, op, after=0):
        return [c for c in self.head.record()[after:] if c["op"] == op]

    def service(self, name, event):
        self.head.phone.send({"service": name, "event": event})


def wall_time_of(call):
    """The machine's time when the core recorded `call` (its "ms" is the
    monotonic clock's)."""
    return time.time() - (time.monotonic() * 1000 - call["ms"]) / 1000


def utc_fields(stamp):
    moment = datetime.datetime.fromtimestamp(stamp, datetime.timezone.utc)
    return moment.time().replace(tzinfo=None), moment.date()


def sample_of(latitude):
    for sample in SAMPLES:
        if abs(latitude - sample["latitude"]) < 1e-6:
            return sample
    raise Failure("a latitude of no sample: %r" % latitude)


def check_nmea_pair(gga_call, rmc_call):
    """A $GPGGA and a $GPRMC push: one timestamp, UTC, the sample's values."""
    import pynmea2
    stamp = gga_call["args"][0]
    check(rmc_call["args"][0] == stamp, "one timestamp for both: %r %r" % (gga_call, rmc_call))
    check(abs(stamp - wall_time_of(gga_call)) < 3, "the time service's UTC seconds: %r at %r" %
          (stamp, wall_time_of(gga_call)))
    gga = pynmea2.parse(gga_call["args"][1], check=True)
    rmc = pynmea2.parse(rmc_call["args"][1], check=True)
    check(gga.sentence_type == "GGA" and rmc.sentence_type == "RMC", "GGA then RMC: %r %r" % (gga, rmc))
    clock, date = utc_fields(stamp)
    check(gga.timestamp == clock and rmc.timestamp == clock, "UTC time %s: %s %s" % (clock, gga.timestamp,
                                                                                     rmc.timestamp))
    check(rmc.datestamp == date, "UTC date %s: %s" % (date, rmc.datestamp))
    sample = sample_of(gga.latitude)
    for sentence in (gga, rmc):
        check(abs(sentence.latitude - sample["latitude"]) < 1e-6 and
              abs(sentence.longitude - sample["longitude"]) < 1e-6, "position of %r: %r" % (sample, sentence))
    check(int(gga.gps_qual) == (6 if sample["type"] != 1 else 1), "fix quality of %r: %r" % (sample, gga))
    check(abs(float(gga.altitude) - sample["altitudeMeanSeaLevel"]) < 0.051, "altitude: %r" % gga)
    check(rmc.status == "A", "status A: %r" % rmc)
    check(abs(float(rmc.spd_over_grnd) - sample["speed3D"] * KNOTS) < 1e-3, "knots: %r" % rmc)
    check(abs(float(rmc.true_course) - sample["yawAngle"]) < 1e-3, "course: %r" % rmc)
    return sample


def check_location(call):
    stamp, latitude, longitude, altitude, accuracy, altitude_accuracy, heading, speed = call["args"]
    check(abs(stamp - wall_time_of(call)) < 3, "location time: %r at %r" % (call, wall_time_of(call)))
    sample = sample_of(latitude)
    expected = (sample["latitude"], sample["longitude"], sample["altitudeMeanSeaLevel"],
                sample["accuracyHorizontal"], sample["accuracyVertical"], sample["yawAngle"],
                sample["speed3D"] * KNOTS)
    got = (latitude, longitude, altitude, accuracy, altitude_accuracy, heading, speed)
    check(all(abs(a - b) < 1e-3 for a, b in zip(got, expected)), "location %r, expected %r" % (got, expected))
    return sample


def pairs(calls):
    """The pushes as (GGA, RMC) pairs; a push is always both, GGA first."""
    check(len(calls) % 2 == 0 or calls[-1]["args"][1].startswith("$GPGGA"), "half pairs: %r" % calls[-3:])
    out = []
    for i in range(0, len(calls) - 1, 2):
        check(calls[i]["args"][1].startswith("$GPGGA") and calls[i + 1]["args"][1].startswith("$GPRMC"),
              "GGA before RMC: %r" % calls[i:i + 2])
        out.append((calls[i], calls[i + 1]))
    return out


def gnss(args):
    # Plain fixes and dead-reckoned positions take turns, 20 samples each at
    # 10 Hz, so that every push shows which sample it took.
    samples = [record_of(PLAIN, n) for n in range(20)] + [record_of(DEAD_RECKONED, n) for n in range(20, 40)]
    road = Road(args, scenario={"rate_hz": 10, "samples": {"gnss.positions": samples}})
    head = road.head
    try:
        head.wait_log("[ML#][SomeIPServiceClient] initSomeIpClient - mIsReady : 1")
        check("someipd_posix is not ready" not in head.log(), "the daemon was there from the start")
        # The time subscriber's first round learns the elements from the
        # resource and gives it up; the time itself comes with the next start.
        times = "/Time/times/"
        def time_events(kind="SUBSCRIBE"):  # without the "#<n>" of each subscription
            return [uri.split("#")[0] for uri in road.sim.subscriptions(headunit_e2e.TIME_PORT, kind)]
        wait_until(lambda: time_events() == [times] and time_events("UNSUBSCRIBE") == [times],
                   "the time resource read and given up")
        road.service("gps", "serviceStarted")
        head.wait_log("[ML#][TimeServiceSubscribe::startTimeServiceSubscribe]")
        wait_until(lambda: time_events() == [times, headunit_e2e.TIME_UTC], "the UTC element followed")
        head.wait_call("gps.currentCoord", [1])
        # Every push a GGA/RMC pair with one timestamp, of either sample; the
        # more recent sample wins, so a plain fix after dead reckoning shows
        # quality 1 again.
        def turns():
            kinds = [check_nmea_pair(*p)["type"] for p in pairs(road.calls("gps.nmea"))]
            return [k for i, k in enumerate(kinds) if i == 0 or kinds[i - 1] != k]
        # A second start makes no second timer; a stop of a service that never
        # started leaves the subscription alone.
        road.service("gps", "serviceStarted")
        road.service("location", "serviceStopped")
        wait_until(lambda: "1,2,1" in ",".join(map(str, turns())), "plain, dead-reckoned, plain again", seconds=30)
        check("[ML#][SomeIPServiceClient] stopFindService" not in head.log(), "a stop without a timer stopped nothing")
        ms = [p[0]["ms"] for p in pairs(road.calls("gps.nmea"))]
        periods = sorted(b - a for a, b in zip(ms, ms[1:]))
        check(300 <= periods[len(periods) // 2] <= 800, "push period about 500 ms: %r" % periods)

        # The location service too; GPS stops, the subscription stays.
        road.service("location", "serviceStarted")
        wait_until(lambda: len(road.calls("location.geoLocation")) >= 3, "location pushes")
        for call in road.calls("location.geoLocation"):
            check_location(call)
        road.service("gps", "serviceStopped")
        head.wait_log("[ML#][GpsDataServiceCallback] serviceStopped")
        # The stop's line comes before the stop, which waits for a push under
        # way. The phone's events are handled one at a time: once a later one
        # is logged, the stop is done.
        running = head.log().count("[ML#][GpsDataServiceCallback] serviceRunning")
        road.service("gps", "serviceRunning")
        wait_until(lambda: head.log().count("[ML#][GpsDataServiceCallback] serviceRunning") > running,
                   "the GPS stop done")
        gps_after_stop = len(road.calls("gps.nmea"))
        locations = len(road.calls("location.geoLocation"))
        wait_until(lambda: len(road.calls("location.geoLocation")) >= locations + 3, "location goes on")
        check(len(road.calls("gps.nmea")) == gps_after_stop, "no GPS push after its stop")
        check("[ML#][SomeIPServiceClient] stopFindService" not in head.log(), "one requester left: still subscribed")

        # The last requester ends the subscription and the time's.
        road.service("location", "serviceStopped")
        head.wait_log("[ML#][SomeIPServiceClient] stopFindService")
        head.wait_log("[ML#][TimeServiceSubscribe::stopTimeServiceSubscribe]")
        wait_until(lambda: time_events("UNSUBSCRIBE") == [times, headunit_e2e.TIME_UTC], "the UTC element given up")
        time.sleep(0.2)
        locations = len(road.calls("location.geoLocation"))
        time.sleep(1.2)
        check(len(road.calls("location.geoLocation")) == locations, "no location push after the stop")
        print("gnss: %d pushes of sentences (samples in turn %s), %d of locations, median period %d ms" %
              (gps_after_stop, turns(), locations, periods[len(periods) // 2]))
    finally:
        road.close()


def no_daemon(args):
    # MIRRORLINK_TIME_SCALE 10: the 500 ms between two checks become 50 ms.
    road = Road(args, vehicle=False, scale=10)
    head = road.head
    try:
        head.wait_log("initSomeIpClient - mIsReady : 0")
        lines = [l for l in head.log().splitlines() if "initSomeIpClient - someipd_posix is not ready" in l]
        check(len(lines) == 20, "20 not-ready lines: %d" % len(lines))
        first, last = (datetime.datetime.strptime(l.split()[0], "%H:%M:%S.%f") for l in (lines[0], lines[-1]))
        check((last - first).total_seconds() >= 19 * 0.05, "50 ms apart at least: %s .. %s" % (first, last))
        for service in ("gps", "location"):
            road.service(service, "serviceStarted")
        wait_until(lambda: head.log().count("startFindService - mIsSomeIPReady is NOT ready") == 2,
                   "the not-ready lines of both starts")
        road.service("gps", "serviceStarted")
        wait_until(lambda: head.log().count("startFindService - mIsSomeIPReady is NOT ready") == 3,
                   "a later start tries again")
        time.sleep(1)
        check(not road.calls("gps.nmea") and not road.calls("location.geoLocation") and
              not road.calls("gps.currentCoord"), "nothing pushed")
    finally:
        road.close()


# The registry's entry of the display-speed service, as headunit_sim's
# default configuration has it.
DISPLAY_SPEED_ENTRY = {"id": "4c1f4a10-0000-4000-8000-000000000007", "name": "DisplaySpeed", "uri": "/DisplaySpeed",
                       "port": headunit_e2e.DISPLAY_SPEED_PORT, "privileges": "", "serviceCategories": "system",
                       "timestamp": "2026-01-01T00:00:00Z"}


def vehicle_states(args):
    # The display-speed service is out of the registry (for longer than the
    # scenario) until the scenario adds it, as a service that comes up late.
    road = Road(args, vehicle=False, register_late={"DisplaySpeed": 3600 * 1000})
    head, sim = road.head, road.sim
    resource = "/DisplaySpeed/speedBlockings/"
    try:
        # Day/night before the connection: stored, not yet at the core.
        head.wait_log("[ML#][HMIIntegrationSubscribe::doSubscribe] isSubscribed: 1")
        headunit_e2e.request("POST", headunit_e2e.HMI_INTEGRATION_PORT, headunit_e2e.DAY_NIGHT,
                             {"name": "nightmode"})
        head.wait_log("[ML#][CoreManager] actDayNightMode mode = 1")

        # Display speed: refused while the registry does not name the
        # service, twenty quick attempts, then slower ones; once the service
        # is registered, the resource, its data (the other blocking first),
        # the element. The service registers after the quick attempts, not
        # at a time a loaded machine may start the head unit too late for.
        gave_up = "no subscription after 20 attempts"
        display_speed_subscribed = "[ML#][DisplaySpeedSubscribe][Event " + resource + "] - mIsSubscribed 1"
        head.wait_log(gave_up)
        check(display_speed_subscribed not in head.log(), "subscribed before the service was registered")
        status, _, _ = headunit_e2e.request("POST", headunit_e2e.REGISTRY_PORT, "/", DISPLAY_SPEED_ENTRY)
        check(status == 201, "the registry took the display-speed entry: %d" % status)
        subscribed = wait_until(lambda: [l for l in head.log().splitlines() if display_speed_subscribed in l],
                                "the display-speed subscription", seconds=30)
        log = head.log()
        check(log.index(gave_up) < log.index(subscribed[0]), "the 20 attempts passed before it")
        head.wait_call("vehicleParking", [])
        head.hmi(313, "access mode parking", drive=0)
        element = headunit_e2e.SPEED_BLOCKING_MODERATE
        def events(kind="SUBSCRIBE"):  # without the "#<n>" of each subscription
            return [uri.split("#")[0] for uri in sim.subscriptions(headunit_e2e.DISPLAY_SPEED_PORT, kind)]
        wait_until(lambda: events() == [resource, element] and events("UNSUBSCRIBE") == [resource],
                   "the resource given up for the element")
        check(not [c for c in head.record() if c["op"] in ("nightMode", "dayMode")], "no day/night before ready")

        # The phone connects: the stored night mode reaches the core.
        head.connect(0)
        head.hmi(300)
        head.wait_call("nightMode", [])

        # Driving: the core hears it, the HMI gets 313 with 1 and, with no
        # certified application in front, the uncertified-content sequence.
        mark = len(head.record())
        headunit_e2e.request("POST", headunit_e2e.DISPLAY_SPEED_PORT, element, {"isActivated": True})
        head.wait_call("vehicleDriving", [], mark)
        head.hmi(313, "access mode driving", drive=1)
        head.hmi(314, "uncertified content shown", uncertified=1)
        head.hmi(314, "uncertified content hidden", uncertified=0)
        mark = len(head.record())
        headunit_e2e.request("POST", headunit_e2e.DISPLAY_SPEED_PORT, element, {"isActivated": False})
        head.wait_call("vehicleParking", [], mark)
        head.hmi(313, "access mode parking again", drive=0)

        # "Night" is not a mode; "daymode" is.
        mark = len(head.record())
        headunit_e2e.request("POST", headunit_e2e.HMI_INTEGRATION_PORT, headunit_e2e.DAY_NIGHT, {"name": "Night"})
        head.wait_log("[ML#][HMIIntegrationSubscribe::onChanged] - Night")
        headunit_e2e.request("POST", headunit_e2e.HMI_INTEGRATION_PORT, headunit_e2e.DAY_NIGHT,
                             {"name": "daymode"})
        head.wait_call("dayMode", [], mark)
        check([c["op"] for c in head.record()[mark:] if c["op"] in ("nightMode", "dayMode")] == ["dayMode"],
              "\"Night\" changed nothing")
    finally:
        road.close()


def time_and_media(args):
    road = Road(args, vehicle=False)
    head = road.head
    try:
        # The customer time by GET in the client profile, now and after the
        # time service changed it.
        head.connect(0)
        head.hmi(300)
        head.wait_log("[ML#][TimeServiceSubscribe] ", "the time subscriber's first round")
        def profile_time():
            """The cluster time of a client profile the HMI asks for."""
            mark = len(head.record())
            head.send(id=304, width=1024, height=600, physicalWidth=160, physicalHeight=95)
            value = head.wait_call("setClusterTime", None, mark)["args"][0]
            if value == 0:
                time.sleep(0.2)  # the time subscriber has not yet learnt the element
            return value
        wait_until(lambda: profile_time() == headunit_e2e.CUSTOMER_TIME_UNIX, "the customer time in the profile")
        headunit_e2e.request("POST", headunit_e2e.TIME_PORT, headunit_e2e.TIME_CUSTOMER, {"unix": 1800000000})
        check(profile_time() == 1800000000, "the changed customer time")

        # Media: the now-playing line, then the newest cover art alone.
        folder = FS_ROOT + "/tmp/tessaflow/"
        def item(cover, **texts):
            message = {"service": "media", "event": "mediaCurrentMedia", "item": dict(texts)}
            if cover is not None:
                message["item"]["coverArt"] = base64.b64encode(cover).decode()
            head.phone.send(message)
        first = bytes(range(256)) * 4
        item(first, number=1, title="Song", artist="Band", album="LP")
        head.wait_log("update_cover_art_url, id = 0, path = %smirrorlink0.png, host = [::1]:29734" % folder)
        check("update_now_playing_data, appId = 0, valid = 1, title = Song, artist = Band, album = LP" in head.log(),
              "the now-playing line")
        check(open(folder + "mirrorlink0.png", "rb").read() == first, "the first cover art's bytes")
        item(b"\x89PNG second", title="Two", artist="Band")
        head.wait_log("update_cover_art_url, id = 1, path = %smirrorlink1.png" % folder)
        check(sorted(os.listdir(folder)) == ["mirrorlink1.png"], "only the newest: %r" % os.listdir(folder))
        item(b"", title="Three")
        head.wait_log("update_cover_art_url, id = 2, path = , host")
        check(os.listdir(folder) == [], "no cover art left: %r" % os.listdir(folder))
        check(head.log().count("[ML#][IPCHOX] update_now_playing_data") == 2, "no now-playing data without an artist")
    finally:
        road.close()


SCENARIOS = {"gnss": gnss, "no_daemon": no_daemon, "vehicle_states": vehicle_states,
             "time_and_media": time_and_media}


def main():
    # A PID namespace of our own with its /proc: ps -e sees this run alone.
    if os.getpid() != 1 and os.environ.get("MIRRORLINK_E2E_PID_NAMESPACE") != "1":
        env = dict(os.environ, MIRRORLINK_E2E_PID_NAMESPACE="1")
        return subprocess.call(["unshare", "--pid", "--fork", "--mount-proc", sys.executable] + sys.argv, env=env)
    return headunit_e2e.scenario_main(SCENARIOS, WORK, programs=(("mirrorlink-service", True),
                                                                ("kipc-broker", True),
                                                                ("headunit-sim", True),
                                                                ("someipd", True),
                                                                ("vehicle-sim", True)))


if __name__ == "__main__":
    sys.exit(main())
