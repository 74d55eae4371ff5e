#!/usr/bin/python3
"""External Accessory throughput through iap_host and libDaxIAP against the
fake Apple device as a process, per transport: 16 MiB from the accessory
to the device (typed `eap send` commands of 64 KiB, each synchronous: it
returns once the device acknowledged its last packet) and 16 MiB from the
device to the accessory (the fake's ea-send, read with `eap read` until
every byte arrived). Beside it, in the same run and over the same kind of
link with the parameters the accessory proposed, the bare link
(iap2_probe with the External Accessory session): the same 16 MiB sent
with one synchronous `sendfile` on that session, and the fake's 16 MiB
printed as the probe's packets. Both sides carry the bytes as hexadecimal
text on their standard streams, so the difference is the device stack:
the session registry, the device core's lock and the chunking with the
session identifier.

Usage: iap2_ea_benchmark.py <build dir> [runs]
(inside tools/testing/in_namespace.sh: fixed socket path and port)"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from iap_host_process import IapHostProcess  # noqa: E402

BUILD = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
PROBE = os.path.join(BUILD, "tests", "src", "DaxIAP", "iap2_probe")
HOST = os.path.join(BUILD, "tools", "iap_host", "iap_host")
PLUGIN = os.path.join(BUILD, "src", "DaxIAP", "libDaxIAP.so")
AUTH = os.path.join(BUILD, "platform", "dax", "libDaxAppleAuth.so")
WIFI_PORT = "49711"
BT_SOCKET = "/tmp/iap2-ea-benchmark.bt"
SIZE = 16 << 20
PIECE = 64 << 10
WORK = tempfile.mkdtemp(prefix="iap2_ea_bench_")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", os.path.join(WORK, "key.pem"), "-outform", "DER", "-out", os.path.join(WORK, "cert.der")],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s/cert.der&key=%s/key.pem" % (WORK, WORK)
BLOB = bytes((i * 7 + (i >> 10)) & 0xFF for i in range(SIZE))
BLOB_FILE = os.path.join(WORK, "blob.bin")
with open(BLOB_FILE, "wb") as f:
    f.write(BLOB)


def failed(condition, what):
    if not condition:
        raise RuntimeError(what)


def fake_for(transport, *options):
    if transport == "wifi":
        return FakeAppleDevice(SOURCE, "wifi", "--wifi-port", WIFI_PORT, "--iap2", *options, record=False)
    return FakeAppleDevice(SOURCE, "bluetooth", "--bt-socket", BT_SOCKET, "--iap2", *options, record=False)


def port_arguments(transport):
    if transport == "wifi":
        return ["--wifi", "phone", "--wifi-port", WIFI_PORT], "wifi://phone"
    return ["--bluetooth", "00:11:22:33:44:55", "--bt-socket", BT_SOCKET], "bluetooth://00:11:22:33:44:55"


def fake_received(fake, total):
    """Waits until the fake counted total bytes on its External Accessory
    sessions (over every session id the packets carried)."""
    seen = {}
    while sum(seen.values()) < total:
        e = fake.wait_event("ea_data", seconds=120)
        seen[e["session"]] = e["total"]


def through_iap_host(transport):
    """(seconds to the device, seconds from the device, proposed link parameters)."""
    fake = fake_for(transport, "--iap2-identify", "accept", "--device-name", "Fake iPhone", "--device-uuid", "1234")
    ports, url = port_arguments(transport)
    host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL, "--eap",
                           "com.example.proto"] + ports, fake.environment(), failed)
    try:
        failed(host.wait_for("open %s: " % url, seconds=30).endswith(": 0 (ok)"), "open")
        syn = fake.wait_event("iap2_syn")
        fake.command("ea-start 1 7")
        failed(host.wait_for("callback OnEAPSessionActivity(0,7,1,0,0)") is not None, "session started")
        host.type("eap accept 7")
        failed(host.wait_for("eap accept 7: ").endswith("0 (ok)"), "accepted")

        start = time.monotonic()
        for at in range(0, SIZE, PIECE):
            host.type("eap send 7 " + BLOB[at:at + PIECE].hex())
            failed(host.wait_for("eap send 7: ", seconds=60).endswith("0 (ok)"), "piece sent")
        to_device = time.monotonic() - start
        fake_received(fake, SIZE)

        start = time.monotonic()
        fake.command("ea-send 7 @" + BLOB_FILE, wait=False)
        got = 0
        while got < SIZE:
            host.type("eap read 7")
            line = host.wait_for("eap ", seconds=60)
            failed(line is not None and line.startswith("eap data 7: "), "read: %r" % line)
            got += len(line) // 2 - len("eap data 7: ") // 2
            host.wait_for("eap read 7: ")
        from_device = time.monotonic() - start
        return to_device, from_device, syn
    finally:
        host.stop()
        fake.stop()


def through_the_link(transport, syn):
    """(seconds to the device, seconds from the device) of the bare link."""
    # The fake's control module (which carries its External Accessory
    # commands) opens with StartIdentification, which the probe only prints.
    fake = fake_for(transport, "--iap2-identify", "accept")
    if transport == "wifi":
        where = ["wifi://phone", "wifi_port=" + WIFI_PORT]
    else:
        where = ["bluetooth://00:11:22:33:44:55", "bt_socket=" + BT_SOCKET]
    params = ",".join(str(syn[k]) for k in ("version", "outstanding", "maxlen", "rt", "cat", "retrans", "cumacks"))
    # Control and External Accessory sessions, as the device's link has them.
    probe = IapHostProcess([PROBE] + where + ["--params", params, "--flags", "0x01"], None, failed)
    try:
        failed(probe.wait_for("link up") is not None, "link up")
        peer = probe.wait_for("peer ")
        failed("external accessory" in peer, "the External Accessory session: %r" % peer)
        session = 3  # the link's External Accessory session, as the engine proposes it
        fake.command("ea-send 1 @" + BLOB_FILE, wait=False)
        start = time.monotonic()
        got = 0
        while got < SIZE:
            line = probe.wait_for("packet %d " % session, seconds=60)
            failed(line is not None, "packet")
            got += (len(line) - len("packet %d " % session)) // 2 - 2
        from_device = time.monotonic() - start

        start = time.monotonic()
        probe.type("sendfile %d %s" % (session, BLOB_FILE))
        failed(probe.wait_for("sent ", seconds=120) == "sent 0", "sendfile")
        to_device = time.monotonic() - start
        return to_device, from_device
    finally:
        probe.type("quit")
        probe.stop()
        fake.stop()


def rate(values):
    """MiB/s of the median, with the range."""
    mib = SIZE / float(1 << 20)
    return "%.1f MiB/s (%.1f to %.1f)" % (mib / statistics.median(values), mib / max(values), mib / min(values))


try:
    for transport in ("wifi", "bluetooth"):
        host_to, host_from, link_to, link_from = [], [], [], []
        for _ in range(RUNS):
            to_device, from_device, syn = through_iap_host(transport)
            host_to.append(to_device)
            host_from.append(from_device)
            to_device, from_device = through_the_link(transport, syn)
            link_to.append(to_device)
            link_from.append(from_device)
        print("%-9s maxlen %s | iap_host to the device %s, from it %s | bare link to the device %s, from it %s" %
              (transport, syn["maxlen"], rate(host_to), rate(host_from), rate(link_to), rate(link_from)), flush=True)
finally:
    shutil.rmtree(WORK, ignore_errors=True)
