"""iap_host with libDaxIAP's own iAP2 stack against the fake Apple device,
both as processes over Wi-Fi, for the feature end-to-end tests: the
accessory's certificate and key, one session, a typed call and the
accessory's next message of an id."""

import os
import shutil
import subprocess
import tempfile

from e2e_checks import check
from fake_apple import FakeAppleDevice
from iap_host_process import IapHostProcess, result_of


class AccessoryKeys:
    """A throw-away certificate and key for the accessory's authentication."""

    def __init__(self, prefix):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        cert = os.path.join(self.folder, "cert.der")
        key = os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory",
                        "-days", "1", "-keyout", key, "-outform", "DER", "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.auth_url = "appleauth://chip?cert=%s&key=%s" % (cert, key)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def session(programs, keys, port, fake_extra=(), host_extra=()):
    """programs: (iap_host, libDaxIAP.so, libDaxAppleAuth.so). The fake and
    the host once the host's open answered (checked 0)."""
    host_program, plugin, auth = programs
    fake = FakeAppleDevice(os.environ["HEADUNIT_SOURCE_DIR"], "wifi", "--wifi-port", port, "--iap2",
                           "--iap2-identify", "accept", "--device-name", "Fake iPhone", "--device-uuid", "1234-ABCD",
                           *fake_extra)
    command = [host_program, "--plugin", plugin, "--auth-module", auth, "--auth-url", keys.auth_url, "--wifi",
               "phone", "--wifi-port", port] + list(host_extra)
    host = IapHostProcess(command, fake.environment(), check, stdin=subprocess.PIPE)
    check(result_of(host.wait_for("open wifi://phone: ", seconds=20)) == 0, "open 0")
    return fake, host


def call(host, line):
    """call line in the host: its result code."""
    host.type("call " + line)
    return result_of(host.wait_for("result %s: " % line.split()[0], seconds=20))


def message_of(fake, message_id):
    """The accessory's next message of message_id (skipping others), or None."""
    for _ in range(40):
        try:
            event = fake.wait_event("iap2_msg", seconds=10)
        except (TimeoutError, RuntimeError):
            return None
        if event.get("id") == message_id:
            return event
    return None
