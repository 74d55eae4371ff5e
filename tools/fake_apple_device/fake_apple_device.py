#!/usr/bin/python3
"""A scripted Apple device for the head unit's iAP tests.

It plugs itself into one accessory port and answers what the head unit
sends by a rule table:
- USB: an Apple USB device (vendor 05ac) in a umockdev testbed, with its
  sysfs attributes and a pseudo-terminal as accessory stream ("iap_stream");
  plugging adds the device (the "add" event), unplugging sends "remove" and
  hangs the stream up. The fake re-runs itself under umockdev-wrapper; the
  process under test runs with umockdev's preload and the UMOCKDEV_DIR the
  fake prints.
- Bluetooth: listens on an AF_UNIX stream socket; unplugging closes it.
- Wi-Fi: listens on a TCP port of 127.0.0.1; unplugging closes it.

It answers the version probe (FF 55 02 00 EE 10) by --profile, records every
chunk it receives and sends with a monotonic timestamp and its decoded form
(JSON lines, --record), and reads commands on standard input, one per line:
  plug | unplug | quit | mark (answers "done" only) | send <hex> | rule <json>
  audio-start | audio-params <rate>,<channels>,<bits>
  online <id> [echo|sink] | offline <id> | dpsend <id> <count> <seed>
  iap1 <lingo> <command> <payload hex|-> [tid]
Events go to standard output as JSON lines ({"event": "ready", ...},
"plugged", "unplugged", "probe", "connected", "disconnected", and "done"
once a command was carried out).

With --audio-socket it plays the device's audio channel, with
--dataport-dir its native data ports (side_channels.py).

With --iap1-device <json> it is an iAP1 device: it answers identification
and the device-information queries and authenticates the accessory
(iap1_device.py; events iap1_certificate, iap1_signature,
iap1_accessory_info), plays a now-playing list, and takes the accessory
services' commands eap-open | eap-data | eap-close | eap-ack |
loc-control | loc-get | loc-request | bt-status | acc-status
(iap1_services.py). With --library <json> as well its media library
answers the database commands (iap1_library.py; event iap1_db).

With --iap2 it runs the Apple device's side of the iAP2 link (iap2_link.py)
after answering the probe, or at once when the first bytes it reads are an
iAP2 SYN; commands iap2-send <session> <hex> | iap2-rst | iap2-slp |
iap2-eak <psn>... | iap2-repeat, events iap2_syn, iap2_synced, iap2_data,
iap2_ack, iap2_eak, iap2_retransmit, iap2_duplicate_payload, iap2_closed.
With --iap2-identify or --iap2-auth it also runs the device's start-up on
the control session (iap2_control.py): identification, authentication,
commands msg <id> <json> | power-update <json> | native-hid, events iap2_msg,
iap2_identification, iap2_certificate, iap2_challenge_verified; after
the start-up the device information, USB device-mode audio, External
Accessory sessions and link resets of iap2_features.py (commands
device-info | bt-update | usb-audio-rate | ea-start | ea-send | ea-stop),
and with --library the media library, now playing, cover art and play
commands of iap2_media.py (commands library-change | np | np-state |
np-elapsed | np-shuffle | np-repeat | np-app | np-radio | np-artwork |
np-queue | ft-fault); the HID components of iap2_hid.py (events hid_start,
hid_report, hid_stop; the media remote's keys act on now playing).

Rules (rules.py) match decoded packets and reply, acknowledge, drop, delay,
run a sequence, tell the driving test (an event line) or unplug; --rules
<file> adds rules from a JSON list. The probe profile is one rule of the
table.
"""

import argparse
import json
import os
import pty
import select
import socket
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iap1_device  # noqa: E402
import iap1_services  # noqa: E402
import iap1_side  # noqa: E402
import iap2_control  # noqa: E402
import iap2_features  # noqa: E402
import iap2_link  # noqa: E402
import iap_wire  # noqa: E402
import rules  # noqa: E402
import side_channels  # noqa: E402

APPLE_VENDOR_ID = "05ac"
PROBE = bytes.fromhex("FF550200EE10")
# Data-port readers emit from their own threads: one line at a time.
EMIT_LOCK = threading.Lock()


def emit(event, **fields):
    fields["event"] = event
    fields["t"] = time.monotonic()
    try:
        with EMIT_LOCK:
            sys.stdout.write(json.dumps(fields) + "\n")
            sys.stdout.flush()
    except (BrokenPipeError, ValueError):
        pass  # the driving process is gone; the fake ends with its standard input


class Recorder:
    """JSON lines: every chunk received and sent, and the port's events."""

    def __init__(self, path):
        self.file = open(path, "a", buffering=1) if path else None

    def write(self, **fields):
        if not self.file:
            return
        fields.setdefault("t", time.monotonic())
        self.file.write(json.dumps(fields) + "\n")


class UsbPort:
    """The Apple device in a umockdev testbed; the accessory stream is a
    pseudo-terminal whose far end the head unit opens."""

    def __init__(self, args):
        import gi
        gi.require_version("UMockdev", "1.0")
        from gi.repository import UMockdev
        self.testbed = UMockdev.Testbed.new()
        self.args = args
        self.syspath = None
        self.master = None
        self.slave = None

    def describe(self):
        return {"transport": "usb", "port": self.args.port, "umockdev_dir": self.testbed.get_root_dir()}

    def plug(self):
        self.master, self.slave = pty.openpty()
        # Raw on both ends: an echoing terminal would hand the probe back.
        tty.setraw(self.master)
        tty.setraw(self.slave)
        a = self.args
        attributes = ["idVendor", a.vendor_id, "idProduct", a.product_id, "manufacturer", a.manufacturer,
                      "product", a.product, "serial", a.serial,
                      "iap_stream", a.iap_stream or os.ttyname(self.slave)]
        if a.usb_state is not None:
            attributes += ["iap_state", str(a.usb_state)]
        if a.ncm_interface is not None:
            attributes += ["iap_ncm_if", str(a.ncm_interface)]
        properties = ["DEVTYPE", "usb_device", "ID_VENDOR_ID", a.vendor_id, "ID_MODEL_ID", a.product_id]
        # Adding the device sends its "add" event.
        self.syspath = self.testbed.add_device("usb", a.port, None, attributes, properties)

    def unplug(self):
        if self.syspath:
            self.testbed.uevent(self.syspath, "remove")
            self.testbed.remove_device(self.syspath)
            self.syspath = None
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def fds(self):
        return [self.master] if self.master is not None else []

    def readable(self, fd):
        try:
            return os.read(fd, 65536)
        except OSError:
            return b""

    def write(self, data):
        if self.master is None:
            return False
        os.write(self.master, data)
        return True

    def connected(self):
        return self.master is not None


class SocketPort:
    """Bluetooth (AF_UNIX stream socket) or Wi-Fi (TCP on 127.0.0.1): one
    connection at a time."""

    def __init__(self, args):
        self.args = args
        self.listener = None
        self.connection = None

    def describe(self):
        if self.args.transport == "bluetooth":
            return {"transport": "bluetooth", "socket": self.args.bt_socket, "address": self.args.bt_address}
        return {"transport": "wifi", "port": self.args.wifi_port}

    def plug(self):
        if self.args.transport == "bluetooth":
            if os.path.exists(self.args.bt_socket):
                os.unlink(self.args.bt_socket)
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(self.args.bt_socket)
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", self.args.wifi_port))
        self.listener.listen(4)

    def unplug(self):
        for s in (self.connection, self.listener):
            if s is not None:
                s.close()
        self.connection = self.listener = None
        if self.args.transport == "bluetooth" and os.path.exists(self.args.bt_socket):
            os.unlink(self.args.bt_socket)

    def fds(self):
        fds = []
        if self.listener is not None:
            fds.append(self.listener.fileno())
        if self.connection is not None:
            fds.append(self.connection.fileno())
        return fds

    def readable(self, fd):
        if self.listener is not None and fd == self.listener.fileno():
            connection, _ = self.listener.accept()
            if self.args.transport == "wifi":
                # Answers go out at once, as a device's: without this an
                # answer that follows one the accessory has not acknowledged
                # yet waits for its delayed acknowledgement.
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.connection is not None:
                self.connection.close()
            self.connection = connection
            emit("connected")
            return None
        try:
            data = self.connection.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.connection.close()
            self.connection = None
            emit("disconnected")
        return data

    def write(self, data):
        if self.connection is None:
            return False
        try:
            self.connection.sendall(data)
        except OSError:
            return False  # the accessory hung up; its read side reports it
        return True

    def connected(self):
        return self.connection is not None


class FakeDevice:
    def __init__(self, args):
        self.args = args
        self.port = UsbPort(args) if args.transport == "usb" else SocketPort(args)
        self.recorder = Recorder(args.record)
        # An iAP1 device speaks with transaction ids unless told otherwise.
        self.iap1 = iap1_side.Iap1Side(args.iap1_tids or ("on" if args.iap1_device else None))
        self.iap1_device = None
        if args.iap1_device:
            product = int(args.product_id, 16) if args.transport == "usb" else 0
            self.iap1_device = iap1_device.Iap1Device(args.iap1_device, product, emit, args.library)
        self.decoder = self.iap1.decoder()
        self.table = rules.RuleTable()
        self.plugged = False
        self.running = True
        self.probes = 0
        self.audio = side_channels.AudioServer(args, emit) if args.audio_socket else None
        self.dataports = side_channels.DataPorts(args, emit) if args.dataport_dir else None
        self.iap2 = iap2_link.Iap2Link(args, self.send, emit) if args.iap2 else None
        self.control = None
        if self.iap2 and (args.iap2_identify or args.iap2_auth):
            self.control = iap2_control.Iap2Control(args, self.iap2, emit, self.audio)
            if self.dataports:
                # A sink port's bytes are native HID reports.
                self.dataports.on_sink = self.control.features.hid.native_report
        elif self.iap2 and args.iap2_echo:
            # Every control-session payload back as it came (a baseline for
            # round trips over the link).
            link = self.iap2
            link.on_data = lambda session, payload: \
                link.send(session, payload) if session == link.control_session() else None
        for rule in rules.probe_rules(args.profile, garbage=bytes.fromhex(args.garbage), split=args.split,
                                      delay_ms=args.delay_ms, unplug_after=args.unplug_after):
            self.table.add(rule)
        for path in args.rules or []:
            with open(path) as f:
                for spec in json.load(f):
                    self.table.add(rules.Rule.from_json(spec))

    # --- actions the rule table calls -----------------------------------------
    def send(self, data, pause_after_ms=0):
        # Stamped before the write: the head unit may act on the bytes (start
        # a timer, say) before this thread runs again, and a timing measured
        # from the send must not start after it.
        sent_at = time.monotonic()
        if self.port.write(data):
            if self.recorder.file:
                self.recorder.write(dir="send", hex=data.hex().upper(), decoded=self.iap1.describe_sent(data),
                                    t=sent_at)
            self.iap1.note_sent(data)
        if pause_after_ms:
            time.sleep(pause_after_ms / 1000.0)

    def delay(self, milliseconds):
        time.sleep(milliseconds / 1000.0)

    def unplug(self):
        if not self.plugged:
            return
        self.port.unplug()
        self.plugged = False
        self.decoder = self.iap1.decoder()
        if self.iap2:
            self.iap2.close()
        self.recorder.write(event="unplug")
        emit("unplugged")

    def plug(self):
        if self.plugged:
            return
        self.port.plug()
        self.plugged = True
        self.recorder.write(event="plug", **self.port.describe())
        emit("plugged", **self.port.describe())

    def announce(self, name, packet):
        """A rule's event: the driving test learns that packet arrived."""
        emit(name, lingo=packet.get("lingo"), command=packet.get("command"), tid=packet.get("tid"))

    def note_probe(self):
        self.probes += 1
        emit("probe", count=self.probes)
        return self.probes

    # --- main loop --------------------------------------------------------------
    def command(self, line):
        words = line.strip().split(None, 1)
        if not words:
            return
        verb, rest = words[0], (words[1] if len(words) > 1 else "")
        if verb == "plug":
            self.plug()
        elif verb == "unplug":
            self.unplug()
        elif verb == "quit":
            self.running = False
        elif verb == "mark":
            pass  # only its "done": every event before it was sent
        elif verb == "send":
            self.send(bytes.fromhex(rest))
        elif verb == "iap1":
            try:
                self.send(self.iap1.command(rest.split()))
            except ValueError as error:
                emit("error", text="%s: %s" % (verb, error))
        elif self.iap1_device and verb in iap1_services.COMMANDS:
            try:
                self.iap1_device.services.command(verb, rest.split(), self)
            except (ValueError, IndexError, OSError) as error:
                emit("error", text="%s: %s" % (verb, error))
        elif verb == "rule":
            self.table.add(rules.Rule.from_json(json.loads(rest)), front=True)
        elif verb == "audio-start" and self.audio:
            self.audio.go()
        elif verb == "audio-params" and self.audio:
            try:
                self.audio.change_params(rest)
            except ValueError as error:
                emit("error", text="%s: %s" % (verb, error))
        elif self.iap2 and verb.startswith("iap2-"):
            try:
                if not self.iap2.command(verb, rest):
                    emit("error", text="unknown command " + verb)
            except (ValueError, IndexError) as error:
                emit("error", text="%s: %s" % (verb, error))
        elif self.control and verb in ("msg", "power-update") + iap2_features.COMMANDS:
            try:
                self.control.command(verb, rest)
            except (ValueError, IndexError, TypeError) as error:
                emit("error", text="%s: %s" % (verb, error))
        elif self.dataports and verb in ("online", "offline", "dpsend"):
            try:
                self.dataports.command(verb, rest.split())
            except (OSError, ValueError, KeyError, IndexError) as error:
                emit("error", text="%s: %s" % (verb, error))
        else:
            emit("error", text="unknown command " + verb)
        emit("done", command=verb)

    def received(self, data):
        # A probe between packets starts a new connection (after a link reset).
        probe = data.startswith(PROBE) and not (self.iap2 and self.iap2.buffer)
        if self.iap2 and not probe and (self.iap2.active or self.probes or data[:2] == b"\xff\x5a"):
            # The link's own framing from here on.
            self.recorder.write(dir="recv", hex=data.hex().upper(), decoded=iap_wire.StreamDecoder().feed(data))
            self.iap2.feed(data)
            return
        items = self.decoder.feed(data)
        self.recorder.write(dir="recv", hex=data.hex().upper(), decoded=items)
        for item in items:
            if item["codec"] != "skipped":
                # Rules come first: they can replace any of the device's answers.
                if self.table.apply(item, self) is None and self.iap1_device:
                    self.iap1_device.handle(item, self)
                if not self.plugged:
                    break

    def run(self):
        if not self.args.unplugged:
            self.plug()
        if self.audio:
            self.audio.start()
        emit("ready", **self.port.describe())
        stdin_open = True
        while self.running:
            fds = self.port.fds() + ([sys.stdin.fileno()] if stdin_open else [])
            timeout = 0.5
            if self.iap2 and self.iap2.active:
                due = self.iap2.poll()
                if due is not None:
                    timeout = min(timeout, due)
            if self.control:
                due = self.control.features.poll()
                if due is not None:
                    timeout = min(timeout, due)
            readable, _, _ = select.select(fds, [], [], timeout)
            for fd in readable:
                if fd == sys.stdin.fileno():
                    line = sys.stdin.readline()
                    if not line:
                        stdin_open = False
                        if self.args.quit_on_eof:
                            self.running = False
                    else:
                        self.command(line)
                    continue
                if fd not in self.port.fds():
                    continue
                data = self.port.readable(fd)
                if data:
                    self.received(data)
        if self.dataports:
            self.dataports.stop()
        if self.audio:
            self.audio.stop()
        self.unplug()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--transport", choices=["usb", "bluetooth", "wifi"], default="usb")
    parser.add_argument("--port", default="1-1", help="USB: sysfs name of the device (the port)")
    parser.add_argument("--vendor-id", default=APPLE_VENDOR_ID)
    parser.add_argument("--product-id", default="12a8")
    parser.add_argument("--manufacturer", default="Apple Inc.")
    parser.add_argument("--product", default="iPhone")
    parser.add_argument("--serial", default="00008030-001A2B3C4D5E6F70")
    parser.add_argument("--usb-state", type=int, help="USB: value of the iap_state attribute")
    parser.add_argument("--iap-stream", help="USB: iap_stream attribute in place of the pseudo-terminal's path")
    parser.add_argument("--ncm-interface", type=int, help="USB: value of the iap_ncm_if attribute")
    parser.add_argument("--bt-socket", default="/tmp/fake_apple_device.bt", help="Bluetooth: socket path")
    parser.add_argument("--bt-address", default="00:1B:DC:0F:AA:01")
    parser.add_argument("--wifi-port", type=int, default=49710, help="Wi-Fi: TCP port on 127.0.0.1")
    parser.add_argument("--profile", choices=sorted(rules.PROBE_PROFILES), default="iap2-echo",
                        help="answer to the version probe")
    parser.add_argument("--garbage", default="", help="hex bytes sent before the probe answer")
    parser.add_argument("--split", type=int, default=0, help="send the answer in two writes after this many bytes")
    parser.add_argument("--delay-ms", type=int, default=0, help="wait before answering a probe")
    parser.add_argument("--unplug-after", type=int, default=0, help="unplug on the Nth probe instead of answering")
    parser.add_argument("--rules", action="append", help="JSON file with a list of further rules (repeatable)")
    parser.add_argument("--iap1-tids", choices=["on", "off"],
                        help="iAP1: use transaction ids (off: short acknowledgements turn the accessory's off)")
    parser.add_argument("--library", help="JSON file of the device's media library; each protocol reads its "
                                          "own keys: the iAP1 database (iap1_library.py: tracks, videos, "
                                          "playlists) and the iAP2 media libraries and now playing "
                                          "(iap2_media.py: libraries, now_playing)")
    parser.add_argument("--iap1-device", help="JSON file describing an iAP1 device that identifies and "
                                              "authenticates the accessory (iap1_device.py)")
    parser.add_argument("--record", help="JSON-lines file of every chunk received and sent")
    parser.add_argument("--unplugged", action="store_true", help="start unplugged (wait for 'plug')")
    parser.add_argument("--quit-on-eof", action="store_true", help="end when standard input ends")
    parser.add_argument("--audio-socket", help="listen here for the head unit's audio channel")
    parser.add_argument("--audio-file", help="raw PCM played on the audio channel")
    parser.add_argument("--audio-params", default="44100,2,16", help="rate,channels,bits of the start")
    parser.add_argument("--audio-event", action="append",
                        help="<offset>:params:<rate>,<channels>,<bits>, <offset>:discontinuity or <offset>:shutdown")
    parser.add_argument("--audio-chunk", type=int, default=4096, help="bytes per samples record")
    parser.add_argument("--audio-pace", action="store_true", help="play in real time rather than at once")
    parser.add_argument("--audio-wait", action="store_true", help="stream only after the audio-start command")
    parser.add_argument("--dataport-dir", help="directory of the head unit's data-port sockets")
    parser.add_argument("--iap2", action="store_true", help="run the device's side of the iAP2 link")
    parser.add_argument("--iap2-params", help="version,outstanding,maxlen,rt,cat,retrans,cumacks of the SYN+ACK "
                                              "(default: the accessory's proposal echoed)")
    parser.add_argument("--iap2-ft-version", type=int, choices=[1, 2], help="file-transfer version answered")
    parser.add_argument("--iap2-syn-answer", default="echo", help="echo | silent | refuse:<n>")
    parser.add_argument("--iap2-answer-sessions", help="hex of the sessions the SYN+ACK states in place of the "
                                                      "proposal's ('-': none)")
    parser.add_argument("--iap2-ack", choices=["immediate", "cumulative", "never"], default="immediate")
    parser.add_argument("--iap2-fault", action="append",
                        help="drop|dup|reorder|corrupt:<n>|every, garbage:<hex>, split, coalesce, ignore:<n>|every, "
                             "random:<percent>")
    parser.add_argument("--iap2-seed", type=int, default=1, help="seed of the device's PSN and random faults")
    parser.add_argument("--iap2-identify", help="run the device's start-up on the control session and answer "
                                                "IdentificationInformation: accept | reject-params:<ids> | "
                                                "reject-sent:<ids> | reject-received:<ids> | reject-general | silent")
    parser.add_argument("--iap2-accept-after", type=int, help="accept after this many rejections")
    parser.add_argument("--iap2-auth", choices=["ok", "fail", "serial", "no-challenge-param", "silent"],
                        help="authentication of the start-up (default ok; implies the start-up)")
    parser.add_argument("--iap2-order", choices=["auth-first", "accept-first"], default="auth-first",
                        help="whether authentication ends before IdentificationAccepted is sent")
    parser.add_argument("--iap2-echo", action="store_true", help="send every control-session payload back")
    parser.add_argument("--device-name", help="DeviceInformationUpdate sent after acceptance")
    parser.add_argument("--device-uuid", help="DeviceUUIDNotification sent after acceptance")
    iap2_features.add_arguments(parser)
    args = parser.parse_args()
    if args.transport == "usb" and "libumockdev-preload" not in os.environ.get("LD_PRELOAD", ""):
        os.execvp("umockdev-wrapper", ["umockdev-wrapper", "/usr/bin/python3"] + sys.argv)
    FakeDevice(args).run()


if __name__ == "__main__":
    main()
