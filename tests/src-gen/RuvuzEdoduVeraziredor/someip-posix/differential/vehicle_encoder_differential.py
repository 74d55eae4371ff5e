"""The simulated vehicle's encoder (vehicle_encoder.py, generated for
tools/vehicle_sim) and the library's record decoders (through
vehicle_record_probe) on the same generated records: every field of the four
services, records with any subset of their members, values at the edges of
each member's type. Each payload must decode, and each record must come back
with exactly the members it was given and their values (a 32-bit float as
that float). Payloads cut short or with a wrong length must be refused, not
decoded into something. The generator starts from a fixed value, so a
difference comes back on every run.

Usage: vehicle_encoder_differential.py <vehicle_record_probe> <encoder dir> [payloads]"""

import json
import math
import random
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "support",
                                "python"))
from differential import ask_probe, report  # noqa: E402


def edge_values(kind):
    return {"bool": [False, True], "u8": [0, 1, 0x7F, 0x80, 0xFF], "u16": [0, 1, 0x7FFF, 0x8000, 0xFFFF],
            "u32": [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF], "enum": [0, 1, 2, 3, 4, 0xFFFFFFFF],
            "u64": [0, 1, 2 ** 63, 2 ** 64 - 1],
            "f32": [0.0, -0.0, 1.0, -1.5, 3.4028234663852886e38, 1.401298464324817e-45, 1.1754943508222875e-38],
            "f64": [0.0, -0.0, 48.137154, -180.0, 1.7976931348623157e308, 5e-324, 2.2250738585072014e-308]}[kind]


def random_value(rng, kind):
    if rng.randrange(3) == 0:
        return rng.choice(edge_values(kind))
    if kind == "bool":
        return rng.randrange(2) == 1
    bits = {"u8": 8, "u16": 16, "u32": 32, "enum": 32, "u64": 64}.get(kind)
    if bits:
        return rng.randrange(2 ** bits)
    if kind == "f32":
        # Any finite float: random bits, not NaN or infinite.
        while True:
            value = struct.unpack("<f", struct.pack("<I", rng.randrange(2 ** 32)))[0]
            if math.isfinite(value):
                return value
    while True:
        value = struct.unpack("<d", struct.pack("<Q", rng.randrange(2 ** 64)))[0]
        if math.isfinite(value):
            return value


def generate(rng, encoder, count):
    fields = [(service, field) for service, info in sorted(encoder.SERVICES.items())
              for field in sorted(info["fields"])]
    cases = []
    for i in range(count):
        service, field = fields[i % len(fields)]
        members = encoder.SERVICES[service]["fields"][field]["members"]
        records = []
        for _ in range(rng.choice([0, 1, 1, 1, 2, 3, 5])):
            chosen = [m for m in members if rng.randrange(3) != 0] if rng.randrange(4) else list(members)
            records.append({name: random_value(rng, kind) for _, name, kind in chosen})
        cases.append((service, field, records))
    return cases


def same_value(kind, want, got):
    if kind == "bool":
        return got is want
    if kind == "f32":
        as_float = struct.unpack("<f", struct.pack("<f", want))[0]
        return (isinstance(got, float) or isinstance(got, int)) and struct.pack("<f", got) == struct.pack("<f", as_float)
    if kind == "f64":
        return (isinstance(got, float) or isinstance(got, int)) and struct.pack("<d", got) == struct.pack("<d", want)
    return got == want and not isinstance(got, bool)


def compare(encoder, service, field, records, answer):
    if not answer.startswith("ok "):
        return "not decoded: %s" % answer
    decoded = json.loads(answer[3:])
    if len(decoded) != len(records):
        return "%d records instead of %d" % (len(decoded), len(records))
    kinds = {name: kind for _, name, kind in encoder.SERVICES[service]["fields"][field]["members"]}
    for index, (want, got) in enumerate(zip(records, decoded)):
        if set(want) != set(got):
            return "record %d: members %s instead of %s" % (index, sorted(got), sorted(want))
        for name, value in want.items():
            if not same_value(kinds[name], value, got[name]):
                return "record %d: %s is %r instead of %r" % (index, name, got[name], value)
    return None


def broken(rng, payload):
    """The payload cut inside its elements, or with an out_val length that
    promises more than follows: no decoder may take either."""
    if len(payload) > 4 and rng.randrange(2):
        return payload[:rng.randrange(4, len(payload))]
    length = struct.unpack(">I", payload[:4])[0]
    return struct.pack(">I", length + rng.randrange(1, 9)) + payload[4:]


def main():
    probe, encoder_dir = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    sys.path.insert(0, encoder_dir)
    import vehicle_encoder  # noqa: E402 (generated at build time)

    rng = random.Random(20261218)
    cases = generate(rng, vehicle_encoder, count)
    lines, expectations = [], []
    for service, field, records in cases:
        payload = vehicle_encoder.encode_field(service, field, records)
        lines.append("%s.%s %s" % (service, field, payload.hex().upper() or "-"))
        expectations.append(("whole", service, field, records))
        cut = broken(rng, payload)
        lines.append("%s.%s %s" % (service, field, cut.hex().upper() or "-"))
        expectations.append(("broken", service, field, cut))
    got = ask_probe([probe], lines)
    if got is None:
        return 1
    differences = []
    members = 0
    for line, (how, service, field, what), cpp in zip(lines, expectations, got):
        if how == "whole":
            members += sum(len(r) for r in what)
            problem = compare(vehicle_encoder, service, field, what, cpp)
        else:
            problem = None if cpp == "fail" else "a broken payload was taken: %s" % cpp
        if problem:
            differences.append("%s\n  %s" % (line[:200], problem))
    return report("%d payloads (%d members) and %d broken ones" % (len(cases), members, len(cases)), differences)


if __name__ == "__main__":
    sys.exit(main())
