"""Getters and the odometry, positioning and GNSS activities end to end:
vehicle_sim answers (or, as scripted, refuses) each getter request,
someipd_posix forwards requests and responses, the probe prints what each
getter's future yields and what the activities hand to their callbacks.
tshark, live on lo, must see every request as the protocol defines it and
every response echo its request's client and session id."""

import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support", "python"))
sys.path.insert(0, os.path.dirname(__file__))
import headunit_e2e  # noqa: E402
from headunit_e2e import check  # noqa: E402
from vehicle_road import (as_sent, read_line, road_arguments, run, run_probe_lines, small_buffer_config,  # noqa: E402
                          start_road, stop_road, tshark_fields, write_json)

WORK = os.environ.get("VEHICLE_DATA_E2E_WORK", "/tmp/vehicle_data_getter_e2e")

QUALITY = {"positionType": 1, "statusFixType": 3, "satsInView": 9, "satsInViewValueType": 4, "satsInUse": 7,
           "satsInUseValueType": 4, "updateRateGNSS": 10, "updateRateGNSSValueType": 4, "qualityValue33": 0}
SCENARIO = {
    "rate_hz": 20,
    "samples": {
        "gnss.positions": [[{"type": 1, "messageCounter": 1, "latitude": 48.137154, "latitudeValueType": 4,
                             "longitude": 11.576124, "longitudeValueType": 4}]],
        # The first quality record lacks positionType: the activity drops it
        # with a line and goes on with the next.
        "gnss.positionsQuality": [[{"statusFixType": 2, "satsInUse": 3, "satsInUseValueType": 4}, QUALITY]],
        "odometry.speeds": [[{"type": 1, "value": 50.25, "confidence": 0}]],
        "odometry.angularRates": [[{"type": 0, "value": 0.125, "variance": 0.001, "confidence": 0}]],
        "odometry.accelerations": [[{"type": 0, "value": 1.5, "variance": 0.25, "confidence": 0},
                                    {"type": 1, "value": -0.5, "variance": 0.25, "confidence": 1}]],
        "positioning.positions": [[{"posType": 1, "statusSystem": 1, "statusGNSS": 1, "latitude": 48.1,
                                    "longitude": 11.5, "speed3D": 12.5}]],
        "powertrain.status": [[{"elementId": 3, "isKickDown": True, "gearShiftPositionTarget": 4,
                                "powertrainAndPropulsionState": 6}]],
    },
    "answers": {
        "gnss.posGnssSatInfos": {"message_type": 0x81, "return_code": 0x20},
        "odometry.velocities": {"message_type": 0x80, "return_code": 0x02},
        "odometry.pose2D": {"message_type": 0x81, "return_code": 0x09},
        "odometry.wheelCorrections": {"message_type": 0x81, "return_code": 0x05},
        "odometry.additionalVehicleMotionInformations": {"message_type": 0x81, "return_code": 0x5F},
        "positioning.posMapInfo": {"raw_hex": "0000000100"},
        "powertrain.notifications": {"drop": True},
        "powertrain.displayValues": {"oversize": 200},
    },
}


def records_of(key):
    return [{m: as_sent(m, v) for m, v in record.items()} for record in SCENARIO["samples"][key][0]]


def run_gets(probe, keys, config=None):
    """Runs `probe --get` for the keys; its JSON lines by key, and its exit status."""
    command = [probe] + (["--config", config, "--wait", "1500"] if config else [])
    for key in keys:
        command += ["--get", key]
    result = subprocess.run(command, capture_output=True, text=True,
                            timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    check([line["get"] for line in lines] == keys, "probe %r printed %r (%s)" % (keys, lines, result.stderr))
    return lines, result.returncode


def check_exception(line, name, what):
    check(line.get("exception") == name and line.get("what") == what,
          "%s: wanted %s %r, got %r" % (line["get"], name, what, line))


def main():
    args = road_arguments()
    scenario = write_json(WORK, "scenario.json", SCENARIO)
    small = small_buffer_config(WORK)

    processes = []
    try:
        _, capture = start_road(processes, args.someipd, args.vehicle_sim, scenario, WORK)

        # One getter of each service answers the scenario's value; the rows
        # the vehicle scripts fail their own request only.
        lines, status = run_gets(args.probe, ["gnss.positionsQuality", "gnss.positionsQuality", "gnss.posGnssSatInfos"])
        check(status == 0, "gnss gets ended with %d" % status)
        for line in lines[:2]:
            check(line.get("value") == records_of("gnss.positionsQuality"), "positionsQuality: %r" % line)
        check_exception(lines[2], "std::runtime_error", "No application error configured")

        lines, status = run_gets(args.probe, ["odometry.speeds", "odometry.velocities", "odometry.pose2D",
                                              "odometry.wheelCorrections",
                                              "odometry.additionalVehicleMotionInformations"])
        check(status == 0, "odometry gets ended with %d" % status)
        check(lines[0].get("value") == records_of("odometry.speeds"), "speeds: %r" % lines[0])
        check_exception(lines[1], "ara::com::ServiceNotAvailableException", "Requested service is not known.")
        check_exception(lines[2], "ara::com::MalformedMessageException",
                        "Service replied with return code 'E_MALFORMED_MESSAGE'")
        check_exception(lines[3], "ara::com::IamAccessDeniedException",
                        "Service replied with return code 'E_NOT_REACHABLE'")
        check_exception(lines[4], "ara::com::internal::UnexpectedProtocolStateException", "")

        lines, status = run_gets(args.probe, ["positioning.positions", "positioning.posMapInfo"])
        check(status == 0, "positioning gets ended with %d" % status)
        check(lines[0].get("value") == records_of("positioning.positions"), "positions: %r" % lines[0])
        check_exception(lines[1], "std::runtime_error", "Deserialization error occurred")

        # With a 64-byte receive buffer an oversized answer fails its request;
        # an answer that never comes leaves the future pending.
        lines, status = run_gets(args.probe, ["powertrain.status", "powertrain.displayValues",
                                              "powertrain.notifications"], config=small)
        check(status == 1, "a pending get must end the probe with 1, not %d" % status)
        check(lines[0].get("value") == records_of("powertrain.status"), "status: %r" % lines[0])
        check_exception(lines[1], "ara::com::InsufficientMemoryException",
                        "Insufficient memory to receive method response.")
        check(lines[2].get("pending") is True, "notifications: %r" % lines[2])

        # SIGINT while a getter waits ends the probe with 0, long before the
        # getter's wait (60 s, past the bound of probe.wait below) would have
        # ended it with 1. Sent once the probe takes SIGINT itself: before
        # that the default action would end it.
        probe = subprocess.Popen([args.probe, "--wait", "60000", "--get", "powertrain.notifications",
                                  "--get", "powertrain.status"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        headunit_e2e.wait_until(lambda: headunit_e2e.takes_signal(probe.pid, signal.SIGINT),
                                "the probe to take SIGINT")
        probe.send_signal(signal.SIGINT)
        probe.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
        check(probe.returncode == 0, "probe --get ended with %s on SIGINT" % probe.returncode)
        printed = probe.stdout.read().splitlines()
        check(printed == ['{"get":"powertrain.notifications","pending":true}'], "probe --get printed %r" % printed)

        # The activities: odometry speed, yaw rate and both accelerations; the
        # dead-reckoned positioning position; GNSS quality going on after the
        # record it had to drop.
        by_callback = {}
        for line in run_probe_lines([args.probe, "--activity", "odometry"], 40):
            by_callback.setdefault(line["callback"], line["data"])
        check(by_callback.get("callbackSpeed") == {"speed": 50.25}, "callbackSpeed: %r" % by_callback)
        check(by_callback.get("callbackYawRate") == {"yawRate": 0.125}, "callbackYawRate: %r" % by_callback)
        check(by_callback.get("callbackAccelerationX") == {"acceleration": 1.5}, "callbackAccelerationX: %r" % by_callback)
        check(by_callback.get("callbackAccelerationY") == {"acceleration": -0.5},
              "callbackAccelerationY: %r" % by_callback)
        positioning = run_probe_lines([args.probe, "--activity", "positioning"], 1)
        check(positioning and positioning[0]["callback"] == "callbackPositioning" and
              positioning[0]["data"]["latitude"] == 48.1 and positioning[0]["data"]["longitude"] == 11.5 and
              positioning[0]["data"]["speed3D"] == 12.5, "callbackPositioning: %r" % positioning)

        probe = subprocess.Popen([args.probe, "--activity", "gnss"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        qualities = []
        while len(qualities) < 2:
            line = read_line(probe.stdout)
            if not line:
                break
            printed = json.loads(line)
            if printed["callback"] == "callbackGnssQuality":
                qualities.append(printed["data"])
        probe.send_signal(signal.SIGINT)
        probe.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
        errors = probe.stderr.read()
        check(probe.returncode == 0, "gnss activity ended with %s: %s" % (probe.returncode, errors))
        check(len(qualities) == 2 and all(q["satsInUse"] == 7 and q["statusFixType"] == 3 for q in qualities),
              "callbackGnssQuality after the dropped records: %r" % qualities)
        check("positionsQuality record without a required member dropped: bad_optional_access" in errors,
              "no line for the quality record without positionType: %r" % errors[-2000:])
    finally:
        stop_road(processes)

    # Every getter request on the wire: 16 bytes, length 8, protocol 1, the
    # service's interface version, REQUEST with E_OK, a client id and session
    # ids from 1; every response echoes them.
    requests = tshark_fields(capture, "someip.messagetype == 0x00",
                             ["udp.length", "someip.serviceid", "someip.methodid", "someip.length", "someip.clientid",
                              "someip.sessionid", "someip.protoversion", "someip.interfaceversion",
                              "someip.returncode"])
    check(len(requests) == 14, "requests on the wire: %d, not the 14 asked for" % len(requests))
    sessions = {}
    for length, service, method, someip_length, client, session, protocol, interface, code in requests:
        check(int(length) == 8 + 16 and int(someip_length, 0) == 8 and int(protocol, 0) == 1 and
              int(code, 0) == 0 and int(client, 0) != 0, "request header %r" % [service, method, someip_length, client])
        check(int(interface, 0) == (2 if int(service, 0) == 0x6050 else 3), "interface version of %r" % [service, interface])
        sessions.setdefault((int(client, 0), int(service, 0), int(method, 0)), []).append(int(session, 0))
    for key, ids in sessions.items():
        check(ids == list(range(1, len(ids) + 1)), "session ids of %r: %r" % (key, ids))
    check([1, 2] in sessions.values(), "two requests of one getter did not use sessions 1 and 2: %r" % sessions)
    responses = tshark_fields(capture, "someip.messagetype == 0x80 || someip.messagetype == 0x81",
                              ["someip.serviceid", "someip.methodid", "someip.clientid", "someip.sessionid"])
    asked = {(int(s, 0), int(m, 0), int(c, 0), int(i, 0)) for _, s, m, _, c, i, _, _, _ in requests}
    answered = {(int(s, 0), int(m, 0), int(c, 0), int(i, 0)) for s, m, c, i in responses}
    check(answered and answered <= asked, "responses that echo no request: %r" % (answered - asked))
    check(len(asked - answered) == 2, "requests without a response besides the two dropped: %r" % (asked - answered))
    print("vehicle_data_getter_e2e: all checks passed")


if __name__ == "__main__":
    run(main)
