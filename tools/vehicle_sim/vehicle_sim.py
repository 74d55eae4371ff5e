#!/usr/bin/env python3
"""The simulated vehicle: offers the GNSS, odometry, positioning and
powertrain services over SOME/IP-SD (unicast UDP on 127.0.0.2:30490),
acknowledges subscriptions, sends each subscribed field's current value once
acknowledged and then the scenario's samples at its rate, and answers each
field's getter request (method 0x4000 + 0x10 k) with the field's current
value, or as the scenario scripts it.

usage: vehicle_sim [--scenario <file>] [--encoder-dir <dir>]

Scenario (JSON, every key optional):
  {"rate_hz": 10,                       samples per second
   "second_gnss_instance": false,       also offer GNSS instance 2
   "daemon": "127.0.0.1",               where the daemon's SD listens
   "nack": ["gnss.positions"],          fields whose subscription is refused
   "samples": {"gnss.positions": [[{"latitude": 48.1, ...}], ...],
               "powertrain.status": [{"raw_hex": "00000000"}]},
   "answers": {"gnss.positions": {"message_type": 129, "return_code": 32},
               "odometry.speeds": {"raw_hex": "00000001"},
               "odometry.pose2D": {"drop": true},
               "powertrain.status": {"oversize": 200}}}
A sample is a list of records (member name to value) or {"raw_hex": "..."}
(the whole payload). Without "samples" a car drives: positions at the rate,
the other fields once a second, every fix valid. Samples repeat from the
first after the last. tools/vehicle_sim/scenarios/ holds ready scenarios:
positioning_invalid.json sends positioning fixes whose system and GNSS
status say invalid (the positioning activity passes none of them on).
A getter is answered with a RESPONSE (0x80, E_OK) carrying the field's
current value (an empty out_val before the first sample); an entry of
"answers" replaces that answer for its field: "message_type" and
"return_code" (an empty payload), "raw_hex" (a RESPONSE with that payload),
"drop" (no answer) or "oversize" (a RESPONSE with that many payload bytes).

Standard input takes commands, one per line:
  stop-offer <service> <instance>, offer <service> <instance>,
  send <service>.<field> <hex payload>   (once, to every subscriber)
It prints "vehicle_sim ready" once its sockets are bound.
"""

import argparse
import json
import math
import os
import select
import socket
import struct
import sys
import time

ADDRESS = "127.0.0.2"
SD_PORT = 30490
DATA_PORT = 30509  # instance 1; instance 2 uses the next port
OFFER_TTL = 3
OFFER_INTERVAL = 0.5

ENCODER = None  # the generated vehicle_encoder module


def log(text):
    sys.stderr.write("vehicle_sim: %s\n" % text)
    sys.stderr.flush()


def someip_header(service, method, client, session, interface_version, message_type, payload_length, return_code=0):
    return struct.pack(">HHIHHBBBB", service, method, payload_length + 8, client, session, 1, interface_version,
                       message_type, return_code)


class Sd:
    """SOME/IP-SD: building offers and acknowledgements, parsing what the
    daemon sends."""

    def __init__(self):
        self.session = 0
        self.rebooted = True

    def message(self, entries, options):
        self.session = self.session + 1
        if self.session > 0xFFFF:
            self.session = 1
            self.rebooted = False
        flags = (0x80 if self.rebooted else 0) | 0x40
        body = struct.pack(">B3xI", flags, len(entries) * 16) + b"".join(entries)
        body += struct.pack(">I", sum(len(o) for o in options)) + b"".join(options)
        return someip_header(0xFFFF, 0x8100, 0, self.session, 1, 0x02, len(body)) + body

    @staticmethod
    def endpoint_option(address, port):
        return struct.pack(">HBB4sBBH", 9, 0x04, 0, socket.inet_aton(address), 0, 0x11, port)

    @staticmethod
    def service_entry(entry_type, service, instance, major, ttl, options):
        return struct.pack(">BBBBHHB3sI", entry_type, 0, 0, (options << 4), service, instance, major,
                           ttl.to_bytes(3, "big"), 0)

    @staticmethod
    def eventgroup_entry(entry_type, service, instance, major, ttl, eventgroup):
        return struct.pack(">BBBBHHB3sBBH", entry_type, 0, 0, 0, service, instance, major, ttl.to_bytes(3, "big"),
                           0, 0, eventgroup)

    @staticmethod
    def parse(datagram):
        """Answers (entries, options) or None when malformed; entries as dicts."""
        if len(datagram) < 28:
            return None
        service, method, length = struct.unpack(">HHI", datagram[:8])
        if service != 0xFFFF or method != 0x8100 or length + 8 != len(datagram):
            return None
        entries_length = struct.unpack(">I", datagram[20:24])[0]
        if 24 + entries_length + 4 > len(datagram) or entries_length % 16:
            return None
        entries = []
        for offset in range(24, 24 + entries_length, 16):
            e = datagram[offset:offset + 16]
            entry = {"type": e[0], "index1": e[1], "count1": e[3] >> 4, "service": struct.unpack(">H", e[4:6])[0],
                     "instance": struct.unpack(">H", e[6:8])[0], "major": e[8],
                     "ttl": int.from_bytes(e[9:12], "big"), "eventgroup": struct.unpack(">H", e[14:16])[0]}
            entries.append(entry)
        options_at = 24 + entries_length
        options_length = struct.unpack(">I", datagram[options_at:options_at + 4])[0]
        raw = datagram[options_at + 4:options_at + 4 + options_length]
        if len(raw) != options_length:
            return None
        options = []
        offset = 0
        while offset + 3 <= len(raw):
            length, kind = struct.unpack(">HB", raw[offset:offset + 3])
            body = raw[offset + 3:offset + 3 + length]
            if len(body) != length:
                return None
            if kind == 0x04 and length == 9:
                options.append((socket.inet_ntoa(body[1:5]), struct.unpack(">H", body[7:9])[0]))
            else:
                options.append(None)
            offset += 3 + length
        return entries, options


def driving_car(field_key, tick, rate_hz):
    """The default scenario: a car driving north-east through Munich."""
    t = tick / float(rate_hz)
    service, field = field_key.split(".")
    if field_key == "gnss.positions":
        return [{"type": 1, "messageCounter": tick & 0xFFFFFFFF,
                 "latitude": 48.137154 + 0.00002 * t, "latitudeValueType": 4,
                 "longitude": 11.576124 + 0.00003 * t, "longitudeValueType": 4,
                 "altitudeMeanSeaLevel": 519.5, "altitudeMeanSeaLevelValueType": 4,
                 "yawAngle": 45.0, "yawAngleValueType": 4, "speed2D": 13.9, "speed2DValueType": 4,
                 "speed3D": 13.9, "speed3DValueType": 4, "accuracyHorizontal": 2.5, "accuracyHorizontalValueType": 4,
                 "preciseLocalTimeSeconds": int(1700000000 + t), "preciseLocalTimeSecondsValueType": 4}]
    if field_key == "gnss.posGnssSatInfos":
        return [{"satelliteNo": n, "satInfoAzimuth": (40 * n) % 360, "satInfoAzimuthValueType": 4, "satInfoGNSSID": 0,
                 "satInfoElevationAngle": 20 + n, "satInfoElevationAngleValueType": 4, "satInfoSatID": n,
                 "satInfoSNR": 30 + n, "satInfoSNRValueType": 4} for n in range(1, 5)]
    if field_key == "gnss.positionsQuality":
        return [{"positionType": 1, "hDOP": 0.9, "hDOPValueType": 4, "statusFixType": 3, "updateRateGNSS": 10,
                 "updateRateGNSSValueType": 4, "satsInView": 9, "satsInViewValueType": 4, "satsInUse": 7,
                 "satsInUseValueType": 4, "qualityValue33": 0}]
    if field_key == "odometry.speeds":
        return [{"type": 1, "value": 50.0 + math.sin(t), "confidence": 0}]
    if field_key == "odometry.angularRates":
        return [{"type": 0, "value": 0.01, "variance": 0.001, "confidence": 0}]
    if field_key == "positioning.positions":
        # A valid dead-reckoned fix: system and GNSS status 1 (the
        # positioning activity passes on nothing else).
        return [{"posType": 1, "latitude": 48.137154 + 0.00002 * t, "longitude": 11.576124 + 0.00003 * t,
                 "statusSystem": 1, "statusGNSS": 1}]
    if field_key == "powertrain.displayValues":
        return [{"id": 1, "gearShiftPosition": 4, "active": True, "shiftlock": False}]
    return []


class Vehicle:
    def __init__(self, scenario, daemon):
        self.scenario = scenario
        self.rate_hz = float(scenario.get("rate_hz", 10))
        self.daemon_sd = (daemon, SD_PORT)
        self.sd = Sd()
        self.sd_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sd_socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sd_socket.bind((ADDRESS, SD_PORT))
        self.instances = [("gnss", 1), ("odometry", 1), ("positioning", 1), ("powertrain", 1)]
        if scenario.get("second_gnss_instance"):
            self.instances.append(("gnss", 2))
        self.data_sockets = {}
        for name, instance in self.instances:
            if instance not in self.data_sockets:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((ADDRESS, DATA_PORT + instance - 1))
                self.data_sockets[instance] = s
        self.offered = {key: True for key in self.instances}
        self.subscribers = {}  # (service name, instance, eventgroup) -> (address, port)
        self.sessions = {}
        self.samples = scenario.get("samples")
        self.nack = set(scenario.get("nack", []))
        self.answers = scenario.get("answers", {})
        self.tick = 0
        self.current = {}

    def service(self, name):
        return ENCODER.SERVICES[name]

    def by_id(self, service_id):
        for name, service in ENCODER.SERVICES.items():
            if service["service_id"] == service_id:
                return name
        return None

    def field_of_event(self, name, event):
        for field, info in self.service(name)["fields"].items():
            if info["event_id"] == event:
                return field
        return None

    def offer(self, name, instance, ttl):
        service = self.service(name)
        entry = Sd.service_entry(0x01, service["service_id"], instance, service["major_version"], ttl, 1)
        option = Sd.endpoint_option(ADDRESS, DATA_PORT + instance - 1)
        self.sd_socket.sendto(self.sd.message([entry], [option]), self.daemon_sd)

    def offer_all(self):
        for key, offered in self.offered.items():
            if offered:
                self.offer(key[0], key[1], OFFER_TTL)

    def payload(self, field_key, tick):
        """The payload of a field at a tick: the scenario's sample or the car."""
        if self.samples is not None:
            samples = self.samples.get(field_key)
            if not samples:
                return None
            sample = samples[tick % len(samples)]
        else:
            sample = driving_car(field_key, tick, self.rate_hz)
            if not sample:
                return None
        if isinstance(sample, dict) and "raw_hex" in sample:
            return bytes.fromhex(sample["raw_hex"])
        service, field = field_key.split(".")
        return ENCODER.encode_field(service, field, sample)

    def notify(self, name, instance, field, payload):
        service = self.service(name)
        info = service["fields"][field]
        key = (name, instance, info["event_id"])
        endpoint = self.subscribers.get(key)
        if endpoint is None or not self.offered.get((name, instance)):
            return
        session = self.sessions.get(key, 0) + 1
        if session > 0xFFFF:
            session = 1
        self.sessions[key] = session
        message = someip_header(service["service_id"], info["event_id"], 0, session, service["major_version"], 0x02,
                                len(payload)) + payload
        self.data_sockets[instance].sendto(message, endpoint)

    def field_of_method(self, name, method):
        for field, info in self.service(name)["fields"].items():
            if info["event_id"] - 0xC000 + 0x4000 == method:
                return field
        return None

    def handle_request(self, instance, datagram, source):
        """Answers a getter request that arrived on an instance's data port."""
        if len(datagram) < 16:
            log("short datagram on the data port dropped")
            return
        service_id, method, length, client, session, _, _, message_type, _ = struct.unpack(">HHIHHBBBB", datagram[:16])
        name = self.by_id(service_id)
        field = self.field_of_method(name, method) if name else None
        if message_type != 0x00 or field is None or not self.offered.get((name, instance)):
            log("request for service 0x%04x method 0x%04x type 0x%02x dropped" % (service_id, method, message_type))
            return
        key = "%s.%s" % (name, field)
        answer = self.answers.get(key, {})
        if answer.get("drop"):
            log("getter %s: no answer, as scripted" % key)
            return
        response_type, return_code = 0x80, 0
        if "raw_hex" in answer:
            payload = bytes.fromhex(answer["raw_hex"])
        elif "oversize" in answer:
            payload = bytes(int(answer["oversize"]))
        elif "message_type" in answer or "return_code" in answer:
            response_type = int(answer.get("message_type", 0x80))
            return_code = int(answer.get("return_code", 0))
            payload = b""
        else:
            payload = self.current.get((name, field)) or self.payload(key, 0) or struct.pack(">I", 0)
        service = self.service(name)
        message = someip_header(service_id, method, client, session, service["major_version"], response_type,
                                len(payload), return_code) + payload
        self.data_sockets[instance].sendto(message, source)

    def handle_sd(self, datagram, source):
        parsed = Sd.parse(datagram)
        if parsed is None:
            log("malformed SD datagram dropped")
            return
        entries, options = parsed
        for entry in entries:
            name = self.by_id(entry["service"])
            if name is None:
                continue
            if entry["type"] == 0x00:  # find: answer with the offers
                for key in self.instances:
                    if key[0] == name and self.offered[key] and entry["instance"] in (0xFFFF, key[1]):
                        self.offer(key[0], key[1], OFFER_TTL)
            elif entry["type"] == 0x06:
                self.handle_subscribe(name, entry, options, source)

    def handle_subscribe(self, name, entry, options, source):
        instance = entry["instance"]
        eventgroup = entry["eventgroup"]
        key = (name, instance, eventgroup)
        field = self.field_of_event(name, eventgroup)
        if entry["ttl"] == 0:
            self.subscribers.pop(key, None)
            return
        service = self.service(name)
        refuse = (field is None or (name, instance) not in self.offered or not self.offered[(name, instance)]
                  or "%s.%s" % (name, field) in self.nack or entry["count1"] == 0
                  or entry["index1"] >= len(options) or options[entry["index1"]] is None)
        ttl = 0 if refuse else entry["ttl"]
        ack = Sd.eventgroup_entry(0x07, entry["service"], instance, service["major_version"], ttl, eventgroup)
        self.sd_socket.sendto(self.sd.message([ack], []), source)
        if refuse:
            return
        new = key not in self.subscribers
        self.subscribers[key] = options[entry["index1"]]
        if new:
            payload = self.current.get((name, field)) or self.payload("%s.%s" % (name, field), 0)
            if payload is not None:
                self.current[(name, field)] = payload
                self.notify(name, instance, field, payload)

    def send_tick(self):
        for name, service in ENCODER.SERVICES.items():
            for field in service["fields"]:
                field_key = "%s.%s" % (name, field)
                if self.samples is None and field_key != "gnss.positions" and self.tick % max(1, int(self.rate_hz)):
                    continue
                payload = self.payload(field_key, self.tick)
                if payload is None:
                    continue
                self.current[(name, field)] = payload
                for key in self.instances:
                    if key[0] == name:
                        self.notify(name, key[1], field, payload)
        self.tick += 1

    def command(self, line):
        words = line.split()
        if len(words) == 3 and words[0] in ("stop-offer", "offer"):
            key = (words[1], int(words[2]))
            if key not in self.offered:
                log("no such instance: %s" % line)
                return
            self.offered[key] = words[0] == "offer"
            self.offer(key[0], key[1], OFFER_TTL if self.offered[key] else 0)
            if not self.offered[key]:
                for sub in [s for s in self.subscribers if s[0] == key[0] and s[1] == key[1]]:
                    del self.subscribers[sub]
        elif len(words) == 3 and words[0] == "send":
            name, field = words[1].split(".")
            for key in self.instances:
                if key[0] == name:
                    self.notify(name, key[1], field, bytes.fromhex(words[2]))
        elif words:
            log("unknown command: %s" % line.strip())

    def run(self):
        print("vehicle_sim ready", flush=True)
        self.offer_all()
        next_offer = time.monotonic() + OFFER_INTERVAL
        period = 1.0 / self.rate_hz if self.rate_hz > 0 else None
        next_tick = time.monotonic() + (period or 0)
        watch = [self.sd_socket, sys.stdin] + list(self.data_sockets.values())
        instance_of = {s: instance for instance, s in self.data_sockets.items()}
        pending = b""  # stdin read unbuffered: several commands may come in one read
        while True:
            now = time.monotonic()
            deadline = min(next_offer, next_tick) if period else next_offer
            readable, _, _ = select.select(watch, [], [], max(0.0, deadline - now))
            for source in readable:
                if source is sys.stdin:
                    chunk = os.read(sys.stdin.fileno(), 65536)
                    if not chunk:
                        watch.remove(sys.stdin)
                    pending += chunk
                    *lines, pending = pending.split(b"\n")
                    for line in lines:
                        self.command(line.decode(errors="replace"))
                elif source is self.sd_socket:
                    datagram, address = self.sd_socket.recvfrom(65536)
                    self.handle_sd(datagram, address)
                else:
                    datagram, address = source.recvfrom(65536)
                    self.handle_request(instance_of[source], datagram, address)
            now = time.monotonic()
            if now >= next_offer:
                self.offer_all()
                next_offer = now + OFFER_INTERVAL
            if period and now >= next_tick:
                self.send_tick()
                next_tick += period
                if next_tick < now:
                    next_tick = now + period


def main():
    global ENCODER
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenario")
    parser.add_argument("--encoder-dir", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.encoder_dir)
    import vehicle_encoder
    ENCODER = vehicle_encoder
    scenario = {}
    if args.scenario:
        with open(args.scenario) as source:
            scenario = json.load(source)
    try:
        Vehicle(scenario, scenario.get("daemon", "127.0.0.1")).run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
