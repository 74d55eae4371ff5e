"""iap_host as an application of the SDK facade: started with --no-device,
its "sdk" commands open the fake Apple device on Wi-Fi through the facade
(the facade makes and owns the device object), with the test plug-in's
recording protocol devices in place of the stacks. The test plug-in's
"callback" and "reject" commands call the device's feature holders as a
stack would, and what reaches iap_host's printing callback instances is
checked row by row against what the bridges must hand over. The same rows
again from tools/ddp_iap_server through the remote proxy ("ddp://" URLs),
where the serving process sees each bridge's own result.

Usage: iap_host_sdk_e2e.py <iap_host> <libDaxIAPTest.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import HostSession, IapHostProcess, result_of  # noqa: E402
from ddp_iap_server_process import DdpIapServerProcess  # noqa: E402
from iap_script import IapScript, ScriptError  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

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


# --- the try-out of docs/guides/iap-sdk.md ----------------------------------------------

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
        # Post hands data to the session in the device's mode 0, send in mode 1.
        for count, (verb, mode) in enumerate((("post", 0), ("send", 1)), 1):
            s.host.type("sdk eap %s 7 0A0B0C" % verb)
            check(result_of(s.host.wait_for("sdk eap %s 7: " % verb)) == 0, "eap %s" % verb)
            check(s.script.wait_call("iAP2 SendEAPData(", count=count), "eap %s reaches the device" % verb)
            sent = [c for c in s.script.calls() if c.startswith("iAP2 SendEAPData(7, ")]
            check(len(sent) == count and sent[-1].endswith(", 3, %d)" % mode),
                  "eap %s: three bytes in mode %d: %r" % (verb, mode, sent))
        s.host.type("sdk eap remove 7")
        check(result_of(s.host.wait_for("sdk eap remove 7: ")) == 0, "eap remove")
        check(s.script.wait_call("iAP2 RemoveEAPSession(7)"), "the removal reaches the device")
        s.host.type("sdk close")
        line = s.host.wait_for("sdk close: ")
        check(result_of(line) == 0, "close: %r" % line)
        check(s.script.wait_call("iAP2 Release"), "the device's protocol device released at close: %r"
              % s.script.calls())


# --- the bridges, row by row -----------------------------------------------------------

# Each callback's values as the test plug-in reads them (its kinds: b bool,
# 1 2 4 8 unsigned, h i signed, s text, y bytes; Y byte data with its
# length, L[...] a list with its count), here to give the serving process
# the same values typed.
ITEM = "b8bsb1b1b4b8bsb2b2b2b2b8bsb8bsb8bsb8bsbbbbbbbbbbbbYb2"
KINDS = {
    "OnIAP1Rejected": "b1" * 10,
    "OnIAP2Rejected": "bbbbbbbL[2]bL[2]bbbbbbbbbb8bbb88b8b",
    "OnLocationInfoActivity": "4i",
    "OnGPRMCDataStatusValuesNotification": "i",
    "OnPowerUpdate": "b2bbb1bbb1b2",
    "OnCallStateUpdate": "bsbsb1b1b1b1bsbsbsb1bbb1b1b8",
    "OnCommunicationsUpdate": "b1b1bbbsbbbbbbbbbbb1b1bbbbbbbbbbbb",
    "OnListUpdate": "bbL[2ssbsbs44b8b41]b2bbL[2ssbsbs4]b2",
    "OnVehicleActivity": "4b2bhbbb2b2b2b2bbbbbbbb",
    "OnBluetoothUpdate": "2b1b1b4b1bsb8",
    "OnInitialBluetoothComponentInformationRequest": "",
    "OnDestinationInformation": "sbsiisL[ii]4sbs",
    "OnWifiInformation": "4bsbs",
    "OnRequestAccessoryWiFiConfig": "",
    "OnAssistiveTouchInformation": "b",
    "OnOOBBTPairingActivity": "4",
    "OnOOBBTPairingLinkKeyInformation": "YY",
    "OnVoiceOverUpdate": "b1b1bb",
    "OnVoiceOverCursorUpdate": "bsbsbsY",
    "OnRouteGuidanceUpdate": "L[2]b1b1bsbsb8b8b4bsb1b4bsb1L[2]b2bbb2b2bbbsbb",
    "OnRouteGuidanceManeuverUpdate": "L[2]2bsb1bsb4bsb1b1b1L[h]bhbh",
    "OnLaneGuidanceInfoUpdate": "L[2]b2L[24L[h]bh]",
    "OnAppDiscoveryUpdate": "b1L[b2bsbsb2Y]b2b1L[b2bsbsb2Y]b2",
    "OnAppDiscoveryAppIcon": "bsbbYY",
    "OnStartBluetoothPairing": "2Y",
    "OnStopBluetoothPairing": "2bbb",
}
WIRE = {"b": "bool", "1": "u8", "2": "u16", "4": "u32", "8": "u64", "h": "s16", "i": "s32", "s": "string"}
INTERFACES = {"idr": "IIAPIdentificationResult", "loc": "IIAPLocationInfo", "pow": "IIAPPowerUpdates",
              "com": "IIAPCommunications", "veh": "IIAPVehicleStatus", "bth": "IIAPBluetoothUpdates",
              "dst": "IIAPDestinationInfo", "wif": "IIAPWiFiInfoSharing", "ast": "IIAPAssistiveTouch",
              "obp": "IIAPOOBBTPairing", "voi": "IIAPVoiceOver", "nrg": "IIAPRouteGuidance",
              "app": "IIAPAppDiscovery", "btp": "IIAPBluetoothPairing"}


class Leaves:
    """The values in order; lists met where one value is wanted are entered."""

    def __init__(self, values):
        self.stack = [iter(values)]

    def take(self, enter=True):
        while self.stack:
            try:
                node = next(self.stack[-1])
            except StopIteration:
                self.stack.pop()
                continue
            if enter and isinstance(node, list):
                self.stack.append(iter(node))
                continue
            return node
        raise IndexError("too few values")


def group_end(kinds, at):
    depth = 0
    for i in range(at, len(kinds)):
        depth += {"[": 1, "]": -1}.get(kinds[i], 0)
        if depth == 0:
            return i + 1
    return len(kinds)


def typed(kinds, leaves):
    """The serving process's typed values of kinds, read from leaves."""
    out, i = [], 0
    while i < len(kinds):
        k = kinds[i]
        if k == "L":
            end = group_end(kinds, i + 1)
            entry, entries = kinds[i + 2:end - 1], leaves.take(False)
            flat = []
            for e in entries:
                flat += typed(entry, Leaves(e if isinstance(e, list) else [e]))
            out += [["u64", len(entries)], ["array", flat]]
            i = end
            continue
        v = leaves.take()
        if k in "yY":
            out += ([["u64", len(v) // 2]] if k == "Y" else []) + [["binary", v]]
        else:
            out.append([WIRE[k], v])
        i += 1
    return out


def nmea(body):
    """The sentence of body with its checksum."""
    checksum = 0
    for c in body:
        checksum ^= ord(c)
    return "$%s*%02X" % (body, checksum)


def request_of(key, method):
    return "On" + method if key == "btp" else method


def none(n):
    return [[False, 0]] * n


# key, device-side callback, values, what the user instance prints (None:
# not called), the result the serving process gets (the bridge's own; the
# device's holders hand local callbacks on without waiting, so the test
# plug-in's callback answers 0 for every row).
BRIDGE_ROWS = [
    ("pow", "OnPowerUpdate", [[True, 1500], [True, True], [False, 0], [False, False], [False, 0], [False, 0]],
     "PowerUpdate(1500, true, -, -, -, -)", 0),
    ("loc", "OnLocationInfoActivity", [1, 15], "StartLocationInformation(0x0000000F)", 0),
    ("loc", "OnLocationInfoActivity", [0, 0], "StopLocationInformation()", 0),
    ("loc", "OnLocationInfoActivity", [2, 0], None, 18),
    ("loc", "OnLocationInfoActivity", [5, 0], None, 17),
    ("loc", "OnGPRMCDataStatusValuesNotification", [7], "GPRMCDataStatusValuesNotification(0x00000007)", 0),
    ("veh", "OnVehicleActivity", [1, [True, 300], [True, -5]] + none(9),
     "StartVehicleStatus(300, -5, -, -, -, -, -, -, -, -, -)", 0),
    ("veh", "OnVehicleActivity", [0] + none(11), "StopVehicleStatus()", 0),
    ("veh", "OnVehicleActivity", [3] + none(11), None, 17),
    ("obp", "OnOOBBTPairingActivity", [1], "StartOOBBTPairing()", 0),
    ("obp", "OnOOBBTPairingActivity", [0], "StopOOBBTPairing()", 0),
    ("obp", "OnOOBBTPairingActivity", [2], None, 18),
    ("obp", "OnOOBBTPairingLinkKeyInformation", ["00112233", "AABB"],
     "OOBBTPairingLinkKeyInformation(<4 bytes>, <2 bytes>)", 0),
    ("voi", "OnVoiceOverUpdate", [[1, 5], [0, 0], [1, 1]], "VoiceOverUpdate(0x0501, 0x0000, 0x0101)", 0),
    ("voi", "OnVoiceOverCursorUpdate", [[True, "a"], [False, ""], [True, "c"], "0102"],
     'VoiceOverCursorUpdate("a", -, "c", 0102)', 0),
    ("com", "OnCallStateUpdate", [[True, "+49"], [False, ""], [True, 1], [False, 0], [True, 2], [False, 0],
                                  [False, ""], [True, "uuid"], [False, ""], [True, 4], [True, True], [False, 0],
                                  [False, 0], [True, 12345]],
     'CallStateUpdate("+49", -, 1, -, 2, -, -, "uuid", -, 4, true, -, -, 12345)', 0),
    ("com", "OnCommunicationsUpdate", [[True, 1], [False, 0], [True, True], [True, "Carrier"], [True, True]]
     + none(4) + [[True, 3]] + none(6) + [[True, False]],
     'CommunicationsUpdate(1, -, true, "Carrier", true, -, -, -, -, 3, -, -, -, -, -, -, false)', 0),
    ("com", "OnListUpdate", [[True, True], [[1, "a", "b", [True, "c"], [False, ""], 2, 3, [True, 99], [False, 0], 4]],
                             [True, 5], [False, False], [], [False, 0]],
     'ListUpdate(true, [{1, "a", "b", "c", -, 2, 3, 99, -, 4}], 5, -, [], -)', 0),
    ("bth", "OnBluetoothUpdate", [5, [True, 1], [False, 0], [True, 7], [False, 0], [True, "hu"], [True, 6]],
     'BluetoothConnectionUpdate(5, 1, -, 7, -, "hu", 6)', 0),
    ("bth", "OnInitialBluetoothComponentInformationRequest", [], "InitialBluetoothComponentInformationRequest()", 0),
    ("dst", "OnDestinationInformation", ["Home", [False, ""], -10, 20, "Road", [[1, -2], [3, 4]], 5, "six",
                                         [True, "seven"]],
     'DestinationInformation("Home", -, -10, 20, "Road", [{1, -2}, {3, 4}], 5, "six", "seven")', 0),
    ("wif", "OnWifiInformation", [1, [True, "net"], [True, "secret"]], 'WiFiInformation(1, "net", <6 bytes>)', 0),
    ("wif", "OnRequestAccessoryWiFiConfig", [], "RequestAccessoryWiFiConfigurationInformation()", 0),
    ("ast", "OnAssistiveTouchInformation", [True], "AssistiveTouchInformation(true)", 0),
    ("nrg", "OnRouteGuidanceUpdate", [[1], [True, 2], [False, 0], [True, "Main St"], [False, ""],
                                      [True, 1700000000], [False, 0], [True, 1200], [False, ""], [False, 0],
                                      [True, 300], [False, ""], [False, 0], [4, 5], [True, 2], [True, True],
                                      [False, 0], [False, 0], [False, False], [True, "Maps"], [True, True]],
     'RouteGuidanceUpdate([1], 2, -, "Main St", -, 1700000000, -, 1200, -, -, 300, -, -, [4, 5], 2, 1, -, -, -, '
     '"Maps", 1)', 0),
    ("nrg", "OnRouteGuidanceManeuverUpdate", [[1, 2], 3, [True, "Turn"], [False, 0], [False, ""], [True, 250],
                                              [False, ""], [False, 0], [False, 0], [False, 0], [-45, 90],
                                              [False, 0], [False, 0]],
     'RouteGuidanceManeuverUpdate([1, 2], 3, "Turn", -, -, 250, -, -, -, -, [-45, 90], -, -)', 0),
    ("nrg", "OnLaneGuidanceInfoUpdate", [[7], [True, 2], [[1, 2, [10, -20], [True, -30]]]],
     "LaneGuidanceInfoUpdate([7], 2, [{1, 2, [10, -20], -30}])", 0),
    ("app", "OnAppDiscoveryUpdate", [[True, 1], [[[True, 7], [True, "com.a"], [False, ""], [True, 3], "AB"]],
                                     [False, 0], [False, 0], [], [True, 9]],
     'AppDiscoveryUpdate(1, [{7, "com.a", -, 3, AB}], -, -, [], 9)', 0),
    ("app", "OnAppDiscoveryAppIcon", [[True, "com.x"], [True, True], "0A0B", "0C"],
     'AppDiscoveryAppIcon("com.x", true, 0A0B, 0C)', 0),
    ("btp", "StartBluetoothPairing", [9, "DEADBEEF"], "StartBluetoothPairing(9, <4 bytes>)", 0),
    ("btp", "StopBluetoothPairing", [9, True, False, True], "StopBluetoothPairing(9, true, false, true)", 0),
]
# Commands the test plug-in refuses, and the reason it gives.
REFUSED_CALLBACKS = [
    ('callback loc OnLocationInfoActivity {"values":[1]}', "value 2 is not a signed 32-bit number"),
    ('callback loc OnLocationInfoActivity {"values":[1,2,3]}', "more values than the callback takes"),
    ('callback loc OnLocationInfoActivity {"values":["x",1]}', "value 1 is not an unsigned 32-bit number"),
    ('callback loc OnLocationInfoActivity {"values":[-1,1]}', "value 1 is not an unsigned 32-bit number"),
    ('callback voi OnVoiceOverUpdate {"values":[[1,256],[0,0],[0,0]]}', "value 2 is not an unsigned 8-bit number"),
    ('callback com OnListUpdate {"values":[[true,true],5]}', "value 3 is not a list"),
    ('callback obp OnOOBBTPairingLinkKeyInformation {"values":["0g",""]}', "value 1 is not bytes in hex"),
    ('callback pow OnPowerUpdate {"values":[}', "bad json"),
    ('callback pow OnLocationInfoActivity {"values":[1,1]}', "no such method of that key"),
    ('callback xyz OnPowerUpdate', "unknown key"),
    ('callback eap OnEAPSessionActivity {"values":[0,7,1,0]}', "the eap command gives session records"),
    ('reject iap3 {"values":[]}', "usage: reject iap1|iap2"),
]
SENTINEL = ("ast", "OnAssistiveTouchInformation", [False], "AssistiveTouchInformation(false)")


def printed_until_sentinel(host):
    """The callbacks printed up to the sentinel's, without it."""
    lines = []
    while True:
        line = host.wait_for("sdk callback ")
        if line is None or line.endswith(SENTINEL[3]):
            return lines if line else lines + ["(the sentinel never came)"]
        lines.append(line[len("sdk callback "):])


def check_printed(where, row, printed):
    key, method, values, expected = row[:4]
    check(printed == ([expected] if expected else []),
          "%s: %s %s %s: the user instance got %r, expected %r" % (where, key, method, values, printed, expected))


def bridges_from_the_test_plugin():
    with Session() as s:
        line = s.open()
        check(result_of(line.split(",")[0] if line else None) == 0, "bridge table: open: %r" % line)
        for row in BRIDGE_ROWS:
            key, method, values = row[:3]
            reply = s.callback(key, method, values)
            check(reply == "ok callback 0", "local: %s %s: the device got %r" % (key, method, reply))
            s.callback(*SENTINEL[:3])
            check_printed("local", row, printed_until_sentinel(s.host))
        # A bad command loses nothing: it is refused with why, nothing is
        # called, and the next one works.
        for command, why in REFUSED_CALLBACKS:
            try:
                reply = s.script.command(command)
            except ScriptError as e:
                reply = str(e)
            check(why in reply, "local: %s is refused with %r: %r" % (command, why, reply))
        check(s.callback("pow", "OnPowerUpdate", none(6)) == "ok callback 0", "local: usable after refusals")
        check(s.host.wait_for("sdk callback PowerUpdate(-, -, -, -, -, -)") is not None, "local: empty power update")

        # The media-library group: nothing registered first, then iap_host's instance.
        check(s.callback("mla", "OnOnStatus", [3]) == "ok callback 13", "mla before its start answers 13")
        s.host.type("sdk mla start")
        check(result_of(s.host.wait_for("sdk mla start: ")) == 0, "sdk mla start")
        check(s.script.wait_call("iAP2 StartMediaLibraryInformation("), "the start reaches the device")
        reply = s.callback("mla", "OnGetMediaItem", [42])
        check(reply.startswith("ok callback 0 items [[true,42,true,\"Item 42\","),
              "GetMediaItem: the item the instance appended comes back: %r" % reply)
        check(s.host.wait_for("sdk callback GetMediaItem(42)") is not None, "GetMediaItem printed")
        reply = s.callback("mla", "OnGetCollectionListing", [6] + none(6) + [0, 4, 10, 3, 7])
        check(reply.startswith("ok callback 0 items [[true,5,true,\"Listing 6\",") and reply.endswith(" total 1"),
              "GetCollectionListing: the item and the total the instance left: %r" % reply)
        check(s.host.wait_for("sdk callback GetCollectionListing(6, -, -, -, -, -, -, 0, 4, 10, 3, 7)") is not None,
              "GetCollectionListing printed")
        s.callback("mla", "OnOnMediaLibraryInformation", [[True, "Lib"], [True, "UID1"], [True, 0]])
        check(s.host.wait_for('sdk callback OnMediaLibraryInformation("Lib", "UID1", 0)') is not None,
              "the managed library information reaches the instance")
        no_text = [False, ""]
        item = [[True, 1001], [True, "Song"], [False, 0], [False, 0], [True, 181000], [False, 0], no_text] + \
            none(5) + [[True, "Artist"], [False, 0], no_text, [False, 0], no_text, [False, 0], no_text] + \
            none(6) + ["FFD8", [False, 0]]
        s.callback("mla", "OnOnMediaLibraryUpdate",
                   [[True, "UID1"], [True, "7"], [item], [], [5, 6], [], False, [True, 50], [False, False],
                    [True, True]])
        line = s.host.wait_for('sdk callback OnMediaLibraryUpdate("UID1", "7", [{1001, "Song", -, -, 181000, ')
        check(line is not None and line.endswith('"Artist", -, -, -, -, -, -, -, -, -, -, -, -, FFD8, -}], [], '
                                                 '[5, 6], [], false, 50, -, 1)'),
              "the managed library update reaches the instance: %r" % line)
        s.callback("mla", "OnOnArtwork", [1001, "FFD8", [True, 181000]])
        check(s.host.wait_for("sdk callback OnArtwork(1001, FFD8, 181000)") is not None, "OnArtwork")
        s.callback("mla", "OnStopWatching", [7])
        check(s.host.wait_for("sdk callback StopWatching(7)") is not None, "StopWatching")
        # The instance kept both managed objects past their callbacks.
        s.host.type("sdk mla drop")
        check(s.host.wait_for("sdk mla drop: 2 released") is not None, "the two kept records released")
        s.host.type("sdk mla stop")
        check(result_of(s.host.wait_for("sdk mla stop: ")) == 0, "sdk mla stop")
        s.host.type("sdk close")
        check(result_of(s.host.wait_for("sdk close: ")) == 0, "bridge table: close")


def iap2_rejection():
    return [True] + [False] * 5 + [True, [0x4C00, 0x4C02], False, []] + [False] * 10 + \
        [0, False, False, False, 0, 0, False, 0, False]


# answer, rejection, what the pool holds afterwards (present, absent)
REJECT_ROWS = [
    (0, "iap2", 'IAP_CURRENT_LANGUAGE[0] = "de"', 'IAP_CURRENT_LANGUAGE[0] = "en"'),
    (40, "iap2", 'IAP_CURRENT_LANGUAGE[0] = "en"', 'IAP_CURRENT_LANGUAGE[0] = "de"'),
    (149, "iap2", 'IAP_CURRENT_LANGUAGE[0] = "en"', 'IAP_CURRENT_LANGUAGE[0] = "de"'),
    (0, "iap1", 'IAP_CURRENT_LANGUAGE[0] = "de"', 'IAP_CURRENT_LANGUAGE[0] = "en"'),
    (17, "iap1", 'IAP_CURRENT_LANGUAGE[0] = "en"', 'IAP_CURRENT_LANGUAGE[0] = "de"'),
]


# A strict open's identification is the application's, checked as given:
# the device identity notification must be among the messages received.
STRICT_POOL = """IAP_CURRENT_LANGUAGE[0] = "en"
IAP_SUPPORTED_LANGUAGES[0] = "en"
IAP_RECV_MSGS[0] = 0x4E0C
"""


def rejections():
    folder = tempfile.mkdtemp(prefix="iap_host_sdk_e2e_")
    pool = os.path.join(folder, "strict.pool")
    with open(pool, "w") as f:
        f.write(STRICT_POOL)
    with Session() as s:
        for answer, which, present, absent in REJECT_ROWS:
            what = "reject %s answered %d" % (which, answer)
            line = s.open(OPEN + ' pool=%s strict answer=%d entry=IAP_CURRENT_LANGUAGE[0]="de"' % (pool, answer))
            check(result_of(line.split(",")[0] if line else None) == 0, "%s: strict open: %r" % (what, line))
            values = iap2_rejection() if which == "iap2" else [[True, 2]] + none(9)
            reply = s.script.command("reject %s %s" % (which, json.dumps({"values": values})))
            check(reply.startswith("ok reject %d pool [" % answer), "%s: the stack gets %d: %r" % (what, answer, reply))
            lines = json.loads(reply[reply.index("pool ") + 5:]) if "pool [" in reply else []
            check(any(l.endswith(present) for l in lines) and not any(l.endswith(absent) for l in lines),
                  "%s: the identification pool holds %s: %r" % (what, present, lines))
            printed = s.host.wait_for("sdk callback OnIAP%sRejected(" % which[-1])
            expected = "[19456, 19458]" if which == "iap2" else "rejected/2, -/0"
            check(printed is not None and expected in printed, "%s: the instance got the rejection: %r"
                  % (what, printed))
            s.host.type("sdk close")
            check(result_of(s.host.wait_for("sdk close: ")) == 0, "%s: close" % what)


# --- Open, flag by flag ------------------------------------------------------------------

# The open's flags (and words) and the open parameters the protocol device
# was created with, as the test plug-in's "options" reports them.
OPEN_ROWS = [
    ("0x04", {}),
    ("0x24", {"full_authentication": 1}),
    ("0x0C", {"carplay": 1}),
    ("0x14", {"media_engine_off": 1}),
    ("0x04 probes=3", {"max_probe_attempts": 3}),
    ("0x84 pool=%(pool)s strict", {"strict": 1, "identification_result": True}),
]
PLAIN_OPTIONS = {"connector": 1, "strict": 0, "full_authentication": 0, "carplay": 0, "media_engine_off": 0,
                 "reopen": 0, "max_probe_attempts": 0, "topts": "wifi_port=%d" % WIFI_PORT,
                 "identification_result": False, "pool": True}
# Refused before any device is asked: the open's words and the result.
REFUSED_ROWS = [
    ("0x94 pool=%(pool)s strict", 11),  # strict with the media engine off
    ("0x84 strict", 11),                # strict without an identification pool
    ("0x80 pool=%(pool)s strict", 11),  # strict without the lifecycle
]


def opens():
    folder = tempfile.mkdtemp(prefix="iap_host_sdk_e2e_")
    pool = os.path.join(folder, "strict.pool")
    with open(pool, "w") as f:
        f.write(STRICT_POOL)
    with Session() as s:
        for words, options in OPEN_ROWS:
            what = "open %s" % words
            creates = s.script.calls().count("iAP2 Create")
            line = s.open(OPEN.replace(" 0x04 ", " %s " % (words % {"pool": pool})))
            check(result_of(line.split(",")[0] if line else None) == 0, "%s: %r" % (what, line))
            check(s.script.wait_call("iAP2 Create", count=creates + 1), "%s: one new device opened" % what)
            reply = s.script.command("options")
            got = json.loads(reply[len("ok options "):])
            wanted = dict(PLAIN_OPTIONS, **options)
            check(got == wanted, "%s: the protocol device's parameters %r, expected %r" % (what, got, wanted))
            s.host.type("sdk close")
            check(result_of(s.host.wait_for("sdk close: ")) == 0, "%s: close" % what)
            check(s.script.wait_call("iAP2 Release", count=creates + 1), "%s: released at close" % what)
        creates = s.script.calls().count("iAP2 Create")
        for words, result in REFUSED_ROWS:
            line = s.open(OPEN.replace(" 0x04 ", " %s " % (words % {"pool": pool})))
            check(result_of(line) == result, "open %s: %d: %r" % (words, result, line))
        s.host.type("sdk open mtp://phone 0x04")
        check(result_of(s.host.wait_for("sdk open mtp://phone: ")) == 11, "an mtp URL is refused")
        s.host.type("sdk reopen")
        check(result_of(s.host.wait_for("sdk reopen: ")) == 13, "a reopen of a closed facade: 13")
        check(s.script.calls().count("iAP2 Create") == creates, "no device made by a refused open")

        # A scheme in capitals; a second open without the reopen flag; a
        # reopen the iAP2 device cannot do drops the device, and a new open
        # connects again through a new device object.
        s.host.type("sdk open IAPTRACK://wifi://phone 0x04 topts=wifi_port=%d" % WIFI_PORT)
        line = s.host.wait_for("sdk open IAPTRACK://wifi://phone: ")
        check(result_of(line.split(",")[0] if line else None) == 0, "IAPTRACK:// opens: %r" % line)
        line = s.open()
        check(result_of(line) == 13, "a second open without the reopen flag: 13: %r" % line)
        s.host.type("sdk reopen 0x04 topts=wifi_port=%d" % WIFI_PORT)
        check(result_of(s.host.wait_for("sdk reopen: ")) == 162, "the iAP2 device refuses the reopen: 162")
        check(s.script.wait_call("iAP2 Release", count=creates + 1), "the failed reopen drops the device")
        s.host.type("sdk close")
        check(result_of(s.host.wait_for("sdk close: ")) == 13, "closed without a device: 13")
        line = s.open()
        check(result_of(line.split(",")[0] if line else None) == 0, "a new open after the failed reopen: %r" % line)
        check(s.script.wait_call("iAP2 Create", count=creates + 2), "through a new device")
        s.host.type("sdk close")
        check(result_of(s.host.wait_for("sdk close: ")) == 0, "close after the new open")

        # Without the lifecycle flag the open waits for the device's owner;
        # nobody owns it here, and a Close ends the waiting open.
        s.host.type("sdk open iap://wifi://phone 0")
        check(s.host.wait_for("sdk open iap://wifi://phone ...") is not None, "an open without owner waits")
        # A close before the open took the facade answers 13 (closed): again
        # until it meets the open.
        deadline = time.monotonic() + scaled(30)
        lines = []
        while time.monotonic() < deadline:
            s.host.type("sdk close")
            line = s.host.wait_for("sdk ")
            if line and line.startswith("sdk close: 13 "):
                time.sleep(0.05)
                continue
            lines = [line, s.host.wait_for("sdk ")]
            break
        check(any(l and l.startswith("sdk close: 0 ") for l in lines) and
              any(l and l.startswith("sdk open iap://wifi://phone: 30 ") for l in lines),
              "Close ends the waiting open (30) and answers 0: %r" % lines)
        s.host.type("sdk release")
        check(s.host.wait_for("sdk release: 0 (ok) (0 references left)") is not None, "release")


# The open's flags and words on a "ddp://" URL, the view's creation flags in
# the serving process's "Create", and the six option bytes, the probe count
# and the transport options of its "OpenIAP". The request carries the bytes
# as lifecycle, 0x20, 0x08, 0x10, reopen and strict last.
REMOTE_OPEN_ROWS = [
    ("0", 0x18, [False] * 6, 0, ""),
    ("0x04", 0x4018, [True] + [False] * 5, 0, ""),
    ("0x24", 0x4018, [True, True, False, False, False, False], 0, ""),
    ("0x0C", 0x4018, [True, False, True, False, False, False], 0, ""),
    ("0x14", 0x4018, [True, False, False, True, False, False], 0, ""),
    ("0x04 probes=3 topts=wifi_port=49710", 0x4018, [True] + [False] * 5, 3, "wifi_port=49710"),
    ("0x84 pool=%(pool)s strict", 0x4018, [True, False, False, False, False, True], 0, ""),
]


def remote_opens():
    folder = tempfile.mkdtemp(prefix="iap_host_sdk_e2e_")
    pool = os.path.join(folder, "strict.pool")
    with open(pool, "w") as f:
        f.write(STRICT_POOL)
    with DdpIapServerProcess(SOURCE, unix=False) as server:
        host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--no-device"], dict(os.environ),
                              check)
        try:
            url = "ddp://127.0.0.1:%d?PATH=iap%%3A%%2F%%2Fwifi%%3A%%2F%%2Fphone" % server.port
            for words, view_flags, options, probes, topts in REMOTE_OPEN_ROWS:
                what = "remote open %s" % words
                host.type("sdk open %s %s" % (url, words % {"pool": pool}))
                line = host.wait_for("sdk open %s: " % url)
                check(result_of(line.split(",")[0] if line else None) == 0, "%s: %r" % (what, line))
                # What the proxy of the row before sent on its way out
                # (CloseIAP, its end) is not this row's: from its "Create" on.
                create = {}
                for _ in range(10):
                    create = server.wait_event("message") or {}
                    if create.get("request") in ("Create", None):
                        break
                check(create.get("request") == "Create" and create["values"][3:] ==
                      [["string", "iapdevice://wifi://phone"], ["string", ""], ["u32", view_flags]],
                      "%s: Create with the view's path and flags 0x%X: %r" % (what, view_flags, create.get("values")))
                request = server.wait_event("message") or {}
                values = request.get("values") or []
                check(request.get("request") == "OpenIAP" and values[3:11] ==
                      [["bool", o] for o in options] + [["u32", probes], ["string", topts]],
                      "%s: OpenIAP with %r, %d, %r: %r" % (what, options, probes, topts, values[3:11]))
                host.type("sdk close")
                check(result_of(host.wait_for("sdk close: ")) == 0, "%s: close" % what)
        finally:
            check(host.stop() == 0, "remote opens: iap_host ends cleanly")


def bridges_from_the_serving_process():
    with DdpIapServerProcess(SOURCE, unix=False) as server:
        host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--no-device"], dict(os.environ),
                              check)
        try:
            url = "ddp://127.0.0.1:%d?PATH=iap%%3A%%2F%%2Fwifi%%3A%%2F%%2Fphone" % server.port
            host.type("sdk open %s 0" % url)
            line = host.wait_for("sdk open %s: " % url)
            check(result_of(line.split(",")[0] if line else None) == 0, "remote: open: %r" % line)
            create = server.wait_event("message") or {}
            check(create.get("request") == "Create" and ["string", "iapdevice://wifi://phone"] in create["values"]
                  and ["u32", 24] in create["values"], "remote: Create with the path and flags 24: %r" % create)
            for row in BRIDGE_ROWS:
                key, method, values, _, result = row
                request = request_of(key, method)
                for k, m, v in (row[:3], SENTINEL[:3]):
                    r = request_of(k, m)
                    body = {"values": typed(KINDS[r], Leaves(v))}
                    check(server.command("callback %s %s %s" % (INTERFACES[k], r, json.dumps(body))),
                          "remote: callback %s" % r)
                answer = server.wait_event("answer") or {}
                check(answer.get("request") == request and answer.get("error") == result,
                      "remote: %s %s: the serving process gets %s: %r" % (key, method, result, answer))
                server.wait_event("answer")
                check_printed("remote", row, printed_until_sentinel(host))
            # NMEA sentences through the facade, the proxy and the wire: the
            # serving process reads them with pynmea2.
            bodies = ["GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W",
                      "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"]
            host.type("sdk SendLocationInformation " + " ".join(nmea(b) for b in bodies))
            check(result_of(host.wait_for("sdk SendLocationInformation: ")) == 0, "remote: SendLocationInformation")
            parsed = (server.wait_event("nmea") or {}).get("sentences")
            check(parsed == [{"talker": "GP", "type": b[2:5], "data": b.split(",")[1:]} for b in bodies],
                  "remote: the sentences' fields as sent: %r" % parsed)
            host.type("sdk close")
            check(result_of(host.wait_for("sdk close: ")) == 0, "remote: close")
            host.type("sdk release")
            check(host.wait_for("sdk release: 0 (ok)") is not None, "remote: release")
        finally:
            check(host.stop() == 0, "remote: iap_host ends cleanly")


try_out()
opens()
bridges_from_the_test_plugin()
rejections()
bridges_from_the_serving_process()
remote_opens()
finish()
