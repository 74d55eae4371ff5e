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
  message {id, type, hex, values[, stub, service, request]}
                             a decoded message from the client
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
        b = bytes.fromhex(v)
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
        out.event("message", **fields)
        if request == "SendLocationInformation":
            out.event("nmea", sentences=[parse_nmea(text) for text in strings_of(values[3:])])
        if fields.get("service") == DEVICE_SERVICE and request in ("OpenIAP", "CloseIAP"):
            first = 12 if request == "OpenIAP" else 3
            handles = [v[1] for v in values[first:first + 16] if v[0] == "pointer"]
            if len(handles) == 16:
                with self.server.lock:
                    self.server.handles = dict(zip(CALLBACK_INTERFACES, handles))
        self.answer(msg_id, msg_type, fields.get("service"), request)

    def answer(self, msg_id, msg_type, service, request):
        if service not in (DEVICE_SERVICE, TRACK_SERVICE):
            reply = [["error", 16]]
        else:
            reply = self.server.reply_for(request)
        message = encode_message(msg_id, 7 if msg_type else 1, reply)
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
