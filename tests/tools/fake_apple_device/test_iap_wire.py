"""The fake Apple device's own codecs against the packet vector file that
the head unit's codecs pass as well, and a round trip over random packets.

Usage: test_iap_wire.py <vector file>"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                                "fake_apple_device"))
import iap_wire  # noqa: E402


def read_vectors(path):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            words = line.split()
            fields = dict(w.split("=", 1) for w in words[2:])
            yield words[0], words[1], fields


def hexbytes(text):
    return b"" if text == "-" else bytes.fromhex(text)


def main():
    failures = []
    seen = 0
    for codec, name, f in read_vectors(sys.argv[1]):
        seen += 1
        data = hexbytes(f["in"])
        expected = int(f["rc"])
        if codec == "iap1":
            switch = None if f["switch"] == "none" else [f["switch"] == "on"]
            rc, packet, used = iap_wire.decode_iap1(data, switch)
            if switch is not None and switch[0] != (f["switch_after"] == "on"):
                failures.append("%s: switch after decode %s" % (name, switch[0]))
        else:
            rc, packet, used = iap_wire.decode_iap2(data)
        if rc != expected:
            failures.append("%s: result %d, expected %d" % (name, rc, expected))
            continue
        if rc != 0:
            continue
        if used != int(f["used"]):
            failures.append("%s: consumed %d, expected %s" % (name, used, f["used"]))
        if packet.payload != hexbytes(f["payload"]):
            failures.append("%s: payload %s" % (name, packet.payload.hex()))
        if codec == "iap1":
            tid = None if f["tid"] == "-1" else int(f["tid"])
            got = (packet.lingo, packet.command, packet.transaction_id)
            want = (int(f["lingo"], 0), int(f["command"], 0), tid)
        else:
            got = (packet.control, packet.psn, packet.pan, packet.session)
            want = tuple(int(f[k], 0) for k in ("control", "psn", "pan", "session"))
        if got != want:
            failures.append("%s: decoded %r, expected %r" % (name, got, want))
        if packet.encode() != hexbytes(f["enc"]):
            failures.append("%s: encoded %s" % (name, packet.encode().hex().upper()))

    rng = random.Random(8101)
    for round_ in range(2000):
        lingo = rng.randrange(16)
        command = rng.randrange(0x10000 if lingo == 4 else 0x100)
        tid = None if rng.randrange(3) == 0 else rng.randrange(0x10000)
        payload = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 249, 250, 251, 252, 3000])))
        sent = iap_wire.IAP1Packet(lingo, command, payload, tid)
        header = (3 if lingo == 4 else 2) + (0 if tid is None else 2)
        if lingo == 0 and command == 2 and header + len(payload) in (4, 8):
            continue
        rc, got, used = iap_wire.decode_iap1(b"\xff" + sent.encode(), [tid is not None])
        if rc != 0 or got != sent or used != len(sent.encode()) + 1:
            failures.append("iap1 round %d: %r -> %d %r" % (round_, sent, rc, got))
        sent2 = iap_wire.IAP2Packet(rng.randrange(256) & 0xF8, rng.randrange(256), rng.randrange(256),
                                    rng.randrange(256), payload)
        rc, got, used = iap_wire.decode_iap2(sent2.encode() + b"\xff")
        if rc != 0 or got != sent2 or used != len(sent2.encode()):
            failures.append("iap2 round %d: %r -> %d %r" % (round_, sent2, rc, got))

    # A stream with garbage, a split probe answer and both versions.
    decoder = iap_wire.StreamDecoder()
    items = decoder.feed(bytes.fromhex("0102FF55"))
    items += decoder.feed(bytes.fromhex("0200EE10") + iap_wire.IAP2Packet(iap_wire.ACK, 7, 42).encode())
    kinds = [i["codec"] for i in items]
    if kinds != ["skipped", "iap1", "iap2"] or items[0]["bytes"] != "0102":
        failures.append("stream decoder: %r" % (items,))

    if seen == 0:
        failures.append("no vectors read")
    for failure in failures:
        print("FAIL", failure)
    print("%d vectors, %d failures" % (seen, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
