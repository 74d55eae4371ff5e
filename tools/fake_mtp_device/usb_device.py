"""The USB side of the fake MTP device: the engine's simulated USB wire
(docs/media-engine.md, "The USB library") and a device's descriptors and
standard requests, written from the USB 2.0 specification.

The device listens on an AF_UNIX stream socket <usb-dir>/<port>. The host
opens one connection per pipe; every message is a frame: payload length
(u32), kind (u8), endpoint or sequence (u8), value (i16), little endian,
then the payload. Kinds: 1 hello (value: pipe 0 control, 1 bulk, 2
interrupt; the device answers with the same frame once the pipe is its), 2 setup (8-byte setup packet + OUT data), 3 reply (value: bytes
or a libusb error), 4 packet (one bulk or interrupt packet; empty = a
zero-length packet), 5 stall (the read of that endpoint ends with -9),
6 fault (the read ends with the value), 7 operation (value: 1 claim,
2 release, 3 alternate setting, 4 kernel driver active?, 5 detach kernel
driver, 6 reset endpoint, 7 reset device, 8 stop; payload: two argument
bytes).
"""

import socket
import struct
import threading

HELLO, SETUP, REPLY, PACKET, STALL, FAULT, OP = 1, 2, 3, 4, 5, 6, 7
PIPE_CONTROL, PIPE_BULK, PIPE_INTERRUPT = 0, 1, 2
OP_NAMES = {1: "claim", 2: "release", 3: "set_alt", 4: "kernel_driver_active", 5: "detach_kernel_driver",
            6: "reset_endpoint", 7: "reset_device", 8: "stop"}

ERROR_IO, ERROR_INVALID, ERROR_NO_DEVICE, ERROR_NOT_FOUND, ERROR_BUSY, ERROR_PIPE = -1, -2, -4, -5, -6, -9


def frame(kind, endpoint, value, payload=b""):
    return struct.pack("<IBBh", len(payload), kind, endpoint & 0xFF, value) + payload


class FrameReader:
    """Whole frames from a socket; None at its end."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def next(self):
        while True:
            if len(self.buffer) >= 8:
                n, kind, ep, value = struct.unpack_from("<IBBh", self.buffer)
                if len(self.buffer) >= 8 + n:
                    payload = self.buffer[8:8 + n]
                    self.buffer = self.buffer[8 + n:]
                    return kind, ep, value, payload
            try:
                data = self.sock.recv(65536)
            except OSError:
                return None
            if not data:
                return None
            self.buffer += data


def string_descriptor(text):
    raw = text.encode("utf-16-le")
    return bytes([2 + len(raw), 3]) + raw


class Interface:
    """One interface setting with bulk-IN, bulk-OUT and interrupt-IN endpoints."""

    def __init__(self, number, alternate, cls, subclass, protocol, string_index, mps,
                 bulk_in=0x81, bulk_out=0x02, interrupt=0x83):
        self.number, self.alternate = number, alternate
        self.cls, self.subclass, self.protocol = cls, subclass, protocol
        self.string_index = string_index
        self.endpoints = [(bulk_in, 2, mps), (bulk_out, 2, mps), (interrupt, 3, 64 if mps >= 64 else mps)]

    def descriptor(self):
        out = bytes([9, 4, self.number, self.alternate, len(self.endpoints), self.cls, self.subclass,
                     self.protocol, self.string_index])
        for address, attributes, mps in self.endpoints:
            out += bytes([7, 5, address, attributes]) + struct.pack("<H", mps) + bytes([0 if attributes == 2 else 6])
        return out


class Configuration:
    def __init__(self, value, interfaces):
        self.value = value
        self.interfaces = interfaces

    def descriptor(self):
        body = b"".join(i.descriptor() for i in self.interfaces)
        count = len({i.number for i in self.interfaces})
        return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), count, self.value, 0, 0x80, 50) + body


class UsbDevice:
    """A USB device on the simulated wire. The owner gives it descriptors and
    handlers: on_bulk_packet(endpoint, payload) for host packets,
    on_class_request(setup, data) -> (status, bytes) for class and vendor
    requests, on_connection_lost(connection) when a bulk pipe of the host closes, and
    note(kind, **fields) for its record."""

    INTERRUPT_BACKLOG = 16

    def __init__(self, path, vid, pid, strings, configurations, active, kernel_drivers=(), note=None):
        self.path = path
        self.vid, self.pid = vid, pid
        self.strings = strings  # index -> text (1 manufacturer, 2 product, 3 serial, ...)
        self.configurations = configurations
        self.active = active
        self.kernel_drivers = set(kernel_drivers)
        self.claimed = set()
        self.halted = set()
        self.alternate = {}
        self.note = note or (lambda kind, **f: None)
        self.on_bulk_packet = lambda ep, payload: None
        self.on_class_request = lambda setup, data: (ERROR_PIPE, b"")
        self.on_connection_lost = lambda conn: None
        # The newest pipes; a pipe's thread changes them only under
        # pipe_lock, so an old pipe winding down cannot undo a newer one's
        # claim between its test and its store.
        self.bulk = None
        self.interrupt = None
        self.pipe_lock = threading.Lock()
        # The bulk pipe whose packet this thread is handling: its answers go
        # back on that pipe whatever other pipes' threads do meanwhile.
        self.speaking = threading.local()
        # One send lock per pipe, as a device's pipes are independent: a
        # frame is never interleaved with another on its pipe, and a pipe
        # the host has stopped reading (a data phase left to fill its
        # buffer) does not hold back the others, such as a new pipe's hello.
        self.send_locks = {}
        self.send_locks_guard = threading.Lock()
        self.server = None
        self.connections = []
        # Interrupt packets sent while no host pipe reads them: a device
        # keeps its interrupt data until the host polls (a few at most).
        self.interrupt_backlog = []

    # -- plugging ------------------------------------------------------

    def plug(self):
        import os
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # The socket appears under its name only once it listens (a rename
        # is atomic), as a device appears to a watcher once it answers.
        pending = self.path + ".plugging"
        for stale in (self.path, pending):
            try:
                os.unlink(stale)
            except OSError:
                pass
        self.server.bind(pending)
        self.server.listen(16)
        os.rename(pending, self.path)
        threading.Thread(target=self._accept, args=(self.server,), daemon=True).start()

    def unplug(self):
        import os
        server, self.server = self.server, None
        if server:
            try:
                os.unlink(self.path)
            except OSError:
                pass
            server.close()
        for c in list(self.connections):
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        self.connections = []
        with self.pipe_lock:
            self.bulk = self.interrupt = None
            self.interrupt_backlog = []

    def _accept(self, server):
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    # -- pipes ---------------------------------------------------------

    def _serve(self, conn):
        reader = FrameReader(conn)
        hello = reader.next()
        if not hello or hello[0] != HELLO:
            conn.close()
            return
        pipe = hello[2]
        with self.pipe_lock:
            if pipe == PIPE_BULK:
                self.bulk = conn
            elif pipe == PIPE_INTERRUPT:
                self.interrupt = conn
                backlog, self.interrupt_backlog = self.interrupt_backlog, []
        # The host's open waits for this: the pipe is ours before it is used.
        self._send(conn, frame(HELLO, 0, pipe))
        if pipe == PIPE_INTERRUPT and backlog:
            self._send(conn, b"".join(backlog))
        while True:
            f = reader.next()
            if f is None:
                break
            kind, ep, value, payload = f
            if pipe == PIPE_CONTROL:
                reply = self._control(kind, value, payload)
                self._send(conn, frame(REPLY, ep, reply[0], reply[1]))
            elif pipe == PIPE_BULK and kind == PACKET:
                # Answers go back on the pipe of the packet; the device's own
                # sends (test commands) on the pipe the host spoke on last.
                with self.pipe_lock:
                    self.bulk = conn
                self.speaking.conn = conn
                try:
                    self.on_bulk_packet(ep, payload)
                finally:
                    self.speaking.conn = None
        try:
            conn.close()
        except OSError:
            pass
        with self.send_locks_guard:
            self.send_locks.pop(id(conn), None)
        if pipe == PIPE_INTERRUPT:
            with self.pipe_lock:
                if self.interrupt is conn:
                    self.interrupt = None
        if pipe == PIPE_BULK:
            with self.pipe_lock:
                if self.bulk is conn:
                    self.bulk = None
            self.on_connection_lost(conn)

    def _send(self, conn, data):
        with self.send_locks_guard:
            lock = self.send_locks.setdefault(id(conn), (conn, threading.Lock()))[1]
        with lock:
            try:
                conn.sendall(data)
                return True
            except OSError:
                return False

    def bulk_pipe(self):
        """The bulk pipe answers go on: the one whose packet this thread
        handles, else the one the host spoke on last (None: no host)."""
        return getattr(self.speaking, "conn", None) or self.bulk

    def mps(self, endpoint):
        for c in self.configurations:
            if c.value == self.active:
                for i in c.interfaces:
                    for address, _, mps in i.endpoints:
                        if address == endpoint:
                            return mps
        return 512

    def send_in(self, endpoint, data, zlp_on_multiple=True):
        """Sends data as packets of the endpoint (a zero-length packet after a
        multiple of wMaxPacketSize); False when the host is gone."""
        conn = self.bulk_pipe() if endpoint != self.interrupt_endpoint() else self.interrupt
        if conn is None:
            return False
        mps = self.mps(endpoint)
        header = struct.Struct("<IBBh")
        view = memoryview(data)
        parts = []
        for i in range(0, len(data), mps):
            piece = view[i:i + mps]
            parts.append(header.pack(len(piece), PACKET, endpoint, 0))
            parts.append(piece)
        if not data or (zlp_on_multiple and len(data) % mps == 0):
            parts.append(frame(PACKET, endpoint, 0))
            self.note("zlp", endpoint=endpoint)
        return self._send(conn, b"".join(parts))

    def send_packets(self, endpoint, packets):
        """Raw packets exactly as given (test hook). Interrupt packets wait
        for a host pipe that reads them."""
        data = b"".join(frame(PACKET, endpoint, 0, p) for p in packets)
        if endpoint == self.interrupt_endpoint():
            with self.pipe_lock:
                conn = self.interrupt
                if conn is None:
                    self.interrupt_backlog = (self.interrupt_backlog + [data])[-self.INTERRUPT_BACKLOG:]
                    return True
            return self._send(conn, data)
        conn = self.bulk_pipe()
        return conn is not None and self._send(conn, data)

    def send_frame(self, endpoint, kind, value=0):
        conn = self.interrupt if endpoint == self.interrupt_endpoint() else self.bulk_pipe()
        return conn is not None and self._send(conn, frame(kind, endpoint, value))

    def interrupt_endpoint(self):
        for c in self.configurations:
            if c.value == self.active:
                for i in c.interfaces:
                    for address, attributes, _ in i.endpoints:
                        if attributes == 3:
                            return address
        return 0x83

    # -- control -------------------------------------------------------

    def _control(self, kind, value, payload):
        if kind == OP:
            a = payload[0] if payload else 0
            b = payload[1] if len(payload) > 1 else 0
            return self._op(value, a, b)
        if kind != SETUP or len(payload) < 8:
            return ERROR_IO, b""
        rtype, request, wvalue, windex, wlength = struct.unpack_from("<BBHHH", payload)
        data = payload[8:]
        self.note("control", request_type=rtype, request=request, value=wvalue, index=windex, length=wlength,
                  data=data.hex())
        if rtype & 0x60 == 0:
            return self._standard(rtype, request, wvalue, windex, wlength)
        return self.on_class_request((rtype, request, wvalue, windex, wlength), data)

    def _standard(self, rtype, request, wvalue, windex, wlength):
        if request == 6 and rtype == 0x80:  # GET_DESCRIPTOR
            dtype, index = wvalue >> 8, wvalue & 0xFF
            if dtype == 1:
                d = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, self.vid, self.pid, 0x0100,
                                1 if 1 in self.strings else 0, 2 if 2 in self.strings else 0,
                                3 if 3 in self.strings else 0, len(self.configurations))
            elif dtype == 2 and index < len(self.configurations):
                d = self.configurations[index].descriptor()
            elif dtype == 3 and index == 0:
                d = bytes([4, 3, 0x09, 0x04])
            elif dtype == 3 and index in self.strings:
                d = string_descriptor(self.strings[index])
            else:
                return ERROR_PIPE, b""
            return len(d[:wlength]), d[:wlength]
        if request == 8 and rtype == 0x80:  # GET_CONFIGURATION
            return 1, bytes([self.active])
        if request == 9 and rtype == 0x00:  # SET_CONFIGURATION
            if self.kernel_drivers:
                return ERROR_BUSY, b""
            if wvalue not in [c.value for c in self.configurations] + [0]:
                return ERROR_PIPE, b""
            self.active = wvalue
            self.claimed.clear()
            self.halted.clear()
            return 0, b""
        if request == 1 and rtype == 0x02:  # CLEAR_FEATURE(ENDPOINT_HALT)
            self.halted.discard(windex & 0xFF)
            self.note("clear_halt", endpoint=windex & 0xFF)
            return 0, b""
        if request == 0 and rtype in (0x80, 0x81, 0x82):  # GET_STATUS
            status = 1 if (rtype == 0x82 and (windex & 0xFF) in self.halted) else 0
            return 2, struct.pack("<H", status)
        return ERROR_PIPE, b""

    def _op(self, op, a, b):
        self.note("op", op=OP_NAMES.get(op, op), a=a, b=b)
        if op == 1:
            if a in self.kernel_drivers:
                return ERROR_BUSY, b""
            self.claimed.add(a)
            return 0, b""
        if op == 2:
            self.claimed.discard(a)
            return 0, b""
        if op == 3:
            self.alternate[a] = b
            return 0, b""
        if op == 4:
            return (1 if a in self.kernel_drivers else 0), b""
        if op == 5:
            if a not in self.kernel_drivers:
                return ERROR_NOT_FOUND, b""
            self.kernel_drivers.discard(a)
            return 0, b""
        if op == 6:
            # Resets the host's side of the endpoint (its data toggle); a
            # halt on the device stays until CLEAR_FEATURE(ENDPOINT_HALT).
            return 0, b""
        if op in (7, 8):
            return 0, b""
        return ERROR_INVALID, b""
