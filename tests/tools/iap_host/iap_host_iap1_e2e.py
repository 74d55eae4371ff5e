"""iap_host with libDaxIAP's own iAP1 stack against the fake Apple device's
iAP1 device, as processes over the real transports (USB, Bluetooth,
Wi-Fi) with the real authentication component: the open completes with 0
after identification, and the fake's recording shows the identification's
completion in order (notifications, names, power on USB, UI mode, modes,
notification masks, database information, artwork formats, play status).

Usage: iap_host_iap1_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from headunit_e2e import poll  # noqa: E402
from iap_host_process import IapHostProcess  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
DEVICE = os.path.join(SOURCE, "tools", "fake_apple_device", "examples", "iap1_device.json")
KEYS = tempfile.mkdtemp(prefix="iap_host_iap1_e2e_")
CERT = os.path.join(KEYS, "cert.der")
KEY = os.path.join(KEYS, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", KEY, "-outform", "DER", "-out", CERT],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s&key=%s" % (CERT, KEY)
URLS = {"usb": "usb://1-1", "bluetooth": "bluetooth://00:11:22:33:44:55", "wifi": "wifi://phone"}

# What completing the identification sends, in order: (lingo, command).
NOTIFICATIONS = [(0, 0x4F), (0, 0x49), (0, 0x07), (0, 0x0B)]
WATCHED_EXTRA = [(4, 0x3C)]
POWER = [(0, 0x54), (0, 0x56)]
# iap_host's identification asks for no Extended-lingo options, so the
# device's track-information capability stays unknown and GetDBiTunesInfo
# is not asked for.
MEDIA = [(0, 0x37), (4, 0x2C), (4, 0x2F), (4, 0x26), (3, 0x08), (4, 0x0E), (4, 0x1C), (4, 0x35), (4, 0x1E)]
WATCHED = set(NOTIFICATIONS + POWER + MEDIA + WATCHED_EXTRA)


def fake_for(transport):
    extra = {"bluetooth": ["--bt-socket", "/tmp/iap_host_iap1_e2e.sock"], "wifi": ["--wifi-port", "49710"]}
    return FakeAppleDevice(SOURCE, transport, "--profile", "iap1-ack", "--iap1-device", DEVICE,
                           *extra.get(transport, []))


def host_for(fake, transport):
    ports = {"bluetooth": ["--bluetooth", "00:11:22:33:44:55", "--bt-socket", "/tmp/iap_host_iap1_e2e.sock"],
             "wifi": ["--wifi", "phone", "--wifi-port", "49710"]}
    command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL] + ports.get(transport, [])
    return IapHostProcess(command, fake.environment(), check, stdin=None)


def completion(fake):
    """(lingo, command, payload) of the accessory's completion packets."""
    out = []
    for entry in fake.recording():
        if entry.get("dir") != "recv":
            continue
        for item in entry.get("decoded", []):
            if item.get("codec") == "iap1" and (item["lingo"], item["command"]) in WATCHED:
                out.append((item["lingo"], item["command"], item["payload"].upper()))
    return out


def opens(transport):
    fake = fake_for(transport)
    host = host_for(fake, transport)
    try:
        line = host.wait_for("open %s: " % URLS[transport], seconds=30)
        check(line is not None and line.endswith(": 0 (ok)"), "%s: open 0: %r" % (transport, line))
        signature = fake.wait_event("iap1_signature", seconds=5)
        check(signature["verified"] is True, "%s: authenticated: %r" % (transport, signature))
        expected = NOTIFICATIONS + (POWER if transport == "usb" else []) + MEDIA
        # The last of them may still be on its way into the recording.
        poll(lambda: len(completion(fake)) >= len(expected))
        sent = completion(fake)
        # The now-playing index that follows asks for the count again.
        check([(l, c) for l, c, _ in sent][:len(expected)] == expected, "%s: completion in order: %r" % (transport, sent))
        check((4, 0x3C) not in [(l, c) for l, c, _ in sent], "%s: no GetDBiTunesInfo" % transport)
        payloads = {(l, c): p for l, c, p in sent}
        # The device supports 0x804: all of it is inside the accessory's mask.
        check(payloads.get((0, 0x49)) == "0000000000000804", "%s: SetEventNotification %r" %
              (transport, payloads.get((0, 0x49))))
        check(payloads.get((0, 0x37)) == "01", "%s: SetUIMode 1" % transport)
        check(payloads.get((4, 0x26)) == "00001B0F", "%s: play-status notifications 0x1B0F" % transport)
        # Software 7.1.2 (major above 2), four-byte mode, no special product.
        check(payloads.get((3, 0x08)) == "00004184", "%s: remote events 0x4184" % transport)
        if transport == "usb":
            check(payloads.get((0, 0x54)) == "03E8", "usb: 1000 mA offered")
        check(host.alive(), "%s: the host lives on" % transport)
    finally:
        host.stop()
        fake.stop()


try:
    for transport in sys.argv[4:] or ("wifi", "bluetooth", "usb"):
        opens(transport)
finally:
    shutil.rmtree(KEYS, ignore_errors=True)
finish()
