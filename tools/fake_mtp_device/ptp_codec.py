"""Wire codecs of the fake MTP device, written from ISO 15740 (PTP) and the
MTP 1.0 dataset and property tables alone (nothing of the head unit's code).

PTP over USB containers: length (u32, header included), type (u16: 1
command, 2 data, 3 response, 4 event), code (u16), transaction id (u32),
then parameters (u32 each) or the data payload. Every field little endian
on USB; the dataset encoders below also write big endian (order="be") so
that both byte orders can be checked.

PTP string: one byte n = code units including the terminating null, then
n UTF-16 units; the empty string is the single byte 0.
PTP array: u32 count, then the elements.
"""

import calendar
import struct
import time

CONTAINER_COMMAND = 1
CONTAINER_DATA = 2
CONTAINER_RESPONSE = 3
CONTAINER_EVENT = 4

# Data type codes.
INT8, UINT8, INT16, UINT16, INT32, UINT32, INT64, UINT64, INT128, UINT128 = range(1, 11)
ARRAY = 0x4000
STR = 0xFFFF

_SCALAR = {
    INT8: ("b", 1), UINT8: ("B", 1), INT16: ("h", 2), UINT16: ("H", 2),
    INT32: ("i", 4), UINT32: ("I", 4), INT64: ("q", 8), UINT64: ("Q", 8),
}


def _p(order):
    return "<" if order == "le" else ">"


def container(ctype, code, tid, params=(), payload=b""):
    """A whole container: header, parameters, payload."""
    body = b"".join(struct.pack("<I", p & 0xFFFFFFFF) for p in params) + payload
    return struct.pack("<IHHI", 12 + len(body), ctype, code, tid) + body


def parse_container(data):
    """(length, type, code, tid, parameters or payload bytes) of a container
    header followed by its body; raises ValueError when shorter than 12."""
    if len(data) < 12:
        raise ValueError("container shorter than its header")
    length, ctype, code, tid = struct.unpack_from("<IHHI", data)
    return length, ctype, code, tid, data[12:]


def u16(v, order="le"):
    return struct.pack(_p(order) + "H", v)


def u32(v, order="le"):
    return struct.pack(_p(order) + "I", v)


def u64(v, order="le"):
    return struct.pack(_p(order) + "Q", v)


def string(text, order="le"):
    if text == "":
        return b"\x00"
    units = (text + "\x00").encode("utf-16-le" if order == "le" else "utf-16-be")
    n = len(units) // 2
    if n > 255:
        raise ValueError("PTP string longer than 254 units")
    return bytes([n]) + units


def value(dtype, v, order="le"):
    """One value of a data type: scalars (ints), 128-bit ints, strings,
    arrays (lists of the element type)."""
    if dtype == STR:
        return string(v, order)
    if dtype & ARRAY:
        elem = dtype & ~ARRAY
        return u32(len(v), order) + b"".join(value(elem, e, order) for e in v)
    if dtype in (INT128, UINT128):
        raw = (v & ((1 << 128) - 1)).to_bytes(16, "big")
        return raw[::-1] if order == "le" else raw
    fmt, _ = _SCALAR[dtype]
    return struct.pack(_p(order) + fmt, v)


def array16(codes, order="le"):
    return value(ARRAY | UINT16, list(codes), order)


def array32(ids, order="le"):
    return value(ARRAY | UINT32, list(ids), order)


def device_info(d, order="le"):
    """DeviceInfo dataset of a dict with the ISO 15740 field names."""
    return (u16(d["standard"], order) + u32(d["vext_id"], order) + u16(d["vext_ver"], order)
            + string(d["vext_desc"], order) + u16(d["mode"], order)
            + array16(d["ops"], order) + array16(d["events"], order) + array16(d["props"], order)
            + array16(d["capture"], order) + array16(d["playback"], order)
            + string(d["manufacturer"], order) + string(d["model"], order)
            + string(d["version"], order) + string(d["serial"], order))


def storage_info(s, order="le"):
    return (u16(s["type"], order) + u16(s["fs"], order) + u16(s["access"], order)
            + u64(s["capacity"], order) + u64(s["free"], order) + u32(s["free_objects"], order)
            + string(s["description"], order) + string(s["label"], order))


def object_info(o, order="le"):
    return (u32(o["storage"], order) + u16(o["format"], order) + u16(o["protection"], order)
            + u32(o["size"], order) + u16(o["thumb_format"], order) + u32(o["thumb_size"], order)
            + u32(o["thumb_w"], order) + u32(o["thumb_h"], order) + u32(o["image_w"], order)
            + u32(o["image_h"], order) + u32(o["depth"], order) + u32(o["parent"], order)
            + u16(o["assoc_type"], order) + u32(o["assoc_desc"], order) + u32(o["sequence"], order)
            + string(o["name"], order) + string(o["captured"], order)
            + string(o["modified"], order) + string(o["keywords"], order))


def prop_desc(code, dtype, get_set, default, group, form_flag, order="le", form=b""):
    return (u16(code, order) + u16(dtype, order) + bytes([get_set]) + value(dtype, default, order)
            + u32(group, order) + bytes([form_flag]) + form)


def prop_list(elements, order="le"):
    """ObjectPropList of (handle, code, dtype, value) tuples."""
    out = u32(len(elements), order)
    for handle, code, dtype, v in elements:
        out += u32(handle, order) + u16(code, order) + u16(dtype, order) + value(dtype, v, order)
    return out


def date_time(seconds):
    """A PTP date-time text (UTC, no zone) of seconds since 1970."""
    return time.strftime("%Y%m%dT%H%M%S", time.gmtime(seconds))


def parse_date_time(text):
    """Seconds since 1970 of YYYYMMDDThhmmss[.f][Z|+hhmm|-hhmm]; 0 when malformed."""
    if len(text) <= 14:
        return 0
    offset = 0
    if text.endswith("Z"):
        text = text[:-1]
    else:
        i = text.rfind("+")
        if i < 0:
            i = text.rfind("-")
        if i >= 0:
            zone = text[i + 1:]
            if len(zone) != 4 or not zone.isdigit():
                return 0
            offset = (int(zone[:2]) * 60 + int(zone[2:])) * 60 * (1 if text[i] == "+" else -1)
            text = text[:i]
    i = text.rfind(".")
    if i >= 0:
        text = text[:i]
    if len(text) != 15:
        return 0
    try:
        t = (int(text[0:4]), int(text[4:6]), int(text[6:8]), int(text[9:11]), int(text[11:13]), int(text[13:15]))
    except ValueError:
        return 0
    return (calendar.timegm(t + (0, 0, 0)) - offset) & 0xFFFFFFFF
