#!/usr/bin/python3
"""A simulated MTP device for the head unit's MTP tests and for trying the
MTP plug-in by hand.

It plugs itself into the engine's simulated USB wire (usb_device.py) as the
socket <usb-dir>/<port>, with the descriptors given on its command line,
and speaks PTP over USB (ISO 15740) with the MTP operations the head unit
uses, over storages made from directories (--storage "<description>=<dir>")
or described by a JSON tree (--tree <file>, below). --without-op,
--without-event and --without-prop <code> (each repeatable) take an
operation, event or property out of what the device offers: out of
DeviceInfo and the supported lists, and operations and properties are
refused (0x2005, 0xA801 for object and 0x200A for device properties).

A tree file is {"storages": [storage, ...]}. A storage: "description",
"label", "capacity", "free" (bytes) and "objects": [object, ...]. An
object: "name"; "folder": true with "children": [object, ...]; "format"
(default: from the name's extension, 0xBA05 with "references", 0x3001 for
a folder); "size" (bytes of seeded content, see below; files above 4 GiB
are reported as 0xFFFFFFFF in ObjectInfo, their true size in ObjectSize,
and never exist as a whole); "seed" (default: the handle); "content" (text
as the file's bytes, in place of "size"); "modified" (a date-time text);
"hidden": true; "puoid" (hexadecimal text, default: the handle); "tags":
{"Name", "Artist", "AlbumName", "AlbumArtist", "Composer", "Genre",
"Duration" (ms), "OriginalReleaseDate"}, whose properties a device of a
tree offers beside the ten a directory's objects have; "thumbnail": {"format", "width",
"height", "content" (hexadecimal) or "size" and "seed"}; "entries": [text,
...] (a text playlist: its content is the entries, one a line); "references":
[path, ...] (paths below the storage's root, "/"-separated: a playlist's
objects, answered by GetObjectReferences); "synthetic": N makes a folder of
N files "track0001.mp3" .. with sizes, tags and content from "seed".
Numbers may be given as texts ("0x3009"). Seeded content: the byte at
offset i of seed s is ((i mod 65536 + s) * 2654435761 mod 2^32) >> 24.

Standard input takes one command per line:
  plug | unplug | quit
  event <code> [p1 [p2 [p3]]]        an event container of 12 + 4 n bytes
  event-bytes <hex>                  raw bytes on the interrupt endpoint
  packets <endpoint> <hex|->...      raw IN packets ("-": zero-length)
  flood <endpoint> <bytes>           that many zero bytes as full packets
  stall <endpoint> | fault <endpoint> <value>
  rule <json>                        a fault rule, ahead of the others
  hide <handle> [0|1]                sets an object's Hidden property
  add <storage> <parent> <name> <size>   a new file (zeros), ObjectAdded
  remove <handle> | change <handle>  ObjectRemoved / ObjectInfoChanged
  store-add [<description>] | store-remove <storage>   StoreAdded / StoreRemoved
  burst add <parent> <count> <interval ms>   count new files under parent
                                     ("burst0001.bin" ..), one ObjectAdded each,
                                     interval apart (a thread: commands go on)
  stream <interval ms> <seconds>     ObjectInfoChanged of the files in turn,
                                     every interval for that long (a thread)
Fault rules (--rules <file>: a JSON list) match an operation ("operation",
absent: any), its occurrence ("occurrence", 1-based; absent: every), its
first parameter ("parameter"; absent: any) and the object it is about
("handle": the folder of GetObjectHandles and GetNumObjects, the first
parameter of the others; absent: any), and
change its answer: "response" (that code, no data), "delay_ms",
"no_answer", "ok_instead_of_data", "extra_bytes" (n more data bytes),
"wrong_id", "protocol_errors" (n reads ending -14 first),
"data_instead_of_response" (n empty data containers first), "zlps" (n
zero-length packets before the response), "busy" (no answer: the
transaction runs on until the class cancel request (0x64, addressed to the
MTP interface) names it; meanwhile every command is answered 0x2019 and
GetDeviceStatus says 0x2019), "unplug_after" (n bytes of the
data container, then unplug), "stall" (bulk-IN stalls instead of
answering and stays halted, every later answer a stall too, until the host
clears the halt with CLEAR_FEATURE), "length_field" (the first container
of the answer, data or else response, states n bytes more, or fewer when
negative, than it carries), "declare_more" (the data container's header
states n bytes more than follow; a data phase of whole packets then ends
without its zero-length packet, and no response follows), "wrong_code"
(the data container names the next operation code), "short_data" (n bytes
fewer of the data; GetPartialObject's response says what was sent), "response_bytes" (the
response cut to n bytes, its length field saying n), "pause_ms" with
"pause_after" (n bytes of the data container, then a pause of that many
ms, then the rest). A rule with "once" is dropped after its first match.
Get Device Status says 0x2019 while a transaction runs (a delay or a
pause included); a transaction the host cancels meanwhile sends nothing
more: no response, nor the rest of a paused data container.
Standard output reports JSON lines: ready, connected, transaction (operation,
id, parameters, response, data bytes), delaying (a delay rule holds an
operation), control, zlp, unplugged, done, added (each file of a burst),
burst_done and stream_done (with the count of events sent).
With --record <file> every container either way is written decoded with
its monotonic time: direction, type, code, transaction id, the length field
and the bytes that went, parameters, payload bytes; events and raw packets
as well.
"""

import argparse
import json
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptp_codec as ptp  # noqa: E402
import usb_device as usb  # noqa: E402

OK = 0x2001
GENERAL_ERROR = 0x2002
SESSION_NOT_OPEN = 0x2003
INVALID_TRANSACTION_ID = 0x2004
OPERATION_NOT_SUPPORTED = 0x2005
PARAMETER_NOT_SUPPORTED = 0x2006
INVALID_STORAGE_ID = 0x2008
INVALID_OBJECT_HANDLE = 0x2009
DEVICE_PROP_NOT_SUPPORTED = 0x200A
NO_THUMBNAIL = 0x2010
TRANSACTION_CANCELLED = 0x201F
DEVICE_BUSY = 0x2019
SESSION_ALREADY_OPEN = 0x201E
INVALID_OBJECT_PROP_CODE = 0xA801

# Operations whose data phase comes from the host.
DATA_OUT_OPERATIONS = {0x100C, 0x100D, 0x1016, 0x9503, 0x9804, 0x9806, 0x9811}

FORMATS = {".mp3": 0x3009, ".wav": 0x3008, ".aiff": 0x3007, ".jpg": 0x3801, ".jpeg": 0x3801, ".png": 0x380B,
           ".gif": 0x3807, ".bmp": 0x3804, ".txt": 0x3004, ".m3u": 0xBA11, ".wma": 0xB901, ".ogg": 0xB902,
           ".aac": 0xB903, ".m4a": 0xB215, ".flac": 0xB906, ".mp4": 0xB982, ".wmv": 0xB981, ".avi": 0x300A}

# Object properties this device offers: code -> data type.
PROPERTY_TYPES = {0xDC01: ptp.UINT32, 0xDC02: ptp.UINT16, 0xDC03: ptp.UINT16, 0xDC04: ptp.UINT64,
                  0xDC07: ptp.STR, 0xDC09: ptp.STR, 0xDC0B: ptp.UINT32, 0xDC0D: ptp.UINT16,
                  0xDC41: ptp.UINT128, 0xDC44: ptp.STR}

OPERATIONS = [0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009, 0x100A, 0x1015, 0x101B,
              0x9801, 0x9802, 0x9803, 0x9805, 0x9810, 0x9503]
EVENTS = [0x4002, 0x4003, 0x4004, 0x4005, 0x400C, 0xC801]
DEVICE_PROPERTIES = [0xD402]
# The tags a tree may give an object: name -> (property code, data type).
TAGS = {"Name": (0xDC44, ptp.STR), "Artist": (0xDC46, ptp.STR), "AlbumName": (0xDC9A, ptp.STR),
        "AlbumArtist": (0xDC9B, ptp.STR), "Composer": (0xDC96, ptp.STR), "Genre": (0xDC8C, ptp.STR),
        "Duration": (0xDC89, ptp.UINT32), "OriginalReleaseDate": (0xDC99, ptp.STR)}
# A device of a tree offers the tags' properties as well.
TAG_PROPERTY_TYPES = {code: dtype for code, dtype in TAGS.values()}
# Properties every object lists; tags only when the object has them.
BASE_PROPERTIES = [0xDC01, 0xDC02, 0xDC03, 0xDC04, 0xDC07, 0xDC09, 0xDC0B, 0xDC0D, 0xDC41]
SEEDED_PERIOD = 65536
_seeded_blocks = {}


def seeded(seed, offset, count):
    """count bytes of seed's content from offset (see the module text)."""
    block = _seeded_blocks.get(seed)
    if block is None:
        block = bytes((((j + seed) * 2654435761) & 0xFFFFFFFF) >> 24 for j in range(SEEDED_PERIOD))
        _seeded_blocks[seed] = block
    start = offset % SEEDED_PERIOD
    reps = (start + count) // SEEDED_PERIOD + 1
    return (block * reps)[start:start + count] if reps > 1 else block[start:start + count]


def num(value):
    return int(value, 0) if isinstance(value, str) else int(value)


# Commands that change the device's tree (FakeMtpDevice.tree_command).
TREE_COMMANDS = ("hide", "add", "remove", "change", "store-add", "store-remove")
# Commands that change the tree over time, on a thread of their own.
TIMED_COMMANDS = ("burst", "stream")


def emit(event, **fields):
    fields["event"] = event
    fields["t"] = time.monotonic()
    try:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()
    except (BrokenPipeError, ValueError):
        pass


class Obj:
    def __init__(self, handle, storage, parent, name, path, is_dir, size, mtime):
        self.handle, self.storage, self.parent = handle, storage, parent
        self.name, self.path, self.is_dir = name, path, is_dir
        self.size, self.mtime = size, mtime
        self.format = 0x3001 if is_dir else FORMATS.get(os.path.splitext(name)[1].lower(), 0x3000)
        self.hidden = 0
        self.modified = ptp.date_time(mtime)
        self.puoid = handle
        self.tags = {}            # property code -> value
        self.thumb = None         # (format, width, height, bytes)
        self.references = []      # handles
        self.content = None       # bytes in place of a file
        self.seed = None          # seeded content of size bytes

    def data(self, offset=0, count=None):
        if self.is_dir:
            return b""
        if count is None:
            count = max(0, self.size - offset)
        if self.path is not None:
            with open(self.path, "rb") as f:
                f.seek(offset)
                return f.read(count)
        if self.content is not None:
            return self.content[offset:offset + count]
        count = max(0, min(count, self.size - offset))
        return seeded(self.seed, offset, count)


class Storage:
    def __init__(self, storage_id, description, root, label="", capacity=None, free=None):
        self.id, self.description, self.root, self.label = storage_id, description, root, label
        if capacity is None:
            st = os.statvfs(root)
            capacity, free = st.f_blocks * st.f_frsize, st.f_bavail * st.f_frsize
        self.capacity, self.free = capacity, free


class Model:
    """Storages and objects; handles count from 1 in walk order."""

    def __init__(self, storage_specs, tree=None):
        self.storages = []
        self.objects = {}
        self.next_handle = 1
        next_handle = 1
        for index, spec in enumerate(storage_specs):
            description, _, directory = spec.partition("=")
            storage = Storage(0x00010001 + (index << 16), description, os.path.abspath(directory))
            self.storages.append(storage)
            stack = [(storage.root, 0)]
            while stack:
                directory, parent = stack.pop(0)
                try:
                    names = sorted(os.listdir(directory))
                except OSError:
                    names = []
                for name in names:
                    path = os.path.join(directory, name)
                    st = os.stat(path)
                    is_dir = os.path.isdir(path)
                    obj = Obj(next_handle, storage.id, parent, name, path, is_dir, 0 if is_dir else st.st_size,
                              int(st.st_mtime))
                    self.objects[next_handle] = obj
                    next_handle += 1
                    if is_dir:
                        stack.append((path, obj.handle))
        self.next_handle = next_handle
        if tree:
            self.add_tree(tree)

    def add_tree(self, tree):
        """Storages and objects of a JSON tree (module text), handles
        breadth first as for directories."""
        for spec in tree.get("storages", []):
            storage = Storage(0x00010001 + (len(self.storages) << 16), spec.get("description", ""), None,
                              spec.get("label", ""), num(spec.get("capacity", 8 << 30)),
                              num(spec.get("free", 4 << 30)))
            self.storages.append(storage)
            paths = {}
            playlists = []
            queue = [(spec.get("objects", []), 0, "")]
            while queue:
                entries, parent, base = queue.pop(0)
                for entry in entries:
                    obj = self.tree_object(storage, parent, entry)
                    path = base + "/" + obj.name if base else obj.name
                    paths[path] = obj.handle
                    if "references" in entry:
                        playlists.append((obj, entry["references"]))
                    if obj.is_dir:
                        queue.append((self.children(entry), obj.handle, path))
            for obj, references in playlists:
                missing = [r for r in references if r.strip("/") not in paths]
                if missing:
                    raise SystemExit("fake_mtp_device: %s refers to no object of its storage: %s"
                                     % (obj.name, ", ".join(missing)))
                obj.references = [paths[r.strip("/")] for r in references]

    def children(self, entry):
        if "synthetic" not in entry:
            return entry.get("children", [])
        seed = num(entry.get("seed", 1))
        out = []
        for i in range(1, num(entry["synthetic"]) + 1):
            out.append({"name": "track%04d.mp3" % i, "size": 512 + (i * 7919 + seed) % 4096,
                        "seed": seed * 100003 + i, "tags": {"Name": "Track %d" % i, "Artist": "Artist %d" % (i % 7),
                                                             "Duration": 1000 * (60 + i % 240)}})
        return out

    def tree_object(self, storage, parent, entry):
        handle = self.next_handle
        self.next_handle += 1
        is_dir = bool(entry.get("folder")) or "synthetic" in entry
        content = entry.get("content")
        if "entries" in entry:
            content = "".join(line + "\n" for line in entry["entries"])
        size = len(content.encode()) if content is not None else num(entry.get("size", 0))
        obj = Obj(handle, storage.id, parent, entry["name"], None, is_dir, 0 if is_dir else size, 1577836800)
        if content is not None:
            obj.content = content.encode()
        obj.seed = num(entry.get("seed", handle))
        if "references" in entry:
            obj.format = 0xBA05
        if "format" in entry:
            obj.format = num(entry["format"])
        if "modified" in entry:
            obj.modified = entry["modified"]
        obj.hidden = 1 if entry.get("hidden") else 0
        if "puoid" in entry:
            obj.puoid = int(entry["puoid"], 16)
        for key, value in entry.get("tags", {}).items():
            if key not in TAGS:
                raise SystemExit("fake_mtp_device: %s has an unknown tag %s (known: %s)"
                                 % (entry["name"], key, ", ".join(sorted(TAGS))))
            code, dtype = TAGS[key]
            obj.tags[code] = num(value) if dtype != ptp.STR else value
        thumb = entry.get("thumbnail")
        if thumb:
            data = (bytes.fromhex(thumb["content"]) if "content" in thumb
                    else seeded(num(thumb.get("seed", handle)), 0, num(thumb.get("size", 0))))
            obj.thumb = (num(thumb.get("format", 0x3801)), num(thumb.get("width", 0)), num(thumb.get("height", 0)),
                         data)
        self.objects[handle] = obj
        return obj

    def storage(self, storage_id):
        return next((s for s in self.storages if s.id == storage_id), None)

    def handles(self, storage_id, fmt, parent):
        out = []
        for obj in self.objects.values():
            if storage_id != 0xFFFFFFFF and obj.storage != storage_id:
                continue
            if fmt and obj.format != fmt:
                continue
            if parent == 0xFFFFFFFF and obj.parent != 0:
                continue
            if parent not in (0, 0xFFFFFFFF) and obj.parent != parent:
                continue
            out.append(obj.handle)
        return out


class FakeMtpDevice:
    def __init__(self, args):
        self.args = args
        tree = None
        if args.tree:
            with open(args.tree) as f:
                tree = json.load(f)
        self.model = Model(args.storage, tree)
        self.operations = [c for c in OPERATIONS if c not in args.without_op]
        self.events = [c for c in EVENTS if c not in args.without_event]
        self.device_props = [c for c in DEVICE_PROPERTIES if c not in args.without_prop]
        offered = {**PROPERTY_TYPES, **(TAG_PROPERTY_TYPES if tree else {})}
        self.prop_types = {c: t for c, t in offered.items() if c not in args.without_prop}
        self.record = open(args.record, "a", buffering=1) if args.record else None
        self.record_lock = threading.Lock()
        self.session = 0
        self.session_conn = None
        self.last_tid = 0
        self.rx = b""
        self.lock = threading.Lock()
        self.cancelled = set()
        self.busy_tid = None  # a transaction still running (rule "busy") until cancelled
        self.running = False  # a transaction is under way (Get Device Status: busy)
        self.rules = []
        self.occurrences = {}
        if args.rules:
            with open(args.rules) as f:
                self.rules.extend(json.load(f))
        iface_number = args.interface
        if args.class_ff:
            mtp = usb.Interface(iface_number, 0, 0xFF, 0xFF, 0, 4, args.mps)
        else:
            mtp = usb.Interface(iface_number, 0, 6, 1, 1, 4, args.mps)
        interfaces = [mtp]
        if args.alt_setting:
            # The MTP endpoints only in alternate setting 1; setting 0 is idle.
            idle = usb.Interface(iface_number, 0, mtp.cls, mtp.subclass, mtp.protocol, 4, args.mps)
            idle.endpoints = []
            mtp.alternate = 1
            interfaces = [idle, mtp]
        if iface_number != 0:
            interfaces.insert(0, usb.Interface(0, 0, 8, 6, 0x50, 0, args.mps, 0x84, 0x05, 0x86))
        storage_only = [usb.Interface(0, 0, 8, 6, 0x50, 0, args.mps, 0x84, 0x05, 0x86)]
        layouts = {"mtp": [usb.Configuration(1, interfaces)],
                   "two-mtp": [usb.Configuration(1, interfaces), usb.Configuration(2, interfaces)],
                   "storage-then-mtp": [usb.Configuration(1, storage_only), usb.Configuration(2, interfaces)]}
        configs = layouts[args.layout]
        strings = {1: args.manufacturer, 2: args.product, 3: args.serial, 4: "MTP"}
        self.device = usb.UsbDevice(os.path.join(args.usb_dir, args.port), args.vid, args.pid, strings, configs,
                                    active=args.active, kernel_drivers=args.kernel_driver, note=self.note)
        self.device.on_bulk_packet = self.bulk_packet
        self.device.on_class_request = self.class_request
        self.device.on_connection_lost = self.connection_lost
        self.bulk_in = 0x81
        self.interrupt = 0x83

    # -- record --------------------------------------------------------

    def note(self, kind, **fields):
        # The record first: a test that saw the report finds the line.
        self.write_record(kind, **fields)
        if kind == "control":
            emit("control", **fields)
        elif kind == "zlp":
            emit("zlp", **fields)
        elif kind == "op":
            emit("usb_op", **fields)
        elif kind == "clear_halt":
            emit("clear_halt", **fields)

    def write_record(self, kind, **fields):
        if self.record:
            fields["kind"] = kind
            # Pipes have threads of their own: one whole line at a time.
            with self.record_lock:
                fields["t"] = time.monotonic()
                self.record.write(json.dumps(fields) + "\n")

    # -- USB -----------------------------------------------------------

    def class_request(self, setup, data):
        rtype, request, value, index, length = setup
        if rtype == 0x21 and request == 0x64:  # cancel: ends the transaction it names
            if index != self.args.interface:
                # Addressed to an interface that is not the still-image one.
                emit("cancel_refused", index=index)
                return usb.ERROR_PIPE, b""
            if len(data) >= 6:
                code, tid = struct.unpack_from("<HI", data)
                self.cancelled.add(tid)
                # Not under self.lock: the bulk thread may hold it through a delay.
                if self.busy_tid == tid:
                    self.busy_tid = None
                emit("cancel", code=code, tid=tid, index=index)
            return len(data), b""
        if rtype == 0x21 and request == 0x66:  # device reset request
            with self.lock:
                self.session = 0
            return 0, b""
        if rtype == 0xA1 and request == 0x67:  # get device status
            busy = self.busy_tid is not None or self.running
            return 4, struct.pack("<HH", 4, DEVICE_BUSY if busy else OK)[:length]
        if rtype == 0x40 and request == 0xA3:  # a vendor's UUID request: recorded
            emit("vendor_request", request=request, data=data.decode("latin-1"))
            return len(data), b""
        return usb.ERROR_PIPE, b""

    def connection_lost(self, conn=None):
        """A closed connection ends the session it opened."""
        with self.lock:
            if conn is None or conn is self.session_conn:
                self.session = 0
                self.session_conn = None
                self.rx = b""

    def bulk_packet(self, endpoint, payload):
        with self.lock:
            if not payload and not self.rx:
                return  # a zero-length packet after a container of whole packets
            self.rx += payload
            while len(self.rx) >= 12:
                length = struct.unpack_from("<I", self.rx)[0]
                if length < 12:
                    self.rx = b""
                    return
                if len(self.rx) < length:
                    return
                container, self.rx = self.rx[:length], self.rx[length:]
                self.container(container)

    def container(self, data):
        length, ctype, code, tid, body = ptp.parse_container(data)
        params = [struct.unpack_from("<I", body, i)[0] for i in range(0, len(body) - len(body) % 4, 4)]
        fields = dict(direction="out", type=ctype, code=code, tid=tid, length=length, bytes=len(data))
        if ctype == ptp.CONTAINER_DATA:
            fields["payload_bytes"] = len(body)
        else:
            fields["parameters"] = params
        self.write_record("container", **fields)
        if ctype == ptp.CONTAINER_COMMAND:
            if code in DATA_OUT_OPERATIONS:
                self.pending = (code, tid, params)
                return
            self.run(code, tid, params, None)
        elif ctype == ptp.CONTAINER_DATA:
            pending = getattr(self, "pending", None)
            self.pending = None
            if pending:
                self.run(pending[0], pending[1], pending[2], body)

    def send_container(self, ctype, code, tid, params=(), payload=b"", length_delta=0, zlp=True):
        """Sends a container on bulk IN (its length field off by
        length_delta when asked; without the zero-length packet after whole
        packets when zlp is False), recorded as it went."""
        c = ptp.container(ctype, code, tid, params, payload)
        if length_delta:
            c = struct.pack("<I", (len(c) + length_delta) & 0xFFFFFFFF) + c[4:]
        fields = dict(direction="in", type=ctype, code=code, tid=tid, length=struct.unpack_from("<I", c)[0],
                      bytes=len(c))
        if ctype == ptp.CONTAINER_DATA:
            fields["payload_bytes"] = len(payload)
        else:
            fields["parameters"] = list(params)
        self.write_record("container", **fields)
        if ctype == ptp.CONTAINER_DATA:
            # A long data phase stops where the host cancels it.
            return self.send_cancellable(tid, c, zlp)
        return self.device.send_in(self.bulk_in, c, zlp_on_multiple=zlp)

    # -- PTP -----------------------------------------------------------

    def rule_for(self, code, params=()):
        """The first rule matching this occurrence of operation code (consumed
        when it names an occurrence) and its first parameter ("parameter")."""
        self.occurrences[code] = self.occurrences.get(code, 0) + 1
        for rule in self.rules:
            if rule.get("operation", code) != code:
                continue
            if "parameter" in rule and (not params or params[0] != rule["parameter"]):
                continue
            if "handle" in rule:
                about = 2 if code in (0x1006, 0x1007) else 0
                if len(params) <= about or params[about] != rule["handle"]:
                    continue
            if rule.get("occurrence", 0) not in (0, self.occurrences[code]):
                continue
            if rule.get("once"):
                self.rules.remove(rule)
            return rule
        return {}

    def run(self, code, tid, params, data_out):
        # Get Device Status says busy until the transaction has ended: a
        # host that waits for OK finds everything it sent already on the pipe.
        self.running = True
        try:
            self.run_transaction(code, tid, params, data_out)
        finally:
            self.running = False

    def run_transaction(self, code, tid, params, data_out):
        if self.bulk_in in self.device.halted:
            # A halted endpoint answers every read with a stall until cleared.
            self.device.send_frame(self.bulk_in, usb.STALL)
            self.write_record("stall", endpoint=self.bulk_in, operation=code, tid=tid)
            emit("transaction", operation=code, id=tid, parameters=params, response=None, data_bytes=0, stalled=True)
            return
        if self.busy_tid is not None and code != 0x1001:
            # Still running the transaction a cancel never reached.
            self.last_tid = tid
            self.send_container(ptp.CONTAINER_RESPONSE, DEVICE_BUSY, tid)
            emit("transaction", operation=code, id=tid, parameters=params, response=DEVICE_BUSY, data_bytes=0)
            return
        rule = self.rule_for(code, params)
        if rule.get("busy"):
            self.busy_tid, self.last_tid = tid, tid
            emit("transaction", operation=code, id=tid, parameters=params, response=None, data_bytes=0, busy=True)
            return
        if "delay_ms" in rule:
            emit("delaying", operation=code, parameters=params)
            if not self.work(tid, rule["delay_ms"]):
                emit("transaction", operation=code, id=tid, parameters=params, response=None, data_bytes=0,
                     cancelled=True)
                return
        response, rparams, data = self.operate(code, tid, params, data_out)
        if "response" in rule:
            response, data = rule["response"], None
        if rule.get("no_answer"):
            emit("transaction", operation=code, id=tid, parameters=params, response=None, data_bytes=0)
            return
        if rule.get("stall"):
            self.device.halted.add(self.bulk_in)
            self.device.send_frame(self.bulk_in, usb.STALL)
            self.write_record("stall", endpoint=self.bulk_in, operation=code, tid=tid)
            emit("transaction", operation=code, id=tid, parameters=params, response=None, data_bytes=0, stalled=True)
            return
        if rule.get("ok_instead_of_data"):
            data = None
        if data is not None and rule.get("extra_bytes"):
            data = data + bytes(rule["extra_bytes"])
        if data is not None and rule.get("short_data"):
            data = data[:max(0, len(data) - rule["short_data"])]
            if code == 0x101B:
                rparams = [len(data)]  # a device that says what it sent
        rtid = tid + 1 if rule.get("wrong_id") else tid
        for _ in range(rule.get("protocol_errors", 0)):
            self.write_record("fault", endpoint=self.bulk_in, value=-14)
            self.device.send_frame(self.bulk_in, usb.FAULT, -14)
        if data is not None:
            if rule.get("unplug_after") is not None:
                c = ptp.container(ptp.CONTAINER_DATA, code, tid, payload=data)
                self.write_record("container", direction="in", type=ptp.CONTAINER_DATA, code=code, tid=tid,
                                  length=len(c), bytes=min(len(c), rule["unplug_after"]), payload_bytes=len(data))
                self.device.send_packets(self.bulk_in, [c[:rule["unplug_after"]]])
                threading.Thread(target=self.command, args=("unplug",), daemon=True).start()
                return
            if rule.get("wrong_code"):
                code_sent = code + 1
                self.send_container(ptp.CONTAINER_DATA, code_sent, tid, payload=data)
                self.send_container(ptp.CONTAINER_RESPONSE, response, tid, rparams)
                emit("transaction", operation=code, id=tid, parameters=params, response=response,
                     data_bytes=len(data))
                return
            if "pause_ms" in rule:
                c = ptp.container(ptp.CONTAINER_DATA, code, tid, payload=data)
                head = rule.get("pause_after", 0)
                self.write_record("container", direction="in", type=ptp.CONTAINER_DATA, code=code, tid=tid,
                                  length=len(c), bytes=len(c), payload_bytes=len(data))
                self.device.send_packets(self.bulk_in, [c[:head]])
                emit("pausing", operation=code, parameters=params)
                if not self.work(tid, rule["pause_ms"]) or not self.send_cancellable(tid, c[head:]):
                    emit("transaction", operation=code, id=tid, parameters=params, response=None,
                         data_bytes=len(data), cancelled=True)
                    return
                self.send_container(ptp.CONTAINER_RESPONSE, response, tid, rparams)
                emit("transaction", operation=code, id=tid, parameters=params, response=response,
                     data_bytes=len(data))
                return
            if rule.get("declare_more"):
                self.send_container(ptp.CONTAINER_DATA, code, tid, payload=data, length_delta=rule["declare_more"],
                                    zlp=False)
                emit("transaction", operation=code, id=tid, parameters=params, response=None, data_bytes=len(data))
                return
            self.send_container(ptp.CONTAINER_DATA, code, tid, payload=data,
                                length_delta=rule.get("length_field", 0))
        for _ in range(rule.get("data_instead_of_response", 0)):
            self.send_container(ptp.CONTAINER_DATA, code, rtid, payload=b"")
        if rule.get("zlps"):
            self.write_record("packets", endpoint=self.bulk_in, sizes=[0] * rule["zlps"])
            self.device.send_packets(self.bulk_in, [b""] * rule["zlps"])
        if tid in self.cancelled:
            # Cancelled while it ran: a device ends it without a response.
            emit("transaction", operation=code, id=tid, parameters=params, response=None,
                 data_bytes=len(data) if data is not None else 0, cancelled=True)
            return
        if "response_bytes" in rule:
            c = ptp.container(ptp.CONTAINER_RESPONSE, response, rtid, rparams)[:rule["response_bytes"]]
            c = struct.pack("<I", len(c))[:len(c)] + c[4:]
            self.write_record("container", direction="in", type=ptp.CONTAINER_RESPONSE, code=response, tid=rtid,
                              length=len(c), bytes=len(c), parameters=list(rparams))
            self.device.send_packets(self.bulk_in, [c])
        else:
            self.send_container(ptp.CONTAINER_RESPONSE, response, rtid, rparams,
                                length_delta=rule.get("length_field", 0) if data is None else 0)
        emit("transaction", operation=code, id=tid, parameters=params, response=response,
             data_bytes=len(data) if data is not None else (len(data_out) if data_out is not None else 0))

    def work(self, tid, ms):
        """The device busy with transaction tid for ms (Get Device Status
        says busy meanwhile); False when the host cancelled it."""
        end = time.monotonic() + ms / 1000.0
        while tid not in self.cancelled and time.monotonic() < end:
            time.sleep(min(0.01, max(0.0, end - time.monotonic())))
        return tid not in self.cancelled

    def send_cancellable(self, tid, data, zlp=True):
        """(The rest of) a data container in slices of whole packets, ended
        early when the host cancels the transaction; False then."""
        mps = self.device.mps(self.bulk_in)
        step = max(mps, (65536 // mps) * mps)
        for at in range(0, len(data), step):
            if tid in self.cancelled:
                return False
            piece = data[at:at + step]
            last = at + step >= len(data)
            if not self.device.send_in(self.bulk_in, piece, zlp_on_multiple=zlp and last):
                return False
        return True

    def operate(self, code, tid, params, data_out):
        p = list(params) + [0] * 5
        if code == 0x1002:  # OpenSession
            if self.session:
                return SESSION_ALREADY_OPEN, [self.session], None
            if p[0] == 0:
                return 0x201D, [], None
            self.session, self.last_tid = p[0], tid
            self.cancelled.clear()  # ids count anew in a new session
            self.session_conn = self.device.bulk_pipe()
            return OK, [], None
        if code == 0x1001 and not self.session:  # GetDeviceInfo, also outside a session
            return OK, [], self.device_info()
        if not self.session:
            return SESSION_NOT_OPEN, [], None
        if tid != (self.last_tid + 1) & 0xFFFFFFFF and not (self.last_tid == 0xFFFFFFFF and tid == 1):
            return INVALID_TRANSACTION_ID, [], None
        self.last_tid = tid
        if code in self.args.without_op:
            return OPERATION_NOT_SUPPORTED, [], None
        if code == 0x1001:
            return OK, [], self.device_info()
        if code not in self.operations:
            return OPERATION_NOT_SUPPORTED, [], None
        if code == 0x1003:  # CloseSession
            self.session = 0
            return OK, [], None
        if code == 0x1004:
            return OK, [], ptp.array32([s.id for s in self.model.storages])
        if code == 0x1005:
            s = self.model.storage(p[0])
            if not s:
                return INVALID_STORAGE_ID, [], None
            return OK, [], ptp.storage_info(dict(type=3, fs=2, access=0, capacity=s.capacity, free=s.free,
                                                 free_objects=0xFFFFFFFF, description=s.description,
                                                 label=s.label))
        if code in (0x1006, 0x1007):
            if p[0] != 0xFFFFFFFF and not self.model.storage(p[0]):
                return INVALID_STORAGE_ID, [], None
            if p[2] not in (0, 0xFFFFFFFF) and p[2] not in self.model.objects:
                return INVALID_OBJECT_HANDLE, [], None
            handles = self.model.handles(p[0], p[1], p[2])
            if code == 0x1006:
                return OK, [len(handles)], None
            return OK, [], ptp.array32(handles)
        if code == 0x1015:
            if p[0] not in self.device_props:
                return DEVICE_PROP_NOT_SUPPORTED, [], None
            return OK, [], ptp.string(self.args.friendly_name)
        if code == 0x9801:
            return OK, [], ptp.array16(sorted(self.prop_types))
        if code == 0x9802:
            if p[0] not in self.prop_types:
                return INVALID_OBJECT_PROP_CODE, [], None
            dtype = self.prop_types[p[0]]
            default = "" if dtype == ptp.STR else 0
            return OK, [], ptp.prop_desc(p[0], dtype, 0, default, 0, 0)
        if code == 0x9503:
            return OK, [], None
        obj = self.model.objects.get(p[0])
        if code == 0x9805:
            return self.prop_list(p)
        if obj is None:
            return INVALID_OBJECT_HANDLE, [], None
        if code == 0x1008:
            return OK, [], self.object_info(obj)
        if code == 0x1009:
            if obj.size > 0xFFFFFFFF - 12:
                return GENERAL_ERROR, [], None  # a container cannot state it; GetPartialObject reads it
            return OK, [], obj.data()
        if code == 0x100A:
            if obj.thumb is None:
                return NO_THUMBNAIL, [], None
            return OK, [], obj.thumb[3]
        if code == 0x101B:
            chunk = obj.data(p[1], p[2])
            return OK, [len(chunk)], chunk
        if code == 0x9803:
            if p[1] not in self.prop_types:
                return INVALID_OBJECT_PROP_CODE, [], None
            return OK, [], ptp.value(self.prop_types[p[1]], self.property(obj, p[1]))
        if code == 0x9810:
            return OK, [], ptp.array32(obj.references)
        return OPERATION_NOT_SUPPORTED, [], None

    def device_info(self):
        formats = set(FORMATS.values()) | {0x3001} | {o.format for o in self.model.objects.values()}
        return ptp.device_info(dict(standard=100, vext_id=6, vext_ver=100, vext_desc="microsoft.com: 1.0;", mode=0,
                                    ops=self.operations, events=self.events, props=self.device_props, capture=[],
                                    playback=sorted(formats),
                                    manufacturer=self.args.manufacturer, model=self.args.product,
                                    version="1.0", serial=self.args.serial))

    def object_info(self, obj):
        thumb = obj.thumb or (0, 0, 0, b"")
        return ptp.object_info(dict(storage=obj.storage, format=obj.format, protection=0,
                                    size=min(obj.size, 0xFFFFFFFF), thumb_format=thumb[0], thumb_size=len(thumb[3]),
                                    thumb_w=thumb[1], thumb_h=thumb[2], image_w=0, image_h=0, depth=0,
                                    parent=obj.parent, assoc_type=1 if obj.is_dir else 0, assoc_desc=0, sequence=0,
                                    name=obj.name, captured="", modified=obj.modified, keywords=""))

    def property(self, obj, code):
        if code in obj.tags:
            return obj.tags[code]
        base = {0xDC01: obj.storage, 0xDC02: obj.format, 0xDC03: 0, 0xDC04: obj.size, 0xDC07: obj.name,
                0xDC09: obj.modified, 0xDC0B: obj.parent, 0xDC0D: obj.hidden, 0xDC41: obj.puoid,
                0xDC44: os.path.splitext(obj.name)[0]}
        if code in base:
            return base[code]
        return "" if self.prop_types.get(code) == ptp.STR else 0

    def listed_properties(self, obj):
        """The properties a list of all of them carries for obj."""
        codes = BASE_PROPERTIES + [0xDC44] + [c for c in obj.tags if c != 0xDC44]
        return [c for c in codes if c in self.prop_types]

    def prop_list(self, p):
        handle, _fmt, code, _group, depth = p[:5]
        if handle in (0, 0xFFFFFFFF):
            objs = list(self.model.objects.values()) if depth else []
        elif handle in self.model.objects:
            objs = [self.model.objects[handle]]
            if depth:
                objs = [o for o in self.model.objects.values() if o.parent == handle]
        else:
            return INVALID_OBJECT_HANDLE, [], None
        if code != 0xFFFFFFFF and code not in self.prop_types:
            return INVALID_OBJECT_PROP_CODE, [], None
        elements = [(o.handle, c, self.prop_types[c], self.property(o, c)) for o in objs
                    for c in (self.listed_properties(o) if code == 0xFFFFFFFF else [code])]
        return OK, [], ptp.prop_list(elements)

    # -- commands ------------------------------------------------------

    def command(self, line):
        words = line.split()
        if not words:
            return True
        verb = words[0]
        if verb == "quit":
            return False
        if verb == "plug":
            self.device.plug()
            emit("connected")
        elif verb == "unplug":
            self.device.unplug()
            self.connection_lost()
            emit("unplugged")
        elif verb == "event":
            values = [int(w, 0) for w in words[1:]]
            c = ptp.container(ptp.CONTAINER_EVENT, values[0], 0, values[1:4])
            self.write_record("container", direction="in", type=ptp.CONTAINER_EVENT, code=values[0], tid=0,
                              length=len(c), bytes=len(c), parameters=values[1:4])
            self.device.send_packets(self.interrupt, [c])
        elif verb == "event-bytes":
            raw = bytes.fromhex(words[1])
            self.write_record("packets", endpoint=self.interrupt, sizes=[len(raw)], hex=raw.hex())
            self.device.send_packets(self.interrupt, [raw])
        elif verb == "packets":
            endpoint = int(words[1], 0)
            packets = [b"" if w == "-" else bytes.fromhex(w) for w in words[2:]]
            self.write_record("packets", endpoint=endpoint, sizes=[len(p) for p in packets])
            self.device.send_packets(endpoint, packets)
        elif verb == "flood":
            endpoint, count = int(words[1], 0), int(words[2], 0)
            mps = self.device.mps(endpoint)
            self.device.send_packets(endpoint, [bytes(min(mps, count - i)) for i in range(0, count, mps)])
        elif verb == "rule":
            self.rules.insert(0, json.loads(line.split(None, 1)[1]))
        elif verb == "stall":
            self.device.send_frame(int(words[1], 0), usb.STALL)
        elif verb == "fault":
            self.device.send_frame(int(words[1], 0), usb.FAULT, int(words[2], 0))
        elif verb in TREE_COMMANDS:
            self.tree_command(verb, words[1:])
        elif verb in TIMED_COMMANDS:
            if not self.timed_command(verb, words[1:]):
                emit("error", message="usage: burst add <parent> <count> <interval ms> | stream <interval ms> <seconds>")
                return True
        else:
            emit("error", message="unknown command " + verb)
            return True
        emit("done", command=verb)
        return True

    # -- changes of the tree (each sends the event a real device would) --

    def tree_command(self, verb, args):
        """Changes the tree and sends the event a real device would send."""
        with self.lock:
            event = None
            if verb == "hide":
                obj = self.model.objects.get(int(args[0], 0))
                if obj:
                    obj.hidden = int(args[1], 0) if len(args) > 1 else 1
            elif verb == "add":
                obj = self.add_object(int(args[0], 0), int(args[1], 0), args[2], int(args[3], 0))
                event = (0x4002, obj.handle)
            elif verb == "remove":
                handle = int(args[0], 0)
                for h in [h for h, o in self.model.objects.items() if h == handle or o.parent == handle]:
                    del self.model.objects[h]
                event = (0x4003, handle)
            elif verb == "change":
                event = (0x4007, int(args[0], 0))
            elif verb == "store-add":
                storage = Storage(0x00010001 + (len(self.model.storages) << 16), args[0] if args else "Added", "/")
                self.model.storages.append(storage)
                event = (0x4004, storage.id)
            elif verb == "store-remove":
                storage_id = int(args[0], 0)
                self.model.storages = [st for st in self.model.storages if st.id != storage_id]
                for h in [h for h, o in self.model.objects.items() if o.storage == storage_id]:
                    del self.model.objects[h]
                event = (0x4005, storage_id)
        if event:
            self.send_event(*event)

    def timed_command(self, verb, args):
        """Starts a burst of additions or a stream of changes on a thread;
        False for words it cannot take."""
        try:
            if verb == "burst":
                if len(args) != 4 or args[0] != "add":
                    return False
                parent, count, interval = int(args[1], 0), int(args[2], 0), int(args[3], 0) / 1000.0
                target = lambda: self.burst(parent, count, interval)
            else:
                if len(args) != 2:
                    return False
                interval, seconds = int(args[0], 0) / 1000.0, float(args[1])
                target = lambda: self.stream(interval, seconds)
        except ValueError:
            return False
        threading.Thread(target=target, daemon=True).start()
        return True

    def burst(self, parent, count, interval):
        with self.lock:
            owner = self.model.objects.get(parent)
            storage = owner.storage if owner else self.model.storages[0].id if self.model.storages else 0x00010001
        for i in range(count):
            if i:
                time.sleep(interval)
            self.tree_command("add", ["%d" % storage, "%d" % parent, "burst%04d.bin" % (i + 1), "0"])
            emit("added", parent=parent)
        emit("burst_done", count=count)

    def stream(self, interval, seconds):
        end = time.monotonic() + seconds
        sent = 0
        while time.monotonic() < end:
            with self.lock:
                files = sorted(h for h, o in self.model.objects.items() if not o.is_dir)
            if files:
                self.send_event(0x4007, files[sent % len(files)])
                sent += 1
            time.sleep(interval)
        emit("stream_done", count=sent)

    def add_object(self, storage, parent, name, size):
        """A new file object (its bytes are zeros) under parent (0: the root)."""
        handle = max(self.model.objects, default=0) + 1
        obj = Obj(handle, storage, parent, name, None, False, size, int(time.time()))
        obj.content = bytes(size)
        self.model.objects[handle] = obj
        return obj

    def send_event(self, code, param):
        self.device.send_packets(self.interrupt, [ptp.container(ptp.CONTAINER_EVENT, code, 0, [param])])

    def serve(self):
        os.makedirs(self.args.usb_dir, exist_ok=True)
        self.device.plug()
        emit("ready", path=self.device.path, objects=len(self.model.objects))
        for line in sys.stdin:
            if not self.command(line.strip()):
                break
        self.device.unplug()


def number(text):
    return int(text, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--usb-dir", required=True)
    parser.add_argument("--port", default="1-2")
    parser.add_argument("--vid", type=number, default=0x1D6B)
    parser.add_argument("--pid", type=number, default=0x0104)
    parser.add_argument("--manufacturer", default="Velmora Test")
    parser.add_argument("--product", default="Fake MTP Player")
    parser.add_argument("--serial", default="0123456789ABCDEF")
    parser.add_argument("--friendly-name", default="Fake MTP Player")
    parser.add_argument("--mps", type=int, choices=(64, 512), default=512)
    parser.add_argument("--interface", type=int, default=0, help="number of the MTP interface")
    parser.add_argument("--class-ff", action="store_true", help="vendor class 0xFF with interface string MTP")
    parser.add_argument("--storage", action="append", default=[], help="<description>=<directory>")
    parser.add_argument("--tree", help="a JSON tree of storages and objects (see above)")
    parser.add_argument("--without-op", type=number, action="append", default=[], help="an operation not offered")
    parser.add_argument("--without-event", type=number, action="append", default=[], help="an event not offered")
    parser.add_argument("--without-prop", type=number, action="append", default=[],
                        help="an object or device property not offered")
    parser.add_argument("--layout", choices=("mtp", "two-mtp", "storage-then-mtp"), default="mtp",
                        help="configurations: one with MTP, two with MTP, or mass storage then MTP")
    parser.add_argument("--active", type=int, default=1, help="the active configuration value")
    parser.add_argument("--kernel-driver", type=int, action="append", default=[],
                        help="an interface a kernel driver holds (SetConfiguration and claim answer busy)")
    parser.add_argument("--alt-setting", action="store_true", help="MTP endpoints in alternate setting 1")
    parser.add_argument("--rules", help="a JSON list of fault rules")
    parser.add_argument("--record")
    args = parser.parse_args()
    FakeMtpDevice(args).serve()


if __name__ == "__main__":
    main()
