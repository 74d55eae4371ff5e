#!/usr/bin/env python3
"""Soak of mirrorlink_service's GNSS road (not a test): the vehicle sends
positions at 10 Hz through someipd_posix, the phone's GPS and location
services run, and the service pushes the NMEA sentences and the location
every 500 ms for `--minutes` (10 by default; shorter for trying). Run it in
private namespaces (fixed ports, /tmp and /dev/shm):

    sh tools/testing/in_namespace.sh /usr/bin/python3 tools/benchmarks/mirrorlink/gnss_soak.py build --minutes 10

Figures, from the core's record and the service's trace:
- the push period (between two $GPGGA pushes) and its jitter (standard
  deviation, p1/p50/p99, min/max);
- the age of the sample at each push: from the service's receipt of the
  newest vehicle sample (its level-32 line) to the push in the core's record;
- the service's resident memory (VmRSS) and thread count at the start (first
  push) and at the end.
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "mirrorlink", "src", "MirrorLinkService"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
sys.path.insert(0, HERE)
import mirrorlink_vehicle_e2e as road_kit  # noqa: E402
from mirrorlink_bench import proc_status  # noqa: E402
from headunit_e2e import wait_until  # noqa: E402


def resident_and_threads(pid):
    fields = proc_status(pid)
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def receipts(log_text, day):
    """Wall times (seconds since 1970) of the service's sample receipts."""
    times = []
    for line in log_text.splitlines():
        if "[ML#][SomeIPServiceCB] callbackGnss" not in line:
            continue
        clock = datetime.datetime.strptime(line.split()[0], "%H:%M:%S.%f").time()
        times.append(datetime.datetime.combine(day, clock, datetime.timezone.utc).timestamp())
    return times


def summary(name, values, unit="ms"):
    return "%s: n=%d mean=%.1f sd=%.1f p1=%.1f p50=%.1f p99=%.1f min=%.1f max=%.1f %s" % (
        name, len(values), statistics.mean(values), statistics.pstdev(values), percentile(values, 1),
        percentile(values, 50), percentile(values, 99), min(values), max(values), unit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="the build tree")
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--headunit-sim", help="another headunit_sim than the build tree's")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    args = types.SimpleNamespace(
        mirrorlink_service=build + "/mirrorlink/src/MirrorLinkService/mirrorlink_service",
        kipc_broker=build + "/platform/kipc/kipc_broker",
        headunit_sim=options.headunit_sim or build + "/tools/sim_services/headunit_sim",
        someipd=build + "/src-gen/RuvuzEdoduVeraziredor/someip-posix/someipd_posix",
        vehicle_sim=build + "/tools/vehicle_sim/vehicle_sim")
    if not os.path.exists(args.someipd):
        found = subprocess.run(["find", build, "-name", "someipd_posix", "-type", "f"], capture_output=True,
                               text=True).stdout.split()
        args.someipd = found[0]
    os.makedirs(road_kit.WORK, exist_ok=True)
    # The default vehicle drives at 10 Hz; the service's level-32 lines give
    # the time each sample arrived.
    road = road_kit.Road(args, scenario={"rate_hz": 10}, env={"ZUNDER_LOG_LEVEL": "32"})
    head = road.head
    try:
        head.wait_log("initSomeIpClient - mIsReady : 1")
        head.wait_log("[ML#][TimeServiceSubscribe] ", "the time subscriber's first round")
        road.service("gps", "serviceStarted")
        road.service("location", "serviceStarted")
        wait_until(lambda: road.calls("gps.nmea"), "the first push", seconds=30)
        rss_start, threads_start = resident_and_threads(head.service.pid)
        started = time.monotonic()
        while time.monotonic() - started < options.minutes * 60:
            time.sleep(1)
        rss_end, threads_end = resident_and_threads(head.service.pid)
        offset = time.time() - time.monotonic()
        log = head.log()
        calls = road.calls("gps.nmea")
        locations = len(road.calls("location.geoLocation"))
    finally:
        road.close()

    ggas = [c for c in calls if c["args"][1].startswith("$GPGGA")]
    push_ms = [c["ms"] for c in ggas]
    periods = [b - a for a, b in zip(push_ms, push_ms[1:])]
    arrived = receipts(log, datetime.datetime.now(datetime.timezone.utc).date())
    ages = []
    at = 0
    for ms in push_ms:
        wall = offset + ms / 1000.0
        while at + 1 < len(arrived) and arrived[at + 1] <= wall:
            at += 1
        if arrived and arrived[at] <= wall:
            ages.append((wall - arrived[at]) * 1000)
    print("GNSS soak, %.1f minutes at 10 Hz, %d pushes of $GPGGA/$GPRMC, %d location pushes" %
          (options.minutes, len(ggas), locations))
    print(summary("push period", periods))
    print(summary("sample age at push", ages))
    print("service resident memory: %d kB at start, %d kB at end" % (rss_start, rss_end))
    print("service threads: %d at start, %d at end" % (threads_start, threads_end))
    return 0


if __name__ == "__main__":
    if os.getpid() != 1 and os.environ.get("MIRRORLINK_E2E_PID_NAMESPACE") != "1":
        env = dict(os.environ, MIRRORLINK_E2E_PID_NAMESPACE="1")
        sys.exit(subprocess.call(["unshare", "--pid", "--fork", "--mount-proc", sys.executable] + sys.argv, env=env))
    sys.exit(main())
