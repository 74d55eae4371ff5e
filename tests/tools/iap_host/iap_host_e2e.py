"""iap_host with libDaxIAP against the fake Apple device as a process, over
the real pseudo-terminal (USB, in a umockdev testbed), AF_UNIX socket
(Bluetooth) and TCP connection (Wi-Fi): what the fake receives per probe,
how the device classifies each reply (the protocol stack it then asks for),
the probe limit, unplugging while probing, and the protocols disabled.

Usage: iap_host_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import PROBE_HEX, FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import IapHostProcess, port_args, url_of  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
NOT_COMPATIBLE_HEX = "FF550E0013" + "FF" * 12 + "EB"
# StartIDPS with transaction id 0: the iAP1 identification's first packet.
START_IDPS_HEX = "550400380000C4"


class Host(IapHostProcess):
    """iap_host as a process; its standard output and error as one line queue."""

    def __init__(self, *args, env=None):
        command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH] + list(args)
        super().__init__(command, dict(env if env is not None else os.environ), check, stdin=None)


def received_when(fake, expected, seconds=5):
    """What the fake received, once it equals expected or time is up (the
    fake records a chunk after the host may already have printed)."""
    deadline = time.monotonic() + scaled(seconds)
    while True:
        received = fake.received_hex().upper()
        if received == expected or time.monotonic() > deadline:
            return received
        time.sleep(0.05)


def fake_for(transport, *options):
    extra = []
    if transport == "bluetooth":
        extra = ["--bt-socket", "/tmp/iap_host_e2e.sock"]
    elif transport == "wifi":
        extra = ["--wifi-port", "49710"]
    return FakeAppleDevice(SOURCE, transport, *(extra + list(options)))


def received_starting(fake, prefix, seconds=5):
    """What the fake received, once it is longer than prefix or time is up."""
    deadline = time.monotonic() + scaled(seconds)
    while True:
        received = fake.received_hex().upper()
        if len(received) > len(prefix) or time.monotonic() > deadline:
            return received
        time.sleep(0.05)


def detection(transport, name, options, stack):
    """One row of the detection table: the fake answers by profile, the
    device classifies and starts the matching protocol stack, so that the
    one probe is followed by the iAP2 link's SYN or the iAP1 identification's
    StartIDPS (this fake plays neither further)."""
    what = "%s %s" % (transport, name)
    fake = fake_for(transport, *options)
    host = Host("--max-probes", "3", "-v", "2", *port_args(fake, transport), env=fake.environment())
    try:
        check(host.wait_for("Version is %s" % stack) is not None, "%s: classified as %s" % (what, stack))
        received = received_starting(fake, PROBE_HEX)
        follows = "FF5A" if stack == "iAP2" else START_IDPS_HEX
        check(received.startswith(PROBE_HEX + follows), "%s: the probe, then %s: %s" % (what, follows, received[:40]))
    finally:
        host.stop()
        fake.stop()


def silent_gives_up():
    fake = fake_for("usb", "--profile", "silent")
    host = Host("--max-probes", "3", env=fake.environment())
    try:
        line = host.wait_for("open usb://1-1: ", seconds=30)
        check(line is not None and ": 24" in line, "silent: gives up with 24: %r" % line)
        probes = fake.received_probes()
        check(len(probes) == 3, "silent: three probes, got %d" % len(probes))
        gaps = [b - a for a, b in zip(probes, probes[1:])]
        check(all(0.8 < g < 1.6 for g in gaps), "silent: probes about a second apart: %r" % gaps)
        box = [l for l in host.seen if "->DetectIAPVersion: +" in l]
        check(len(box) == 9, "silent: the nine-line warning box, got %d" % len(box))
    finally:
        host.stop()
        fake.stop()


def unplug_while_probing():
    fake = fake_for("usb", "--profile", "silent")
    host = Host("--max-probes", "0", env=fake.environment())
    try:
        check(host.wait_for("open usb://1-1 ...") is not None, "unplug: open started")
        deadline = time.monotonic() + scaled(10)
        while len(fake.received_probes()) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        check(len(fake.received_probes()) >= 2, "unplug: 0 attempts keeps probing")
        fake.command("unplug")
        line = host.wait_for("open usb://1-1: ")
        check(line is not None and ": 30" in line, "unplug: the open ends with 30: %r" % line)
        check(host.wait_for("closed usb://1-1") is not None, "unplug: closed at removal")
        check(host.alive(), "unplug: the host lives on")
        fake.command("plug")
        check(host.wait_for("arrived usb://1-1") is not None, "unplug: a second plug is detected")
    finally:
        host.stop()
        fake.stop()


def protocols_disabled():
    fake = fake_for("wifi", "--profile", "iap1-ack")
    host = Host("--iap1", "0", "--iap2", "0", *port_args(fake, "wifi"))
    try:
        line = host.wait_for("open wifi://phone: ")
        check(line is not None and line.endswith(": 27"), "disabled: open fails with 27: %r" % line)
        received = received_when(fake, NOT_COMPATIBLE_HEX)
        check(received == NOT_COMPATIBLE_HEX, "disabled: exactly the not-compatible packet: %s" % received)
    finally:
        host.stop()
        fake.stop()
    fake = fake_for("wifi", "--profile", "iap2-echo")
    host = Host("--iap2", "0", *port_args(fake, "wifi"))
    try:
        received = received_starting(fake, "")
        check(received.startswith(START_IDPS_HEX), "iAP2 disabled: no probe, the iAP1 device at once: %s" % received)
    finally:
        host.stop()
        fake.stop()


USB_TABLE = [
    ("echo", ["--profile", "iap2-echo"], "iAP2"),
    ("link packet", ["--profile", "iap2-link"], "iAP2"),
    ("acknowledgement status 4", ["--profile", "iap1-ack"], "iAP1"),
    ("acknowledgement with FF", ["--profile", "iap1-ack-ff"], "iAP1"),
    ("RequestIdentify", ["--profile", "iap1-identify"], "iAP1"),
    ("split after FF 55", ["--profile", "iap1-ack-ff", "--split", "2"], "iAP1"),
    ("garbage before", ["--profile", "iap2-echo", "--garbage", "0102AB"], "iAP2"),
]

for row in USB_TABLE:
    detection("usb", *row)
detection("bluetooth", "echo", ["--profile", "iap2-echo"], "iAP2")
detection("bluetooth", "acknowledgement status 4", ["--profile", "iap1-ack"], "iAP1")
detection("wifi", "link packet", ["--profile", "iap2-link"], "iAP2")
detection("wifi", "RequestIdentify", ["--profile", "iap1-identify"], "iAP1")
silent_gives_up()
unplug_while_probing()
protocols_disabled()

finish()
