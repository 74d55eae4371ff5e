"""The road of a vehicle sample: vehicle_sim sends SOME/IP notifications over
UDP on loopback, someipd_posix subscribes and forwards them, the probe's
proxy decodes them. The probe's records must equal the scenario's, and
tshark, live on lo, must see every message as the protocol defines it."""

import json
import os
import signal
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support", "python"))
sys.path.insert(0, os.path.dirname(__file__))
import headunit_e2e  # noqa: E402
from headunit_e2e import check  # noqa: E402
from vehicle_road import (SOMEIP_PORTS, as_sent, read_line, road_arguments, run, run_probe_lines,  # noqa: E402
                          small_buffer_config, start_road, stop_road, tshark_fields, write_json)

WORK = os.environ.get("VEHICLE_DATA_E2E_WORK", "/tmp/vehicle_data_e2e")

SCENARIO = {
    "rate_hz": 20,
    "samples": {
        "gnss.positions": [
            [{"type": 1, "messageCounter": 1, "latitude": 48.137154, "latitudeValueType": 4,
              "longitude": 11.576124, "longitudeValueType": 4, "yawAngle": 45.5, "yawAngleValueType": 4,
              "speed2D": 13.9, "speed2DValueType": 4, "preciseLocalTimeSeconds": 1700000000}],
            [{"type": 2, "messageCounter": 2, "latitude": 48.137254, "latitudeValueType": 4,
              "longitude": 11.576224, "longitudeValueType": 4, "altitudeMeanSeaLevel": 519.25}],
        ],
        "odometry.speeds": [[{"type": 1, "value": 50.25, "confidence": 0, "uint64Value": 12345678901234}]],
        "positioning.positions": [[{"posType": 1, "latitude": 48.1, "longitude": 11.5, "statusSystem": 0,
                                    "member1": 7, "accuracyHorizontal": 1.5}]],
        "powertrain.displayValues": [[{"id": 3, "gearShiftPosition": 4, "active": True, "shiftlock": False}],
                                     [{"id": 3, "gearShiftPosition": 1, "recuperationLevel": 2}]],
    },
}

def expected_records(key):
    return [{m: as_sent(m, v) for m, v in record.items()} for sample in SCENARIO["samples"][key] for record in sample]


def run_probe(probe, service, field, wanted):
    """The records the probe printed for one field, at least `wanted` of them."""
    records = run_probe_lines([probe, service, field], wanted)
    check(len(records) >= wanted, "probe %s %s printed %d records" % (service, field, len(records)))
    return records


def tshark_members(capture, profile, display_filter):
    """The members of the first record of the first matching message, as the
    generated UAT profile names and types them: {name: value}."""
    command = ["tshark", "-r", capture, "-Y", display_filter, "-T", "pdml"]
    for port in SOMEIP_PORTS:
        command += ["-d", "udp.port==%d,someip" % port]
    pdml = subprocess.run(command, check=True, capture_output=True, text=True,
                          env=dict(os.environ, WIRESHARK_CONFIG_DIR=profile)).stdout
    packet = ElementTree.fromstring(pdml).find("packet")
    check(packet is not None, "no packet matches %s" % display_filter)
    formats = {"uint8": ">B", "uint16": ">H", "uint32": ">I", "uint64": ">Q", "float32": ">f", "float64": ">d"}
    members = {}
    for field in packet.iter("field"):
        if field.get("name") != "someip.payload.base":
            continue
        name, kind = field.get("showname").rsplit(" ", 1)
        value = struct.unpack(formats[kind.strip("[]")], bytes.fromhex(field.get("value")))[0]
        members.setdefault(name, value)
    return members


def main():
    args = road_arguments("--tshark-profile")
    scenario = write_json(WORK, "scenario.json", SCENARIO)

    processes = []
    try:
        vehicle, capture = start_road(processes, args.someipd, args.vehicle_sim, scenario, WORK)

        for service, field in (("gnss", "positions"), ("odometry", "speeds"), ("positioning", "positions"),
                               ("powertrain", "displayValues")):
            key = "%s.%s" % (service, field)
            wanted = expected_records(key)
            records = run_probe(args.probe, service, field, len(wanted) + 1)
            for printed in records:
                check(printed["service"] == service and printed["field"] == field, "record of %s: %r" % (key, printed))
                check(printed["record"] in wanted, "%s record %r is none of the scenario's %r" % (key, printed["record"], wanted))
            check(all(w in [p["record"] for p in records] for w in wanted), "%s: not every scenario record arrived" % key)

        # The activities hand the records to the client callbacks: GNSS
        # positions of type 1 and 2, a powertrain gear.
        lines = run_probe_lines([args.probe, "--activity", "gnss"], 4)
        by_callback = {}
        for line in lines:
            by_callback.setdefault(line["callback"], line["data"])
        gnss = by_callback.get("callbackGnss")
        check(gnss is not None and gnss["latitude"] == 48.137154 and gnss["longitude"] == 11.576124 and
              gnss["headingYawAngle"] == 45.5 and gnss["speed2D"] == as_sent("speed2D", 13.9) and
              gnss["preciseLocalTimeSeconds"] == 0, "callbackGnss: %r" % gnss)
        dead_reckoned = by_callback.get("callbackGnssDR")
        check(dead_reckoned is not None and dead_reckoned["latitude"] == 48.137254 and
              dead_reckoned["altitudeMeanSeaLevel"] == 0, "callbackGnssDR: %r" % dead_reckoned)
        gears = [l["data"]["gear"] for l in run_probe_lines([args.probe, "--activity", "powertrain"], 1)]
        check(gears and gears[0] == 4, "callbackGear: %r" % gears)

        # A stop-offer ends the subscription; a new offer resumes it.
        probe = subprocess.Popen([args.probe, "gnss", "positions"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        check(read_line(probe.stdout), "no positions before the stop-offer")
        vehicle.stdin.write("stop-offer gnss 1\n")
        vehicle.stdin.flush()
        # What was sent before the stop-offer is read away; nothing follows.
        while read_line(probe.stdout, 0.5):
            pass
        vehicle.stdin.write("offer gnss 1\n")
        vehicle.stdin.flush()
        resumed = [json.loads(read_line(probe.stdout) or "{}") for _ in range(3)]
        check(all(r.get("field") == "positions" for r in resumed), "positions did not resume after a new offer")
        probe.send_signal(signal.SIGINT)
        probe.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
        check(probe.returncode == 0, "probe after the new offer ended with %s" % probe.returncode)

        # A notification larger than the receive buffer reaches the overflow path.
        probe = subprocess.Popen([args.probe, "--config", small_buffer_config(WORK), "powertrain", "status"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        # Sent again until the probe reports it: the subscription takes a
        # moment through the daemon after the probe has asked.
        errors = ""
        deadline = time.monotonic() + headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS)
        while "exceeds the receive buffer" not in errors and time.monotonic() < deadline:
            vehicle.stdin.write("send powertrain.status %s\n" % ("00" * 100))
            vehicle.stdin.flush()
            errors += read_line(probe.stderr, 0.2)
        probe.send_signal(signal.SIGINT)
        probe.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
        while True:
            line = read_line(probe.stderr, 1)
            if not line:
                break
            errors += line
        output = read_line(probe.stdout, 1)
        check(probe.returncode == 0, "small-buffer probe ended with %s" % probe.returncode)
        check("Notification of event 'status' (service 0x6050, event 0xC030" in errors and
              "length 108) exceeds the receive buffer. Dropped." in errors, "no overflow line: %r" % errors)
        check(output == "", "an overflowing notification was decoded: %r" % output)
    finally:
        stop_road(processes)

    # What went over the wire.
    offers = tshark_fields(capture, "someipsd.entry.type == 0x01 && someipsd.entry.ttl > 0",
                           ["someipsd.entry.serviceid", "someipsd.entry.majorver"])
    seen = set()
    for services, majors in offers:
        seen.update(zip(services.split("|"), majors.split("|")))
    for service, major in (("0x601c", "3"), ("0x6017", "3"), ("0x601b", "3"), ("0x6050", "2")):
        check((service, major) in seen, "no offer of %s major %s on the wire: %r" % (service, major, seen))

    subscribes = tshark_fields(capture, "someipsd.entry.type == 0x06 && someipsd.entry.eventgroupid == 0xc010 && "
                                        "someipsd.entry.serviceid == 0x601c && someipsd.entry.ttl > 0",
                               ["ip.src", "someipsd.option.ipv4address", "someipsd.option.port", "someipsd.option.proto"])
    check(subscribes, "no SubscribeEventgroup for 0xC010")
    check(subscribes[0] == ["127.0.0.1", "127.0.0.1", "30501", "17"], "subscription endpoint: %r" % subscribes[0])
    acks = tshark_fields(capture, "someipsd.entry.type == 0x07 && someipsd.entry.eventgroupid == 0xc010 && "
                                  "someipsd.entry.ttl > 0", ["ip.src"])
    check(acks and acks[0] == ["127.0.0.2"], "no acknowledgement of 0xC010 from the vehicle")
    flags = tshark_fields(capture, "someipsd", ["someipsd.flags.reboot", "someipsd.flags.unicast", "someip.sessionid"])
    check(all(f[1] in ("1", "True") for f in flags), "an SD message without the unicast flag")
    check(all(int(f[2], 0) != 0 for f in flags), "an SD message with session id 0")

    notifications = tshark_fields(capture, "someip.messagetype == 0x02 && someip.serviceid == 0x601c && "
                                           "someip.methodid == 0xc010",
                                  ["someip.clientid", "someip.interfaceversion", "someip.sessionid", "someip.protoversion"])
    check(len(notifications) >= 3, "too few positions notifications: %d" % len(notifications))
    for client, interface, session, protocol in notifications:
        check(int(client, 0) == 0 and int(interface, 0) == 3 and int(protocol, 0) == 1, "notification header %r" %
              [client, interface, session, protocol])
        check(int(session, 0) != 0, "a notification with session id 0")
    malformed = tshark_fields(capture, "_ws.malformed || _ws.expert.severity == error", ["frame.number"])
    check(not malformed, "malformed packets in frames %r" % malformed)
    # The generated UAT profile names and types each member of a positions
    # notification; its values are one of the scenario's records, as the
    # probe printed them.
    decoded = tshark_members(capture, args.tshark_profile,
                             "someip.messagetype == 0x02 && someip.methodid == 0xc010 && someip.sessionid == 1")
    check(decoded in expected_records("gnss.positions"),
          "tshark decoded positions %r, the probe printed %r" % (decoded, expected_records("gnss.positions")))
    print("vehicle_data_e2e: all checks passed")


if __name__ == "__main__":
    run(main)
