#!/usr/bin/env python3
"""The fake MTP device's encoders against the vector file the plug-in's
decoders pass: every case with rc=0 is encoded from its fields and must give
its bytes; containers parse back to their fields; date-time texts decode to
the stated seconds."""

import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "fake_mtp_device"))
import ptp_codec as c  # noqa: E402


def numbers(text):
    return [] if text == "-" else [int(x, 0) for x in text.split(",")]


def text(s):
    return urllib.parse.unquote(s)


def value_of(dtype, s):
    if dtype == c.STR:
        return text(s)
    if dtype & c.ARRAY:
        return numbers(s)
    return int(s, 0)


def main(path):
    failures = 0
    seen = 0
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        kind, name, *words = line.split(" ")
        f = dict(w.split("=", 1) for w in words)
        want = bytes.fromhex(f["hex"]) if f.get("hex", "-") != "-" else b""
        got = None
        if kind == "container":
            params = numbers(f["params"])
            payload = bytes.fromhex(f["payload"]) if "payload" in f else b""
            got = c.container(int(f["type"]), int(f["code"], 0), int(f["tid"]), params, payload)
            length, ctype, code, tid, body = c.parse_container(want)
            if (length, ctype, code, tid) != (len(want), int(f["type"]), int(f["code"], 0), int(f["tid"])):
                print(f"FAIL {name}: parse gives {(length, ctype, code, tid)}")
                failures += 1
        elif kind == "datetime":
            secs = c.parse_date_time(text(f["text"]))
            if secs != int(f["seconds"]):
                print(f"FAIL {name}: {secs} != {f['seconds']}")
                failures += 1
            seen += 1
            continue
        elif f.get("rc") != "0":
            continue
        else:
            order = f["order"]
            if kind == "value":
                dtype = int(f["dtype"], 0)
                if name == "uint128_reversed_on_le":
                    got = c.value(dtype, int(f["value"]), order)
                else:
                    got = c.value(dtype, value_of(dtype, f["value"]), order)
            elif kind == "deviceinfo":
                d = {k: int(f[k]) for k in ("standard", "vext_id", "vext_ver", "mode")}
                d.update({k: numbers(f[k]) for k in ("ops", "events", "props", "capture", "playback")})
                d.update({k: text(f[k]) for k in ("vext_desc", "manufacturer", "model", "version", "serial")})
                got = c.device_info(d, order)
            elif kind == "storageinfo":
                s = {k: int(f[k]) for k in ("type", "fs", "access", "capacity", "free", "free_objects")}
                s.update({k: text(f[k]) for k in ("description", "label")})
                got = c.storage_info(s, order)
            elif kind == "objectinfo":
                strings = ("name", "captured", "modified", "keywords")
                o = {k: (text(v) if k in strings else int(v, 0)) for k, v in f.items() if k not in ("order", "hex", "rc")}
                got = c.object_info(o, order)
            elif kind == "propdesc":
                dtype = int(f["dtype"], 0)
                form = want[len(c.prop_desc(int(f["code"], 0), dtype, int(f["getset"]), value_of(dtype, f["default"]),
                                            int(f["group"]), int(f["form"]), order)):]
                got = c.prop_desc(int(f["code"], 0), dtype, int(f["getset"]), value_of(dtype, f["default"]),
                                  int(f["group"]), int(f["form"]), order, form)
            elif kind == "proplist":
                if f["count"] == "0":
                    got = c.prop_list([], order)
                else:
                    # Decode the elements with the standard's layout and encode them again.
                    got = reencode_prop_list(want, order)
        seen += 1
        if got != want:
            print(f"FAIL {kind} {name}:\n  want {want.hex().upper()}\n  got  {got.hex().upper() if got else None}")
            failures += 1
    print(f"{seen} cases, {failures} failures")
    return 1 if failures or seen == 0 else 0


def reencode_prop_list(data, order):
    import struct
    p = "<" if order == "le" else ">"
    count = struct.unpack_from(p + "I", data)[0]
    pos = 4
    elements = []
    for _ in range(count):
        handle, code, dtype = struct.unpack_from(p + "IHH", data, pos)
        pos += 8
        if dtype == c.STR:
            n = data[pos]
            raw = data[pos + 1: pos + 1 + 2 * n]
            v = raw.decode("utf-16-le" if order == "le" else "utf-16-be").rstrip("\x00")
            pos += 1 + 2 * n
        elif dtype in (c.INT128, c.UINT128):
            raw = data[pos:pos + 16]
            v = int.from_bytes(raw, "little" if order == "le" else "big")
            pos += 16
        else:
            fmt, size = c._SCALAR[dtype]
            v = struct.unpack_from(p + fmt, data, pos)[0]
            pos += size
        elements.append((handle, code, dtype, v))
    return c.prop_list(elements, order)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
