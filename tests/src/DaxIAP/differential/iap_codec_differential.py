"""The fake Apple device's codecs (tools/fake_apple_device/iap_wire.py) and
the plug-in's (through iap_codec_probe) decode the same generated inputs:
packets of both versions, whole, cut, with flipped bytes and with garbage
around them, and runs of the bytes the decoders look for. Every answer must
agree: the result, the bytes taken, the fields, the payload, the encoding of
the decoded packet and the transaction-id switch afterwards. The generator
starts from a fixed value, so a difference comes back on every run.

Usage: iap_codec_differential.py <iap_codec_probe> [inputs]"""

import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools",
                                "fake_apple_device"))
import iap_wire  # noqa: E402

SWITCHES = ("none", "on", "off")
# Bytes the decoders branch on: starts of both versions, the long-form
# length, the Extended lingo, the General acknowledgement.
INTERESTING = (0x00, 0x02, 0x04, 0x09, 0x0A, 0x55, 0x5A, 0xFF)


def random_payload(rng):
    size = rng.choice([0, 0, 1, 2, 4, 6, 16, 248, 249, 250, 251, 252, 253, 300])
    return bytes(rng.randrange(256) for _ in range(size))


def iap1_packet(rng):
    lingo = rng.choice([0, 0, 2, 3, 4, 4, 10, rng.randrange(256)])
    command = rng.randrange(0x10000 if lingo == 4 else 0x100)
    if lingo == 0 and rng.randrange(3) == 0:
        command = 2
    tid = None if rng.randrange(2) == 0 else rng.randrange(0x10000)
    payload = random_payload(rng)
    if rng.randrange(8) == 0:
        payload = b"\xff\xff" + payload
    return b"\xff" * rng.choice([0, 0, 1, 3]) + iap_wire.IAP1Packet(lingo, command, payload, tid).encode()


def iap2_packet(rng):
    control = rng.choice([0x80, 0x40, 0xC0, 0x20, 0x10, 0x08, rng.randrange(256)])
    return iap_wire.IAP2Packet(control, rng.randrange(256), rng.randrange(256), rng.randrange(256),
                               random_payload(rng)).encode()


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):
        kind = rng.randrange(5)
        if kind == 0 and data:
            data[rng.randrange(len(data))] = rng.choice(INTERESTING + (rng.randrange(256),))
        elif kind == 1 and data:
            del data[rng.randrange(len(data)):]
        elif kind == 2:
            data += bytes(rng.choice(INTERESTING) for _ in range(rng.randrange(1, 4)))
        elif kind == 3 and len(data) > 4:
            # A length that does not match the bytes.
            at = rng.choice([1, 2, 3])
            data[at] = rng.randrange(256)
        else:
            data[:0] = bytes([rng.choice(INTERESTING)])
    return bytes(data)


def generate(rng, count):
    cases = []
    for i in range(count):
        kind = i % 5
        if kind in (0, 1):
            cases.append(("iap1", rng.choice(SWITCHES), mutate(rng, iap1_packet(rng))))
        elif kind in (2, 3):
            cases.append(("iap2", None, mutate(rng, iap2_packet(rng))))
        else:
            noise = bytes(rng.choice(INTERESTING + (rng.randrange(256),)) for _ in range(rng.randrange(0, 24)))
            if rng.randrange(2):
                cases.append(("iap1", rng.choice(SWITCHES), noise))
            else:
                cases.append(("iap2", None, noise))
    return cases


def hexbytes(data):
    return data.hex().upper() if data else "-"


def expected(codec, switch, data):
    if codec == "iap2":
        rc, packet, used = iap_wire.decode_iap2(data)
        line = "rc=%d" % rc
        if rc == iap_wire.OK:
            line += " used=%d control=%d psn=%d pan=%d session=%d payload=%s enc=%s" % (
                used, packet.control, packet.psn, packet.pan, packet.session, hexbytes(packet.payload),
                hexbytes(packet.encode()))
        return line
    state = None if switch == "none" else [switch == "on"]
    rc, packet, used = iap_wire.decode_iap1(data, state)
    line = "rc=%d" % rc
    if rc == iap_wire.OK:
        tid = -1 if packet.transaction_id is None else packet.transaction_id
        line += " used=%d lingo=%d command=%d tid=%d payload=%s enc=%s" % (
            used, packet.lingo, packet.command, tid, hexbytes(packet.payload), hexbytes(packet.encode()))
    after = "none" if state is None else ("on" if state[0] else "off")
    return line + " switch_after=" + after


def main():
    probe = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    cases = generate(random.Random(20261218), count)
    lines = []
    for codec, switch, data in cases:
        lines.append("%s %s %s" % (codec, switch, hexbytes(data)) if codec == "iap1" else
                     "iap2 %s" % hexbytes(data))
    answer = subprocess.run([probe], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    got = answer.stdout.splitlines()
    if len(got) != len(cases):
        print("the probe answered %d of %d inputs; stderr:\n%s" % (len(got), len(cases), answer.stderr))
        return 1
    differences = []
    decoded = 0
    for (codec, switch, data), line, cpp in zip(cases, lines, got):
        want = expected(codec, switch, data)
        decoded += want.startswith("rc=0 ")
        if cpp != want:
            differences.append("%s\n  C++:    %s\n  Python: %s" % (line, cpp, want))
    print("%d inputs, %d decoded as packets by both, %d differences" % (len(cases), decoded, len(differences)))
    for d in differences[:20]:
        print(d)
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
