"""The fake Apple device's side of the accessory's HID components, written
from the USB HID report-descriptor item format and the messages' wire
tables alone (nothing of the head unit's code).

StartHID (0x6800) is one event "hid_start" (component, vendor and product
ids, the keyboard country code or null, the descriptor as hex and what
this module's own descriptor parser makes of it: the input report's bits
and bytes, the usages with their bit positions, the parser's problems).
Every AccessoryHIDReport (0x6802) is one event "hid_report" (component,
the report as hex, the names of the usages whose bits are set); StopHID
(0x6803) is "hid_stop". The command native-hid sends StartNativeHID
(0x6806); with --native-hid it goes right after IdentificationAccepted,
before the device information.

The media remote's keys act on the now-playing state of iap2_media.py
and send the NowPlayingUpdate a device would: PLAY plays, PAUSE pauses;
SCAN_NEXT_TRACK / SCAN_PREVIOUS_TRACK released within a second are a
tap (the next or previous track of the first library, event "hid_track"), held longer they
fast-forward or rewind until released; the tracking keys set the playback
speed (normal 10, increment 15, decrement 5).

Native HID: with --dataport-dir, a port brought online with
"online <id> sink" hands what it receives to native_report(), which
reports it the same way ("hid_report" with component "port <id>") by the
descriptor of --native-hid-descriptor (hex), split into whole reports.

Run as a program it parses descriptors, one hex line each from standard
input, and prints per line "bits <n> problems <k> [<usage>=<byte>:<bit> ...]"
(usages as four hex digits, in bit order) for the tests that compare it
with the head unit's parser.
"""

import sys
import threading
import time

START_HID = 0x6800
HID_REPORT = 0x6802
STOP_HID = 0x6803
START_NATIVE_HID = 0x6806

# Consumer usages (USB HID Usage Tables, page 0x0C) by name.
USAGE_NAMES = {
    0xB0: "PLAY", 0xB1: "PAUSE", 0xB3: "FAST_FORWARD", 0xB4: "REWIND", 0xB5: "SCAN_NEXT_TRACK",
    0xB6: "SCAN_PREVIOUS_TRACK", 0xB7: "STOP", 0xB9: "RANDOM_PLAY", 0xBC: "REPEAT", 0xBE: "TRACKING_NORMAL",
    0xCA: "TRACKING_INCREMENT", 0xCB: "TRACKING_DECREMENT", 0xCD: "PLAY_PAUSE", 0xCF: "VOICE_COMMAND",
    0xE2: "MUTE", 0xE9: "VOLUME_INCREMENT", 0xEA: "VOLUME_DECREMENT", 0x25B: "PROMOTE", 0x25C: "DEMOTE",
    0x262: "ADD_TO_CART",
}
HOLD_SECONDS = 1.0
SPEEDS = {"TRACKING_NORMAL": 10, "TRACKING_INCREMENT": 15, "TRACKING_DECREMENT": 5}

MAIN, GLOBAL, LOCAL = 0, 1, 2
INPUT, OUTPUT, COLLECTION, FEATURE, END_COLLECTION = 0x8, 0x9, 0xA, 0xB, 0xC


def parse_descriptor(data):
    """A report descriptor by the HID item format: the input report's size
    in bits (report id 0 only), the bit offset of each usage of a variable
    data field (its first field), and the problems found."""
    problems = []
    usages = {}
    bits = 0
    report_size = report_count = 0
    usage_page = 0
    local = []
    depth = 0
    stack = []
    at = 0
    while at < len(data):
        prefix = data[at]
        if prefix == 0xFE:  # a long item: size, tag, data
            if at + 2 >= len(data) or at + 3 + data[at + 1] > len(data):
                problems.append("long item cut off at %d" % at)
                break
            at += 3 + data[at + 1]
            continue
        size = (0, 1, 2, 4)[prefix & 3]
        kind = (prefix >> 2) & 3
        tag = prefix >> 4
        if at + 1 + size > len(data):
            problems.append("item cut off at %d" % at)
            break
        value = int.from_bytes(data[at + 1:at + 1 + size], "little")
        if kind == GLOBAL:
            if tag == 0:
                usage_page = value
            elif tag == 7:
                report_size = value
            elif tag == 9:
                report_count = value
            elif tag == 8:
                problems.append("report id %d" % value)
            elif tag == 10:
                stack.append((usage_page, report_size, report_count))
            elif tag == 11 and stack:
                usage_page, report_size, report_count = stack.pop()
        elif kind == LOCAL:
            if tag == 0:
                local.append(value if size == 4 else (usage_page << 16) | value)
            elif tag in (1, 2):
                problems.append("usage range at %d" % at)
        elif kind == MAIN:
            if tag == INPUT:
                constant, variable = value & 1, value & 2
                if not constant and variable:
                    for field in range(report_count):
                        if not local:
                            break
                        usage = local[field] if field < len(local) else local[-1]
                        usages.setdefault(usage & 0xFFFF, bits + field * report_size)
                elif not constant:
                    problems.append("array input at %d" % at)
                bits += report_size * report_count
            elif tag == COLLECTION:
                depth += 1
            elif tag == END_COLLECTION:
                depth -= 1
                if depth < 0:
                    problems.append("end collection without collection at %d" % at)
            local = []
        at += 1 + size
    if depth > 0:
        problems.append("%d collections not closed" % depth)
    return {"bits": bits, "bytes": (bits + 7) // 8, "usages": usages, "problems": problems}


def summary_line(data):
    parsed = parse_descriptor(data)
    fields = ["bits", str(parsed["bits"]), "problems", str(len(parsed["problems"]))]
    for usage, offset in sorted(parsed["usages"].items(), key=lambda e: e[1]):
        fields.append("%04X=%d:%d" % (usage, offset // 8, offset % 8))
    return " ".join(fields)


def usage_name(usage):
    return USAGE_NAMES.get(usage, "0x%04X" % usage)


def pressed(layout, report):
    """Names of the usages of layout whose bits are set in report."""
    out = []
    for usage, offset in sorted(layout["usages"].items(), key=lambda e: e[1]):
        byte, bit = divmod(offset, 8)
        if byte < len(report) and report[byte] >> bit & 1:
            out.append(usage_name(usage))
    return out


class Iap2Hid:
    def __init__(self, args, control, emit, media):
        self.control = control
        self.emit = emit
        self.media = media
        self.native_layout = None
        self.native_at_accept = getattr(args, "native_hid", False)
        if getattr(args, "native_hid_descriptor", None):
            self.native_layout = parse_descriptor(bytes.fromhex(args.native_hid_descriptor))
        self.lock = threading.Lock()  # data-port readers report from their threads
        self.reset()

    def reset(self):
        self.components = {}   # id -> layout
        self.held = {}         # key name -> press time
        self.scanning = None   # the held scan key once it fast-forwards or rewinds
        self.status_before = None

    # --- messages from the accessory -------------------------------------------
    def message(self, message_id, params):
        if message_id not in (START_HID, HID_REPORT, STOP_HID):
            return False
        values = {}
        for pid, data in params:
            values.setdefault(pid, data)
        component = int.from_bytes(values.get(0, b""), "big")
        if message_id == START_HID:
            descriptor = values.get(4, b"")
            layout = parse_descriptor(descriptor)
            self.components[component] = layout
            country = values.get(3)
            self.emit("hid_start", component=component, vendor=int.from_bytes(values.get(1, b""), "big"),
                      product=int.from_bytes(values.get(2, b""), "big"),
                      country=country[0] if country else None, params=[pid for pid, _ in params],
                      descriptor=descriptor.hex().upper(), bits=layout["bits"], bytes=layout["bytes"],
                      usages={usage_name(u): [o // 8, o % 8] for u, o in layout["usages"].items()},
                      problems=layout["problems"])
        elif message_id == HID_REPORT:
            report = values.get(1, b"")
            layout = self.components.get(component)
            names = pressed(layout, report) if layout else []
            self.emit("hid_report", component=component, bytes=report.hex().upper(), usages=names,
                      started=layout is not None)
            self.keys(names)
        else:
            self.components.pop(component, None)
            self.emit("hid_stop", component=component)
            self.keys([])
        return True

    def native_report(self, port, data):
        """Bytes a native HID data port received."""
        with self.lock:
            layout = self.native_layout
            size = layout["bytes"] if layout and layout["bytes"] else len(data)
            for at in range(0, len(data), size or 1):
                report = data[at:at + size]
                names = pressed(layout, report) if layout else []
                self.emit("hid_report", component="port %d" % port, bytes=report.hex().upper(), usages=names,
                          started=True)

    # --- the keys' effect on now playing --------------------------------------------
    def keys(self, names):
        now = time.monotonic()
        state = self.media.state
        for name in names:
            if name in self.held:
                continue
            self.held[name] = now
            if name == "PLAY":
                state["status"] = 1
                self.media.send_now_playing(playback=True)
            elif name == "PAUSE":
                state["status"] = 2
                self.media.send_now_playing(playback=True)
            elif name in SPEEDS:
                state["speed"] = SPEEDS[name]
                self.media.send_now_playing(playback=True)
        for name in [n for n in self.held if n not in names]:
            since = self.held.pop(name)
            if name not in ("SCAN_NEXT_TRACK", "SCAN_PREVIOUS_TRACK"):
                continue
            if self.scanning == name:
                self.scanning = None
                state["status"] = self.status_before
                self.media.send_now_playing(playback=True)
            elif now - since < HOLD_SECONDS:
                self.step(1 if name == "SCAN_NEXT_TRACK" else -1)

    def step(self, direction):
        items = self.media.libraries[0].get("items", []) if self.media.libraries else []
        if not items:
            return
        index = (self.media.state["queue_index"] + direction) % len(items)
        status = self.media.state["status"]
        self.media.select(items[index]["id"])
        self.media.state["status"] = status
        self.emit("hid_track", track=items[index]["id"], direction=direction)
        self.media.send_now_playing(item=True, playback=True)

    def poll(self):
        """Called from the fake's loop: a scan key held long enough starts
        fast-forward or rewind. Seconds until it wants to be called again,
        or None."""
        due = None
        now = time.monotonic()
        for name in ("SCAN_NEXT_TRACK", "SCAN_PREVIOUS_TRACK"):
            since = self.held.get(name)
            if since is None or self.scanning:
                continue
            if now - since >= HOLD_SECONDS:
                self.scanning = name
                self.status_before = self.media.state["status"]
                self.media.state["status"] = 3 if name == "SCAN_NEXT_TRACK" else 4
                self.media.send_now_playing(playback=True)
            else:
                due = HOLD_SECONDS - (now - since)
        return due

    def accepted(self):
        if self.native_at_accept:
            self.control.send(START_NATIVE_HID)

    def command(self, verb, rest):
        if verb == "native-hid":
            self.control.send(START_NATIVE_HID)
            return True
        return False


COMMANDS = ("native-hid",)


def add_arguments(parser):
    parser.add_argument("--native-hid", action="store_true",
                        help="send StartNativeHID right after IdentificationAccepted")
    parser.add_argument("--native-hid-descriptor",
                        help="hex report descriptor by which native HID data ports ('online <id> sink') are decoded")


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            print(summary_line(bytes.fromhex(line)), flush=True)
        except ValueError:
            print("bits 0 problems 1", flush=True)


if __name__ == "__main__":
    main()
