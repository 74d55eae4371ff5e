"""The Apple device's start-up on the iAP2 control session for the fake
Apple device: identification and authentication, written from the
messages' wire tables alone (nothing of the head unit's code).

After the link is synchronised the device sends StartIdentification
(0x1D00). It decodes the accessory's IdentificationInformation (0x1D01)
parameter by parameter into one event "iap2_identification" (with the
problems it finds in it) and answers by --iap2-identify:
  accept | reject-params:<ids> | reject-sent:<message ids> |
  reject-received:<message ids> | reject-general | silent
(ids comma-separated, decimal or 0x hex); --iap2-accept-after <n> accepts
after n rejections. A malformed parameter is rejected whatever the rule.

Authentication by --iap2-auth ok | fail | serial | no-challenge-param |
silent: RequestAuthenticationCertificate (0xAA00; with parameter 0 for
"serial"), the certificate (0xAA01) parsed ("iap2_certificate" with subject
and serial number) or its serial number (0xAA06, "iap2_certificate_serial"),
RequestAuthenticationChallengeResponse (0xAA02) with 32 random bytes (no
parameter for "no-challenge-param"), the response (0xAA03) verified as an
RSASSA-PKCS1-v1_5 SHA-1 signature with the certificate's key
("iap2_challenge_verified"), then AuthenticationSucceeded (0xAA05) or, when
verification failed or with "fail", AuthenticationFailed (0xAA04).
--iap2-order auth-first (default) ends authentication before
IdentificationAccepted (0x1D02) is sent, accept-first sends it first.

After acceptance: DeviceInformationUpdate (0x4E09) with --device-name, the
further device information of iap2_features.py, and DeviceUUIDNotification
(0x4E0C) with --device-uuid; that module also answers USB device-mode
audio, carries External Accessory sessions and resets the link on a
chosen message. Every control message
from the accessory is one event "iap2_msg" (id and parameters).

Commands: msg <id> <parameters as JSON> (a list of [id, value]: a text, a
"hex:..." string, a number as "u8:<n>" (also u16, u32, u64 and signed s8
to s64: big-endian in that width), null for an empty parameter, or a list
for a nested group); power-update <JSON object of parameter id to number>.
"""

import json
import os

import iap2_features
import iap2_message

try:
    from cryptography import x509
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
except ImportError:  # reported when a certificate arrives
    x509 = None

START_IDENTIFICATION = 0x1D00
IDENTIFICATION_INFORMATION = 0x1D01
IDENTIFICATION_ACCEPTED = 0x1D02
IDENTIFICATION_REJECTED = 0x1D03
CANCEL_IDENTIFICATION = 0x1D05
REQUEST_CERTIFICATE = 0xAA00
CERTIFICATE = 0xAA01
REQUEST_CHALLENGE_RESPONSE = 0xAA02
CHALLENGE_RESPONSE = 0xAA03
AUTHENTICATION_FAILED = 0xAA04
AUTHENTICATION_SUCCEEDED = 0xAA05
CERTIFICATE_SERIAL = 0xAA06
DEVICE_INFORMATION_UPDATE = 0x4E09
DEVICE_UUID_NOTIFICATION = 0x4E0C
POWER_UPDATE = 0xAE01

# Member tables: id -> (name, kind, repeats). Kinds: text, u8, u16, ids,
# empty (a flag), hex (raw bytes), and group tables.
EAP = {0: ("identifier", "u8", False), 1: ("name", "text", False), 2: ("match_action", "u8", False),
       3: ("native_transport_component", "u16", False), 4: ("carplay", "empty", False)}
COMPONENT = {0: ("identifier", "u16", False), 1: ("name", "text", False)}
TRANSPORT = {**COMPONENT, 2: ("iap2", "empty", False)}
USB_DEVICE = {**TRANSPORT, 3: ("sample_rates", "u8", True)}
USB_HOST = {**TRANSPORT, 3: ("carplay_interface", "u8", False), 4: ("carplay", "empty", False)}
BLUETOOTH = {**TRANSPORT, 3: ("mac", "hex", False)}
WIRELESS_CARPLAY = {**TRANSPORT, 4: ("carplay", "empty", False)}
HID = {**COMPONENT, 2: ("function", "u8", False)}
USB_HOST_HID = {**HID, 3: ("usb_host_component", "u16", False), 4: ("usb_host_interface", "u16", False)}
BLUETOOTH_HID = {**HID, 3: ("bluetooth_component", "u16", False)}
LOCATION = dict(COMPONENT)  # empty parameters 17 + bit follow as "flags"
VEHICLE_INFORMATION = {**COMPONENT, 6: ("display_name", "text", False), 8: ("maps_display_name", "text", False),
                       2: ("engine_types", "u8", True)}
VEHICLE_STATUS = dict(COMPONENT)  # empty parameters follow as "flags"
ROUTE_GUIDANCE = {**COMPONENT,
    2: ("max_current_road_name_length", "u16", False), 3: ("max_destination_name_length", "u16", False),
    4: ("max_after_maneuver_road_name_length", "u16", False), 5: ("max_maneuver_description_length", "u16", False),
    6: ("max_guidance_maneuver_capacity", "u16", False), 7: ("max_lane_guidance_storage_capacity", "u16", False)}
FLAG_GROUPS = ("location", "vehicle_status")

IDENTIFICATION = {
    0: ("name", "text", False), 1: ("model_identifier", "text", False), 2: ("manufacturer", "text", False),
    3: ("serial_number", "text", False), 4: ("firmware_version", "text", False),
    5: ("hardware_version", "text", False), 34: ("product_plan_uuid", "text", False),
    6: ("messages_sent", "ids", False), 7: ("messages_received", "ids", False),
    8: ("power_providing_capability", "u8", False), 9: ("maximum_current_drawn", "u16", False),
    10: ("external_accessory_protocols", EAP, True), 11: ("app_match_team_id", "text", False),
    12: ("current_language", "text", False), 13: ("supported_languages", "text", True),
    15: ("usb_device_transports", USB_DEVICE, True), 16: ("usb_host_transports", USB_HOST, True),
    17: ("bluetooth_transports", BLUETOOTH, True), 24: ("wireless_carplay_transports", WIRELESS_CARPLAY, True),
    18: ("iap2_hid", HID, True), 23: ("usb_host_hid", USB_HOST_HID, True), 29: ("bluetooth_hid", BLUETOOTH_HID, True),
    22: ("location", LOCATION, True), 20: ("vehicle_information", VEHICLE_INFORMATION, True),
    21: ("vehicle_status", VEHICLE_STATUS, True), 30: ("route_guidance", ROUTE_GUIDANCE, True),
}
REQUIRED = (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12)
WIDTHS = {"u8": 1, "u16": 2}


def parse_ids(text):
    return [int(v, 0) for v in text.split(",") if v.strip()]


def decode_value(kind, data, where, problems):
    """One parameter's value by its kind; problems get what does not fit."""
    if kind == "text":
        if not data.endswith(b"\x00") or b"\x00" in data[:-1]:
            problems.append("%s: text without its one terminating NUL" % where)
            data = data.split(b"\x00")[0] + b"\x00"
        try:
            return data[:-1].decode("utf-8")
        except UnicodeDecodeError:
            problems.append("%s: not UTF-8" % where)
            return data[:-1].hex().upper()
    if kind in WIDTHS:
        if len(data) != WIDTHS[kind]:
            problems.append("%s: %d bytes for a %s" % (where, len(data), kind))
            return None
        return int.from_bytes(data, "big")
    if kind == "ids":
        if len(data) % 2:
            problems.append("%s: odd length of a message id list" % where)
        return ["0x%04X" % int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data) - 1, 2)]
    if kind == "empty":
        if data:
            problems.append("%s: data in a flag parameter" % where)
        return True
    return data.hex().upper()


def decode_table(table, params, where, problems, flags_name=None):
    """Parameters by a member table into a dict; repeated members as lists."""
    out = {}
    for pid, data in params:
        entry = table.get(pid)
        if entry is None:
            if flags_name and not data:
                out.setdefault(flags_name, []).append(pid)
            else:
                out.setdefault("unknown", []).append([pid, data.hex().upper()])
            continue
        name, kind, repeats = entry
        path = "%s.%s" % (where, name) if where else name
        if isinstance(kind, dict):
            rc, members = iap2_message.decode_params(data)
            if rc != iap2_message.OK:
                problems.append("%s: malformed group" % path)
                continue
            value = decode_table(kind, members, path, problems,
                                 "flags" if name in FLAG_GROUPS else None)
            for member in ("identifier", "name"):
                if member not in value and member in [v[0] for v in kind.values()]:
                    problems.append("%s: no %s" % (path, member))
        else:
            value = decode_value(kind, data, path, problems)
        if repeats:
            out.setdefault(name, []).append(value)
        elif name in out:
            problems.append("%s: given twice" % path)
        else:
            out[name] = value
    return out


def decode_identification(params):
    """(decoded parameters, problems, ids of the faulty top-level parameters)."""
    problems = []
    faulty = []
    for pid, data in params:
        before = len(problems)
        decode_table({pid: IDENTIFICATION[pid]} if pid in IDENTIFICATION else {}, [(pid, data)], "", problems)
        if len(problems) > before:
            faulty.append(pid)
    decoded = decode_table(IDENTIFICATION, params, "", [], None)
    given = {pid for pid, _ in params}
    for pid in REQUIRED:
        if pid not in given:
            problems.append("missing %s" % IDENTIFICATION[pid][0])
            faulty.append(pid)
    return decoded, problems, sorted(set(faulty))


# "u16:300": a number big-endian in that many bytes ("s": signed).
NUMBER_WIDTHS = {"u8": 1, "u16": 2, "u32": 4, "u64": 8, "s8": 1, "s16": 2, "s32": 4, "s64": 8}


def encode_json_params(items):
    """msg parameters from JSON: [id, value] pairs."""
    out = []
    for pid, value in items:
        if value is None:
            data = b""
        elif isinstance(value, list):
            data = encode_json_params(value)
        elif isinstance(value, str) and value.startswith("hex:"):
            data = bytes.fromhex(value[4:])
        elif isinstance(value, str) and value.split(":", 1)[0] in NUMBER_WIDTHS:
            kind, number = value.split(":", 1)
            data = int(number, 0).to_bytes(NUMBER_WIDTHS[kind], "big", signed=kind.startswith("s"))
        elif isinstance(value, str):
            data = value.encode("utf-8") + b"\x00"
        else:
            raise ValueError("parameter %s: a text, \"hex:...\", \"u8:<n>\" (u16, u32, u64, s8 to s64), null or a list"
                             % pid)
        out.append((int(pid), data))
    return out


# PowerUpdate parameters: id -> width.
POWER_WIDTHS = {0: 2, 1: 1, 2: 1, 4: 1, 5: 1, 6: 2}


class Iap2Control:
    def __init__(self, args, link, emit, audio=None):
        self.link = link
        self.features = iap2_features.Iap2Features(args, self, emit, audio)
        self.emit = emit
        self.identify = args.iap2_identify or "accept"
        self.accept_after = args.iap2_accept_after
        self.auth = args.iap2_auth or "ok"
        self.order = args.iap2_order
        self.device_name = args.device_name
        self.device_uuid = args.device_uuid
        link.on_synced = self.start
        link.on_data = self.data
        self.reset()

    def reset(self):
        self.buffer = b""
        self.rejections = 0
        self.auth_state = "idle"   # idle, running, done
        self.auth_ok = False
        self.accept_due = False
        self.accepted = False
        self.certificate = None
        self.challenge = None

    # --- sending -------------------------------------------------------------
    def send(self, message_id, params=()):
        session = self.link.control_session()
        if session is None:
            self.emit("iap2_error", text="no control session")
            return
        self.link.send(session, iap2_message.encode(message_id, params))

    # --- the start-up ----------------------------------------------------------
    def start(self):
        self.reset()
        self.features.link_started()
        self.send(START_IDENTIFICATION)

    def data(self, session, payload):
        """Control-session payloads: messages may span packets."""
        if session != self.link.control_session():
            self.features.session_data(session, payload)
            return
        self.buffer += payload
        while len(self.buffer) >= 6:
            length = int.from_bytes(self.buffer[2:4], "big")
            if self.buffer[:2] != b"\x40\x40" or length < 6:
                self.emit("iap2_error", text="undecodable control bytes %s" % self.buffer.hex().upper())
                self.buffer = b""
                return
            if length > len(self.buffer):
                return
            rc, decoded = iap2_message.decode(self.buffer[:length])
            self.buffer = self.buffer[length:]
            if rc != iap2_message.OK:
                self.emit("iap2_error", text="undecodable control message (%d)" % rc)
                continue
            self.message(*decoded)

    def message(self, message_id, params):
        self.emit("iap2_msg", **iap2_message.describe(message_id, params))
        if not self.features.take(message_id, params):
            return
        self.features.message(message_id, params)
        if message_id == IDENTIFICATION_INFORMATION:
            self.identification(params)
        elif message_id == CERTIFICATE:
            self.on_certificate(params)
        elif message_id == CERTIFICATE_SERIAL:
            data = dict(params).get(0, b"")
            self.emit("iap2_certificate_serial", serial=data.hex().upper())
            self.challenge_request()
        elif message_id == CHALLENGE_RESPONSE:
            self.on_challenge_response(params)
        elif message_id == CANCEL_IDENTIFICATION:
            self.emit("iap2_identification_cancelled")

    def identification(self, params):
        decoded, problems, faulty = decode_identification(params)
        self.emit("iap2_identification", params=decoded, problems=problems)
        mode, _, arg = self.identify.partition(":")
        if mode == "silent":
            return
        reject = None
        if faulty:
            reject = [(pid, b"") for pid in faulty]
        elif mode != "accept" and (self.accept_after is None or self.rejections < self.accept_after):
            if mode == "reject-params":
                reject = [(pid, b"") for pid in parse_ids(arg)]
            elif mode == "reject-sent":
                reject = [(6, b"".join(i.to_bytes(2, "big") for i in parse_ids(arg)))]
            elif mode == "reject-received":
                reject = [(7, b"".join(i.to_bytes(2, "big") for i in parse_ids(arg)))]
            else:
                reject = []
        if reject is not None:
            self.rejections += 1
            self.emit("iap2_identification_rejected", params=[pid for pid, _ in reject], count=self.rejections)
            self.send(IDENTIFICATION_REJECTED, reject)
            return
        if self.order == "accept-first":
            self.accept()
            self.authenticate()
        else:
            self.accept_due = True
            self.authenticate()
            if self.auth_state == "done":
                self.accept_if_due()

    def accept(self):
        if self.accepted:
            return
        self.accepted = True
        self.send(IDENTIFICATION_ACCEPTED)
        self.features.accepted()
        self.features.device_information(self.device_name, self.device_uuid)

    def accept_if_due(self):
        if self.accept_due and self.auth_ok:
            self.accept_due = False
            self.accept()

    # --- authentication ----------------------------------------------------------
    def authenticate(self):
        if self.auth_state != "idle":
            return
        if self.auth == "silent":
            return
        self.auth_state = "running"
        self.send(REQUEST_CERTIFICATE, [(0, b"")] if self.auth == "serial" else [])

    def on_certificate(self, params):
        data = dict(params).get(0, b"")
        self.certificate = None
        if x509 is None:
            self.emit("iap2_error", text="python3-cryptography is missing: certificate not read")
        else:
            try:
                self.certificate = x509.load_der_x509_certificate(data)
                self.emit("iap2_certificate", subject=self.certificate.subject.rfc4514_string(),
                          serial=str(self.certificate.serial_number), bytes=len(data))
            except ValueError as error:
                self.emit("iap2_certificate", error=str(error), bytes=len(data))
        self.challenge_request()

    def challenge_request(self):
        self.challenge = os.urandom(32)
        if self.auth == "no-challenge-param":
            self.send(REQUEST_CHALLENGE_RESPONSE)
        else:
            self.send(REQUEST_CHALLENGE_RESPONSE, [(0, self.challenge)])

    def on_challenge_response(self, params):
        signature = dict(params).get(0, b"")
        verified = None
        if self.certificate is not None:
            try:
                self.certificate.public_key().verify(signature, self.challenge, padding.PKCS1v15(), hashes.SHA1())
                verified = True
            except (InvalidSignature, ValueError, TypeError):
                verified = False
        self.emit("iap2_challenge_verified", verified=verified)
        self.auth_state = "done"
        if self.auth == "fail" or verified is False:
            self.send(AUTHENTICATION_FAILED)
            self.accept_due = False
            return
        self.auth_ok = True
        self.send(AUTHENTICATION_SUCCEEDED)
        self.accept_if_due()

    # --- commands -------------------------------------------------------------------
    def command(self, verb, rest):
        """Standard-input commands; False when verb is not one of them."""
        if verb == "msg":
            words = rest.split(None, 1)
            params = encode_json_params(json.loads(words[1])) if len(words) > 1 else []
            self.send(int(words[0], 0), params)
        elif verb == "power-update":
            values = json.loads(rest)
            self.send(POWER_UPDATE, [(int(k), int(v).to_bytes(POWER_WIDTHS.get(int(k), 1), "big"))
                                     for k, v in values.items()])
        else:
            return self.features.command(verb, rest)
        return True
