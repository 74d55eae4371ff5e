"""iap_host with libDaxIAP's own iAP2 stack against the fake Apple device
over Wi-Fi (in their own namespaces: a fixed port), through the media
remote the device core adds to iap_host's identification (component 1,
USB ids 0x05AC/0x023C, the project's default descriptor).

The first player's attach sends StartHID with those fields; the fake's own
descriptor parser lays the report out; every key the host presses reaches
the fake as an AccessoryHIDReport with exactly the keys held; the first
report after the start waits (the fake's timestamps: at least about 100
ms after StartHID; the host's log: never more than 100 ms); the keys act
on the fake's now playing, which the attached track hears back. SetSpeed,
NextTrack and PreviousTrack as tap and hold sequences, key 6, the
audiobook speeds, a key code without a key (118), key events before the
start (13), the client's StopHID while a player holds the media remote
(nothing sent; the detach stops it), SendHIDReport with a report one byte
too long (11) and of the right size.

native: a Bluetooth HID media remote in the identification, over
Bluetooth with the transport's data ports; the fake sends StartNativeHID
right after accepting the identification and brings the port
"nhid:bluetooth" online as a sink: every key and raw report is written to
that port and the fake decodes it by the same descriptor; no StartHID goes
on the link, and StartHID and StopHID answer 13.

usb: the same media remote as a USB host HID component (transport
component 1, interface 2) over USB with the head unit as the USB host
(the fake's iap_state 2): declared as such in the identification, with no
iAP2 HID media remote beside it, its reports written to the data port
"nhid:2" without any StartNativeHID, decoded by the fake the same way.

Usage: iap_host_hid_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so> iap2|native|usb
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import IapHostProcess, accessory_auth_url, result_of  # noqa: E402

HOST, PLUGIN, AUTH, MODE = sys.argv[1:5]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
DATA = os.path.join(SOURCE, "tests", "data", "iap2", "library.json")
WORK = tempfile.mkdtemp(prefix="iap_host_hid_e2e_")
AUTH_URL = accessory_auth_url(WORK)
WAIT = 30
REMOTE = "VelmoraHIDRemote"
DEFAULT_DESCRIPTOR = ("050C0901A1011500250175019508" "09CD09B009B109B509B609BE09CA09CB8102"
                      "7501950809E209E909EA09B909BC0A5B020A5C020A62028102C0")


PHONE = ("--iap2", "--iap2-identify", "accept", "--device-name", "Fake iPhone", "--device-uuid", "1234-ABCD")


def session(transport, fake_args, host_args, url):
    """The fake and iap_host on it, opened; every wait bounded by what only a
    fault exceeds on a loaded machine under a sanitizer."""
    fake = FakeAppleDevice(SOURCE, transport, *(fake_args + PHONE))
    command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL] + host_args
    host = IapHostProcess(command, fake.environment(), check, stdin=subprocess.PIPE)
    host_wait, fake_wait = host.wait_for, fake.wait_event
    host.wait_for = lambda text, seconds=WAIT: host_wait(text, seconds)
    fake.wait_event = lambda name, seconds=WAIT: fake_wait(name, seconds)
    check(result_of(host.wait_for("open %s: " % url)) == 0, "%s: open 0" % transport)
    return fake, host


def call(host, line, kind="response"):
    """A call's result: responses for the key operations, results for the others."""
    host.type("call " + line)
    return result_of(host.wait_for("%s %s: " % (kind, line.split()[0])))


def reports(fake, n):
    """The next n AccessoryHIDReports the fake heard, as (hex, usages)."""
    out = []
    for _ in range(n):
        event = fake.wait_event("hid_report")
        out.append((event["bytes"], event["usages"]))
    return out


def no_event_yet(fake, name):
    """Whether no event called name arrived so far (reading what came)."""
    while True:
        try:
            fake.backlog.append(fake.events.get_nowait())
        except Exception:  # queue.Empty
            break
    return not any(e.get("event") == name for e in fake.backlog)


def saw(host, text, since=0):
    """Whether a line containing text came after host.seen[since] (or comes
    within the bound)."""
    return any(text in line for line in host.seen[since:]) or host.wait_for(text) is not None


def status(host, state, since):
    return saw(host, "track 1 play status: %s" % state, since)


def main():
    fake, host = session("wifi", ("--wifi-port", "49713", "--library", DATA),
                         ["--wifi", "phone", "--wifi-port", "49713", "-v", "1"], "wifi://phone")
    # Before any player the media remote is not there: 13.
    check(call(host, "KeyUserEvent 1 1 0") == 13, "a key before the start: 13")
    host.type("track new " + os.path.join(WORK, "t.pcm"))
    check(result_of(host.wait_for("track new ")) == 0, "track new")
    host.type("track attach 1")
    start = fake.wait_event("hid_start")
    # At once: the first report waits for the start's window.
    check(call(host, "KeyUserEvent 1 1 0") == 0, "PLAY pressed")
    check(saw(host, "track attach 1: 0"), "track attach 0")
    check(start["component"] == 1 and start["vendor"] == 0x05AC and start["product"] == 0x023C
          and start["country"] is None and start["descriptor"] == DEFAULT_DESCRIPTOR
          and start["params"] == [0, 1, 2, 4], "StartHID's fields %r" % start)
    check(start["bytes"] == 2 and start["problems"] == [] and start["usages"]["PLAY"] == [0, 1]
          and start["usages"]["ADD_TO_CART"] == [1, 7], "the fake's layout of the descriptor %r" % start)
    first = fake.wait_event("hid_report")
    gap = first["t"] - start["t"]
    print("first report %.1f ms after StartHID" % (gap * 1000))
    check(first["bytes"] == "0200" and first["usages"] == ["PLAY"], "PLAY pressed: 02 00 %r" % first)
    # The host waits at least 100 ms after its StartHID; the fake may hear
    # StartHID late when the link held it back, hence the lower bound.
    check(gap >= 0.05, "the first report waited for the start's window (%.1f ms)" % (gap * 1000))
    blocked = ([line for line in host.seen if "report sent too early, blocking for " in line]
               or [host.wait_for("report sent too early, blocking for ")])[0]
    waited = int(re.search(r"blocking for (\d+) ms", blocked).group(1)) if blocked else None
    check(waited is not None and 0 < waited <= 100, "the host waited at most 100 ms: %r" % waited)
    check(call(host, "KeyUserEvent 2 1 0") == 0, "PLAY released")
    check(reports(fake, 1) == [("0000", [])], "PLAY released: 00 00")
    check(status(host, "PLAYING", 0), "the fake plays after PLAY")
    # PLAY held and VOLUME_INCREMENT pressed: both bits.
    check(call(host, "KeyUserEvent 1 1 0") == 0 and call(host, "KeyUserEvent 1 1282 0") == 0, "PLAY and VOL+")
    check(call(host, "KeyUserEvent 2 1 0") == 0 and call(host, "KeyUserEvent 2 1282 0") == 0, "both released")
    check(reports(fake, 4) == [("0200", ["PLAY"]), ("0202", ["PLAY", "VOLUME_INCREMENT"]),
                               ("0002", ["VOLUME_INCREMENT"]), ("0000", [])], "held keys")
    # SetSpeed: 0 pauses (a tap), 1000 plays, above 1000 holds SCAN_NEXT
    # until the next speed, which releases it first.
    mark = len(host.seen)
    check(call(host, "SetSpeed 0") == 0, "SetSpeed 0")
    check(reports(fake, 2) == [("0400", ["PAUSE"]), ("0000", [])], "SetSpeed 0 taps PAUSE")
    check(status(host, "PAUSED", mark), "the fake pauses")
    mark = len(host.seen)
    check(call(host, "SetSpeed 1000") == 0, "SetSpeed 1000")
    check(reports(fake, 2) == [("0200", ["PLAY"]), ("0000", [])], "SetSpeed 1000 taps PLAY")
    check(status(host, "PLAYING", mark), "the fake plays again")
    mark = len(host.seen)
    check(call(host, "SetSpeed 1001") == 0, "SetSpeed 1001")
    check(reports(fake, 1) == [("0800", ["SCAN_NEXT_TRACK"])], "SetSpeed 1001 holds SCAN_NEXT")
    check(status(host, "FFW", mark), "held, the fake fast-forwards")
    mark = len(host.seen)
    check(call(host, "SetSpeed 0") == 0, "SetSpeed 0 after the hold")
    check(reports(fake, 3) == [("0000", []), ("0400", ["PAUSE"]), ("0000", [])],
          "SetSpeed 0 releases SCAN_NEXT, then taps PAUSE")
    check(status(host, "PAUSED", mark), "released and paused")
    # NextTrack and PreviousTrack release a held scan key first; a tap changes the track.
    mark = len(host.seen)
    check(call(host, "SetSpeed -1") == 0, "SetSpeed -1")
    check(reports(fake, 1) == [("1000", ["SCAN_PREVIOUS_TRACK"])], "SetSpeed -1 holds SCAN_PREVIOUS")
    check(status(host, "REW", mark), "held, the fake rewinds")
    mark = len(host.seen)
    check(call(host, "NextTrack") == 0, "NextTrack")
    check(reports(fake, 3) == [("0000", []), ("0800", ["SCAN_NEXT_TRACK"]), ("0000", [])],
          "NextTrack releases the held key, then taps SCAN_NEXT")
    track = fake.wait_event("hid_track")
    check(track["direction"] == 1, "a tap of SCAN_NEXT is the next track %r" % track)
    check(saw(host, "id = %d," % track["track"], mark), "the attached track hears the next track")
    check(call(host, "PreviousTrack") == 0, "PreviousTrack")
    check(reports(fake, 2) == [("1000", ["SCAN_PREVIOUS_TRACK"]), ("0000", [])], "PreviousTrack taps SCAN_PREVIOUS")
    # Key 6 by the sign of its argument.
    check(call(host, "KeyUserEvent 1 6 4294967291") == 0 and call(host, "KeyUserEvent 2 6 4294967291") == 0,
          "key 6 with -5")
    check(call(host, "KeyUserEvent 1 6 0") == 0 and call(host, "KeyUserEvent 2 6 0") == 0, "key 6 with 0")
    check(reports(fake, 4) == [("1000", ["SCAN_PREVIOUS_TRACK"]), ("0000", []), ("0400", ["PAUSE"]), ("0000", [])],
          "key 6: SCAN_PREVIOUS below 0, PAUSE at 0")
    # The audiobook speeds: one tracking key each (the fake's playback
    # speed follows: normal 10, increment 15, decrement 5).
    mark = len(host.seen)
    for speed in (1000, 1500, 500):
        check(call(host, "SetAudiobookSpeed %d" % speed) == 0, "SetAudiobookSpeed %d" % speed)
    check(reports(fake, 6) == [("2000", ["TRACKING_NORMAL"]), ("0000", []), ("4000", ["TRACKING_INCREMENT"]),
                               ("0000", []), ("8000", ["TRACKING_DECREMENT"]), ("0000", [])], "the tracking keys")
    check(saw(host, "speed = 150 ", mark) and saw(host, "speed = 50 ", mark), "the fake's speed follows the keys")
    # A key code without a key.
    check(call(host, "KeyUserEvent 1 2 0") == 118, "a key code without a key: 118")
    # Raw reports of the media remote: its size only.
    check(call(host, "SendHIDReport %s 010203" % REMOTE, "result") == 11, "one byte too long: 11")
    check(call(host, "SendHIDReport %s 0001" % REMOTE, "result") == 0, "the right size: 0")
    check(reports(fake, 1) == [("0001", ["MUTE"])], "the raw report")
    # The client's StopHID while the player holds the media remote sends
    # nothing; the player's detach then stops it.
    check(call(host, "StopHID %s" % REMOTE, "result") == 0, "StopHID while held: 0")
    check(call(host, "KeyUserEvent 1 1 0") == 0 and call(host, "KeyUserEvent 2 1 0") == 0, "still started")
    check(reports(fake, 2) == [("0201", ["PLAY", "MUTE"]), ("0001", ["MUTE"])],
          "keys beside the stored report")
    check(no_event_yet(fake, "hid_stop"), "no StopHID while the player holds it")
    host.type("track detach 1")
    check(fake.wait_event("hid_stop")["component"] == 1, "the detach sends StopHID")
    check(call(host, "KeyUserEvent 1 1 0") == 13, "a key after the stop: 13")
    host.type("quit")
    host.stop()
    fake.stop()


def native(transport):
    """A native media remote on the transport's data port: over Bluetooth
    after the fake's StartNativeHID, over USB in host mode by the USB host
    HID component alone."""
    ports = os.path.join(WORK, "ports")
    os.mkdir(ports)
    spaced = " ".join(DEFAULT_DESCRIPTOR[i:i + 2] for i in range(0, len(DEFAULT_DESCRIPTOR), 2))
    descriptor = "IAP_HID_REPORT_DESCRIPTOR[1] = <%d bytes> %s" % (len(DEFAULT_DESCRIPTOR) // 2, spaced)
    if transport == "usb":
        name, declared, url = "USBRemote", "usb_host_hid", "usb://1-1"
        entries = ['IAP_HID_COMPONENT_NAME[1] = "USBRemote"', "IAP_HID_COMPONENT_FUNCTION[1] = 1",
                   "IAP_HID_USBHOST_TRANS_COMP_ID[1] = 1", "IAP_HID_USBHOST_TRANS_IF_NUM[1] = 2", descriptor]
        host_args = ["--transport-option", "dataport_dir=" + ports]
        # iap_state 2: the head unit is the USB host, so the remote is a
        # native HID interface of its own.
        fake_args = ("--usb-state", "2", "--dataport-dir", ports, "--native-hid-descriptor", DEFAULT_DESCRIPTOR)
    else:
        name, declared, url = "BTRemote", "bluetooth_hid", "bluetooth://00:11:22:33:44:55"
        socket_path = os.path.join(WORK, "bt")
        entries = ['IAP_HID_COMPONENT_NAME[1] = "BTRemote"', "IAP_HID_COMPONENT_FUNCTION[1] = 1",
                   "IAP_HID_BLUETOOTH_TRANS_COMP_ID[1] = 2", descriptor]
        host_args = ["--bluetooth", "00:11:22:33:44:55", "--bt-socket", socket_path,
                     "--transport-option", "dataport_dir=" + ports]
        fake_args = ("--bt-socket", socket_path, "--native-hid", "--dataport-dir", ports,
                     "--native-hid-descriptor", DEFAULT_DESCRIPTOR)
    for entry in entries:
        host_args += ["--pool-entry", entry]
    fake, host = session(transport, fake_args, host_args, url)
    label = "native %s" % transport
    identification = fake.wait_event("iap2_identification")["params"]
    check([c.get("name") for c in identification.get(declared, [])] == [name],
          "%s: the HID component declared %r" % (label, identification.get(declared)))
    if transport == "usb":
        component = (identification.get(declared) or [{}])[0]
        check((component.get("usb_host_component"), component.get("usb_host_interface")) == (1, 2),
              "%s: its transport component and interface %r" % (label, component))
        check(identification.get("iap2_hid") is None, "%s: no iAP2 HID media remote beside it" % label)
    fake.command("online 0 sink")
    fake.wait_event("dataport_online")
    check(call(host, "KeyUserEvent 1 1 0") == 0 and call(host, "KeyUserEvent 2 1 0") == 0, "%s: PLAY" % label)
    check(call(host, "SetSpeed 0") == 0, "%s: SetSpeed 0" % label)
    check(call(host, "SendHIDReport %s 0001" % name, "result") == 0, "%s: a raw report" % label)
    check(call(host, "SendHIDReport %s 00" % name, "result") == 11, "%s: one byte short: 11" % label)
    got = [(e["component"], e["bytes"], e["usages"]) for e in (fake.wait_event("hid_report") for _ in range(5))]
    check(got == [("port 0", "0200", ["PLAY"]), ("port 0", "0000", []), ("port 0", "0400", ["PAUSE"]),
                  ("port 0", "0000", []), ("port 0", "0001", ["MUTE"])],
          "%s: the reports on the port %r" % (label, got))
    check(call(host, "StartHID %s" % name, "result") == 13, "%s: StartHID 13" % label)
    check(call(host, "StopHID %s" % name, "result") == 13, "%s: StopHID 13" % label)
    check(no_event_yet(fake, "hid_start"), "%s: no StartHID on the link" % label)
    host.type("quit")
    host.stop()
    fake.stop()


native("bluetooth") if MODE == "native" else native("usb") if MODE == "usb" else main()
finish()
