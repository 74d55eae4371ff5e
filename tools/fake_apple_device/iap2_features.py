"""What the fake Apple device says after the iAP2 start-up, written from the
messages' wire tables alone (nothing of the head unit's code).

Device information after IdentificationAccepted (and again with the
command device-info): DeviceInformationUpdate (0x4E09, --device-name),
DeviceLanguageUpdate (0x4E0A, --device-language), DeviceTimeUpdate
(0x4E0B, --device-time <seconds>,<tz minutes>,<dst minutes>: 8, 2 and 1
bytes), WirelessCarPlayUpdate (0x4E0D, --wireless-carplay <status>),
DeviceTransportIdentifier (0x4E0E, --transport-ids <bt>,<usb>: parameter 0
the Bluetooth identifier, parameter 1 the USB identifier, both texts) and DeviceUUIDNotification (0x4E0C, --device-uuid). The time update
is announced with the wall-clock time it was sent ("device_time_sent").

bt-update <component> <profiles>: BluetoothConnectionUpdate (0x4E04), the
component id and a group of the connected profiles (comma-separated ids,
"-" for none).

USB device-mode audio: StartUSBDeviceModeAudio (0xDA00) is answered with
USBDeviceModeAudioInformation (0xDA01, --usb-audio-rate-code) and starts
the audio channel; StopUSBDeviceModeAudio (0xDA02) is announced
("usb_audio_stop"); usb-audio-rate <code> sends a new report.

External Accessory: ea-start <protocol id> <session> sends
StartExternalAccessoryProtocolSession (0xEA00), ea-stop <session>
StopExternalAccessoryProtocolSession (0xEA01), ea-send <session>
<hex>|@<file> the bytes on the link's External Accessory session, each
packet led by the 2-byte session id and cut to the accessory's maximum
packet length. What the accessory sends there is counted per session
("ea_data": packet bytes, total, SHA-256 of everything so far); its
ExternalAccessoryProtocolSessionStatus (0xEA03) and RequestAppLaunch
(0xEA02) are announced ("ea_status", "app_launch").

--iap2-rst-on <message id>[:<times>]: the link is reset (RST) instead of
taking that message, on the first <times> links (default 1).
"""

import hashlib
import time

import iap2_accessory_features
import iap2_device_features
import iap2_hid
import iap2_media
import iap2_message

DEVICE_INFORMATION_UPDATE = 0x4E09
DEVICE_LANGUAGE_UPDATE = 0x4E0A
DEVICE_TIME_UPDATE = 0x4E0B
DEVICE_UUID_NOTIFICATION = 0x4E0C
WIRELESS_CARPLAY_UPDATE = 0x4E0D
DEVICE_TRANSPORT_IDENTIFIER = 0x4E0E
BLUETOOTH_CONNECTION_UPDATE = 0x4E04
START_USB_AUDIO = 0xDA00
USB_AUDIO_INFORMATION = 0xDA01
STOP_USB_AUDIO = 0xDA02
START_EA_SESSION = 0xEA00
STOP_EA_SESSION = 0xEA01
REQUEST_APP_LAUNCH = 0xEA02
EA_SESSION_STATUS = 0xEA03
EA_SESSION_TYPE = 2


def text(value):
    return value.encode("utf-8") + b"\x00"


def number(value, width):
    return int(value).to_bytes(width, "big", signed=int(value) < 0)


class Iap2Features:
    def __init__(self, args, control, emit, audio):
        self.control = control
        self.emit = emit
        self.audio = audio
        self.args = args
        self.rate_code = args.usb_audio_rate_code
        self.rst_id = None
        self.rst_left = 0
        if args.iap2_rst_on:
            message, _, times = args.iap2_rst_on.partition(":")
            self.rst_id = int(message, 0)
            self.rst_left = int(times or "1")
        self.links = 0
        self.rst_this_link = False
        self.received = {}  # EA session -> [bytes, sha256]
        self.accessory = iap2_accessory_features.AccessoryFeatures(control, emit)
        self.media = iap2_media.Iap2Media(args, control, emit)
        self.hid = iap2_hid.Iap2Hid(args, control, emit, self.media)
        self.device_features = iap2_device_features.DeviceFeatures(control, self.media, emit)

    def link_started(self):
        """A new link came up: the reset rule counts links."""
        self.links += 1
        self.rst_this_link = self.rst_id is not None and self.links <= self.rst_left
        self.received = {}
        self.media.reset()
        self.hid.reset()

    def take(self, message_id, params):
        """Before the start-up sees a message: False when the link was reset instead."""
        if self.rst_this_link and message_id == self.rst_id:
            self.rst_this_link = False
            self.emit("iap2_rst_sent", id="0x%04X" % message_id, link=self.links)
            self.control.link.command("iap2-rst", "")
            # The accessory starts over with a probe and a SYN.
            self.control.link.reset()
            return False
        return True

    def accepted(self):
        """IdentificationAccepted went out: what a device says first."""
        self.hid.accepted()

    def poll(self):
        """Timed work of the loop (held HID keys): seconds until the next, or None."""
        return self.hid.poll()

    # --- device information -------------------------------------------------
    def device_information(self, name=None, uuid=None):
        a = self.args
        send = self.control.send
        if name is not None:
            send(DEVICE_INFORMATION_UPDATE, [(0, text(name))])
        if a.device_language is not None:
            send(DEVICE_LANGUAGE_UPDATE, [(0, text(a.device_language))])
        if a.device_time is not None:
            seconds, zone, dst = (int(v) for v in a.device_time.split(","))
            self.emit("device_time_sent", wall=time.time())
            send(DEVICE_TIME_UPDATE, [(0, number(seconds, 8)), (1, number(zone, 2)), (2, number(dst, 1))])
        if a.wireless_carplay is not None:
            send(WIRELESS_CARPLAY_UPDATE, [(0, number(a.wireless_carplay, 1))])
        if a.transport_ids is not None:
            bt, usb = a.transport_ids.split(",", 1)
            send(DEVICE_TRANSPORT_IDENTIFIER, [(0, text(bt)), (1, text(usb))])
        if uuid is not None:
            send(DEVICE_UUID_NOTIFICATION, [(0, text(uuid))])

    # --- messages from the accessory ---------------------------------------------
    def message(self, message_id, params):
        if self.accessory.message(message_id, params) or self.media.message(message_id, params) \
                or self.hid.message(message_id, params):
            return
        if message_id == START_USB_AUDIO:
            self.usb_audio_information(self.rate_code)
            if self.audio:
                self.audio.go()
        elif message_id == STOP_USB_AUDIO:
            self.emit("usb_audio_stop")
        elif message_id == EA_SESSION_STATUS:
            values = dict(params)
            self.emit("ea_status", session=int.from_bytes(values.get(0, b""), "big"),
                      status=int.from_bytes(values.get(1, b""), "big"))
        elif message_id == REQUEST_APP_LAUNCH:
            values = dict(params)
            bundle = values.get(0, b"")
            self.emit("app_launch", bundle=bundle.split(b"\x00")[0].decode("utf-8", "replace"),
                      empty=len(bundle) == 0, alert=int.from_bytes(values.get(1, b""), "big"))

    def usb_audio_information(self, code):
        self.control.send(USB_AUDIO_INFORMATION, [(0, number(code, 1))])

    def ea_session(self):
        for s in (self.control.link.answer or {}).get("sessions", []):
            if s["type"] == EA_SESSION_TYPE:
                return s["id"]
        return None

    def session_data(self, session, payload):
        """A packet of a session other than control."""
        if session == self.media.ft_session()[0]:
            self.media.file_transfer(payload)
            return
        if session != self.ea_session():
            return
        if len(payload) < 2:
            self.emit("iap2_error", text="EA packet without its session id")
            return
        sid = int.from_bytes(payload[:2], "big")
        entry = self.received.setdefault(sid, [0, hashlib.sha256()])
        entry[0] += len(payload) - 2
        entry[1].update(payload[2:])
        self.emit("ea_data", session=sid, bytes=len(payload) - 2, total=entry[0], sha256=entry[1].hexdigest())

    def ea_send(self, sid, data):
        session = self.ea_session()
        if session is None:
            raise ValueError("no External Accessory session on the link")
        piece = max(1, self.control.link.host()["maxlen"] - 12)
        head = number(sid, 2)
        for at in range(0, len(data), piece):
            self.control.link.send(session, head + data[at:at + piece])

    # --- commands --------------------------------------------------------------------
    def command(self, verb, rest):
        words = rest.split()
        if verb == "device-info":
            self.device_information(self.args.device_name, self.args.device_uuid)
        elif verb == "bt-update":
            profiles = [] if words[1] == "-" else [int(v, 0) for v in words[1].split(",")]
            group = iap2_message.encode_params([(p, b"") for p in profiles])
            self.control.send(BLUETOOTH_CONNECTION_UPDATE, [(0, number(int(words[0], 0), 2)), (1, group)])
        elif verb == "usb-audio-rate":
            self.usb_audio_information(int(words[0], 0))
        elif verb == "ea-start":
            self.control.send(START_EA_SESSION, [(0, number(int(words[0], 0), 1)), (1, number(int(words[1], 0), 2))])
        elif verb == "ea-stop":
            self.control.send(STOP_EA_SESSION, [(0, number(int(words[0], 0), 2))])
        elif verb == "ea-send":
            source = words[1]
            if source.startswith("@"):
                with open(source[1:], "rb") as f:
                    data = f.read()
            else:
                data = bytes.fromhex(source)
            self.ea_send(int(words[0], 0), data)
            self.emit("ea_sent", session=int(words[0], 0), bytes=len(data), sha256=hashlib.sha256(data).hexdigest())
        elif verb in iap2_media.COMMANDS:
            return self.media.command(verb, rest)
        elif verb in iap2_hid.COMMANDS:
            return self.hid.command(verb, rest)
        elif verb in iap2_device_features.COMMANDS:
            return self.device_features.command(verb, rest)
        else:
            return self.accessory.command(verb, rest)
        return True


COMMANDS = ("device-info", "bt-update", "usb-audio-rate", "ea-start", "ea-stop",
            "ea-send") + iap2_accessory_features.COMMANDS + iap2_media.COMMANDS + iap2_hid.COMMANDS + \
    iap2_device_features.COMMANDS


def add_arguments(parser):
    parser.add_argument("--device-language", help="DeviceLanguageUpdate sent after acceptance")
    parser.add_argument("--device-time", help="DeviceTimeUpdate after acceptance: <seconds>,<tz minutes>,<dst minutes>")
    parser.add_argument("--transport-ids", help="DeviceTransportIdentifier after acceptance: <bt address>,<usb serial>")
    parser.add_argument("--wireless-carplay", type=int, help="WirelessCarPlayUpdate status sent after acceptance")
    parser.add_argument("--usb-audio-rate-code", type=int, default=7,
                        help="sample-rate code of the USB audio information (default 7: 44100 Hz)")
    parser.add_argument("--iap2-rst-on", help="<message id>[:<times>]: reset the link when that message arrives, "
                                              "on the first <times> links")
    iap2_media.add_arguments(parser)
    iap2_hid.add_arguments(parser)
