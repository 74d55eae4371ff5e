#!/usr/bin/env python3
"""Writes the seeds of dax_mtp_responder_fuzzer: responder scripts (records
of operation, kind and bytes; see support/responder_usb_lib.h) for a device
with one storage, a folder "Music" (1), a playlist file "list.m3u" (2) and
tracks. The datasets come from the vector file the plug-in's decoders pass
(little-endian cases) and, where it has none of the shape needed, from the
fake MTP device's encoders.

    python3 tests/src/DaxMTP/make_responder_fuzzer_seeds.py
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "fake_mtp_device"))
import ptp_codec as ptp  # noqa: E402

OUT = os.path.join(HERE, "dax_mtp_responder_fuzzer_seeds")
VECTORS = os.path.join(HERE, "vectors", "ptp_datasets.txt")
DATA, RESPONSE, RAW = 0, 1, 2
OPS = [0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x100A, 0x1015, 0x101B, 0x9801, 0x9802,
       0x9803, 0x9805, 0x9810]


def vector(kind, name):
    with open(VECTORS) as f:
        for line in f:
            words = line.split()
            if len(words) > 2 and words[0] == kind and words[1] == name:
                return bytes.fromhex(dict(w.split("=", 1) for w in words[2:] if "=" in w)["hex"])
    raise SystemExit("no vector %s %s" % (kind, name))


def record(op, kind, payload):
    return struct.pack("<HBH", op, kind, len(payload)) + payload


def response(op, code, *params):
    return record(op, RESPONSE, struct.pack("<H", code) + b"".join(struct.pack("<I", p) for p in params))


def device_info(ops):
    return ptp.device_info(dict(standard=100, vext_id=6, vext_ver=100, vext_desc="microsoft.com: 1.0;", mode=0,
                                ops=ops, events=[0x4002, 0x4003, 0x4004, 0x4005], props=[0xD402], capture=[],
                                playback=[0x3000, 0x3001, 0x3009, 0xBA11], manufacturer="Velmora Test",
                                model="Responder", version="1.0", serial="0123456789ABCDEF"))


def object_info(name, fmt, parent, size, folder=False):
    return ptp.object_info(dict(storage=0x00010001, format=fmt, protection=0, size=size, thumb_format=0, thumb_size=0,
                                thumb_w=0, thumb_h=0, image_w=0, image_h=0, depth=0, parent=parent,
                                assoc_type=1 if folder else 0, assoc_desc=0, sequence=0, name=name, captured="",
                                modified="20200131T235959", keywords=""))


def common(ops):
    storage = ptp.storage_info(dict(type=3, fs=2, access=0, capacity=1 << 34, free=1 << 32, free_objects=0xFFFFFFFF,
                                    description="Phone", label=""))
    props = ptp.array16([0xDC01, 0xDC02, 0xDC03, 0xDC04, 0xDC07, 0xDC09, 0xDC0B, 0xDC41, 0xDC44])
    return [record(0x1001, DATA, device_info(ops)), record(0x9801, DATA, props),
            record(0x1015, DATA, ptp.string("Responder")),
            record(0x1004, DATA, ptp.array32([0x00010001])), record(0x1005, DATA, storage),
            response(0x1006, 0x2001, 3)]


def main():
    os.makedirs(OUT, exist_ok=True)
    playlist = b"a.mp3\n../x/b.mp3\n"
    seeds = {}
    # Object infos one by one (no property lists), from the vector file.
    no_lists = [o for o in OPS if o != 0x9805]
    seeds["object_infos_from_vectors"] = common(no_lists) + [
        record(0x1007, DATA, ptp.array32([1, 2])),
        record(0x1008, DATA, vector("objectinfo", "le_folder")),
        record(0x1008, DATA, vector("objectinfo", "le_file")),
        record(0x1007, DATA, ptp.array32([2, 3])),
        record(0x1008, DATA, object_info("list.m3u", 0xBA11, 1, len(playlist))),
        record(0x1008, DATA, object_info("a.mp3", 0x3009, 1, 1000)),
        record(0x101B, DATA, playlist)]
    seeds["device_info_from_vectors"] = [record(0x1001, DATA, vector("deviceinfo", "le_full"))] + common(no_lists)[1:]
    # Property lists, from the vector file's track and the encoders.
    track = vector("proplist", "le_track")
    props = ptp.array16([0xDC01, 0xDC02, 0xDC03, 0xDC04, 0xDC07, 0xDC09, 0xDC0B, 0xDC41, 0xDC44])
    seeds["property_lists"] = common(OPS) + [
        record(0x9801, DATA, props),
        record(0x9802, DATA, ptp.prop_desc(0xDC07, ptp.STR, 0, "", 0, 0)),
        record(0x9802, DATA, ptp.prop_desc(0xDC44, ptp.STR, 0, "", 0, 0)),
        record(0x1007, DATA, ptp.array32([1, 2])),
        record(0x9805, DATA, ptp.prop_list([(1, 0xDC07, ptp.STR, "Music"), (1, 0xDC02, ptp.UINT16, 0x3001),
                                            (1, 0xDC0B, ptp.UINT32, 0)])),
        record(0x9805, DATA, track),
        record(0x1007, DATA, ptp.array32([2])),
        record(0x9805, DATA, ptp.prop_list([(2, 0xDC07, ptp.STR, "list.m3u"), (2, 0xDC02, ptp.UINT16, 0xBA11),
                                            (2, 0xDC04, ptp.UINT64, len(playlist)), (2, 0xDC0B, ptp.UINT32, 1)])),
        record(0x101B, DATA, playlist)]
    # Refusals and raw containers: a wrong transaction id, a data phase
    # longer than stated, a response without its header.
    seeds["refusals_and_raw_containers"] = common(no_lists) + [
        response(0x1007, 0x2009),
        record(0x1008, RAW, ptp.container(ptp.CONTAINER_RESPONSE, 0x2001, 99)),
        record(0x1007, RAW, ptp.container(ptp.CONTAINER_DATA, 0x1007, 5, payload=ptp.array32([1, 2, 3]))[:-2]),
        record(0x101B, RAW, struct.pack("<IHHI", 0x7FFFFFFF, 2, 0x101B, 6) + bytes(40)),
        response(0x101B, 0x2001, 0xFFFFFFFF)]
    seeds["open_session_refused"] = [record(0x1001, DATA, device_info(no_lists)), response(0x1002, 0x201E, 1)]
    for name, records in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(b"".join(records))
    print("wrote %d seeds to %s" % (len(seeds), OUT))


if __name__ == "__main__":
    main()
