"""What the HMI and the vehicle's processes send to the MirrorLink service:
kipc_peers' encoders (encode_touch, encode_capabilities, encode_hmi,
encode_vehicle; written apart from the service's code) against the service's
own decoders, on the same generated values. The real mirrorlink_service runs
with kipc_broker and the scripted phone; what the service made of each
message is read from the core stand-in's call record (touchEvent, setConfig,
setSurface, dayMode and nightMode, notification.invokeAction, terminateApp,
voiceCommandDisableReq, showReq, hideReq, releaseSurface,
networkDeviceConnected and -Disconnected), from what it sent back to the
peers (the network manager's enable, the capability request, the connection
reports, the application states, the uncertified-content and native-screen
messages) and, for the values that reach nothing else (the notifications
switch, the address text of a wireless connect request, the Bluetooth
service's device status), from its trace.

Each message is followed by a rendering-surface id of its own (message 33),
which the core records as setSurface: the record between two of them is what
one message did. Inputs sit at the edges of their fields: touch frames of
none to six touches with counts of 0, 1, 2, above what was sent and up to
0xFFFFFFFF, ids 0 to 5 and 0xFFFFFFFF, coordinates at the limits of their
32 bits, forces from -inf to NaN; capabilities with every field at 0, 1,
0x7FFFFFFF, 0x80000000, 0xFFFFFFFF; the head unit's Bluetooth address in
every spelling; surface texts beyond 32 bits or without a number; the
diagnosis processor's adaptation and coding data and the CAN gateway's
day/night signal; action requests for the phone's notifications,
terminate requests for its applications and the Bluetooth service's
hands-free state, with ids at their extremes; display
resolutions, seen in the size of the next surface set; connect
and disconnect requests whose texts fill their fields; screen-owner requests
without a phone and with one; launch requests for every application of the
phone and for ids beside them, parked and driving (an application not
certified for driving is refused), before and after the phone acknowledged
a launch (its screen connection up); push-to-talk keys and voice grants,
before and with the screen connection; the Bluetooth service's device
status with words at their extremes and its answers that are only logged;
connect requests on links present with a phone there to connect (names
around the report's 31 characters, addresses valid or not) and the
connection, address and disconnection reports they bring; and each
of these cut
within its layout (refused, without any effect) or with bytes after it (read
at its layout). The generator starts from a fixed value, so a difference
comes back on every run. Runs inside tools/testing/in_namespace.sh.

Usage: hmi_input_differential.py --mirrorlink-service PATH --kipc-broker PATH --headunit-sim PATH
                                 [--touches N]"""

import argparse
import json
import math
import os
import queue
import random
import string
import struct
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
SOURCE = os.path.dirname(TESTS)
sys.path.insert(0, os.path.join(TESTS, "support", "python"))
sys.path.insert(0, os.path.join(TESTS, "mirrorlink", "src", "MirrorLinkService"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "kipc_peers"))
import headunit_e2e  # noqa: E402
import kipc_peers  # noqa: E402
import mirrorlink_e2e  # noqa: E402
from differential import report  # noqa: E402
from headunit_e2e import Failure, check, wait_until  # noqa: E402

MARK_BASE = 100000  # the surface ids that delimit the messages
ENTERTAINMENT = "/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b9710096"
PHONE_APPS = mirrorlink_e2e.ml_phone.make_apps(5)
BATCH = 400  # cases (a message or a few) sent before waiting for the service to take them
WORDS = (0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF)
CAPABILITY_KEYS = {"iconWidth": "upnp/iconWidth", "iconHeight": "upnp/iconHeight", "iconDepth": "upnp/iconDepth",
                   "maxActions": "upnp/NotiMaxAction", "maxActionName": "upnp/ActionNameMaxLength",
                   "maxTitle": "upnp/NotiTitleMaxLength", "maxBody": "upnp/NotiBodyMaxLength",
                   "physicalHeight": "vnc/physicalHeight", "physicalWidth": "vnc/physicalWidth",
                   "width": "vnc/pixelWidth", "height": "vnc/pixelHeight"}
ADDRESS_KEYS = ("upnp/btAddress", "upnp/clientId")
VEHICLE_KEYS = ("upnp/regionCode", "vnc/pixelFormat", "upnp/manufacturerName")
BRANDS = {1: "DRNA_HENDRA", 2: "DRNA_DARNHOLT", 3: "DRNA_BREVIK", 4: "DRNA_ILSAND", 5: "DRNA_CORWALL",
          7: "DRNA_FALKOR", 8: "DRNA_QUARTEL", 9: "DRNA_ESTAVELLO", 10: "DRNA_TORVASK", 11: "DRNA_OLVENA",
          12: "DRNA_PELMIRO"}
# The links of the connect requests: interface, its address (None: absent).
LINKS = {"lo": "127.0.0.1", "usb0": "10.0.0.1", "ncm1234": "10.0.1.1", "usbnet7": "10.0.2.1"}


def word(rng):
    return rng.choice(WORDS + (rng.randrange(1 << 32),))


def signed(value):
    return value - (1 << 32) if value & 0x80000000 else value


def hmi_line(message):
    message = dict(message, **{"from": "hmi"})
    return json.dumps(message)


def raw_line(peer, payload):
    return json.dumps({"from": peer, "raw": payload.hex()})


def reshaped(rng, peer, message, layout):
    """The message as kipc_peers sends it, or cut within its layout, or with
    bytes after it: (line, whether the service must take it)."""
    payload = kipc_peers.encode_hmi(message) if peer == "hmi" else kipc_peers.encode_vehicle(peer, message)
    shape = rng.random()
    if shape < 0.12:
        cut = rng.choice(sorted({4, 5, 4 + layout // 2, 4 + layout - 1} - {4 + layout}))
        return raw_line(peer, payload[:cut]), False
    if shape < 0.2:
        return raw_line(peer, payload + bytes(rng.randrange(256) for _ in range(rng.choice([1, 7, 200])))), True
    return json.dumps(dict(message, **{"from": peer})), True


# ---- touch frames -----------------------------------------------------------

class TouchModel:
    """What the core must see of each frame: the first two touches (of the
    count the frame gives) update the kept state of touch ids 1 and 2; the
    events are read from that state, the id-2 state first for a single touch
    with id 2; a lifted touch (action 2) is not pressed; a count of 0 sends
    nothing."""

    def __init__(self):
        self.state = {1: (0, 0, 0), 2: (0, 0, 0)}

    def frame(self, count, touches):
        if count == 0:
            return []
        n = min(count, 2)
        padded = (touches + [{}] * 5)[:5]
        for t in padded[:n]:
            if t.get("id", 0) in (1, 2):
                self.state[t["id"]] = (t.get("clientX", 0), t.get("clientY", 0), t.get("action", 0))
        entries = [self.state[1], self.state[2]]
        if n == 1 and padded[0].get("id", 0) == 2:
            entries[0] = self.state[2]
        return [[n, [[x, y, i, 0 if action == 2 else 1] for i, (x, y, action) in enumerate(entries[:n])]]]


def touch_cases(rng, count):
    model = TouchModel()
    cases = []
    for _ in range(count):
        touches = []
        for _ in range(rng.choice([0, 1, 1, 2, 2, 2, 3, 5, 6])):
            touches.append({"id": rng.choice([0, 1, 1, 2, 2, 3, 5, 0xFFFFFFFF]),
                            "clientX": word(rng), "clientY": word(rng), "screenX": word(rng), "screenY": word(rng),
                            "actionWord": word(rng), "action": rng.choice([0, 1, 2, 2, 3, 255]),
                            "force": rng.choice([0.0, 0.5, 1.0, -1.0, 1e308, -math.inf, math.inf, math.nan])})
        total = rng.choice([len(touches), len(touches), 0, 1, 2, 3, 5, 6, 7, 0x80000000, 0xFFFFFFFF])
        message = {"id": 12, "count": total, "touches": touches}
        line, taken = reshaped(rng, "hmi", message, 184)
        # The encoder carries five touches; the count is sent as given.
        want = model.frame(total, touches[:5]) if taken else []
        cases.append(("touch", [line], {"touchEvent": want}, message))
    return cases


def can_case(rng):
    """A CAN packet from kipc_peers' encoder, at times cut before its signal
    id or its mode byte. With a brand that follows the vehicle's lights the
    day/night signal's mode 0 or 1 reaches the core; other modes and other
    signals do not."""
    signal = rng.choice([0x5F003, 0x5F003, 0x5F003, 0x5F004, 0x05F0, 0xFFFFFF, 0])
    mode = rng.choice([0, 1, 0, 1, 2, 255])
    message = {"signal": "0x%x" % signal, "mode": mode, "more": bytes(rng.randrange(256) for _ in range(
        rng.choice([0, 0, 5]))).hex()}
    payload = kipc_peers.encode_vehicle("can", message)
    if rng.random() < 0.15:
        line, taken = raw_line("can", payload[:rng.choice([0, 6, 8, 9])]), False
    else:
        line, taken = json.dumps(dict(message, **{"from": "can"})), True
    want = [{0: "dayMode", 1: "nightMode"}[mode]] if taken and signal == 0x5F003 and mode in (0, 1) else []
    return ("can", [line], {"dayNight": want}, message)


def can_got(segment):
    return {"dayNight": [c["op"] for c in segment if c["op"] in ("dayMode", "nightMode")]}


def hex_value(text):
    """A hexadecimal id text as the service keeps it: 32 bits, signed."""
    digits = text[2:] if text[:2].lower() == "0x" else text
    return signed(int(digits, 16) & 0xFFFFFFFF)


def notification_cases(rng, count):
    """Notifications for the phone to show (distinct ids, 32-bit extremes
    among them, with none to three actions), and the HMI's action requests
    for them: a request for a shown id invokes the action it names on the
    phone (action 0 dismisses it, an action id it does not know takes the
    first action, a notification without actions takes none) and forgets the
    id, so that a second request for it, or one for an id never shown, does
    nothing."""
    ids = [1, 0x10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF]
    while len(ids) < count:
        value = rng.randrange(1, 1 << 32)
        if value not in ids:
            ids.append(value)
    shown, known = [], {}
    for value in ids:
        text = rng.choice(["0x%X", "0x%x", "%X"]) % value
        actions = [{"id": rng.choice(["0x%X", "0x%x"]) % rng.choice([1, 2, 3, 0x7FFFFFFF, 0xFFFFFFFF]),
                    "name": "Action %d" % i, "launch": rng.randrange(2)} for i in range(rng.choice([0, 1, 2, 3]))]
        shown.append({"id": text, "title": "Title", "body": "Body", "appId": "0x1A00", "actions": actions})
        known[signed(value)] = shown[-1]
    cases = []
    for _ in range(count + count // 2):
        noti = rng.choice(ids + [rng.randrange(1, 1 << 32)])
        entry = known.get(signed(noti))
        action_ids = [hex_value(a["id"]) & 0xFFFFFFFF for a in (entry or shown[0])["actions"]]
        action = rng.choice([0, 0, 4, 0xFFFFFFFF, 0x80000000] + action_ids * 3)
        message = {"id": 301, "notiId": noti, "actionId": action}
        line, taken = reshaped(rng, "hmi", message, 8)
        want = []
        if taken and signed(noti) in known:
            entry = known.pop(signed(noti))
            if action == 0:
                want = [[entry["id"], "0x00"]]
            elif entry["actions"]:
                chosen = entry["actions"][0]["id"]
                for a in entry["actions"]:
                    if hex_value(a["id"]) == signed(action):
                        chosen = a["id"]
                want = [[entry["id"], chosen]]
        cases.append(("notification", [line], {"invokeAction": want}, message))
    return shown, cases


def notification_got(segment):
    return {"invokeAction": [c["args"] for c in segment if c["op"] == "notification.invokeAction"]}


def terminate_case(rng, apps):
    """A terminate request: an application of the phone's list is
    terminated by its id text, any other id (0, 32-bit extremes, ids next
    to the list's) terminates nothing."""
    ids = [int(app["id"], 16) for app in apps]
    app = rng.choice(ids + [0, 1, ids[0] - 1, ids[-1] + 1, 0x7FFFFFFF, 0xFFFFFFFF, ids[0] + (1 << 16)])
    line, taken = reshaped(rng, "hmi", {"id": 310, "appId": app}, 4)
    want = [["0x%X" % app]] if taken and app in ids else []
    return ("terminate", [line], {"terminateApp": want}, app)


def terminate_got(segment):
    return {"terminateApp": [c["args"] for c in segment if c["op"] == "terminateApp"]}


def resolution_cases(rng, count, first_mark):
    """Display resolutions (23 words), each followed by the HMI taking the
    screen back (owner 1: the shown surface is released) and a launch of a
    certified application, which sets the surface again: with the id of the
    marker before and the canvas width and height of the last resolution
    taken (words 15 and 18)."""
    cases = []
    size = None
    for k in range(count):
        words = [word(rng) for _ in range(23)]
        message = {"id": 6, "words": words}
        if size is None:
            line, taken = json.dumps(dict(message, **{"from": "hmi"})), True
        else:
            line, taken = reshaped(rng, "hmi", message, 92)
        if taken:
            size = (signed(words[15]), signed(words[18]))
        lines = [line, hmi_line({"id": 7, "owner": 1}), hmi_line({"id": 307, "appId": 0x1A03})]
        cases.append(("resolution", lines, {"setSurface": [[first_mark + k, 0, 0, size[0], size[1]]]}, message))
    return cases


def resolution_got(segment):
    return {"setSurface": [c["args"] for c in segment if c["op"] == "setSurface" and len(c["args"]) == 5]}


def drive_level(app):
    """The certification level of a phone application while driving (as the
    core manager reads its flags): 1 drive-certified, 0 base-certified, -1
    neither."""
    flags = app["certFlags"]
    return 1 if flags & 0xA else (0 if flags & 0x5 else -1)


class ScreenModel:
    """What the screen-owner requests, the launch requests, the voice keys
    and grants and the Bluetooth service's device status do, by whether the
    surface is shown, the vehicle is driving, an application was launched,
    the phone acknowledged one (the foreground application, with the
    phone's screen connection up) and the phone's voice command is on.

    Without a phone (MirrorLink not running) screen owner 2 sends the HMI
    back to its own screen and any other owner does nothing. With one, an
    owner other than 2 takes a shown surface back (releaseSurface, hideReq).
    Owner 2 asks for the phone's screen with the pending launch's
    application (message 7) or the foreground one (message 8 and 7 without
    a pending launch): while driving an application not certified for it is
    refused (the uncertified-content sequence, when it is the foreground
    one; else nothing); otherwise, once the launched application has been
    acknowledged, the screen connection shows the phone again (the surface
    set if it is not shown, showReq without id, the foreground application
    in the foreground); with neither a launch nor an acknowledged one, the
    HMI hears an error for application 0.

    A launch of an application of the phone's list says "loading" (309,
    state 2), sets the surface if it is not shown (the id of the marker
    before, the last resolution's canvas) and shows the application (showReq
    with its id text; the foreground one again through the screen
    connection, and the HMI hears it in the foreground); while driving an
    application not certified for it has its surface released instead, and
    the HMI hears state 0, uncertified content, the native UI and the end of
    uncertified content. Ids the list does not hold do nothing.

    Without the screen connection a push-to-talk key tells the HMI that voice
    input is not active and a voice grant does nothing. With it, a released
    push-to-talk key (state 0) turns the phone's voice command off when it is
    on; a grant other than the last one kept (1 at the start) is kept, and
    grant 2 turns the voice command on when it is off, grant 1 off when it
    is on. (Grant 2 while the voice command is on asks the audio management
    for the voice connection, which answers asynchronously: not sent.)

    The device status is read as two signed 32-bit words and kept."""

    def __init__(self, apps, size, driving, running=True):
        self.apps = {int(app["id"], 16): app for app in apps}
        self.size, self.driving, self.running = size, driving, running
        self.shown = running
        self.launched = running  # an application was launched before
        self.foreground = None  # the application the phone acknowledged
        self.pending = None  # the launch asked for, not yet acknowledged
        self.voice = False  # the phone's voice command
        self.grant = 1

    def acknowledged(self, app_id):
        """The phone acknowledged the launch of `app_id`."""
        self.foreground, self.pending, self.launched = app_id, None, False

    def set_surface(self, mark):
        ops = [] if self.shown else [["setSurface", mark, 0, 0, self.size[0], self.size[1]]]
        self.shown = True
        return ops

    def owner(self, owner, message_id, mark):
        """The core calls and the HMI messages of a screen-owner request."""
        if not self.running:
            return [], [[7, [1, 5, 0]]] if owner == 2 else []
        if owner != 2:
            if not self.shown:
                return [], []
            self.shown = False
            return [["releaseSurface"], ["hideReq"]], []
        app = self.pending if message_id == 7 and self.pending is not None else self.foreground
        if self.driving and (app is None or drive_level(self.apps[app]) != 1):
            if app is not None and app == self.foreground:
                return [], [[314, 1], [7, [1, 5, 0]], [314, 0]]
            return [], []
        if self.launched:
            return [], []
        if self.foreground is None:
            return [], [[309, 0, 4]]  # no application to show: an error
        return self.set_surface(mark) + [["showReq"]], [[309, self.foreground, 0]]

    def launch(self, app_id, mark):
        app = self.apps.get(app_id)
        if app is None:
            return [], []
        hmi = [[309, app_id, 2]]
        self.pending = app_id
        ops = self.set_surface(mark)
        if self.driving and drive_level(app) != 1:
            ops.append(["releaseSurface"])
            hmi += [[309, app_id, 0], [314, 1], [7, [1, 5, 0]], [314, 0]]
            self.shown = False
            self.pending = None
        elif app_id == self.foreground:
            ops.append(["showReq"])
            hmi.append([309, app_id, 0])
        else:
            ops.append(["showReq", app["id"]])
            self.launched = True
        return ops, hmi

    def push_to_talk(self, state):
        if self.foreground is None:
            return [], [[10, 0, 2]]
        if state == 0 and self.voice:
            self.voice = False
            return [["voiceCommandDisableReq"]], []
        return [], []

    def voice_grant(self, permission):
        if self.foreground is None or permission == self.grant:
            return []
        self.grant = permission
        if permission == 2 and not self.voice:
            self.voice = True
            return [["voiceCommandEnableReq"]]
        if permission == 1 and self.voice:
            self.voice = False
            return [["voiceCommandDisableReq"]]
        return []


SCREEN_KINDS = ("owner", "launch", "status", "logged", "push-to-talk", "grant")


def screen_cases(rng, count, first_mark, model, owners_only=False):
    """Screen-owner requests (7 and 8: owner, target, overlay bytes),
    launch requests for the phone's applications and ids beside them, the
    Bluetooth service's device status (2106: service type and status words)
    and its other answers (2108, 2111 to 2113: logged only), push-to-talk
    keys (23) and voice grants (35), each cut within its layout at times;
    what each must do by `model`."""
    ids = sorted(model.apps)
    cases, statuses, hmi = [], [], []
    for k in range(count):
        mark = first_mark + k
        # With the screen connection up the voice keys and grants act: more
        # of them then.
        weights = (35, 35, 6, 4, 10, 10) if model.foreground is None else (20, 30, 4, 2, 20, 24)
        kind = "owner" if owners_only else rng.choices(SCREEN_KINDS, weights)[0]
        ops, said = [], []
        if kind == "owner":
            message = {"id": rng.choice([7, 8]), "owner": rng.choice([0, 1, 2, 2, 3, 255]),
                       "target": rng.randrange(256), "overlay": rng.choice([0, 1, 255])}
            line, taken = reshaped(rng, "hmi", message, 3)
            if taken:
                ops, said = model.owner(message["owner"], message["id"], mark)
        elif kind == "launch":
            app_id = rng.choice(ids * 2 + [0, ids[0] - 1, ids[-1] + 1, 0xFFFFFFFF, ids[0] + (1 << 16)])
            message = {"id": 307, "appId": app_id}
            line, taken = reshaped(rng, "hmi", message, 4)
            if taken:
                ops, said = model.launch(app_id, mark)
        elif kind == "status":
            message = {"id": 2106, "serviceType": rng.choice([0, 0, 1, 2]) if rng.random() < 0.5 else word(rng),
                       "deviceStatus": rng.choice([0, 1, 4, 4, 5]) if rng.random() < 0.5 else word(rng)}
            line, taken = reshaped(rng, "bt", message, 8)
            if taken:
                statuses.append([signed(message["serviceType"]), signed(message["deviceStatus"])])
        elif kind == "logged":
            message = {"id": rng.choice([2108, 2111, 2112, 2113]),
                       "body": bytes(rng.randrange(256) for _ in range(rng.choice([0, 8, 40]))).hex()}
            line = json.dumps(dict(message, **{"from": "bt"}))
        elif kind == "push-to-talk":
            message = {"id": 23, "state": rng.choice([0, 0, 1, 2]) if rng.random() < 0.7 else word(rng)}
            line, taken = reshaped(rng, "hmi", message, 4)
            if taken:
                ops, said = model.push_to_talk(message["state"])
        else:
            grants = [0, 1, 1, 2, 2, 3] if rng.random() < 0.7 else [word(rng)]
            if model.foreground is not None and model.voice:
                grants = [g for g in grants if g != 2] or [1]
            message = {"id": 35, "permission": rng.choice(grants)}
            line, taken = reshaped(rng, "hmi", message, 8)
            if taken:
                ops = model.voice_grant(signed(message["permission"]))
        hmi += said
        cases.append(("screen", [line], {"screen": ops}, message))
    return cases, statuses, hmi


def screen_got(segment):
    ops = ("releaseSurface", "hideReq", "showReq", "voiceCommandEnableReq", "voiceCommandDisableReq")
    return {"screen": [[c["op"]] + c["args"] for c in segment if c["op"] in ops
                       or (c["op"] == "setSurface" and len(c["args"]) == 5)]}


def run_screens(head, cases, mark, want_hmi, what, differences):
    """Runs screen cases, compares what reached the core and what the HMI
    heard meanwhile; the last marker."""
    segments, printed, mark = run(head, cases, mark)
    compare(cases, segments, differences)
    collect(head, printed, lambda lines: len(screen_hmi(lines)) >= len(want_hmi))
    if screen_hmi(printed) != want_hmi:
        differences.append(parted("screen owners and launches (%s): the HMI" % what, screen_hmi(printed), want_hmi))
    return mark


def screen_hmi(printed):
    said = []
    for m in printed:
        if m.get("to") == "hmi" and m.get("id") == 309:
            said.append([309, m["appId"], m["state"]])
        elif m.get("to") == "hmi" and m.get("id") == 314:
            said.append([314, m["uncertified"]])
        elif m.get("to") == "hmi" and m.get("id") == 7:
            said.append([7, m["bytes"]])
        elif m.get("to") == "hmi" and m.get("id") == 10:
            said.append([10, m["active"], m["word8"]])
    return said


def hands_free_case(rng):
    """The Bluetooth service's hands-free state (a count byte, then entries
    of seven bytes whose last is the call status), at times with a count
    above or below the entries it carries or cut within an entry: with voice
    command enabled, an entry read with status 0 (a call) has the service
    ask the phone to end voice command. Only the entries both counted and
    present are read."""
    calls = [rng.choice([0, 1, 2, 255]) for _ in range(rng.choice([0, 1, 2, 4]))]
    message = {"id": 1, "calls": calls, "count": rng.choice([len(calls)] * 3 + [0, 1, 3, 255])}
    payload = kipc_peers.encode_vehicle("bt", message)
    if rng.random() < 0.2:
        payload = payload[:rng.randrange(4, len(payload) + 1)]
        line = raw_line("bt", payload)
    else:
        line = json.dumps(dict(message, **{"from": "bt"}))
    body = payload[4:]
    read = min(body[0], (len(body) - 1) // 7) if body else 0
    busy = any(body[1 + 7 * i + 6] == 0 for i in range(read))
    return ("hands-free", [line], {"voiceCommandDisableReq": [[]] if busy else []}, message)


def hands_free_got(segment):
    return {"voiceCommandDisableReq": [c["args"] for c in segment if c["op"] == "voiceCommandDisableReq"]}


# The HMI's key codes and the core call each makes (device keys 0 to 15 and
# multimedia keys 3 to 6); codes 0 to 2 name keys the core does not have. The
# two keys with a long press (codes 4 and 5) depend on how long they are
# held and are left out.
KEYS = {6: ("mmKeyEvent", 3), 7: ("mmKeyEvent", 4), 8: ("deviceKeyEvent", 14), 9: ("deviceKeyEvent", 12),
        10: ("deviceKeyEvent", 13), 14: ("deviceKeyEvent", 0), 15: ("deviceKeyEvent", 1), 17: ("deviceKeyEvent", 7),
        21: ("deviceKeyEvent", 15)}


def key_case(rng):
    """A key (code byte, u32 state: 1 released, anything else pressed),
    while the entertainment connection is started."""
    code = rng.choice(list(KEYS) * 2 + [0, 1, 2, 3, 11, 12, 13, 16, 18, 19, 20, 22, 23, 24, 127, 255])
    state = rng.choice([0, 1, 1, 2, 0x80000000, 0xFFFFFFFF])
    line, taken = reshaped(rng, "hmi", {"id": 3, "code": code, "state": state}, 8)
    want = [[KEYS[code][0], KEYS[code][1], 0 if state == 1 else 1]] if taken and code in KEYS else []
    return ("key", [line], {"keys": want}, (code, state))


def key_got(segment):
    return {"keys": [[c["op"]] + c["args"] for c in segment if c["op"] in ("mmKeyEvent", "deviceKeyEvent")]}


def touch_got(segment):
    return {"touchEvent": [c["args"] for c in segment if c["op"] == "touchEvent"]}


# ---- capabilities and the head unit's Bluetooth address ---------------------

def address_text(rng):
    pairs = ["%02X" % rng.randrange(256) for _ in range(6)]
    if rng.random() < 0.3:
        pairs = [p.lower() for p in pairs]
    good = ":".join(pairs)
    return rng.choice([good, good, "00:00:00:00:00:00", good[:16], good + "0", good.replace(":", "-"),
                       good[:3] + "G" + good[4:], "", ":" * 17, good + ":" + good])


def address_valid(text):
    return len(text) == 17 and all((c == ":") if i % 3 == 2 else (c in string.hexdigits) for i, c in enumerate(text))


def diagnosis(rng, vehicle):
    """A diagnosis packet (adaptation or coding data, from kipc_peers'
    encoder, at times cut within its five-byte header) and what it changes
    of `vehicle`: the engineering menu's defaults (country code 19, pixel
    format 0) let the adaptation's country and pixel format reach the
    profile."""
    diag_id = rng.choice([0x555, 0x600, 0x52A])
    data = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 3, 3, 4, 12])))
    payload = kipc_peers.encode_vehicle("diag", {"diagId": "0x%x" % diag_id, "data": data.hex()})
    if rng.random() < 0.1:
        return raw_line("diag", payload[:rng.choice([0, 3, 4])])
    if diag_id == 0x555 and len(data) >= 3:
        vehicle["upnp/regionCode"] = ((data[2] >> 1) + 1) % 256
        vehicle["vnc/pixelFormat"] = "ARGB888" if data[2] & 1 else "RGB565"
    elif diag_id == 0x600 and len(data) >= 1:
        c = data[0]
        vehicle["upnp/manufacturerName"] = BRANDS.get(c >> 4, "DRNA_DARNHOLT_GRAVHOLT") if c > 15 else \
            "DRNA_DARNHOLT_GRAVHOLT"
    return json.dumps({"from": "diag", "diagId": "0x%x" % diag_id, "data": data.hex()})


def capability_cases(rng, count):
    cases = []
    address = "12:34:56:78:9A"  # what the service reports before any address
    # Before any diagnosis packet: country 0, the adaptation's pixel format
    # and brand.
    vehicle = {"upnp/regionCode": 1, "vnc/pixelFormat": "RGB565", "upnp/manufacturerName": "DRNA_DARNHOLT"}
    for _ in range(count):
        lines = []
        while rng.random() < 0.4:
            lines.append(diagnosis(rng, vehicle))
        if rng.random() < 0.4:
            text = address_text(rng)
            if rng.random() < 0.2:
                # Without a terminator: the text ends with the packet.
                lines.append(json.dumps({"from": "dcm", "id": 2111, "body": text.encode().hex()}))
            else:
                lines.append(json.dumps({"from": "dcm", "id": 2111, "address": text}))
            if address_valid(text) and text != "00:00:00:00:00:00":
                address = text.replace(":", "")
        message = {"id": 304, "notifications": rng.random() < 0.5}
        for name in CAPABILITY_KEYS:
            if rng.random() < 0.8:
                message[name] = word(rng)
        line, taken = reshaped(rng, "hmi", message, 136)
        lines.append(line)
        want = {}
        if taken:
            defaults = kipc_peers.encode_capabilities({})
            for name, key in CAPABILITY_KEYS.items():
                offset = {"iconWidth": 28, "iconHeight": 32, "iconDepth": 36, "maxActions": 40, "maxActionName": 44,
                          "maxTitle": 48, "maxBody": 52, "physicalHeight": 100, "physicalWidth": 116, "width": 120,
                          "height": 132}[name]
                want[key] = signed(message.get(name, struct.unpack_from("<I", defaults, offset)[0]))
            want["upnp/btAddress"] = address
            want["upnp/clientId"] = "DRNA-KVR-" + address
            want.update(vehicle)
        cases.append(("capabilities", lines, {"setConfig": want, "notifications": message["notifications"]
                                              if taken else None}, message))
        if rng.random() < 0.3:
            # The HMI's own switch of the notifications: any byte but 0 is on.
            enabled = {"id": 312, "enabled": rng.choice([0, 1, 2, 255])}
            line, taken = reshaped(rng, "hmi", enabled, 1)
            cases.append(("capabilities", [line], {"setConfig": {}, "notifications": enabled["enabled"] != 0
                                                   if taken else None}, enabled))
    return cases


def capabilities_got(segment):
    keys = set(CAPABILITY_KEYS.values()) | set(ADDRESS_KEYS) | set(VEHICLE_KEYS)
    return {"setConfig": {c["args"][0]: c["args"][1] for c in segment
                          if c["op"] == "setConfig" and c["args"][0] in keys}}


# ---- rendering-surface ids ---------------------------------------------------

SURFACE_TEXTS = ("0", "1", "12", "007", "+5", "-0", " 7", "12abc", "2147483647", "2147483648", "4294967295",
                 "4294967296", "4294967308", "99999999999999999999999", "-1", "-2147483648", "-2147483649", "",
                 "abc", "-", "0x10")


def surface_value(text):
    """The id a surface text names, as the core's 32-bit ids (a value from
    2^31 on is a negative id): the decimal number it starts with (after
    blanks, with a sign); None for a text without one or a number no 32 bits
    hold."""
    rest = text.lstrip(" \t\n\v\f\r")
    sign = -1 if rest[:1] == "-" else 1
    rest = rest[1:] if rest[:1] in "+-" else rest
    digits = ""
    while rest[len(digits):len(digits) + 1].isdigit():
        digits += rest[len(digits)]
    if not digits:
        return None
    value = sign * int(digits)
    if not -(1 << 31) <= value < (1 << 32):
        return None
    return signed(value & 0xFFFFFFFF)


def surface_cases(rng, count, first_mark):
    """Surface texts, each after the marker before it (so that the stored id
    is that marker's): a new id reaches the core, the stored one or a
    negative one does not (a negative one is still stored), and a text that
    names no 32-bit id changes nothing."""
    cases = []
    for k in range(count):
        stored = first_mark + k
        text = rng.choice(SURFACE_TEXTS + (str(stored), str(rng.randrange(1 << 32))))
        if rng.random() < 0.2:
            line = json.dumps({"from": "hmi", "id": 33, "body": text.encode().hex()})  # no terminator
            taken = bool(text)
        else:
            line = hmi_line({"id": 33, "surfaceId": text})
            taken = True
        value = surface_value(text) if taken else None
        want = [[value]] if value is not None and value >= 0 and value != stored else []
        cases.append(("surface", [line], {"setSurface": want}, text))
    return cases


def surface_got(segment):
    return {"setSurface": [c["args"] for c in segment if c["op"] == "setSurface"]}


# ---- the device-connection manager's requests -------------------------------

def filled(rng, size):
    """A text of 0 to `size` + 3 characters: at its field's size it has no
    terminator, beyond it the encoder cuts it to the field."""
    length = rng.choice([0, 1, 4, 5, size - 1, size, size, size + 3])
    return "".join(rng.choice(string.ascii_uppercase + string.digits) for _ in range(max(0, length)))


def field(text, size):
    return text.encode()[:size].split(b"\0")[0].decode()


def dcm_cases(rng):
    names = ["lo", "usb0", "ncm1234", "usbnet7", "ncm12345", "nx0"] + [rng.choice(list(LINKS)) for _ in range(6)]
    rng.shuffle(names)
    cases = []
    for name in names:
        unique, address, gone = filled(rng, 12), filled(rng, 16), filled(rng, 8)
        service_type = word(rng)
        connect = {"id": 3000, "uniqueId": unique, "interface": name, "address": address}
        disconnect = {"id": 3001, "uniqueId": gone, "serviceType": service_type}
        lines = [json.dumps(dict(connect, **{"from": "dcm"})), hmi_line({"id": 304}),
                 json.dumps(dict(disconnect, **{"from": "dcm"}))]
        interface = field(name, 8)
        ncm = interface[:7]
        wired = "usb" in interface
        want = {"networkDeviceConnected": [interface, 0],
                "networkDeviceDisconnected": [ncm, 0 if "usb" in ncm else 1],
                "link": LINKS.get(ncm), "uniqueId": field(unique, 12)[:4],
                "gone": {"uniqueId": field(gone, 8)[:4], "serviceType": 7 if wired else 6},
                "wireless": None if wired else field(address, 16)}
        cases.append(("dcm", lines, want, (connect, disconnect)))
    return cases


def report_cases(rng, count):
    """Connect requests on links present, each once the phone (attached, a
    name of 0 to 40 characters, a Bluetooth address valid or not) is there
    to connect, then a disconnect request: the connection report (3100)
    carries the request's unique id (its first four characters), the
    phone's name (at most 31 characters; "MirrorLink Server" without one),
    the link's kind (7 wired, 6 wireless) and result 0; the phone's address
    follows (3102) when it is twelve hexadecimal digits; the disconnection
    (3101) carries the disconnect request's unique id and the same kind."""
    cases = []
    lengths = [0, 31, 32, 40] + [rng.choice([1, 12, 30, 32]) for _ in range(count - 4)]
    rng.shuffle(lengths)
    for length in lengths:
        unique, gone = filled(rng, 12), filled(rng, 8)
        interface = rng.choice(sorted(LINKS))
        name = "".join(rng.choice(string.ascii_letters + string.digits + " ") for _ in range(length))
        pairs = "".join(rng.choice(string.hexdigits) for _ in range(12))
        address = rng.choice([pairs, pairs, pairs.upper(), pairs[:11], pairs + "0", "G" + pairs[1:], ""])
        valid = len(address) == 12 and all(c in string.hexdigits for c in address)
        wired = "usb" in interface
        connect = {"id": 3000, "uniqueId": unique, "interface": interface, "address": LINKS[interface]}
        disconnect = {"id": 3001, "uniqueId": gone, "serviceType": word(rng)}
        want = {"connected": {"uniqueId": field(unique, 12)[:4], "friendlyName": name[:31] or "MirrorLink Server",
                              "serviceType": 7 if wired else 6, "result": 0},
                "address": {"uniqueId": field(unique, 12)[:4], "address": address.upper()} if valid else None,
                "gone": {"uniqueId": field(gone, 8)[:4], "serviceType": 7 if wired else 6}}
        cases.append(({"friendlyName": name, "btAddress": address}, connect, disconnect, want))
    return cases


def report_run(head, cases, differences):
    """Each connection of `report_cases` in turn: the phone set, the connect
    request, the HMI's capabilities when the service asks for them, the
    reports, the disconnect request and its report."""
    def fields(message, names):
        return {k: message[k] for k in names}
    for phone, connect, disconnect, want in cases:
        head.phone.send({"phone": dict(phone, apps=[], attached=True)})
        head.send_from("dcm", **connect)
        head.hmi(303, "the capabilities request for %r" % connect)
        refused = head.log().count("[ML#][IPCDCManager] mobile bt macAddr is not correct!")
        head.send(id=304)
        got = {"connected": fields(head.got("dcm", "the connection report", id=3100),
                                   ("uniqueId", "friendlyName", "serviceType", "result"))}
        if want["address"] is not None:
            got["address"] = fields(head.got("dcm", "the phone's address", id=3102), ("uniqueId", "address"))
        else:
            wait_until(lambda: head.log().count("[ML#][IPCDCManager] mobile bt macAddr is not correct!") > refused,
                       "the phone's address %r refused" % phone["btAddress"])
            got["address"] = None
        gone = head.log().count("disconnecting by Manager or UnPlugging")
        head.send_from("dcm", **disconnect)
        got["gone"] = fields(head.got("dcm", "the disconnection report", id=3101), ("uniqueId", "serviceType"))
        wait_until(lambda: head.log().count("disconnecting by Manager or UnPlugging") > gone, "the disconnection")
        if got != want:
            differences.append("connection of %r, phone %r: got %r, sent %r" % (connect, phone, got, want))


def dcm_got(segment):
    got = {}
    for op in ("networkDeviceConnected", "networkDeviceDisconnected"):
        calls = [c["args"] for c in segment if c["op"] == op]
        got[op] = calls[-1] if calls else None
    return got


# ---- the run ----------------------------------------------------------------

def make_links():
    for name, address in LINKS.items():
        if name == "lo":
            continue
        if subprocess.run(["ip", "link", "add", name, "type", "dummy"], stderr=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["ip", "link", "add", name, "type", "bridge"], check=True)
        subprocess.run(["ip", "addr", "add", address + "/24", "dev", name], check=True)
        subprocess.run(["ip", "link", "set", name, "up"], check=True)


def run(head, cases, first_mark):
    """Sends every case with its marker, in batches; the record segment of
    each case and every line the peers printed meanwhile."""
    start = len(head.record())
    head.backlog = []  # what the peers printed before belongs to no case
    printed = []
    mark = first_mark
    for first in range(0, len(cases), BATCH):
        batch = cases[first:first + BATCH]
        text = ""
        for _, lines, _, _ in batch:
            mark += 1
            text += "".join(line + "\n" for line in lines) + hmi_line({"id": 33, "surfaceId": str(mark)}) + "\n"
        head.peers.stdin.write(text)
        head.peers.stdin.flush()
        last = mark
        wait_until(lambda: any(c["op"] == "setSurface" and c["args"] == [last] for c in head.record()[start:]),
                   "the service took the messages up to surface id %d" % last, seconds=60)
    # kipc_peers answers each line once the broker has taken its packet: all
    # answers are due once the service has recorded the last mark.
    sent = sum(len(lines) + 1 for _, lines, _, _ in cases)
    answers = 0
    deadline = time.monotonic() + headunit_e2e.scaled(30)
    while answers < sent and time.monotonic() < deadline:
        try:
            line = head.lines.get(timeout=headunit_e2e.scaled(1))
        except queue.Empty:
            continue
        printed.append(line)
        answers += "sent" in line or "error" in line
    printed += head.backlog
    head.backlog = []
    refused = [line for line in printed if "error" in line or ("sent" in line and line["result"] != 1)]
    check(answers == sent and not refused, "kipc_peers sent %d of %d: %r" % (answers, sent, refused[:3]))
    # Segment k holds what the service did between markers k - 1 and k.
    segments = [[]]
    for call in head.record()[start:]:
        if call["op"] == "setSurface" and call["args"] == [first_mark + len(segments)]:
            segments.append([])
        else:
            segments[-1].append(call)
    return segments[:len(cases)], printed, mark


def collect(head, printed, done):
    """Adds what the peers print to `printed` until `done(printed)`: the
    service sent its answers before it took the last marker, but kipc_peers
    prints each peer's packets from a thread of its own."""
    deadline = time.monotonic() + headunit_e2e.scaled(30)
    while not done(printed) and time.monotonic() < deadline:
        try:
            printed.append(head.lines.get(timeout=headunit_e2e.scaled(1)))
        except queue.Empty:
            continue


def log_lines(head, mark, text, expected):
    """The service's trace lines after offset `mark` that hold `text`, once
    `expected` of them are there (or the bound passed)."""
    def lines():
        return [line for line in head.log()[mark:].splitlines() if text in line]
    headunit_e2e.poll(lambda: len(lines()) >= expected, headunit_e2e.WAIT_SECONDS)
    return lines()


def parted(what, got, sent):
    """A difference of two sequences: where they first part, then both."""
    at = next((i for i, (g, w) in enumerate(zip(got, sent)) if g != w), min(len(got), len(sent)))
    return "%s: %d items got, %d sent; from item %d on got %r, sent %r\n  got  %r\n  sent %r" % (
        what, len(got), len(sent), at, got[at:at + 3], sent[at:at + 3], got, sent)


def describe(case):
    kind, lines, _, _ = case
    return "%s: %s" % (kind, " | ".join(line[:160] for line in lines))


GOT = {"touch": touch_got, "capabilities": capabilities_got, "surface": surface_got, "dcm": dcm_got,
       "can": can_got, "notification": notification_got, "terminate": terminate_got,
       "resolution": resolution_got, "hands-free": hands_free_got, "key": key_got, "screen": screen_got}


def compare(cases, segments, differences):
    for case, segment in zip(cases, segments):
        got = GOT[case[0]](segment)
        want = case[2]
        wrong = {k: (got.get(k), want[k]) for k in got if got.get(k) != want.get(k)}
        if wrong:
            differences.append("%s\n  %s" % (describe(case), "; ".join("%s: got %r, sent %r" % (k, g, w)
                                                                       for k, (g, w) in wrong.items())))


def differential(args):
    rng = random.Random(20261219)
    make_links()
    sim = []

    def start_sim(head):
        sim.append(headunit_e2e.Simulator(args.headunit_sim, mirrorlink_e2e.WORK + "/requests.jsonl",
                                          mirrorlink_e2e.WORK + "/sim.log"))
    try:
        head = mirrorlink_e2e.Head(args, scale=100, before_start=start_sim)
    except BaseException:
        for simulator in sim:
            simulator.process.kill()
        raise
    differences = []
    total = 0
    try:
        # The device-connection manager's requests and the capabilities,
        # before any phone: no connection of a phone takes the reports.
        log_mark = len(head.log())
        dcm = dcm_cases(rng)
        segments, printed, mark = run(head, dcm, MARK_BASE)
        compare(dcm, segments, differences)

        def answered(lines):
            def count(**fields):
                return len([m for m in lines if all(m.get(k) == v for k, v in fields.items())])
            present = len([c for c in dcm if c[2]["link"] is not None])
            return count(to="dcm", id=3101) >= len(dcm) and count(to="network", enable=1) >= present and \
                count(to="hmi", id=303) >= present and count(to="dcm", id=3100) >= len(dcm) - present
        collect(head, printed, answered)
        enables = [m for m in printed if m.get("to") == "network" and m.get("enable") == 1]
        links = [c for c in dcm if c[2]["link"] is not None]
        got_links = [m["address"] for m in enables]
        if got_links != [c[2]["link"] for c in links]:
            differences.append(parted("network enables", got_links, [c[2]["link"] for c in links]))
        asks = [m for m in printed if m.get("to") == "hmi" and m.get("id") == 303]
        if len(asks) != len(links) or any(m["text"] != "TRUE" for m in asks):
            differences.append("capability requests: got %r for %d links" % (asks, len(links)))
        failed = [m for m in printed if m.get("to") == "dcm" and m.get("id") == 3100]
        want_failed = [c[2]["uniqueId"] for c in dcm if c[2]["link"] is None]
        if [(m["uniqueId"], m["result"]) for m in failed] != [(u, 1) for u in want_failed]:
            differences.append(parted("connection results", [(m["uniqueId"], m["result"]) for m in failed],
                                      [(u, 1) for u in want_failed]))
        gone = [{"uniqueId": m["uniqueId"], "serviceType": m["serviceType"]} for m in printed
                if m.get("to") == "dcm" and m.get("id") == 3101]
        if gone != [c[2]["gone"] for c in dcm]:
            differences.append(parted("disconnections", gone, [c[2]["gone"] for c in dcm]))
        wireless = [c[2]["wireless"] for c in dcm if c[2]["wireless"] is not None]
        said = [line.split("ipaddress = ", 1)[1] for line in log_lines(
            head, log_mark, "eSOLVARIN_TECH_MIRRORLINK_WIRELESS, ipaddress = ", len(wireless))]
        if said != wireless:
            differences.append(parted("wireless address texts", said, wireless))
        total += len(dcm)

        log_mark = len(head.log())
        capabilities = capability_cases(rng, 150)
        segments, _, mark = run(head, capabilities, mark)
        compare(capabilities, segments, differences)
        surfaces = surface_cases(rng, 200, mark)
        segments, _, mark = run(head, surfaces, mark)
        compare(surfaces, segments, differences)
        total += len(surfaces)
        want_flags = [c[2]["notifications"] for c in capabilities if c[2]["notifications"] is not None]
        flags = [line.rsplit("= ", 1)[1] == "1" for line in log_lines(
            head, log_mark, "[ML#][CoreManager] setNotificationEnabled = ", len(want_flags))]
        if flags != want_flags:
            differences.append(parted("notifications flags", flags, want_flags))
        total += len(capabilities)

        # Screen owners while no phone is there.
        alone = ScreenModel(PHONE_APPS, None, driving=False, running=False)
        screens, _, want_hmi = screen_cases(rng, 40, mark, alone, owners_only=True)
        mark = run_screens(head, screens, mark, want_hmi, "without a phone", differences)
        total += len(screens)

        # Touches reach the core while an application's surface is shown.
        head.connect(PHONE_APPS)
        head.hmi(305)
        head.update_applist()
        head.hmi(300)
        # The connection counts as running only once the list is sent.
        head.settle_phone()
        # Screen owners before any launch: nothing shown to take back, no
        # application to show.
        fresh = ScreenModel(PHONE_APPS, None, driving=False)
        fresh.shown = fresh.launched = False
        screens, _, want_hmi = screen_cases(rng, 30, mark, fresh, owners_only=True)
        mark = run_screens(head, screens, mark, want_hmi, "connected, before any launch", differences)
        total += len(screens)
        head.send(id=33, surfaceId="12")
        record_mark = len(head.record())
        head.send(id=307, appId=0x1A03)
        head.wait_call("showReq", ["0x1A03"], record_mark)
        # The brand whose head unit follows the vehicle's day/night signal
        # (coding byte 0x35), then touch frames and CAN packets mixed.
        head.send_from("diag", diagId="0x600", data="35")
        touches = touch_cases(rng, args.touches)
        for at in sorted(rng.sample(range(len(touches)), len(touches) // 10), reverse=True):
            touches.insert(at, can_case(rng))
        segments, _, mark = run(head, touches, mark)
        compare(touches, segments, differences)
        total += len(touches)

        # The phone shows its notifications, the HMI answers them.
        head.send(id=312, enabled=1)
        shown, requests = notification_cases(rng, 60)
        for at in sorted(rng.sample(range(len(requests)), 30), reverse=True):
            requests.insert(at, terminate_case(rng, PHONE_APPS))
        # With the phone's voice command enabled, the hands-free state too.
        head.event("voiceCommandEnabled")
        head.wait_log("[ML#][CoreManager] isVcEnabled = 1")
        for at in sorted(rng.sample(range(len(requests)), 40), reverse=True):
            requests.insert(at, hands_free_case(rng))
        head.phone.send({"phone": {"notifications": shown}})
        for noti in shown:
            head.phone.send({"service": "notification", "event": "activeNotiEvent", "args": [noti["id"]]})
        for noti in shown:
            head.hmi(302, "notification %s shown" % noti["id"], notiId=hex_value(noti["id"]) & 0xFFFFFFFF)
        segments, _, mark = run(head, requests, mark)
        compare(requests, segments, differences)
        total += len(requests)

        resolutions = resolution_cases(rng, 40, mark)
        segments, printed, mark = run(head, resolutions, mark)
        compare(resolutions, segments, differences)
        total += len(resolutions)
        # Each of those launches said "loading" to the HMI.
        loading = [[309, 0x1A03, 2]] * len(resolutions)
        collect(head, printed, lambda lines: len(screen_hmi(lines)) >= len(loading))
        if screen_hmi(printed) != loading:
            differences.append(parted("resolutions' launches: the HMI", screen_hmi(printed), loading))

        # Keys, once the audio management has started the entertainment
        # connection.
        status, _, _ = headunit_e2e.request("POST", 49253, ENTERTAINMENT, {"status": "started"})
        check(status == 200, "the entertainment connection: %r" % status)
        head.wait_log("[ML#][AudioHoxSrcSubscriber] ENT_AMP_MIRRORLINK_MEDIA started")
        keys = [key_case(rng) for _ in range(200)]
        segments, _, mark = run(head, keys, mark)
        compare(keys, segments, differences)
        total += len(keys)

        # Screen owners, launches of every application of the phone, voice
        # keys and grants and the Bluetooth service's device status: parked,
        # driving, then with the phone's screen connection (a launch the
        # phone acknowledged) driving and parked.
        log_mark = len(head.log())
        model = ScreenModel(PHONE_APPS, resolutions[-1][2]["setSurface"][0][3:5], driving=False)
        statuses = []
        for what, driving, acknowledged in (("parked", False, None), ("driving", True, None),
                                            ("driving, screen connection", True, 0x1A03),
                                            ("parked, screen connection", False, 0x1A01)):
            if driving != model.driving:
                record_mark = len(head.record())
                headunit_e2e.request("POST", headunit_e2e.DISPLAY_SPEED_PORT, headunit_e2e.SPEED_BLOCKING_MODERATE,
                                     {"isActivated": driving})
                head.wait_call("vehicleDriving" if driving else "vehicleParking", [], record_mark)
                head.hmi(313, drive=1 if driving else 0)
                if driving:
                    # Nothing in front is certified: the HMI hears the
                    # uncertified content and goes back to its own screen.
                    head.hmi(314, uncertified=1)
                    head.hmi(314, uncertified=0)
                    head.hmi(7, bytes=[1, 5, 0])
                model.driving = driving
            if acknowledged is not None:
                head.event("launchAppAck", "0x%X" % acknowledged, 0)
                # Its handler logs the launch's end before it stores it.
                head.settle_phone()
                model.acknowledged(acknowledged)
            screens, said_bt, want_hmi = screen_cases(rng, 100 if acknowledged is None else 80, mark, model)
            mark = run_screens(head, screens, mark, want_hmi, what, differences)
            statuses += said_bt
            total += len(screens)
        # The connection reports: the phone leaves, then connects behind
        # connect requests.
        head.event("mlDisconnected")
        head.got("dcm", "the phone's disconnection", id=3101)
        reports = report_cases(rng, 8)
        report_run(head, reports, differences)
        total += 2 * len(reports)

        kept = [[int(v) for v in line.split("type = ", 1)[1].split(", status = ")] for line in log_lines(
            head, log_mark, "[ML#][CoreManager] type = ", len(statuses))]
        if kept != statuses:
            differences.append(parted("Bluetooth device status kept", kept, statuses))
    finally:
        head.close()
        sim[0].stop()
    return report("%d messages" % total, differences)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mirrorlink-service", required=True)
    parser.add_argument("--kipc-broker", required=True)
    parser.add_argument("--headunit-sim", required=True)
    parser.add_argument("--touches", type=int, default=1000)
    args = parser.parse_args()
    try:
        return differential(args)
    except Failure as failure:
        print("FAIL: %s" % failure)
    except Exception:  # a tool or a peer that broke: where, then what the processes said
        print("FAIL: %s" % traceback.format_exc())
    for name in ("service.log", "peers.log", "broker.log", "sim.log"):
        path = os.path.join(mirrorlink_e2e.WORK, name)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                print("--- %s (last lines)\n%s" % (name, "".join(f.readlines()[-30:])))
    return 1


if __name__ == "__main__":
    sys.exit(main())
