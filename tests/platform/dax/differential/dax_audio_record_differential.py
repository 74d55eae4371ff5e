"""The fake Apple device's audio records (tools/fake_apple_device/
side_channels.py) and the transport library's audio channel (through
dax_audio_record_probe) on the same generated streams, both ways:

- streams the fake's writer makes (parameters with any values, samples,
  discontinuities, a shutdown), ended cleanly, cut inside a record or
  followed by bytes that are no record: the channel must hand out exactly
  the samples, parameters and discontinuities of the stream, in order, and
  end as the record format says (166 after a shutdown, 30 at the end of the
  bytes, 38 at a header that is no record: reserved bytes not zero, an
  unknown type, or a length the type cannot have);
- the parameters the head unit asks for: the channel's bytes must be the
  fake's own encoding of them, and the fake's reader must report them.

The expected transcript is worked out here from the record format, apart from
either implementation. The generator starts from a fixed value, so a
difference comes back on every run.

Usage: dax_audio_record_differential.py <dax_audio_record_probe> [streams]"""

import os
import random
import struct
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tools", "fake_apple_device"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support", "python"))
import side_channels  # noqa: E402
from differential import ask_probe, report  # noqa: E402

MAX_SAMPLES = 1 << 20
WORD_EDGES = (0, 1, 2, 8000, 44100, 48000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF)


def word(rng):
    return rng.choice(WORD_EDGES) if rng.randrange(2) else rng.randrange(2 ** 32)


def record_or_noise(rng):
    """One part of a stream as the fake writes it, or bytes that may be none."""
    kind = rng.randrange(10)
    if kind < 4:
        return samples(rng)
    if kind < 6:
        return side_channels.params_record(word(rng), word(rng), word(rng), word(rng), word(rng), word(rng))
    if kind < 8:
        return side_channels.header(side_channels.DISCONTINUITY, 0)
    # A header the fake never writes: a type, reserved bytes or a length off.
    header = bytearray(side_channels.header(rng.choice([0, 1, 2, 3, 4, 5, 0xFF]),
                                            rng.choice([0, 1, 23, 24, 25, MAX_SAMPLES, MAX_SAMPLES + 1,
                                                        0xFFFFFFFF])))
    if rng.randrange(3) == 0:
        header[rng.choice([1, 2, 3])] = rng.randrange(1, 256)
    return bytes(header) + bytes(rng.randrange(256) for _ in range(rng.choice([0, 3, 24])))


def samples(rng):
    count = rng.choice([1, 2, 7, 60, 61, 62, 200, 1000])
    return side_channels.header(side_channels.SAMPLES, count) + bytes(rng.randrange(256) for _ in range(count))


def generate(rng, count):
    streams = []
    for _ in range(count):
        parts = [side_channels.params_record(rng.choice([8000, 44100, 48000]), rng.choice([1, 2]),
                                             rng.choice([8, 16, 24]))]
        for _ in range(rng.randrange(0, 8)):
            parts.append(record_or_noise(rng) if rng.randrange(4) == 0 else
                         rng.choice([samples(rng), samples(rng), side_channels.header(side_channels.DISCONTINUITY, 0),
                                     side_channels.params_record(word(rng), word(rng), word(rng))]))
        end = rng.randrange(4)
        if end == 0:
            parts.append(side_channels.header(side_channels.SHUTDOWN, 0))
            if rng.randrange(2):
                parts.append(samples(rng))  # nothing after a shutdown is read
        stream = b"".join(parts)
        if end == 1 and stream:
            stream = stream[:rng.randrange(len(stream))]
        if end == 2:
            stream += bytes(rng.choice([0, 1, 2, 3, 4, 0xFF]) for _ in range(rng.randrange(1, 12)))
        streams.append(stream)
    return streams


def expected_transcript(stream):
    """What a reader of the record format hands out."""
    out, pending, at = [], bytearray(), 0

    def flush():
        if pending:
            out.append("S" + bytes(pending).hex().upper())
            pending.clear()

    while True:
        if len(stream) - at < 8:
            # A partial header's bytes, or none: the stream ended.
            flush()
            out.append("E30")
            return " ".join(out)
        kind, reserved, length = stream[at], stream[at + 1:at + 4], struct.unpack_from("<I", stream, at + 4)[0]
        at += 8
        valid = reserved == b"\0\0\0" and {1: length == 24, 2: 1 <= length <= MAX_SAMPLES,
                                           3: length == 0, 4: length == 0}.get(kind, False)
        if not valid:
            flush()
            out.append("E38")
            return " ".join(out)
        if kind == 2:
            pending += stream[at:at + length]
            if len(stream) - at < length:
                flush()
                out.append("E30")
                return " ".join(out)
            at += length
            continue
        if kind == 1:
            if len(stream) - at < 24:
                flush()
                out.append("E30")
                return " ".join(out)
            flush()
            out.append("P" + ",".join(str(v) for v in struct.unpack_from("<6I", stream, at)))
            at += 24
            continue
        flush()
        if kind == 3:
            out.append("D")
            continue
        out.append("E166")
        return " ".join(out)


def fake_reads(data):
    """The fake's reader of the head unit's parameter records, on `data`."""
    events = []
    server = types.SimpleNamespace(emit=lambda name, **values: events.append((name, values)))
    chunks = [data, b""]
    connection = types.SimpleNamespace(recv=lambda size: chunks.pop(0))
    side_channels.AudioServer._requests(server, connection)
    return events


def main():
    probe = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rng = random.Random(20261218)
    streams = generate(rng, count)
    requests = [(word(rng), word(rng), word(rng)) for _ in range(count // 10)]
    lines = ["stream " + (s.hex().upper() or "-") for s in streams]
    lines += ["request %d %d %d" % r for r in requests]
    got = ask_probe([probe], lines)
    if got is None:
        return 1
    differences = []
    ends = {}
    for line, stream, cpp in zip(lines, streams, got):
        want = expected_transcript(stream)
        ends[want.rsplit(" ", 1)[-1]] = ends.get(want.rsplit(" ", 1)[-1], 0) + 1
        if cpp != want:
            differences.append("%s\n  C++:    %s\n  format: %s" % (line[:160], cpp[:160], want[:160]))
    for (rate, channels, bits), cpp in zip(requests, got[len(streams):]):
        encoded = side_channels.params_record(rate, channels, bits).hex().upper()
        if cpp != encoded:
            differences.append("request %d %d %d\n  C++:  %s\n  fake: %s" % (rate, channels, bits, cpp, encoded))
            continue
        events = fake_reads(bytes.fromhex(cpp))
        want = [("audio_params_requested", {"kind": 1, "length": 24, "rate": rate, "channels": channels,
                                            "bits": bits}), ("audio_closed", {})]
        if events != want:
            differences.append("request %d %d %d: the fake read %r" % (rate, channels, bits, events))
    return report("%d streams (ends: %s) and %d requests" % (
        len(streams), ", ".join("%s %d" % item for item in sorted(ends.items())), len(requests)), differences)


if __name__ == "__main__":
    sys.exit(main())
