#!/usr/bin/python3
"""Time from an Apple device's arrival to its classification, per transport,
with iap_host and libDaxIAP against the fake Apple device as a process.

Measured from the start of the open (the device object exists and its
connection begins: transport, the probe after the detector's 50 ms start,
the fake's answer, classification) to the open's result line, which the
host prints right after the device asked for the protocol stack of the
class it found; for USB also from the fake's "plug" (udev event, device
manager, registry). Beside it, in the same run, the same with iAP2 disabled
(no probe: the device is taken as iAP1 at once). The probe round trip
against a plain echo on each stream is tools/benchmarks/iap_transport.

Usage: iap_detection_benchmark.py <build dir> [runs]
(inside tools/testing/in_namespace.sh: fixed socket path and port)"""

import os
import statistics
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402

BUILD = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
HOST = os.path.join(BUILD, "tools", "iap_host", "iap_host")
PLUGIN = os.path.join(BUILD, "src", "DaxIAP", "libDaxIAP.so")
AUTH = os.path.join(BUILD, "platform", "dax", "libDaxAppleAuth.so")


def host(args, env):
    return subprocess.Popen([HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "-v", "4"] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)


def wait_line(process, text):
    for line in process.stdout:
        if text in line:
            return time.monotonic()
    raise RuntimeError("iap_host ended before %r" % text)


def stop(process):
    process.terminate()
    process.wait(timeout=15)


def one(transport, extra):
    """ms from the start of the open (the device object exists, its
    connection begins) to the open's result; for USB also from the plug."""
    url = {"usb": "usb://1-1", "bluetooth": "bluetooth://00:11:22:33:44:55", "wifi": "wifi://phone"}[transport]
    plugged = None
    if transport == "usb":
        fake = FakeAppleDevice(SOURCE, "usb", "--profile", "iap2-echo", unplugged=True)
        p = host(extra, fake.environment())
        wait_line(p, "watching")
        plugged = time.monotonic()
        fake.command("plug")
    elif transport == "bluetooth":
        fake = FakeAppleDevice(SOURCE, "bluetooth", "--bt-socket", "/tmp/iap_bench.sock", "--profile", "iap2-echo")
        p = host(["--bluetooth", "00:11:22:33:44:55", "--bt-socket", "/tmp/iap_bench.sock"] + extra, None)
    else:
        fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", "49711", "--profile", "iap2-echo")
        p = host(["--wifi", "phone", "--wifi-port", "49711"] + extra, None)
    start = wait_line(p, "open %s ..." % url)
    end = wait_line(p, "open %s: " % url)
    stop(p)
    fake.stop()
    return (end - start) * 1000.0, ((end - plugged) * 1000.0 if plugged else None)


print("| transport | open start to classification, ms (median / max) | same, iAP2 disabled (no probe) |"
      " USB plug to classification, ms (median) |")
print("|---|---|---|---|")
for transport in ("usb", "bluetooth", "wifi"):
    probed = [one(transport, []) for _ in range(RUNS)]
    direct = [one(transport, ["--iap2", "0"]) for _ in range(RUNS)]
    opened = [t for t, _ in probed]
    plain = [t for t, _ in direct]
    plug = [u for _, u in probed if u is not None]
    print("| %s | %.1f / %.1f | %.1f / %.1f | %s |" % (
        transport, statistics.median(opened), max(opened), statistics.median(plain), max(plain),
        "%.1f" % statistics.median(plug) if plug else "-"))
