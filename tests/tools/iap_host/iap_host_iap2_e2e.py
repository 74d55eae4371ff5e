"""iap_host with libDaxIAP's own iAP2 stack against the fake Apple device
playing the iAP2 start-up, as processes over the real transports (USB as
host and as device, Bluetooth, Wi-Fi): the open completes with 0 once the
device sent its name and UUID; failing start-ups end the open with their
code and leave the host alive; a device unplugged while the open waits
for its UUID ends the open at once.

Usage: iap_host_iap2_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import IapHostProcess  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
KEYS = tempfile.mkdtemp(prefix="iap_host_iap2_e2e_")
CERT = os.path.join(KEYS, "cert.der")
KEY = os.path.join(KEYS, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", KEY, "-outform", "DER", "-out", CERT],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s&key=%s" % (CERT, KEY)
DEVICE = ["--iap2", "--iap2-identify", "accept", "--device-name", "Fake iPhone"]
UUID = ["--device-uuid", "1234-ABCD"]


def fake_for(transport, *options):
    extra = {"bluetooth": ["--bt-socket", "/tmp/iap_host_iap2_e2e.sock"], "wifi": ["--wifi-port", "49710"]}
    return FakeAppleDevice(SOURCE, transport, *(extra.get(transport, []) + list(options)))


def host_for(fake, transport, auth_url=AUTH_URL):
    ports = {"bluetooth": ["--bluetooth", "00:11:22:33:44:55", "--bt-socket", "/tmp/iap_host_iap2_e2e.sock"],
             "wifi": ["--wifi", "phone", "--wifi-port", "49710"]}
    command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", auth_url] + ports.get(transport, [])
    return IapHostProcess(command, fake.environment(), check, stdin=None)


URLS = {"usb": "usb://1-1", "bluetooth": "bluetooth://00:11:22:33:44:55", "wifi": "wifi://phone"}


def accessory_messages(fake, until, seconds=10):
    """The ids of the accessory's control messages, up to and with until."""
    ids = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            e = fake.wait_event("iap2_msg", seconds=max(0.1, deadline - time.monotonic()))
        except (TimeoutError, RuntimeError):
            break
        ids.append(e["id"])
        if e["id"] == until:
            break
    return ids


def opens(transport, *fake_options):
    what = " ".join((transport,) + fake_options)
    fake = fake_for(transport, *(DEVICE + UUID + list(fake_options)))
    host = host_for(fake, transport)
    try:
        line = host.wait_for("open %s: " % URLS[transport], seconds=20)
        check(line is not None and line.endswith(": 0 (ok)"), "%s: open 0: %r" % (what, line))
        for name in ("probe", "iap2_syn", "iap2_synced"):
            check(fake.wait_event(name, seconds=1) is not None, "%s: %s" % (what, name))
        last = "0xAE03" if transport == "usb" else "0xAA03"
        ids = accessory_messages(fake, last)
        expected = ["0x1D01", "0xAA01", "0xAA03"] + (["0xAE03"] if transport == "usb" else [])
        check(ids == expected, "%s: the accessory's messages %r" % (what, ids))
        check(host.wait_for("identification metapool of") is not None, "%s: metapool printed" % what)
    finally:
        host.stop()
        fake.stop()


def fails(name, fake_options, auth_url, code):
    fake = fake_for("wifi", *(DEVICE + UUID + fake_options))
    host = host_for(fake, "wifi", auth_url)
    try:
        line = host.wait_for("open wifi://phone: ", seconds=20)
        check(line is not None and line.split(": ", 1)[1].split(" ")[0] == str(code), "%s: open %d: %r" % (name, code, line))
        check(host.alive(), "%s: the host lives on" % name)
    finally:
        host.stop()
        fake.stop()


def unplugged_while_waiting_for_the_uuid():
    fake = fake_for("usb", *DEVICE)  # the device never sends its UUID
    host = host_for(fake, "usb")
    try:
        check(fake.wait_event("iap2_challenge_verified", seconds=20) is not None, "unplug: authenticated")
        time.sleep(0.3)
        check(not any("open usb://1-1: " in l for l in host.seen), "unplug: the open waits for the UUID")
        unplugged = time.monotonic()
        fake.command("unplug")
        line = host.wait_for("open usb://1-1: ", seconds=5)
        check(line is not None and not line.endswith(": 0 (ok)"), "unplug: the open fails: %r" % line)
        check(time.monotonic() - unplugged < 1.0, "unplug: within a second")
        check(host.wait_for("closed usb://1-1") is not None, "unplug: closed at removal")
        fake.command("plug")
        check(host.wait_for("arrived usb://1-1") is not None, "unplug: a re-plug is detected")
        check(host.alive(), "unplug: the host lives on")
    finally:
        host.stop()
        fake.stop()


try:
    opens("usb", "--usb-state", "2")
    opens("usb", "--usb-state", "1")
    opens("bluetooth")
    opens("wifi")
    fails("authentication failed", ["--iap2-auth", "fail"], AUTH_URL, 121)
    fails("chip not accessible", [], AUTH_URL + "&error=55", 146)
    fails("general rejection", ["--iap2-identify", "reject-general"], AUTH_URL, 113)
    unplugged_while_waiting_for_the_uuid()
finally:
    shutil.rmtree(KEYS, ignore_errors=True)
finish()
