"""Control-session messages of the iAP2 link, as the fake Apple device reads
and writes them, from the message format alone (nothing of the head unit's
code).

Message: 40 40, message length (16 bits, header included), message id (16
bits), then parameters back to back filling the rest exactly. Parameter:
length (16 bits, 4 + data bytes), id (16 bits), data. A nested group is a
parameter whose data is itself parameters.

Decoders answer (result, value) with the head unit's result codes: 0 done,
11 malformed parameters or too short, 38 corrupt message, 39 more bytes
announced than given.
"""

OK = 0
INVALID = 11
CORRUPT = 38
MORE_DATA = 39


def encode_params(params):
    """params: list of (id, data); data bytes, or a list of (id, data) for a
    nested group."""
    out = b""
    for pid, data in params:
        if isinstance(data, list):
            data = encode_params(data)
        data = bytes(data)
        out += ((len(data) + 4) & 0xFFFF).to_bytes(2, "big") + (pid & 0xFFFF).to_bytes(2, "big") + data
    return out


def encode(message_id, params=()):
    body = encode_params(list(params))
    return b"\x40\x40" + ((len(body) + 6) & 0xFFFF).to_bytes(2, "big") + (message_id & 0xFFFF).to_bytes(2, "big") + body


def decode_params(data):
    """(result, [(id, data), ...])."""
    data = bytes(data)
    params = []
    at = 0
    while at < len(data):
        left = len(data) - at
        if left < 4:
            return INVALID, None
        length = int.from_bytes(data[at:at + 2], "big")
        if length < 4 or length > left:
            return INVALID, None
        params.append((int.from_bytes(data[at + 2:at + 4], "big"), data[at + 4:at + length]))
        at += length
    return OK, params


def decode(data):
    """(result, (message id, params))."""
    data = bytes(data)
    if len(data) < 6:
        return INVALID, None
    if data[0:2] != b"\x40\x40":
        return CORRUPT, None
    length = int.from_bytes(data[2:4], "big")
    if length < len(data):
        return CORRUPT, None
    if length > len(data):
        return MORE_DATA, None
    rc, params = decode_params(data[6:])
    if rc != OK:
        return rc, None
    return OK, (int.from_bytes(data[4:6], "big"), params)


def describe(message_id, params):
    """A JSON-friendly form of a decoded message."""
    return {"id": "0x%04X" % message_id, "params": [{"id": pid, "data": d.hex().upper()} for pid, d in params]}
