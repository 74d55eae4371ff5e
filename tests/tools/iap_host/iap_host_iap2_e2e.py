"""iap_host with libDaxIAP's own iAP2 stack against the fake Apple device
playing the iAP2 start-up, as processes over the real transports (USB as
host and as device, Bluetooth, Wi-Fi): the open completes with 0 once the
device sent its name and UUID; failing start-ups end the open with their
code and leave the host alive; a link reset on the identification makes
the device core connect again (three resets end the open); a device
unplugged in any wait of the start-up ends the open at once and opens
again when plugged back; External Accessory sessions carry bytes both
ways intact; an app launch reaches the device.

Usage: iap_host_iap2_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so> [information]
("information": only the device information through an event target and
an unplug during the name wait; HEADUNIT_SOURCE_DIR names the source tree.)"""

import hashlib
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
from headunit_e2e import scaled  # noqa: E402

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


def host_for(fake, transport, auth_url=AUTH_URL, extra=(), typed=False):
    ports = {"bluetooth": ["--bluetooth", "00:11:22:33:44:55", "--bt-socket", "/tmp/iap_host_iap2_e2e.sock"],
             "wifi": ["--wifi", "phone", "--wifi-port", "49710"]}
    command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", auth_url] + ports.get(transport, [])
    return IapHostProcess(command + list(extra), fake.environment(), check,
                          stdin=subprocess.PIPE if typed else None)


URLS = {"usb": "usb://1-1", "bluetooth": "bluetooth://00:11:22:33:44:55", "wifi": "wifi://phone"}


def accessory_messages(fake, until, seconds=10):
    """The ids of the accessory's control messages, up to and with until."""
    ids = []
    deadline = time.monotonic() + scaled(seconds)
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


def link_reset_on_identification(times, code):
    """The device resets the link when the identification arrives, on the
    first `times` links: the device core connects again (a probe each)."""
    name = "RST on 0x1D01 %d times" % times
    fake = fake_for("wifi", *(DEVICE + UUID + ["--iap2-rst-on", "0x1D01:%d" % times]))
    host = host_for(fake, "wifi")
    try:
        line = host.wait_for("open wifi://phone: ", seconds=40)
        check(result_of(line) == code, "%s: open %d: %r" % (name, code, line))
        # The host would open the port again after half a second: the
        # probes counted are those of this open alone.
        check(host.stop() == 0, "%s: iap_host ends cleanly" % name)
        opens = [l for l in host.seen if l.startswith("open wifi://phone ...")]
        check(len(opens) == 1, "%s: stopped before the port was opened again: %r" % (name, opens))
        resets = 0
        while resets < 3:
            try:
                fake.wait_event("iap2_rst_sent", seconds=1)
            except TimeoutError:
                break
            resets += 1
        check(resets == min(times, 3), "%s: %d resets sent" % (name, resets))
        probes = 0
        while True:
            try:
                fake.wait_event("probe", seconds=1)
            except TimeoutError:
                break
            probes += 1
        check(probes == min(times, 2) + 1, "%s: %d probes" % (name, probes))
    finally:
        host.stop()
        fake.stop()


def unplugged_while_waiting(name, fake_options, reached, device=DEVICE):
    """Unplugged while the start-up waits at the step `reached` announces
    (a fake's event, or a line of the host's log); the open ends within a
    second and a re-plug opens again."""
    fake = fake_for("usb", *(device + fake_options))
    in_log = reached.startswith("->")
    host = host_for(fake, "usb", extra=["-v", "2"] if in_log else [])
    try:
        if in_log:
            check(host.wait_for(reached, seconds=20) is not None, "unplug %s: reached" % name)
        else:
            check(fake.wait_event(reached, seconds=20) is not None, "unplug %s: reached" % name)
            time.sleep(0.2)
        check(not any("open usb://1-1: " in l for l in host.seen), "unplug %s: the open waits" % name)
        unplugged = time.monotonic()
        fake.command("unplug")
        line = host.wait_for("open usb://1-1: ", seconds=5)
        check(line is not None and not line.endswith(": 0 (ok)"), "unplug %s: the open fails: %r" % (name, line))
        check(time.monotonic() - unplugged < 1.0, "unplug %s: within a second" % name)
        check(host.wait_for("closed usb://1-1") is not None, "unplug %s: closed at removal" % name)
        fake.command("plug")
        check(host.wait_for("arrived usb://1-1") is not None, "unplug %s: a re-plug is detected" % name)
        check(host.alive(), "unplug %s: the host lives on" % name)
    finally:
        host.stop()
        fake.stop()


def hex_of_reads(host, session, count, seconds=60):
    """Bytes read with `eap read` until count arrived (or the time is up)."""
    data = b""
    deadline = time.monotonic() + scaled(seconds)
    while len(data) < count and time.monotonic() < deadline:
        host.type("eap read %d" % session)
        line = host.wait_for("eap ", seconds=max(1, deadline - time.monotonic()))
        if line is None or not line.startswith("eap data %d: " % session):
            break
        data += bytes.fromhex(line.split(": ", 1)[1])
        host.wait_for("eap read %d: " % session)
    return data


def external_accessory(transport):
    """The guide's (docs/guides/iap-device-on-a-desk.md) walk through a session on the link, then 1 MiB each way."""
    what = "EA over " + transport
    fake = fake_for(transport, *(DEVICE + UUID))
    host = host_for(fake, transport, extra=["--eap", "com.example.proto"], typed=True)
    try:
        line = host.wait_for("open %s: " % URLS[transport], seconds=20)
        check(result_of(line) == 0, "%s: open 0: %r" % (what, line))
        fake.command("ea-start 1 7")
        check(host.wait_for("callback OnEAPSessionActivity(0,7,1,0,0)") is not None, "%s: session started" % what)
        host.type("eap accept 7")
        check(result_of(host.wait_for("eap accept 7: ")) == 0, "%s: accept answered 0" % what)
        status = fake.wait_event("ea_status")
        check(status["session"] == 7 and status["status"] == 0, "%s: accepted: %r" % (what, status))
        host.type("eap send 7 0102")
        check(result_of(host.wait_for("eap send 7: ")) == 0, "%s: send answered 0" % what)
        data = fake.wait_event("ea_data")
        check(data["session"] == 7 and data["bytes"] == 2, "%s: 2 bytes to the device: %r" % (what, data))
        fake.command("ea-send 7 0A0B0C")
        check(hex_of_reads(host, 7, 3) == bytes.fromhex("0A0B0C"), "%s: 3 bytes from the device" % what)

        # 1 MiB each way, intact.
        blob = bytes((i * 7 + (i >> 10)) & 0xFF for i in range(1 << 20))
        path = os.path.join(KEYS, "ea.bin")
        with open(path, "wb") as f:
            f.write(blob)
        fake.command("ea-send 7 @" + path)
        got = hex_of_reads(host, 7, len(blob))
        check(hashlib.sha256(got).hexdigest() == hashlib.sha256(blob).hexdigest(),
              "%s: 1 MiB from the device intact (%d bytes)" % (what, len(got)))
        piece = 32 << 10
        for at in range(0, len(blob), piece):
            host.type("eap send 7 " + blob[at:at + piece].hex())
            check(result_of(host.wait_for("eap send 7: ")) == 0, "%s: piece at %d sent" % (what, at))
        total = 2
        last = None
        deadline = time.monotonic() + scaled(60)
        while total < 2 + len(blob) and time.monotonic() < deadline:
            last = fake.wait_event("ea_data", seconds=max(1, deadline - time.monotonic()))
            total = last["total"]
        expected = hashlib.sha256(bytes.fromhex("0102") + blob).hexdigest()
        check(last is not None and last["sha256"] == expected, "%s: 1 MiB to the device intact (%d)" % (what, total))

        # Device information sent again reaches a device target as updates.
        host.type("events attach " + URLS[transport])
        check(result_of(host.wait_for("events attach ")) == 0, "%s: events attached" % what)
        fake.command("device-info")
        check(host.wait_for("event %s: code 21 " % URLS[transport]) is not None, "%s: update event" % what)
        host.type("events detach " + URLS[transport])
        check(result_of(host.wait_for("events detach ")) == 0, "%s: events detached" % what)
        # A Bluetooth connection update reaches the Bluetooth-updates client.
        fake.command("bt-update 5 1,3,70")
        check(host.wait_for("callback OnBluetoothUpdate(5,1,0x4A)") is not None, "%s: Bluetooth update" % what)
        host.type("call RequestAppLaunch com.example.app 1")
        check(result_of(host.wait_for("result RequestAppLaunch")) == 0, "%s: app launch answered 0" % what)
        launch = fake.wait_event("app_launch")
        check(launch["bundle"] == "com.example.app" and launch["alert"] == 1, "%s: app launch %r" % (what, launch))
        # The device core refuses a launch without bundle before the device.
        host.type("call RequestAppLaunch - 0")
        check(result_of(host.wait_for("result RequestAppLaunch")) == 11, "%s: app launch without bundle" % what)

        # A second session the accessory refuses.
        fake.command("ea-start 1 8")
        check(host.wait_for("callback OnEAPSessionActivity(0,8,1,0,0)") is not None, "%s: session 8" % what)
        host.type("eap remove 8")
        check(result_of(host.wait_for("eap remove 8: ")) == 0, "%s: remove answered 0" % what)
        status = fake.wait_event("ea_status")
        check(status["session"] == 8 and status["status"] == 1, "%s: removed: %r" % (what, status))
        fake.command("ea-stop 7")
        check(host.wait_for("callback OnEAPSessionActivity(2,7,") is not None, "%s: session ended" % what)
        check(host.alive(), "%s: the host lives on" % what)
    finally:
        host.stop()
        fake.stop()


# The device information the fake sends after acceptance and again on
# request, as the device takes it (its log at level 2, -v 2), each message
# followed by its update event to a device target.
DEVICE_INFORMATION = [
    ("0x4E09", "->OnDeviceName(Fake iPhone)"),
    ("0x4E0A", "->OnDeviceLanguage(de)"),
    ("0x4E0B", "->OnDeviceTimeUpdate(712345678, -300, 60, "),
    ("0x4E0D", "->OnWirelessCarPlayUpdate(1)"),
    ("0x4E0E", "->OnDeviceTransportIdentifier()"),
    ("0x4E0C", "->OnDeviceUUID(1234-ABCD)"),
]


def device_information_through_events():
    what = "device information"
    fake = fake_for("wifi", *(DEVICE + UUID + ["--device-language", "de", "--device-time", "712345678,-300,60",
                                               "--transport-ids", "AA:BB:CC:DD:EE:FF,USB-SERIAL",
                                               "--wireless-carplay", "1"]))
    entries = ["IAP_RECV_MSGS[8] = 0x4E0B", "IAP_RECV_MSGS[10] = 0x4E0D", "IAP_RECV_MSGS[11] = 0x4E0E"]
    extra = ["-v", "2"]
    for entry in entries:
        extra += ["--pool-entry", entry]
    host = host_for(fake, "wifi", extra=extra, typed=True)
    try:
        check(result_of(host.wait_for("open wifi://phone: ", seconds=20)) == 0, "%s: open 0" % what)
        taken = [l for l in host.seen if any(text in l for _, text in DEVICE_INFORMATION)]
        for _, text in DEVICE_INFORMATION:
            check(any(text in l for l in taken), "%s: at start-up %s" % (what, text))
        host.type("events attach wifi://phone")
        check(result_of(host.wait_for("events attach ")) == 0, "%s: events attached" % what)
        fake.command("device-info")
        # In the fake's order, each message taken and then signalled.
        for message, text in DEVICE_INFORMATION:
            check(host.wait_for(text) is not None, "%s: %s taken as %s" % (what, message, text))
            event = host.wait_for("event wifi://phone: ")
            check(event is not None and event.startswith("event wifi://phone: code 21 p1 0 "),
                  "%s: %s signalled: %r" % (what, message, event))
        host.type("events detach wifi://phone")
        check(result_of(host.wait_for("events detach ")) == 0, "%s: events detached" % what)
        check(host.alive(), "%s: the host lives on" % what)
    finally:
        host.stop()
        fake.stop()


# Every device operation with the device open against the fake over
# Wi-Fi: (typed call, result, the message the fake receives or None,
# whether the iAP2 device says the operation comes later). The device
# core answers some before the device (118 without a client or session,
# 162 for what iAP2 lacks, 11 for a missing record).
OPERATIONS = [
    ('GetFileTransferSessionVersion', 0, None, False),
    ('Browse iap://phone/', 0, None, False),  # the device root
    ('GetTrackInfo iaptrack://phone/1', 0, None, False),  # the current track's pool
    ('GetContainerInfo iap://phone/', 0, None, False),
    ('AttachEvents iap://phone 1', 0, None, False),
    ('DetachEvents 1', 0, None, False),
    ('CanSeek', 1, None, False),  # no set-elapsed-time reported yet
    ('HasChapters', 1, None, False),
    ('Play iaptrack://phone/1', 13, None, False),  # the play key's tap: no media remote without a player
    ('Stop', 13, None, False),  # a pause through the media remote, not started without a player
    ('Seek 1000', 163, None, False),  # no set-elapsed-time reported yet
    ('SeekChapter 1', 162, None, False),
    ('SetSpeed 1', 13, None, False),
    ('NextTrack', 13, None, False),
    ('PreviousTrack', 13, None, False),
    ('PlayNowPlayingIndex 0', 0, '0x5003', False),
    ('KeyUserEvent 1 2 3', 13, None, False),
    ('RefreshKeyUserEvents', 0, None, False),
    ('GetAudiobookSpeed', 16, None, False),
    ('SetAudiobookSpeed 1000', 13, None, False),
    ('ScanForward', 16, None, False),
    ('ScanBackwards', 16, None, False),
    ('Select iaptrack://phone/1', 11, None, False),
    ('StartHID media', 11, None, False),  # no component of that name
    ('SendHIDReport media 0102', 11, None, False),
    ('StopHID media', 11, None, False),
    ('ResumeDefaultPlayback', 13, None, False),  # no library announced yet
    ('RequestAppLaunch com.example.app 1', 0, '0xEA02', False),
    ('SetRepeat 1', 162, None, False),
    ('SetShuffle 1', 162, None, False),
    ('GetRepeat', 0, None, False),
    ('GetShuffle', 0, None, False),
    ('SendEAPData 7 0102', 118, None, False),
    ('RecvEAPData 7', 118, None, False),
    ('AcceptEAPSession 7', 118, None, False),
    ('RemoveEAPSession 7', 118, None, False),
    ('SignalEAPSession 7', 118, None, False),
    ('StartMediaLibraryInformation', 0, '0x4C00', False),
    ('StopMediaLibraryInformation', 13, None, False),
    ('StartMediaLibraryUpdates lib', 11, None, False),  # a library the device never announced
    ('StopMediaLibraryUpdates lib', 0, None, False),
    ('SetMediaLibraryStatus 1', 0, '0x4C02', False),
    ('SignalMediaLibraryQueryUpdate 1', 0, None, False),
    ('SetMediaLibraryProgress lib 50', 0, None, False),
    ('PlayMediaLibraryCollection lib 1 0 0 4 5', 0, '0x4C08', False),
    ('PlayMediaLibraryCollection lib 1 2 3 4 5', 112, None, False),  # restricted: the host's client lists nothing
    ('PlayUIDSelection lib 0', 11, None, False),  # no identifiers: no list
    ('PlayUIDSelection lib 0 7 8', 0, '0x4C07', False),
    ('SendPlayMediaLibraryCommand lib', 11, None, False),
    ('SendLocationInformation', 11, None, False),
    ('StartPowerUpdates', 11, None, False),  # no record
    ('StartPowerUpdates value0=1 value5=1', 0, '0xAE00', False),
    ('StopPowerUpdates', 0, '0xAE02', False),
    ('SendPowerSourceUpdate', 11, None, False),
    # iap_host's communications client is counted and its identification
    # declares every call action: each goes out.
    ('StartCallStateUpdates 1', 0, '0x4154', False),
    ('StopCallStateUpdates', 0, '0x4156', False),
    ('StartCommunicationsUpdates', 11, None, False),
    ('StopCommunicationsUpdates', 0, None, False),
    ('StartListUpdates', 11, None, False),
    ('StopListUpdates', 0, None, False),
    ('InitiateCall 1 123 1 -', 0, '0x415A', False),
    ('AcceptCall 1 uuid', 0, '0x415B', False),
    ('EndCall 1 uuid', 0, '0x415C', False),
    ('SwapCalls', 0, '0x415D', False),
    ('MergeCalls', 0, '0x415E', False),
    ('HoldStatusUpdate 1 uuid', 0, '0x415F', False),
    ('MuteStatusUpdate 1', 0, '0x4160', False),
    ('SendDTMF 1 uuid', 0, '0x4161', False),
    ('SendVehicleStatus', 85, None, False),
    ('BluetoothComponentInformation', 0, '0x4E01', False),  # no entries: the bare message
    ('StartBluetoothConnectionUpdates', 0, None, False),
    ('StopBluetoothConnectionUpdates', 0, '0x4E05', False),
    ('StartDestinationInformation 1', 0, '0x10DA', False),
    ('StopDestinationInformation', 0, '0x10DC', False),
    ('DestinationInformationStatus x 1 2', 0, '0x10DD', False),
    ('RequestWiFiInformation', 0, '0x5700', False),
    ('AccessoryWiFiConfigurationInformation', 11, None, False),
    ('StartAssistiveTouch', 0, '0x5400', False),
    ('StopAssistiveTouch', 0, '0x5401', False),
    ('StartAssistiveTouchInformation', 0, '0x5402', False),
    ('StopAssistiveTouchInformation', 0, '0x5404', False),
    ('OOBBTPairingAccessoryInformation 1 2', 13, None, False),  # no out-of-band pairing started
    ('OOBBTPairingCompletionInformation 1', 0, '0x00B3', False),
    ('StartVoiceOver', 0, '0x5612', False),
    ('StopVoiceOver', 0, '0x5613', False),
    ('RequestVoiceOverMoveCursor 1', 0, '0x5601', False),
    ('RequestVoiceOverActivateCursor', 0, '0x5602', False),
    ('RequestVoiceOverScrollPage 1', 0, '0x5603', False),
    ('RequestVoiceOverSpeakText 1 hello', 0, '0x5606', False),
    ('RequestVoiceOverPauseText', 0, '0x5608', False),
    ('RequestVoiceOverResumeText', 0, '0x5609', False),
    ('StartVoiceOverUpdates 1 1 1', 0, '0x560B', False),
    ('StopVoiceOverUpdates', 0, '0x560D', False),
    ('RequestVoiceOverConfiguration 1 1', 0, '0x560E', False),
    ('StartVoiceOverCursorUpdates 1 1 1 1', 0, '0x560F', False),
    ('StopVoiceOverCursorUpdates', 0, '0x5611', False),
    ('IdentificationInformationUpdate a b c d e f en', 0, '0x1D06', False),
    ('StartRouteGuidanceUpdates 1 1 1', 0, '0x5200', False),
    ('StopRouteGuidanceUpdates 1', 0, '0x5203', False),
    ('StartAppDiscoveryUpdates', 11, None, False),  # the console hands no record
    ('RequestAppDiscoveryAppIcons', 11, None, False),
    ('StopAppDiscoveryUpdates', 0, '0xAD02', False),
    ('BluetoothPairingAccessoryInformation 1 01 02 03 04', 13, None, False),  # no pairing started
    ('BluetoothPairingStatus 1 1 x', 13, None, False),
    ('AttachNEAPSession 1', 13, None, False),
    ('DetachNEAPSession 1', 13, None, False),
    ('SendNEAPData 1 01', 13, None, False),
    ('RecvNEAPData 1 4', 13, None, False),
    ('CancelNEAPSession 1', 13, None, False),
    ('EnableNEAPSession 1', 13, None, False),
    ('FireCallbacks', 0, None, False),
]


def call_result(host, name, seconds=10):
    """(result code, lines before it) of a typed call."""
    seen = []
    deadline = time.monotonic() + scaled(seconds)
    while time.monotonic() < deadline:
        line = host.wait_for("", seconds=max(0.1, deadline - time.monotonic()))
        if line is None:
            break
        seen.append(line)
        if line.startswith("result %s: " % name) or line.startswith("response %s: " % name):
            return result_of(line), seen
    return None, seen


def every_operation():
    fake = fake_for("wifi", *(DEVICE + UUID))
    host = host_for(fake, "wifi", extra=["--eap", "com.example.proto"], typed=True)
    try:
        check(result_of(host.wait_for("open wifi://phone: ", seconds=20)) == 0, "operations: open 0")
        accessory_messages(fake, "0xAA03")
        for typed, code, message, later in OPERATIONS:
            name = typed.split()[0]
            host.type("call " + typed)
            result, seen = call_result(host, name)
            check(result == code, "operations: %s answers %s: %s" % (typed, code, result))
            said_later = any("->%s: this build does not carry the operation yet" % name in l for l in seen)
            check(said_later == later, "operations: %s %s the later-issue line" % (typed, "with" if later else "without"))
            if message:
                got = fake.wait_event("iap2_msg", seconds=10)
                check(got["id"] == message, "operations: %s sends %s: %r" % (typed, message, got["id"]))
        check(accessory_messages(fake, None, seconds=0.5) == [], "operations: nothing else sent")
        check(host.alive(), "operations: the host lives on")
    finally:
        host.stop()
        fake.stop()


def usb_device_mode_audio():
    """On USB in device mode the first streaming track asks the device for
    its audio (0xDA00); the device answers with its rate and plays, and the
    track gets the format and the fake's tone byte for byte."""
    what = "USB device-mode audio"
    tone = bytes((i * 37) & 0xFF for i in range(44100 * 4 // 2))  # half a second of 16-bit stereo
    source = os.path.join(KEYS, "tone.pcm")
    with open(source, "wb") as f:
        f.write(tone)
    audio_socket = os.path.join(KEYS, "audio.sock")
    track_file = os.path.join(KEYS, "track.pcm")
    fake = fake_for("usb", *(DEVICE + UUID + ["--usb-state", "1", "--audio-socket", audio_socket, "--audio-file",
                                              source, "--audio-wait"]))
    host = host_for(fake, "usb", extra=["--transport-option", "audio_socket=" + audio_socket], typed=True)
    try:
        check(result_of(host.wait_for("open usb://1-1: ", seconds=20)) == 0, "%s: open 0" % what)
        host.type("track new " + track_file)
        check(host.wait_for("track new ") is not None, "%s: track made" % what)
        host.type("track attach 1")
        check(result_of(host.wait_for("track attach 1: ")) == 0, "%s: attached" % what)
        host.type("track enable 1")
        ids = accessory_messages(fake, "0xDA00")
        check(ids[-1:] == ["0xDA00"], "%s: the device is asked for its audio: %r" % (what, ids))
        # The enable's completion and the format come in either order.
        found = {}
        deadline = time.monotonic() + scaled(20)
        while len(found) < 2 and time.monotonic() < deadline:
            line = host.wait_for("track ", seconds=max(0.1, deadline - time.monotonic()))
            if line is None:
                break
            for key in ("track enable 1: ", "track 1 format: "):
                if line.startswith(key):
                    found[key] = line
        check(result_of(found.get("track enable 1: ")) == 0, "%s: enabled: %r" % (what, found))
        check("44100 Hz" in found.get("track 1 format: ", ""), "%s: the format: %r" % (what, found))
        deadline = time.monotonic() + scaled(20)
        while time.monotonic() < deadline and (not os.path.exists(track_file) or
                                               os.path.getsize(track_file) < len(tone)):
            time.sleep(0.05)
        with open(track_file, "rb") as f:
            got = f.read()
        check(got == tone, "%s: the tone byte for byte (%d of %d bytes)" % (what, len(got), len(tone)))
        host.type("track disable 1")
        check(fake.wait_event("usb_audio_stop", seconds=10) is not None, "%s: the last stream stops it" % what)
    finally:
        host.stop()
        fake.stop()


try:
    if sys.argv[4:] == ["information"]:
        # A device that sends neither name nor UUID: the start-up waits for
        # the name (a second at most) when the plug is pulled.
        unplugged_while_waiting("for the name", [], "->WaitDeviceName()", device=DEVICE[:3])
        device_information_through_events()
    else:
        usb_device_mode_audio()
        every_operation()
        external_accessory("wifi")
        external_accessory("bluetooth")
        link_reset_on_identification(2, 0)
        link_reset_on_identification(3, 113)
        unplugged_while_waiting("during synchronisation", ["--iap2-syn-answer", "silent"], "iap2_syn")
        unplugged_while_waiting("during identification", ["--iap2-identify", "silent"], "iap2_identification")
        unplugged_while_waiting("during authentication", ["--iap2-auth", "silent"], "iap2_identification")
        opens("usb", "--usb-state", "2")
        opens("usb", "--usb-state", "1")
        opens("bluetooth")
        opens("wifi")
        fails("authentication failed", ["--iap2-auth", "fail"], AUTH_URL, 121)
        fails("chip not accessible", [], AUTH_URL + "&error=55", 146)
        fails("general rejection", ["--iap2-identify", "reject-general"], AUTH_URL, 113)
        unplugged_while_waiting("for the UUID", [], "iap2_challenge_verified")
finally:
    shutil.rmtree(KEYS, ignore_errors=True)
finish()
