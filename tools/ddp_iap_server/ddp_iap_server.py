#!/usr/bin/python3
"""A simulated serving process for the iAP plug-in's remote device client.

It speaks DDP as docs/ddp.md describes it, with a codec of its own (nothing
of the project's C++ is used), listens on a loopback TCP port or an AF_UNIX
path, reports every event as one JSON line on standard output and takes
commands, one per line, on standard input.

Values in JSON are typed pairs: ["u32", 24], ["string", "x"], ["bool", true],
["binary", "00ff"], ["array", [values...]], ["map", [[key, value], ...]],
["pointer", 140000], ["error", 0]; kinds u8 u16 u32 u64 s16 s32 likewise.

Events ("event" names the kind):
  ready {port, path}         listening
  connected / closed         a client came or went
  message {id, type, hex, values[, stub, service, request, layout]}
                             a decoded message from the client; a device
                             request known to the layout table below has
                             "layout": "ok", or why its values are not the
                             request's (it is then answered 11; --no-layouts
                             leaves the values unchecked)
  answer {id, error, values} the client's response to a request we sent
  broken {reason}            the client sent what is not a message; closed
  nmea {sentences}           the sentences of a SendLocationInformation as
                             pynmea2 parses them: [{talker, type, data}]
                             or [{error}] for one it cannot parse
  encoded {hex}              the answer to "encode"
  done {command}             a command was carried out

Commands:
  rule <request> <error> [json values]   answer request with error (and values
                                         after it when error is 0)
  split <n>                 write in pieces of n bytes (0: whole)
  hold <request>            keep answers to request until "release"
  release                   send the kept answers, the latest first
  send <type> <json values> send a request of type with the next id
  respond <id> <type> <json values>
                            send a response nobody may have asked for
  raw <hex>                 send bytes as they are
  encode <id> <type> <json values>
                            report our own encoding of a message
  callback <interface> <request> <json>
                            send a callback request: the interface name
                            ("dax::ddp::" in front unless given), the
                            request name, the handle and the values of the
                            json object {"values": [typed values], "handle":
                            n, "type": 0 or 6}; without "handle" the one the
                            last OpenIAP or CloseIAP gave for that interface
                            (0 before either). Its answer is reported with
                            "request" set to the callback's name.
  after-callback <request>  answer the next <request> only after the answer
                            to a callback of ours has arrived
  disconnect                close the client's connection
  quit

The track service ("DaxVfsDDPIAPTrack") answers, unless a rule says
otherwise: "Create" with values A and B (--track-values) and the metadata
map (--track-metadata, a json file of [key, kind, index, value] items;
a few items by default); "Read" with the next bytes of --track-pcm (at
most the count asked; 50 at its end), each connection's track reading from
the start after its "Create"; "ReadPlayStatus" with nineteen
values; "ReadPool" with the metadata map; "ReadFormat" with the serialised
media type of --track-format; "GetIAPMediaType" 1; "GetAudiobookSpeed"
1000; every other request 0. A request of type 6 is answered 0 and then
completed by an "OperationResult" request of "dax::ddp::IAPResponse" to
the handle it carried (its last value), with the code "result" gives.
  read-code <offset> <code>  answer the first Read at byte offset with code
                            (once; a Read before it stops at the offset)
  result <request> <code|none>
                            the OperationResult code of request; none: no
                            OperationResult (the handle stays the last one
                            "callback IAPResponse ..." uses)
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

MIN_LENGTH = 5
MAX_LENGTH = 16 * 1024 * 1024
MAX_DEPTH = 32

KINDS = {"bool": 1, "u8": 2, "u16": 3, "u32": 4, "u64": 5, "s16": 6, "s32": 7, "string": 8,
         "binary": 9, "array": 10, "map": 11, "pointer": 12, "error": 13}
NAMES = {v: k for k, v in KINDS.items()}
FIXED = {"u8": ">B", "u16": ">H", "u32": ">I", "u64": ">Q", "s16": ">h", "s32": ">i",
         "pointer": ">Q", "error": ">I"}

DEVICE_SERVICE = "DaxVfsDDPIAPDevice"
# The callback interfaces in the order of the sixteen handles of OpenIAP and
# CloseIAP.
CALLBACK_INTERFACES = [
    "IIAPIdentificationResult", "IIAPEAPAnnounce", "IIAPLocationInfo", "IIAPPowerUpdates",
    "IIAPCommunications", "IIAPVehicleStatus", "IIAPBluetoothUpdates", "IIAPMediaLibraryAccess",
    "IIAPDestinationInfo", "IIAPWiFiInfoSharing", "IIAPAssistiveTouch", "IIAPOOBBTPairing",
    "IIAPVoiceOver", "IIAPRouteGuidance", "IIAPAppDiscovery", "IIAPBluetoothPairing"]
TRACK_SERVICE = "DaxVfsDDPIAPTrack"

# The values each device request carries after its header, one character per
# value: b bool, 1 u8, 2 u16, 4 u32, 8 u64, h s16, i s32, s string, y binary
# array, p pointer, a[...] an array whose every element has the layout in
# the brackets, t[...] an array holding the values of the layout in the
# brackets. A known request whose values differ is answered 11.
DEVICE_LAYOUTS = {
    "Create": "ss4",
    "OpenIAP": "bbbbbb4sy" + "p" * 16,
    "CloseIAP": "p" * 16,
    "GetFileTransferSessionVersion": "",
    "IdentificationInformationUpdate": "sssssss",
    "StartHID": "s",
    "SendHIDReport": "sy",
    "StopHID": "s",
    "ResumeDefaultPlayback": "",
    "RequestAppLaunch": "si",
    "SendEAPData": "2yb",
    "RecvEAPData": "2",
    "AcceptEAPSession": "2",
    "RemoveEAPSession": "2",
    "SignalEAPSession": "2",
    "SendLocationInformation": "a[s]",
    "StartMediaLibraryInformation": "p4",
    "StopMediaLibraryInformation": "",
    "StartMediaLibraryUpdates": "ss848",
    "StopMediaLibraryUpdates": "s",
    "SetMediaLibraryStatus": "4",
    "SignalMediaLibraryQueryUpdate": "4",
    "SetMediaLibraryProgress": "s4",
    "SendPlayMediaLibraryCommand": "s4b4b8b88a[8]",
    "StartPowerUpdates": "b2bbb1bbb1b2",
    "StopPowerUpdates": "",
    "SendPowerSourceUpdate": "b2bb",
    "StartCallStateUpdates": "4",
    "StopCallStateUpdates": "",
    "StartCommunicationsUpdates": "b1b1bbbs" + "b" * 11 + "1b1" + "b" * 12,
    "StopCommunicationsUpdates": "",
    "StartListUpdates": "b2b2ssbsbs44b8b41b22ssbsbs4",
    "StopListUpdates": "",
    "InitiateCall": "4s4s",
    "AcceptCall": "4s",
    "EndCall": "4s",
    "SwapCall": "",
    "MergeCall": "",
    "HoldStatusUpdate": "bs",
    "MuteStatusUpdate": "b",
    "SendDTMF": "4s",
    "SendVehicleStatus": "b2bhbbb2b2b2b2bbbbbbbb",
    "BluetoothComponentInformation": "a[t[2b1b1b4b1bsb8]]",
    "StartBluetoothConnectionUpdates": "",
    "StopBluetoothConnectionUpdates": "",
    "StartDestinationInformation": "b",
    "StopDestinationInformation": "",
    "DestinationInformationStatus": "sii",
    "RequestWiFiInformation": "",
    "AccessoryWiFiConfigurationInformation": "sbsb1b1",
    "StartAssistiveTouch": "",
    "StopAssistiveTouch": "",
    "StartAssistiveTouchInformation": "",
    "StopAssistiveTouchInformation": "",
    "OOBBTPairingAccessoryInformation": "24",
    "OOBBTPairingCompletionInformation": "1",
    "StartVoiceOver": "",
    "StopVoiceOver": "",
    "RequestVoiceOverMoveCursor": "4",
    "RequestVoiceOverActivateCursor": "",
    "RequestVoiceOverScrollPage": "4",
    "RequestVoiceOverSpeakText": "bs",
    "RequestVoiceOverPauseText": "",
    "RequestVoiceOverResumeText": "",
    "StartVoiceOverUpdates": "bbb",
    "StopVoiceOverUpdates": "",
    "RequestVoiceOverConfiguration": "b1b1",
    "StartVoiceOverCursorUpdates": "bbbb",
    "StopVoiceOverCursorUpdates": "",
    "StartRouteGuidanceUpdates": "8a[2]bb",
    "StopRouteGuidanceUpdates": "8a[2]",
    "StartAppDiscoveryUpdates": "bbbbbbb2b2bb8a[s]b2b2",
    "RequestAppDiscoveryAppIcons": "bsbs",
    "StopAppDiscoveryUpdates": "",
    "BluetoothPairingAccessoryInformation": "28a[1]8a[1]8a[1]8a[1]",
    "BluetoothPairingStatus": "2bbs",
}
LAYOUT_KINDS = {"b": "bool", "1": "u8", "2": "u16", "4": "u32", "8": "u64", "h": "s16", "i": "s32",
                "s": "string", "y": "binary", "p": "pointer"}


def layout_items(layout):
    """The layout's items: a kind name, ("array", element layout) or
    ("tuple", values layout)."""
    items, i = [], 0
    while i < len(layout):
        if layout[i] in "at":
            depth, j = 1, i + 2
            while depth:
                depth += {"[": 1, "]": -1}.get(layout[j], 0)
                j += 1
            items.append(("array" if layout[i] == "a" else "tuple", layout[i + 2:j - 1]))
            i = j
        else:
            items.append(LAYOUT_KINDS[layout[i]])
            i += 1
    return items


def layout_mismatch(layout, values):
    """Why values do not have layout (None when they do)."""
    items = layout_items(layout)
    if len(values) != len(items):
        return "%d values where %d belong" % (len(values), len(items))
    for n, (item, value) in enumerate(zip(items, values)):
        if isinstance(item, tuple):
            if value[0] != "array" or len(value) > 2:
                return "value %d is not a whole array" % n
            why = None
            if item[0] == "tuple":
                why = layout_mismatch(item[1], value[1])
            for element in value[1] if item[0] == "array" else []:
                why = why or layout_mismatch(item[1], [element])
            if why:
                return "value %d: %s" % (n, why)
        elif value[0] != item:
            return "value %d is %s, not %s" % (n, value[0], item)
    return None
RESPONSE_INTERFACE = "IAPResponse"
END_OF_TRACK = 50
# Pool value kinds: text, u32, u64, bytes, serialised object.
POOL_KINDS = {"string": 1, "u32": 2, "u64": 3, "binary": 4, "object": 6}
DEFAULT_METADATA = [["TITLE", "string", 0, "Remote tone"],
                    ["VFS_PATH", "string", 0, "iaptrack://wifi://phone?uid=7"],
                    ["VFS_TYPE", "u32", 0, 1],
                    ["DURATION", "u64", 0, 3000]]
# The nineteen values of a play status, in the record's order.
DEFAULT_PLAY_STATUS = [["u64", 1], ["u32", 0], ["u32", 3000], ["u32", 1], ["s32", 0], ["u32", 1], ["u32", 0],
                       ["u32", 0], ["u16", 1000], ["u16", 1000], ["u64", 7], ["bool", False], ["u64", 0],
                       ["bool", False], ["u16", 0], ["u16", 0], ["u32", 0], ["u32", 0], ["u64", 0]]


def pool_map(items):
    """The wire form of metadata items [key, kind, index, value]: a map of
    key to [kind, index, byte count, 0, value]."""
    pairs = []
    for key, kind, index, value in items:
        code = POOL_KINDS[kind]
        if kind == "u32":
            size, wire = 4, ["u32", value]
        elif kind == "u64":
            size, wire = 8, ["u64", value]
        else:
            raw = value.encode("utf-8") if kind == "string" else bytes.fromhex(value)
            size, wire = len(raw), ["binary", raw]
        pairs.append([["string", key], ["array", [["u32", code], ["u32", index], ["u32", size], ["u32", 0], wire]]])
    return ["map", pairs]


def media_type_bytes(rate, channels, bits):
    """The serialised media type of linear PCM: the word count, then each
    word, 32-bit little-endian."""
    block = channels * bits // 8
    mask = {1: 4, 2: 3}.get(channels, 0)
    words = [2, 4131, 2, rate, channels, mask, bits, 3, block, rate * block, 0, 0, 0, 0, 0, 0]
    return struct.pack("<%dI" % (len(words) + 1), len(words), *words)


class Malformed(Exception):
    pass


def encode_value(value):
    kind, v = value[0], value[1]
    if kind == "bool":
        return bytes([1, 1 if v else 0])
    if kind in FIXED:
        return bytes([KINDS[kind]]) + struct.pack(FIXED[kind], v)
    if kind == "string":
        b = v.encode("utf-8")
        return bytes([8]) + struct.pack(">I", len(b)) + b
    if kind == "binary":
        b = v if isinstance(v, (bytes, bytearray)) else bytes.fromhex(v)
        return bytes([9]) + struct.pack(">I", len(b)) + b
    if kind == "array":
        count = value[2] if len(value) > 2 else len(v)  # a stated count may differ
        return bytes([10]) + struct.pack(">I", count) + b"".join(encode_value(e) for e in v)
    if kind == "map":
        count = value[2] if len(value) > 2 else len(v)
        return bytes([11]) + struct.pack(">I", count) + b"".join(
            encode_value(k) + encode_value(e) for k, e in v)
    raise ValueError("unknown kind %r" % kind)


def encode_message(msg_id, msg_type, values):
    body = struct.pack(">IB", msg_id & 0xFFFFFFFF, msg_type) + b"".join(encode_value(v) for v in values)
    return struct.pack(">I", len(body)) + body


def decode_value(data, pos, depth=0):
    """(value, next position); Malformed when it is not there whole."""
    if pos >= len(data):
        raise Malformed("value past the end at %d" % pos)
    kind = data[pos]
    name = NAMES.get(kind)
    if name is None:
        raise Malformed("unknown kind %d at %d" % (kind, pos))
    pos += 1
    if name == "bool":
        if pos >= len(data) or data[pos] > 1:
            raise Malformed("bad bool at %d" % pos)
        return ["bool", data[pos] == 1], pos + 1
    if name in FIXED:
        size = struct.calcsize(FIXED[name])
        if len(data) - pos < size:
            raise Malformed("short %s at %d" % (name, pos))
        return [name, struct.unpack_from(FIXED[name], data, pos)[0]], pos + size
    if len(data) - pos < 4:
        raise Malformed("short count at %d" % pos)
    (count,) = struct.unpack_from(">I", data, pos)
    pos += 4
    if name in ("string", "binary"):
        if len(data) - pos < count:
            raise Malformed("%s of %d bytes past the end" % (name, count))
        raw = data[pos:pos + count]
        if name == "string":
            if b"\0" in raw:
                raise Malformed("zero byte in a string")
            return ["string", raw.decode("utf-8", "replace")], pos + count
        return ["binary", raw.hex()], pos + count
    if depth >= MAX_DEPTH:
        raise Malformed("nested too deep")
    elements = []
    for _ in range(count if name == "array" else 2 * count):
        if pos >= len(data):
            break  # a stated count above what arrived: the whole ones stay
        element, pos = decode_value(data, pos, depth + 1)
        elements.append(element)
    if name == "map":
        pairs = [[elements[i], elements[i + 1]] for i in range(0, len(elements) - 1, 2)]
        out = ["map", pairs]
        if len(pairs) != count:
            out.append(count)
        return out, pos
    out = ["array", elements]
    if len(elements) != count:
        out.append(count)
    return out, pos


def decode_values(data, pos=9):
    values = []
    while pos < len(data):
        value, pos = decode_value(data, pos)
        values.append(value)
    return values


class Output:
    def __init__(self):
        self.lock = threading.Lock()

    def event(self, name, **fields):
        line = json.dumps(dict(event=name, **fields))
        with self.lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()


class Connection:
    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.write_lock = threading.Lock()
        self.next_id = 0x80000000  # ids of our own requests, apart from the client's
        self.read_pos = 0  # where the track of this connection reads the PCM
        self.asked = {}
        self.alive = True

    def send(self, data):
        piece = self.server.split
        with self.write_lock:
            try:
                if piece <= 0:
                    self.sock.sendall(data)
                else:
                    for i in range(0, len(data), piece):
                        self.sock.sendall(data[i:i + piece])
                        time.sleep(0.0005)
            except OSError:
                pass

    def recv_exact(self, count):
        chunks = []
        while count:
            chunk = self.sock.recv(min(count, 65536))
            if not chunk:
                return None
            chunks.append(chunk)
            count -= len(chunk)
        return b"".join(chunks)

    def run(self):
        out = self.server.out
        out.event("connected")
        try:
            while True:
                head = self.recv_exact(4)
                if head is None:
                    break
                (length,) = struct.unpack(">I", head)
                if length < MIN_LENGTH or length > MAX_LENGTH:
                    out.event("broken", reason="length %d outside %d to %d" % (length, MIN_LENGTH, MAX_LENGTH))
                    break
                body = self.recv_exact(length)
                if body is None:
                    out.event("broken", reason="stream ended inside a message")
                    break
                self.handle(head + body)
        except OSError:
            pass
        finally:
            self.alive = False
            try:
                self.sock.close()
            except OSError:
                pass
            out.event("closed")

    def handle(self, data):
        out = self.server.out
        msg_id, msg_type = struct.unpack_from(">IB", data, 4)
        try:
            values = decode_values(data)
        except Malformed as e:
            out.event("message", id=msg_id, type=msg_type, hex=data.hex(), malformed=str(e))
            if msg_type in (0, 6):
                self.send(encode_message(msg_id, 7 if msg_type else 1, [["error", 11]]))
            return
        if msg_type in (1, 7):
            error = values[0][1] if values and values[0][0] == "error" else None
            fields = dict(id=msg_id, type=msg_type, error=error, values=values[1:])
            with self.server.lock:
                asked = self.asked.pop(msg_id, None)
                waiting = []
                if asked is not None:
                    waiting, self.server.after_answer = self.server.after_answer, []
            if asked is not None:
                fields["request"] = asked
            out.event("answer", **fields)
            for conn, message in waiting:
                conn.send(message)
            return
        fields = dict(id=msg_id, type=msg_type, hex=data.hex(), values=values)
        request = None
        if len(values) >= 3 and values[0][0] == "u32" and values[1][0] == "string" and values[2][0] == "string":
            fields.update(stub=values[0][1], service=values[1][1], request=values[2][1])
            request = values[2][1]
        bad_layout = None
        if self.server.layouts and fields.get("service") == DEVICE_SERVICE and request in DEVICE_LAYOUTS:
            bad_layout = layout_mismatch(DEVICE_LAYOUTS[request], values[3:])
            fields["layout"] = bad_layout or "ok"
        out.event("message", **fields)
        if request == "SendLocationInformation":
            out.event("nmea", sentences=[parse_nmea(text) for text in strings_of(values[3:])])
        if bad_layout:
            self.send(encode_message(msg_id, 7 if msg_type else 1, [["error", 11]]))
            return
        if fields.get("service") == DEVICE_SERVICE and request in ("OpenIAP", "CloseIAP"):
            first = 12 if request == "OpenIAP" else 3
            handles = [v[1] for v in values[first:first + 16] if v[0] == "pointer"]
            if len(handles) == 16:
                with self.server.lock:
                    self.server.handles = dict(zip(CALLBACK_INTERFACES, handles))
        self.answer(msg_id, msg_type, fields.get("service"), request, values)

    def answer(self, msg_id, msg_type, service, request, values):
        if service not in (DEVICE_SERVICE, TRACK_SERVICE):
            reply = [["error", 16]]
        elif service == TRACK_SERVICE:
            reply = self.server.track_reply(self, request, values)
        else:
            reply = self.server.reply_for(request)
        message = encode_message(msg_id, 7 if msg_type else 1, reply)
        if service == TRACK_SERVICE and msg_type == 6 and reply[0] == ["error", 0]:
            message += self.server.track_result(self, request, values)
        with self.server.lock:
            if request is not None and request in self.server.held:
                self.server.kept.append((self, message))
                return
            if request is not None and request in self.server.after_callback:
                self.server.after_callback.discard(request)
                self.server.after_answer.append((self, message))
                return
        self.send(message)


def strings_of(values):
    """The texts among typed values, those inside arrays included, in order."""
    texts = []
    for kind, value in values:
        if kind == "string":
            texts.append(value)
        elif kind == "array":
            texts.extend(strings_of(value))
    return texts


def parse_nmea(sentence):
    """One NMEA sentence as pynmea2 (Debian's python3-nmea2) reads it."""
    try:
        import pynmea2
        message = pynmea2.parse(sentence, check=True)
        return {"talker": message.talker, "type": message.sentence_type, "data": list(message.data)}
    except Exception as e:  # a sentence the library refuses is reported, not fatal
        return {"error": str(e)}


class Server:
    def __init__(self, args):
        self.out = Output()
        self.lock = threading.Lock()
        self.split = 0
        # The requests whose reply carries a value after the error.
        self.rules = {"OpenIAP": [["error", 0], ["u32", args.device_type]],
                      "GetFileTransferSessionVersion": [["error", 0], ["u8", 1]],
                      "RecvEAPData": [["error", 0], ["binary", ""]]}
        self.held = set()
        self.kept = []
        self.after_callback = set()
        self.after_answer = []
        self.handles = {}
        self.connection = None
        self.layouts = not args.no_layouts
        self.pcm = b""
        if args.track_pcm:
            with open(args.track_pcm, "rb") as f:
                self.pcm = f.read()
        self.read_codes = {}
        self.results = {}
        metadata = DEFAULT_METADATA
        if args.track_metadata:
            with open(args.track_metadata) as f:
                metadata = json.load(f)
        self.metadata = pool_map(metadata)
        self.track_values = [int(v, 0) for v in args.track_values.split(",")]
        rate, channels, bits = (int(v) for v in args.track_format.split(","))
        self.media = media_type_bytes(rate, channels, bits)
        if args.unix:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            if os.path.exists(args.unix):
                os.unlink(args.unix)
            self.listener.bind(args.unix)
            self.port, self.path = 0, args.unix
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", args.tcp))
            self.port, self.path = self.listener.getsockname()[1], ""
        self.listener.listen(16)

    def reply_for(self, request):
        with self.lock:
            rule = self.rules.get(request)
        return rule if rule is not None else [["error", 0]]

    def track_reply(self, connection, request, values):
        with self.lock:
            if request == "Create":
                connection.read_pos = 0  # each track reads its PCM from the start
            rule = self.rules.get(request)
            if rule is not None:
                return rule
            if request == "Create":
                return [["error", 0], ["u32", self.track_values[0]], ["u32", self.track_values[1]], self.metadata]
            if request == "Read":
                return self.track_read(connection, values[3][1] if len(values) > 3 and values[3][0] == "u64" else 0)
            if request == "ReadPlayStatus":
                return [["error", 0]] + DEFAULT_PLAY_STATUS
            if request == "ReadPool":
                return [["error", 0], self.metadata]
            if request == "ReadFormat":
                return [["error", 0], ["binary", self.media]]
            if request == "GetIAPMediaType":
                return [["error", 0], ["u32", 1]]
            if request == "GetAudiobookSpeed":
                return [["error", 0], ["s32", 1000]]
        return [["error", 0]]

    def track_read(self, connection, count):
        """The next bytes of the PCM for the connection's track (lock
        held); a scripted code comes first once its offset is reached."""
        pos = connection.read_pos
        due = [offset for offset in self.read_codes if offset <= pos]
        if due:
            offset = min(due)
            code = self.read_codes[offset].pop(0)
            if not self.read_codes[offset]:
                del self.read_codes[offset]
            return [["error", code]]
        if pos >= len(self.pcm):
            return [["error", END_OF_TRACK]]
        end = min(len(self.pcm), pos + count)
        later = [offset for offset in self.read_codes if offset > pos]
        if later:
            end = min(end, min(later))
        connection.read_pos = end
        chunk = self.pcm[pos:end]
        return [["error", 0], ["binary", chunk], ["u64", len(chunk)]]

    def track_result(self, connection, request, values):
        """The OperationResult request completing a type-6 track request
        (nothing when "result" said none, or without a handle)."""
        handle = values[-1][1] if values and values[-1][0] == "pointer" else None
        with self.lock:
            if handle is not None:
                self.handles[RESPONSE_INTERFACE] = handle
            code = self.results.get(request, 0)
            if handle is None or code is None:
                return b""
            msg_id = connection.next_id
            connection.next_id += 1
        return encode_message(msg_id, 0, [["string", "dax::ddp::" + RESPONSE_INTERFACE],
                                          ["string", "OperationResult"], ["pointer", handle], ["error", code]])

    def accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            if sock.family == socket.AF_INET:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection = Connection(self, sock)
            with self.lock:
                self.connection = connection
            threading.Thread(target=connection.run, daemon=True).start()

    def current(self, wait=False):
        """The latest connection; with wait, up to 10 s for a first one (a
        client's connect completes before this process accepts it)."""
        deadline = time.monotonic() + (10 if wait else 0)
        while True:
            with self.lock:
                if self.connection is not None or time.monotonic() >= deadline:
                    return self.connection
            time.sleep(0.01)

    def command(self, line):
        words = line.split(None, 1)
        if not words:
            return True
        name, rest = words[0], (words[1] if len(words) > 1 else "")
        connection = self.current(wait=name in ("send", "respond", "raw", "disconnect", "callback"))
        if name == "quit":
            return False
        if name == "rule":
            parts = rest.split(None, 2)
            values = json.loads(parts[2]) if len(parts) > 2 else []
            with self.lock:
                self.rules[parts[0]] = [["error", int(parts[1], 0)]] + (values if int(parts[1], 0) == 0 else [])
        elif name == "split":
            self.split = int(rest, 0)
        elif name == "hold":
            with self.lock:
                self.held.add(rest.strip())
        elif name == "release":
            with self.lock:
                kept, self.kept = self.kept, []
                self.held.clear()
            for conn, message in reversed(kept):
                conn.send(message)
        elif name == "send" and connection:
            parts = rest.split(None, 1)
            msg_id = connection.next_id
            connection.next_id += 1
            connection.send(encode_message(msg_id, int(parts[0], 0), json.loads(parts[1])))
        elif name == "callback" and connection:
            parts = rest.split(None, 2)
            interface = parts[0] if parts[0].startswith("dax::ddp::") else "dax::ddp::" + parts[0]
            options = json.loads(parts[2]) if len(parts) > 2 else {}
            with self.lock:
                handle = options.get("handle", self.handles.get(interface[len("dax::ddp::"):], 0))
                msg_id = connection.next_id
                connection.next_id += 1
                connection.asked[msg_id] = parts[1]
            values = [["string", interface], ["string", parts[1]], ["pointer", handle]] + options.get("values", [])
            connection.send(encode_message(msg_id, options.get("type", 0), values))
        elif name == "read-code":
            parts = rest.split()
            with self.lock:
                self.read_codes.setdefault(int(parts[0], 0), []).append(int(parts[1], 0))
        elif name == "result":
            parts = rest.split()
            with self.lock:
                self.results[parts[0]] = None if parts[1] == "none" else int(parts[1], 0)
        elif name == "after-callback":
            with self.lock:
                self.after_callback.add(rest.strip())
        elif name == "respond" and connection:
            parts = rest.split(None, 2)
            connection.send(encode_message(int(parts[0], 0), int(parts[1], 0), json.loads(parts[2])))
        elif name == "raw" and connection:
            connection.send(bytes.fromhex(rest.strip()))
        elif name == "encode":
            parts = rest.split(None, 2)
            self.out.event("encoded", hex=encode_message(int(parts[0], 0), int(parts[1], 0),
                                                         json.loads(parts[2])).hex())
        elif name == "disconnect" and connection:
            try:
                connection.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.out.event("done", command=name)
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", type=int, help="loopback TCP port (0 picks one)")
    where.add_argument("--unix", help="AF_UNIX socket path")
    parser.add_argument("--device-type", type=int, default=2, help="the device type OpenIAP answers")
    parser.add_argument("--no-layouts", action="store_true",
                        help="answer device requests without checking their values against their layouts")
    parser.add_argument("--track-pcm", help="the bytes the track service's Read serves")
    parser.add_argument("--track-metadata", help="json file of the track's metadata items [key, kind, index, value]")
    parser.add_argument("--track-values", default="1,0", help="values A and B of the track's Create reply")
    parser.add_argument("--track-format", default="44100,2,16", help="rate,channels,bits of the track's format")
    args = parser.parse_args()
    server = Server(args)
    server.out.event("ready", port=server.port, path=server.path)
    threading.Thread(target=server.accept_loop, daemon=True).start()
    for line in sys.stdin:
        try:
            if not server.command(line.strip()):
                break
        except (ValueError, IndexError, KeyError) as e:
            server.out.event("done", command=line.split()[0] if line.split() else "", error=str(e))
    try:
        server.listener.close()
        if server.path:
            os.unlink(server.path)
    except OSError:
        pass


if __name__ == "__main__":
    main()
