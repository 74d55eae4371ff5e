#!/usr/bin/env python3
"""Getter benchmark: the round trip of the GNSS positions getter through the
ara::com runtime and someipd_posix to vehicle_sim and back (p50, p99),
beside the same 16-byte request sent over a plain UDP socket straight to
vehicle_sim and its answer, in one run and alternating, so both meet the
same machine load. The answer carries one positions record with all 44
members. Run inside private namespaces:

    tools/testing/in_namespace.sh /usr/bin/python3 tools/benchmarks/vehicle_data/getter_benchmark.py build
"""

import json
import os
import subprocess
import sys
import tempfile

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
ROUNDS = 1000
BLOCKS = 3

RECORD = {"type": 1, "messageCounter": 7}
for index, name in enumerate(["latitude", "longitude", "altitudeMeanSeaLevel", "altitudeWGS84", "yawAngle", "speed3D",
                              "speed2D", "velocityNorthDirection", "velocityEastDirection", "velocityUpwardDirection",
                              "accuracyEllipseSemiMajorAxis", "accuracyEllipseSemiMajorAxisHeading",
                              "accuracyEllipseSemiMinorAxis", "accuracyHorizontal", "accuracyVertical",
                              "accuracyYawAngle", "accuracySpeed3D", "accuracySpeed2D", "latency",
                              "preciseLocalTimeSeconds", "preciseLocalTimeNanoseconds"]):
    RECORD[name] = index + 1
    RECORD[name + "ValueType"] = 4


def main():
    work = tempfile.mkdtemp(prefix="getter_benchmark")
    scenario = os.path.join(work, "scenario.json")
    with open(scenario, "w") as out:
        json.dump({"rate_hz": 1, "samples": {"gnss.positions": [[RECORD]]}}, out)
    daemon = subprocess.Popen([os.path.join(BUILD, "platform", "ara", "someipd", "someipd_posix")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    vehicle = subprocess.Popen([os.path.join(BUILD, "tools", "vehicle_sim", "vehicle_sim"), "--scenario", scenario],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert daemon.stdout.readline().startswith("someipd_posix ready")
        assert vehicle.stdout.readline().startswith("vehicle_sim ready")
        tool = os.path.join(BUILD, "tools", "benchmarks", "vehicle_data", "getter_round_trip")
        results = {"plain_udp": [], "getter": []}
        for _ in range(BLOCKS):
            for command in ([tool, "--udp", "127.0.0.2", "30509", str(ROUNDS)], [tool, str(ROUNDS)]):
                line = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
                results[line["road"]].append(line)
        print("| road | block | rounds | failed | p50 | p99 |")
        print("|---|---|---|---|---|---|")
        for road in ("plain_udp", "getter"):
            for block, line in enumerate(results[road], start=1):
                print("| %s | %d | %d | %d | %.0f µs | %.0f µs |" % (road, block, line["rounds"], line["failed"],
                                                                   line["p50_us"], line["p99_us"]))
    finally:
        for process in (vehicle, daemon):
            process.terminate()
            process.wait(timeout=10)


if __name__ == "__main__":
    main()
