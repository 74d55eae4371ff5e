"""iap_host as an application of the SDK facade: started with --no-device,
its "sdk" commands open the fake Apple device on Wi-Fi through the facade
(the facade makes and owns the device object), with the test plug-in's
recording protocol devices in place of the stacks. The test plug-in's
"callback" and "reject" commands call the device's feature holders as a
stack would, and what reaches iap_host's printing callback instances is
checked row by row against what the bridges must hand over and answer.

Usage: iap_host_sdk_e2e.py <iap_host> <libDaxIAPTest.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import HostSession, IapHostProcess, result_of  # noqa: E402
from iap_script import IapScript, ScriptError  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
SCRIPT_SOCKET = "/tmp/iap_host_sdk_e2e.script"
WIFI_PORT = 49712
OPEN = "sdk open iap://wifi://phone 0x04 topts=wifi_port=%d" % WIFI_PORT


class Session(HostSession):
    """The fake on Wi-Fi, the script and iap_host without a device of its own."""

    def __init__(self, opening=()):
        self.script = IapScript(SCRIPT_SOCKET, opening=opening)
        self.fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", str(WIFI_PORT), "--profile", "iap2-echo")
        command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--no-device",
                   "--option", "iap.test.script_socket=" + SCRIPT_SOCKET]
        self.host = IapHostProcess(command, self.fake.environment(), check)
        check(self.host.wait_for("no device of its own") is not None, "the host starts without a device")

    def sdk(self, command, answer_of=None):
        """Types an sdk command; the line answering it ("sdk <what>: ...")."""
        self.host.type(command)
        what = answer_of or " ".join(command.split()[1:3] if command.split()[1] in ("eap",) else command.split()[1:2])
        return self.host.wait_for("sdk %s" % what + ("" if answer_of else ": "))

    def open(self, line=OPEN):
        self.host.type(line)
        return self.host.wait_for("sdk open iap://wifi://phone: ")

    def callback(self, key, method, values=None):
        """The test plug-in's callback command: its reply line."""
        text = "callback %s %s" % (key, method)
        if values is not None:
            text += " " + json.dumps({"values": values})
        return self.script.command(text)


def vals(line):
    """The values of a printed callback "sdk callback Name(a, b)"."""
    return line[line.index("(") + 1:line.rindex(")")] if line else None


# --- the try-out of the README ----------------------------------------------------------

def try_out():
    with Session() as s:
        line = s.open()
        check(result_of(line.split(",")[0] if line else None) == 0 and "device type 0x34A5066A" in line
              and "file transfer version 0" in line, "open through the facade: %r" % line)
        check(s.script.wait_call("iAP2 Create"), "the facade's device was made and opened: %r" % s.script.calls())
        s.host.type("sdk StartHID kbd")
        line = s.host.wait_for("sdk StartHID: ")
        check(result_of(line) == 0, "StartHID: %r" % line)
        check(s.script.wait_call("iAP2 StartHID(kbd)"), "StartHID reaches the device: %r" % s.script.calls())
        reply = s.callback("pow", "OnPowerUpdate",
                           [[True, 1500], [True, True], [False, 0], [False, False], [False, 0], [False, 0]])
        check(reply == "ok callback 0", "the power update's result: %r" % reply)
        line = s.host.wait_for("sdk callback PowerUpdate(")
        check(vals(line) == "1500, true, -, -, -, -", "PowerUpdate values: %r" % line)
        s.script.command("eap 0 7 1 0")
        line = s.host.wait_for("sdk callback EAPSessionInitiated(")
        check(vals(line) == "7, 1", "EAPSessionInitiated: %r" % line)
        s.host.type("sdk eap accept 7")
        line = s.host.wait_for("sdk eap accept 7: ")
        check(result_of(line) == 0, "eap accept: %r" % line)
        s.host.type("sdk close")
        line = s.host.wait_for("sdk close: ")
        check(result_of(line) == 0, "close: %r" % line)
        check(s.script.wait_call("iAP2 Release"), "the device's protocol device released at close: %r"
              % s.script.calls())


try_out()
finish()
