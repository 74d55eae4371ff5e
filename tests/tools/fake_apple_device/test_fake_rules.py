"""The fake Apple device's rule table, seen from a peer over its Wi-Fi
socket: the probe profile, a rule added on standard input that
acknowledges, a sequence with a delay, a dropped packet, an injected
packet, a rule that fires a limited number of times, a rules file, and a
rule that unplugs; every chunk recorded with its decoded form."""

import json
import os
import socket
import sys
import tempfile
import time

SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "fake_apple_device"))
from fake_apple import FakeAppleDevice  # noqa: E402
import iap_wire  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def receive(connection, count, seconds=5):
    connection.settimeout(scaled(seconds))
    data = b""
    try:
        while len(data) < count:
            chunk = connection.recv(count - len(data))
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


def nothing_within(connection, seconds):
    connection.settimeout(scaled(seconds))
    try:
        return connection.recv(64) == b"" and False
    except socket.timeout:
        return True


rules_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
json.dump([{"name": "location caps", "match": {"codec": "iap1", "lingo": 14, "command": 1},
            "actions": [{"send_iap1": {"lingo": 14, "command": 2, "payload": "0001"}}]}], rules_file)
rules_file.close()

fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", "49720", "--profile", "iap1-ack", "--rules", rules_file.name)
try:
    c = socket.create_connection(("127.0.0.1", 49720))
    fake.wait_event("connected")
    c.sendall(bytes.fromhex("FF550200EE10"))
    check(receive(c, 7) == bytes.fromhex("5504000204EE08"), "probe answered by profile")
    fake.wait_event("probe")

    # An acknowledgement rule with a transaction id, added on standard input.
    fake.command("rule " + json.dumps({"name": "ack audio", "match": {"codec": "iap1", "lingo": 10, "command": 3},
                                       "actions": [{"ack": 0}]}))
    packet = iap_wire.IAP1Packet(10, 3, b"\x01")
    c.sendall(packet.encode())
    expected = iap_wire.IAP1Packet(10, 0, bytes([0, 3])).encode()
    check(receive(c, len(expected)) == expected, "acknowledged by the added rule")

    # A sequence: delay, then two packets; fires twice only.
    fake.command("rule " + json.dumps({"name": "seq", "match": {"codec": "iap1", "lingo": 0, "command": 0x13},
                                       "times": 2,
                                       "actions": [{"delay_ms": 200}, {"send": "AA"}, {"send": "BB"}]}))
    for n in (1, 2):
        start = time.monotonic()
        c.sendall(iap_wire.IAP1Packet(0, 0x13, b"\x00").encode())
        got = receive(c, 2)
        check(got == b"\xaa\xbb", "sequence %d: %r" % (n, got))
        check(time.monotonic() - start >= 0.2, "sequence %d came after its delay" % n)
    c.sendall(iap_wire.IAP1Packet(0, 0x13, b"\x00").encode())
    check(nothing_within(c, 0.5), "the sequence rule is spent after two firings")

    # A dropped packet gets nothing; the rules file answers location caps.
    fake.command("rule " + json.dumps({"name": "drop", "match": {"codec": "iap2"}, "actions": [{"drop": True}]}))
    c.sendall(iap_wire.IAP2Packet(iap_wire.SYN, 1, 0, 0, b"\x01").encode())
    check(nothing_within(c, 0.5), "dropped packet unanswered")
    c.sendall(iap_wire.IAP1Packet(14, 1).encode())
    expected = iap_wire.IAP1Packet(14, 2, b"\x00\x01").encode()
    check(receive(c, len(expected)) == expected, "rules file answered")

    # An injected packet.
    fake.command("send 5502000AF4")
    check(receive(c, 5) == bytes.fromhex("5502000AF4"), "injected packet")

    # Recording: decoded forms, monotonic times.
    entries = fake.recording()
    received = [i for e in entries if e.get("dir") == "recv" for i in e["decoded"]]
    check(received and received[0]["codec"] == "iap1" and received[0]["command"] == 0xEE, "probe decoded in record")
    check(any(i["codec"] == "iap2" and i["flags"] == ["SYN"] for i in received), "iAP2 packet decoded in record")
    times = [e["t"] for e in entries]
    check(times == sorted(times), "timestamps increase")
    check(any(e.get("dir") == "send" and e["hex"] == "AA" for e in entries), "sent chunks recorded")

    # A rule that unplugs: the connection ends.
    fake.command("rule " + json.dumps({"name": "bye", "match": {"codec": "iap1", "lingo": 0, "command": 0x40},
                                       "actions": [{"unplug": True}]}))
    c.sendall(iap_wire.IAP1Packet(0, 0x40).encode())
    fake.wait_event("unplugged")
    check(receive(c, 1) == b"", "unplugging closes the connection")
    c.close()
    refused = False
    try:
        socket.create_connection(("127.0.0.1", 49720), timeout=scaled(2)).close()
    except OSError:
        refused = True
    check(refused, "nobody listens once unplugged")
    fake.command("plug")
    fake.wait_event("plugged")
    socket.create_connection(("127.0.0.1", 49720), timeout=scaled(2)).close()
finally:
    fake.stop()
    os.unlink(rules_file.name)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
