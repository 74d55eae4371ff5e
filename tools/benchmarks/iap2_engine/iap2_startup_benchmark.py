#!/usr/bin/python3
"""Start-up time of the iAP2 protocol engine against the fake Apple device
as a process, per transport: from the accessory's first SYN (the fake's
iap2_syn event) to both start-up waits having returned (iap2_probe
--engine printing "authentication: 0"), with the project's authentication
module and a 1024-bit key. Beside it, in the same run and over the same
kind of link, the bare link (iap2_probe) from its first SYN through three
control-message round trips that the fake merely echoes (--iap2-echo),
of the sizes of the start-up's three exchanges (identification 200 bytes,
certificate 520, challenge response 128): what the start-up would cost
without building, decoding, signing and checking anything.

Usage: iap2_startup_benchmark.py <build dir> [runs]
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
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
PROBE = os.path.join(BUILD, "tests", "src", "DaxIAP", "iap2_probe")
WIFI_PORT = "49710"
BT_SOCKET = "/tmp/iap2-startup-benchmark.bt"
KEYS = tempfile.mkdtemp(prefix="iap2_startup_")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", os.path.join(KEYS, "key.pem"), "-outform", "DER", "-out", os.path.join(KEYS, "cert.der")],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s/cert.der&key=%s/key.pem" % (KEYS, KEYS)
ECHO_SIZES = (200, 520, 128)


def failed(condition, what):
    if not condition:
        raise RuntimeError(what)


def port(transport, fake_options):
    if transport == "wifi":
        fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", WIFI_PORT, "--iap2", *fake_options, record=False)
        return fake, ["wifi://phone", "wifi_port=" + WIFI_PORT]
    fake = FakeAppleDevice(SOURCE, "bluetooth", "--bt-socket", BT_SOCKET, "--iap2", *fake_options, record=False)
    return fake, ["bluetooth://00:11:22:33:44:55", "bt_socket=" + BT_SOCKET]


def engine_start_up(transport):
    fake, where = port(transport, ["--iap2-identify", "accept"])
    probe = IapHostProcess([PROBE, "--engine"] + where + ["--auth-url", AUTH_URL], None, failed)
    try:
        failed(probe.wait_for("authentication: ") == "authentication: 0", "engine start-up")
        done = time.monotonic()
        return done - fake.wait_event("iap2_syn")["t"]
    finally:
        probe.type("quit")
        probe.stop()
        fake.stop()


def echoed_round_trips(transport):
    fake, where = port(transport, ["--iap2-echo"])
    probe = IapHostProcess([PROBE] + where, None, failed)
    try:
        failed(probe.wait_for("link up") is not None, "link up")
        for size in ECHO_SIZES:
            message = "4040%04X1234" % (size + 6) + "AB" * size
            probe.type("send 1 " + message)
            failed(probe.wait_for("packet 1 " + message) is not None, "echo of %d bytes" % size)
        done = time.monotonic()
        return done - fake.wait_event("iap2_syn")["t"]
    finally:
        probe.type("quit")
        probe.stop()
        fake.stop()


def ms(values):
    return "%.1f ms (min %.1f, max %.1f)" % (statistics.median(values) * 1000, min(values) * 1000, max(values) * 1000)


for transport in ("wifi", "bluetooth"):
    engine, echo = [], []
    for _ in range(RUNS):
        engine.append(engine_start_up(transport))
        echo.append(echoed_round_trips(transport))
    print("%-9s engine start-up %s | link + 3 echoed round trips %s" % (transport, ms(engine), ms(echo)))
shutil.rmtree(KEYS, ignore_errors=True)
