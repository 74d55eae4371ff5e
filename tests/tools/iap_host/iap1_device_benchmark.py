"""Figures of the iAP1 device through iap_host against the fake Apple
device's iAP1 device on Wi-Fi (docs/iap1-stack.md), each beside a plain
baseline in the same run:
- arrival to open 0 (probe, IDPS, authentication, completion) against as
  many plain request/answer round trips (RequestiPodName) to the same fake
  on the same transport as the open made;
- SendEAPData of 1 MiB and 1 MiB of inbound iPodDataTransfer against a
  plain socket copy of the same bytes;
- now-playing index changes handled per second (each with its track
  information read and the metapool written) against position changes,
  which the link delivers and the cache takes without a request.

Not a test: run by hand in its own namespaces (fixed port 49710):
  tools/testing/in_namespace.sh /usr/bin/python3 tests/tools/iap_host/iap1_device_benchmark.py \\
      build/tools/iap_host/iap_host build/src/DaxIAP/libDaxIAP.so build/platform/dax/libDaxAppleAuth.so [runs]
(HEADUNIT_SOURCE_DIR defaults to the source tree of this file.)"""

import hashlib
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ.get("HEADUNIT_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
os.environ["HEADUNIT_SOURCE_DIR"] = SOURCE
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "fake_apple_device"))
from fake_apple import FakeAppleDevice  # noqa: E402
from iap_host_process import IapHostProcess  # noqa: E402
import iap_wire  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 5
DEVICE = os.path.join(SOURCE, "tools", "fake_apple_device", "examples", "iap1_device.json")
KEYS = tempfile.mkdtemp(prefix="iap1_device_bench_")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", KEYS + "/key.pem", "-outform", "DER", "-out", KEYS + "/cert.der"],
               check=True, capture_output=True)
AUTH_URL = "appleauth://chip?cert=%s/cert.der&key=%s/key.pem" % (KEYS, KEYS)
BLOB = os.urandom(1 << 20)


def failed(what):
    raise SystemExit("benchmark: %s" % what)


def start(*extra):
    fake = FakeAppleDevice(SOURCE, "wifi", "--profile", "iap1-ack", "--iap1-device", DEVICE, "--wifi-port", "49710")
    host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL, "--wifi", "phone",
                           "--wifi-port", "49710", "--eap", "com.example.app",
                           "--pool-entry", "IAP_IAP1_LINGOS[0] = 0", "--pool-entry", "IAP_IAP1_LINGOS[1] = 4"]
                          + list(extra), fake.environment(), lambda ok, what: None)
    return fake, host


def requests_before(fake, until):
    """The accessory's iAP1 requests the fake recorded up to time until."""
    count = 0
    for entry in fake.recording():
        if entry.get("dir") == "recv" and entry.get("t", 0) <= until:
            count += sum(1 for item in entry.get("decoded", []) if item.get("codec") == "iap1")
    return count


def plain_round_trips(count):
    """count RequestiPodName round trips by a plain socket client to a
    fresh fake, after its probe answer (seconds)."""
    fake = FakeAppleDevice(SOURCE, "wifi", "--profile", "iap1-ack", "--iap1-device", DEVICE, "--wifi-port", "49710",
                           "--iap1-tids", "off")
    try:
        s = socket.create_connection(("127.0.0.1", 49710))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        decoder = iap_wire.StreamDecoder()
        request = iap_wire.IAP1Packet(0x00, 0x07).encode()

        def answer():
            while True:
                for item in decoder.feed(s.recv(4096)):
                    if item.get("codec") == "iap1" and item["command"] == 0x08:
                        return

        began = time.monotonic()
        for _ in range(count):
            s.sendall(request)
            answer()
        took = time.monotonic() - began
        s.close()
        return took
    finally:
        fake.stop()


def plain_copy(data):
    """data through a plain socket pair, written by one thread and read by
    another (seconds)."""
    a, b = socket.socketpair()
    began = time.monotonic()
    writer = threading.Thread(target=a.sendall, args=(data,))
    writer.start()
    got = 0
    while got < len(data):
        got += len(b.recv(65536))
    writer.join()
    took = time.monotonic() - began
    a.close()
    b.close()
    return took


def opens():
    stack, plain, requests = [], [], []
    for _ in range(RUNS):
        fake, host = start()
        try:
            connected = fake.wait_event("connected", seconds=30)["t"]
            line = host.wait_for("open wifi://phone: ", seconds=30)
            done = time.monotonic()
            if not line or not line.endswith(": 0 (ok)"):
                failed("open: %r" % line)
            time.sleep(0.3)
            n = requests_before(fake, done)
        finally:
            host.stop()
            fake.stop()
        stack.append(done - connected)
        requests.append(n)
        plain.append(plain_round_trips(n))
    return stack, plain, requests


def eap():
    out, inbound, copies = [], [], []
    path = os.path.join(KEYS, "eap.bin")
    with open(path, "wb") as f:
        f.write(BLOB)
    digest = hashlib.sha256(BLOB).hexdigest()
    fake, host = start()
    try:
        if not (host.wait_for("open wifi://phone: ", seconds=30) or "").endswith(": 0 (ok)"):
            failed("open for the sessions")
        fake.command("eap-open 5 1")
        host.wait_for("callback OnEAPSessionActivity(0,5,1,")
        host.type("eap accept 5")
        line = "eap send 5 " + BLOB.hex()
        for _ in range(RUNS):
            began = time.monotonic()
            host.type(line)
            if host.wait_for("eap send 5: ", seconds=120) != "eap send 5: 0 (ok)":
                failed("SendEAPData")
            out.append(time.monotonic() - began)
            began = time.monotonic()
            fake.command("eap-data 5 @" + path, wait=False)
            got = b""
            while len(got) < len(BLOB):
                host.type("eap read 5")
                got += bytes.fromhex(host.wait_for("eap data 5: ", seconds=60).split(": ", 1)[1])
            inbound.append(time.monotonic() - began)
            if hashlib.sha256(got).hexdigest() != digest:
                failed("inbound data")
            copies.append(plain_copy(BLOB))
    finally:
        host.stop()
        fake.stop()
    return out, inbound, copies


def notifications(count):
    """Notifications one after the other, each handled (its play status at
    the attached track) before the fake sends the next: index changes
    (track information read, metapool written) and position changes (the
    link's delivery and the cache alone). (per second, seconds) of each."""
    fake, host = start()
    results = []
    try:
        if not (host.wait_for("open wifi://phone: ", seconds=30) or "").endswith(": 0 (ok)"):
            failed("open for the notifications")
        host.type("track new " + os.path.join(KEYS, "t.pcm"))
        host.type("track attach 1")
        host.wait_for("track attach 1: 0")
        time.sleep(0.5)
        for kind in ("position", "4"):
            began = time.monotonic()
            for i in range(count):
                fake.command("np-burst 1 %s %d" % (kind, i), wait=False)
                mark = ("ms = %d," % (1000 * (i + 1))) if kind == "position" else ("index = %d of 4" % (i % 4))
                while True:
                    line = host.wait_for("track 1 play status: ", seconds=30)
                    if line is None:
                        failed("notification %d (%s)" % (i, kind))
                    if mark in line:
                        break
            took = time.monotonic() - began
            results.append((count / took, took))
    finally:
        host.stop()
        fake.stop()
    return results


def ms(values):
    return statistics.median(values) * 1000


stack, plain, requests = opens()
print("\nArrival to open 0 on Wi-Fi, %d runs (ms, medians):\n" % RUNS)
print("| what | median | min | max | × |\n|---|---|---|---|---|")
print("| %d plain RequestiPodName round trips to the fake (as many requests as the open made) | %.1f | %.1f | %.1f | 1.00 |"
      % (statistics.median(requests), ms(plain), min(plain) * 1000, max(plain) * 1000))
print("| arrival (fake's connected) to open 0 (probe, IDPS, authentication, completion) | %.1f | %.1f | %.1f | %.2f |"
      % (ms(stack), min(stack) * 1000, max(stack) * 1000, ms(stack) / ms(plain)))
out, inbound, copies = eap()
print("\n1 MiB of External Accessory data, %d runs (ms, medians):\n" % RUNS)
print("| what | median | MB/s | × |\n|---|---|---|---|")
for what, values in (("plain socket-pair copy", copies), ("SendEAPData (iap_host to the fake)", out),
                     ("iPodDataTransfer from the fake to eap read", inbound)):
    print("| %s | %.1f | %.1f | %.1f |" % (what, ms(values), (1 << 20) / statistics.median(values) / 1e6,
                                          ms(values) / ms(copies)))
(position_rate, position_s), (index_rate, index_s) = notifications(400)
print("\n400 PlayStatusChangeNotification packets, each handled before the next is sent, one run:\n")
print("| notifications | per second | s | × |\n|---|---|---|---|")
print("| position changes (the link's delivery and the cache) | %.0f | %.2f | 1.00 |" % (position_rate, position_s))
print("| now-playing index changes (track information read, metapool written) | %.0f | %.2f | %.2f |"
      % (index_rate, index_s, position_rate / index_rate))
subprocess.run(["rm", "-rf", KEYS])
