"""iap_host's Bluetooth and Wi-Fi ports against the fake Apple device as a
process (in their own namespaces: a fixed port and socket path): the port
is opened again after the phone went away, with the back-off the README
states, after a failed open (the fake starts unplugged) and after a
successful one (the fake unplugs an open iAP2 connection and plugs again),
each time with a new device object whose open completes.

Usage: iap_host_reconnect_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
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
from iap_host_process import IapHostProcess, result_of  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
WORK = tempfile.mkdtemp(prefix="iap_host_reconnect_e2e_")
CERT = os.path.join(WORK, "cert.der")
KEY = os.path.join(WORK, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", KEY, "-outform", "DER", "-out", CERT],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s&key=%s" % (CERT, KEY)
WAIT = 30  # only a fault exceeds it on a loaded machine under a sanitizer
PORTS = {
    "wifi": (["--wifi-port", "49714"], ["--wifi", "phone", "--wifi-port", "49714"], "wifi://phone"),
    "bluetooth": (["--bt-socket", os.path.join(WORK, "bt.sock")],
                  ["--bluetooth", "00:1B:DC:0F:AA:01", "--bt-socket", os.path.join(WORK, "bt.sock")],
                  "bluetooth://00:1B:DC:0F:AA:01"),
}


def reconnects(transport):
    fake_options, host_options, url = PORTS[transport]
    fake = FakeAppleDevice(SOURCE, transport, *fake_options, "--iap2", "--iap2-identify", "accept",
                           "--device-name", "Fake iPhone", "--device-uuid", "1234-ABCD", unplugged=True)
    host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL] + host_options,
                          fake.environment(), check)
    try:
        # Nobody answers: each failed open waits twice as long as the one
        # before for the next.
        delays = []
        at = 0
        for _ in range(3):
            line, at = host.next_since("open %s: " % url, at, WAIT)
            check(line is not None and result_of(line) != 0, "%s: the open fails while unplugged: %r" % (transport, line))
            line, at = host.next_since("reconnecting %s in " % url, at, WAIT)
            delays.append(int(line.split(" in ")[1].split()[0]) if line else None)
        check(delays == [500, 1000, 2000], "%s: the back-off %r" % (transport, delays))
        fake.command("plug")
        line, at = host.next_since("open %s: " % url, at, WAIT)
        while line is not None and result_of(line) != 0:  # an open that began before the plug
            line, at = host.next_since("open %s: " % url, at, WAIT)
        check(line is not None and result_of(line) == 0, "%s: opened once plugged: %r" % (transport, line))
        fake.wait_event("connected")
        # An open connection that goes away is opened again, first after 0.5 s.
        fake.command("unplug")
        line, at = host.next_since("closed %s" % url, at, WAIT)
        check(line is not None, "%s: closed after the unplug" % transport)
        line, at = host.next_since("reconnecting %s in " % url, at, WAIT)
        check(line is not None and line.endswith(" in 500 ms"), "%s: after an open one 0.5 s: %r" % (transport, line))
        fake.command("plug")
        line, at = host.next_since("open %s: " % url, at, WAIT)
        while line is not None and result_of(line) != 0:
            line, at = host.next_since("open %s: " % url, at, WAIT)
        check(line is not None and result_of(line) == 0, "%s: opened again after the plug: %r" % (transport, line))
    finally:
        check(host.stop() == 0, "%s: iap_host ends cleanly" % transport)
        fake.stop()
        if os.environ.get("IAP_E2E_DUMP"):
            print("\n".join(l for l in host.seen if not l.startswith("[Velmora") and not l.startswith("  ")))


try:
    reconnects("wifi")
    reconnects("bluetooth")
finally:
    shutil.rmtree(WORK, ignore_errors=True)
finish()
