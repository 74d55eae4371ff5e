"""The Apple device's side of an accessory port's audio channel and native
data ports (docs/guides/iap-fake-apple-device.md, "The audio channel of an accessory port" and "Native
data ports").

Audio: the fake listens on --audio-socket; each connection the head unit
makes gets the PCM of --audio-file as records (8-byte header: type, three
zero bytes, 32-bit little-endian length; type 1 parameters, 2 samples,
3 discontinuity, 4 shutdown), the parameters first and again at every
--audio-event offset; "audio-params <rate>,<channels>,<bits>" puts new
parameters before the next samples of every channel playing
("audio_params_sent" reports the byte offset). Parameter records the head
unit sends are reported as "audio_params_requested" events.

Data ports: the head unit listens on <--dataport-dir>/<id>; "online <id>
[echo|sink]" connects (the port goes online), "offline <id>" closes it.
An echo port sends back what it receives; both count and hash what they
received ("dataport_offline" reports it); "dpsend <id> <count> <seed>"
sends count bytes of the seeded pattern ("dataport_sent" reports their
SHA-256 once they are all taken). What a sink port receives also goes to
the HID side (iap2_hid.py), which reports it as native HID reports.
"""

import hashlib
import os
import socket
import struct
import threading
import time

PARAMS, SAMPLES, DISCONTINUITY, SHUTDOWN = 1, 2, 3, 4
CONTAINER_RAW, CODEC_PCM = 1, 1


def header(kind, length):
    return struct.pack("<B3xI", kind, length)


def params_record(rate, channels, bits, container=CONTAINER_RAW, codec=CODEC_PCM, layout=1):
    # By default interleaved (layout 1) linear PCM in the raw container.
    return header(PARAMS, 24) + struct.pack("<6I", container, codec, layout, rate, channels, bits)


def pattern(count, seed):
    """count bytes of a reproducible pattern (tests make the same bytes)."""
    out = bytearray()
    block = 0
    while len(out) < count:
        out += hashlib.sha256(b"%d:%d" % (seed, block)).digest()
        block += 1
    return bytes(out[:count])


def parse_event(text):
    """"<offset>:params:<rate>,<channels>,<bits>",
    "<offset>:record:<container>,<codec>,<layout>,<rate>,<channels>,<bits>"
    (any parameters), "<offset>:garbage:<hex>" (bytes that are no record),
    "<offset>:discontinuity" or "<offset>:shutdown" into (offset, kind,
    values)."""
    parts = text.split(":")
    offset, kind = int(parts[0]), parts[1]
    if kind == "params":
        rate, channels, bits = (int(v) for v in parts[2].split(","))
        return offset, kind, (rate, channels, bits)
    if kind == "record":
        return offset, kind, tuple(int(v) for v in parts[2].split(","))
    if kind == "garbage":
        return offset, kind, bytes.fromhex(parts[2])
    if kind in ("discontinuity", "shutdown"):
        return offset, kind, None
    raise ValueError("unknown audio event " + text)


class AudioServer:
    def __init__(self, args, emit):
        self.args = args
        self.emit = emit
        self.listener = None
        self.connections = []
        self.lock = threading.Lock()
        self.start_event = threading.Event()
        self.changes = {}  # connection -> parameters typed, not yet sent (under lock)
        if not args.audio_wait:
            self.start_event.set()
        with open(args.audio_file, "rb") if args.audio_file else open(os.devnull, "rb") as f:
            self.pcm = f.read()
        self.initial = tuple(int(v) for v in args.audio_params.split(","))
        self.events = sorted((parse_event(e) for e in (args.audio_event or [])), key=lambda e: e[0])

    def start(self):
        path = self.args.audio_socket
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        threading.Thread(target=self._accept, daemon=True).start()

    def go(self):
        """Starts streaming to connections that wait for it (--audio-wait)."""
        self.start_event.set()

    def change_params(self, text):
        """New parameters ("<rate>,<channels>,<bits>") for every channel
        playing now, sent before its next samples."""
        values = tuple(int(v) for v in text.split(","))
        if len(values) != 3:
            raise ValueError("want <rate>,<channels>,<bits>")
        with self.lock:
            for c in self.connections:
                self.changes.setdefault(c, []).append(values)

    def stop(self):
        if self.listener is not None:
            self.listener.close()
            self.listener = None
        with self.lock:
            for c in self.connections:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self.connections = []
        if os.path.exists(self.args.audio_socket):
            os.unlink(self.args.audio_socket)

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(connection)
            self.emit("audio_connected")
            threading.Thread(target=self._requests, args=(connection,), daemon=True).start()
            threading.Thread(target=self._stream, args=(connection,), daemon=True).start()

    def _requests(self, connection):
        """Parameter records from the head unit (the format it wants)."""
        buffered = b""
        while True:
            try:
                data = connection.recv(4096)
            except OSError:
                data = b""
            if not data:
                self.emit("audio_closed")
                return
            buffered += data
            while len(buffered) >= 32:
                kind, length = struct.unpack("<B3xI", buffered[:8])
                values = struct.unpack("<6I", buffered[8:32])
                buffered = buffered[32:]
                self.emit("audio_params_requested", kind=kind, length=length, rate=values[3], channels=values[4],
                          bits=values[5])

    def _stream(self, connection):
        self.start_event.wait()
        chunk = self.args.audio_chunk
        rate, channels, bits = self.initial
        try:
            connection.sendall(params_record(rate, channels, bits))
            position = 0
            events = list(self.events)
            while True:
                while events and events[0][0] <= position:
                    _, kind, values = events.pop(0)
                    if kind == "params":
                        rate, channels, bits = values
                        connection.sendall(params_record(rate, channels, bits))
                    elif kind == "record":
                        container, codec, layout, rate, channels, bits = values
                        connection.sendall(params_record(rate, channels, bits, container, codec, layout))
                    elif kind == "garbage":
                        connection.sendall(values)
                    elif kind == "discontinuity":
                        connection.sendall(header(DISCONTINUITY, 0))
                    else:
                        connection.sendall(header(SHUTDOWN, 0))
                        self.emit("audio_sent", bytes=position, shutdown=True)
                        return
                if position >= len(self.pcm):
                    break
                with self.lock:
                    typed = self.changes.pop(connection, [])
                for rate, channels, bits in typed:
                    connection.sendall(params_record(rate, channels, bits))
                    self.emit("audio_params_sent", bytes=position, rate=rate, channels=channels, bits=bits)
                end = min(len(self.pcm), position + chunk)
                if events:
                    end = min(end, events[0][0])
                connection.sendall(header(SAMPLES, end - position) + self.pcm[position:end])
                if self.args.audio_pace:
                    time.sleep((end - position) / float(rate * channels * bits // 8))
                position = end
            self.emit("audio_sent", bytes=position, shutdown=False)
        except OSError:
            self.emit("audio_sent", bytes=-1, shutdown=False)


class DataPort:
    def __init__(self, path, mode, emit, port_id, on_data=None):
        self.port_id = port_id
        self.on_data = on_data
        self.mode = mode
        self.emit = emit
        self.hash = hashlib.sha256()
        self.received = 0
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(path)
        self.send_lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = self.socket.recv(65536)
            except OSError:
                data = b""
            if not data:
                return
            self.received += len(data)
            self.hash.update(data)
            if self.on_data:
                self.on_data(self.port_id, data)
            if self.mode == "echo":
                with self.send_lock:
                    try:
                        self.socket.sendall(data)
                    except OSError:
                        return

    def send(self, data):
        with self.send_lock:
            self.socket.sendall(data)

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.reader.join(5)
        self.socket.close()
        return {"port": self.port_id, "received": self.received, "sha256": self.hash.hexdigest()}


class DataPorts:
    def __init__(self, args, emit):
        self.directory = args.dataport_dir
        self.emit = emit
        self.ports = {}
        self.on_sink = None  # called with (port id, bytes) for what a sink port receives

    def command(self, verb, words):
        if verb == "online":
            port_id = int(words[0])
            mode = words[1] if len(words) > 1 else "echo"
            if port_id in self.ports:
                raise ValueError("port %d is online" % port_id)
            self.ports[port_id] = DataPort(os.path.join(self.directory, str(port_id)), mode, self.emit, port_id,
                                           self.on_sink if mode == "sink" else None)
            self.emit("dataport_online", port=port_id)
        elif verb == "offline":
            port_id = int(words[0])
            self.emit("dataport_offline", **self.ports.pop(port_id).close())
        elif verb == "dpsend":
            port_id, count, seed = int(words[0]), int(words[1]), int(words[2])
            data = pattern(count, seed)
            self.ports[port_id].send(data)
            self.emit("dataport_sent", port=port_id, sent=len(data), sha256=hashlib.sha256(data).hexdigest())
        else:
            return False
        return True

    def stop(self):
        for port in list(self.ports.values()):
            port.close()
        self.ports = {}
