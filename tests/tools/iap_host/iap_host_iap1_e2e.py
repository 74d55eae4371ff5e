"""iap_host with libDaxIAP's own iAP1 stack against the fake Apple device's
iAP1 device, as processes over the real transports (USB, Bluetooth,
Wi-Fi) with the real authentication component: the open completes with 0
after identification, and the fake's recording shows the identification's
completion in order (notifications, names, power on USB, UI mode, modes,
notification masks, database information, artwork formats, play status).

Usage: iap_host_iap1_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so> [opens] [services] [products]
       [disconnects] [link] [power] [close]
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from headunit_e2e import poll, scaled  # noqa: E402
from iap_host_process import IapHostProcess, result_of  # noqa: E402
import pynmea2  # noqa: E402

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
# GetType of an iAP1 device: 0x30A0066A with the transport's bits.
TYPES = {"usb": 0x30A4066A, "bluetooth": 0x30A6066A, "wifi": 0x30A5066A}

# What completing the identification sends, in order: (lingo, command).
NOTIFICATIONS = [(0, 0x4F), (0, 0x49), (0, 0x07), (0, 0x0B)]
WATCHED_EXTRA = [(4, 0x3C)]
POWER = [(0, 0x54), (0, 0x56)]
# iap_host's identification asks for no Extended-lingo options, so the
# device's track-information capability stays unknown and GetDBiTunesInfo
# is not asked for.
MEDIA = [(0, 0x37), (4, 0x2C), (4, 0x2F), (4, 0x26), (3, 0x08), (4, 0x0E), (4, 0x1C), (4, 0x35), (4, 0x1E)]
WATCHED = set(NOTIFICATIONS + POWER + MEDIA + WATCHED_EXTRA + [(4, 0x42)])


def fake_for(transport):
    extra = {"bluetooth": ["--bt-socket", "/tmp/iap_host_iap1_e2e.sock"], "wifi": ["--wifi-port", "49710"]}
    return FakeAppleDevice(SOURCE, transport, "--profile", "iap1-ack", "--iap1-device", DEVICE,
                           *extra.get(transport, []))


def host_for(fake, transport, stdin=None):
    ports = {"bluetooth": ["--bluetooth", "00:11:22:33:44:55", "--bt-socket", "/tmp/iap_host_iap1_e2e.sock"],
             "wifi": ["--wifi", "phone", "--wifi-port", "49710"]}
    command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL] + ports.get(transport, [])
    return IapHostProcess(command, fake.environment(), check, stdin=stdin)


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
    host = host_for(fake, transport, subprocess.PIPE)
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
        host.type("call GetType")
        line = host.wait_for("  type = ")
        check(line == "  type = 0x%08X" % TYPES[transport], "%s: GetType %r" % (transport, line))
        check(host.alive(), "%s: the host lives on" % transport)
    finally:
        host.stop()
        fake.stop()


def services_host(fake, transport, *extra):
    ports = {"bluetooth": ["--bluetooth", "00:11:22:33:44:55", "--bt-socket", "/tmp/iap_host_iap1_e2e.sock"],
             "wifi": ["--wifi", "phone", "--wifi-port", "49710"]}
    command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL] + ports.get(transport, [])
    return IapHostProcess(command + list(extra), fake.environment(), check)


def result(host, what, seconds=20):
    """The code of the next "result <what>: <code> (...)" line, or None."""
    line = host.wait_for("result %s: " % what, seconds)
    return result_of(line)


def events_and_tracks(fake, host, transport):
    """Events 21 to a "pid=0" target; a now-playing index change reaching
    an attached track as play status and metapool."""
    url = URLS[transport]
    host.type("call GetType")
    check(host.wait_for("  type = ") == "  type = 0x%08X" % TYPES[transport], "%s: GetType" % transport)
    host.type("call AttachEvents 'iap://%s?pid=0' 0" % url)
    check(result(host, "AttachEvents") == 0, "%s: AttachEvents 0" % transport)
    fake.command("iap1 4 0x0027 00")  # playback stopped
    check(host.wait_for("event 21(") is not None, "%s: event 21 after the stop" % transport)
    track_file = os.path.join(KEYS, "track.pcm")
    host.type("track new %s" % track_file)
    check(host.wait_for("track new ") is not None, "%s: a track" % transport)
    host.type("track attach 1")
    check(host.wait_for("track attach 1: 0") is not None, "%s: track attached" % transport)
    fake.command("iap1 4 0x0027 0100000002")  # track index 2: the audiobook with three chapters
    check(host.wait_for("index = 2 of 4") is not None, "%s: the track has the new index" % transport)
    pool = host.block("track 1 pool: ")
    text = "\n".join(pool)
    for value in ('"Long Story"', '"A Reader"', '"Tales"', '"Audiobook"', '"B. Author"', '"Opening"', '"Middle"',
                  '"Ending"', "= 600000 ", "= 1152921504606846979 ", "NOWPLAYING_TRACK_INDEX[0] = 3 ",
                  "NOWPLAYING_PLAYLIST_COUNT[0] = 4 "):
        check(value in text, "%s: the metapool has %s: %r" % (transport, value, pool))
    sent = [(l, c, p) for l, c, p in completion(fake) if (l, c) == (4, 0x42)]
    check(sent and sent[-1][2] == "0000000200000001FFFF1A02",
          "%s: GetPBTrackInfo of index 2, every attribute: %r" % (transport, sent))
    resume_default_playback(fake, host, transport, 0)


def play_controls(fake):
    """The payloads of the accessory's PlayControl packets, in order."""
    out = []
    for entry in fake.recording():
        if entry.get("dir") == "recv":
            out += [i["payload"].upper() for i in entry.get("decoded", [])
                    if i.get("codec") == "iap1" and (i["lingo"], i["command"]) == (4, 0x29)]
    return out


def resume_default_playback(fake, host, what, expected):
    """ResumeDefaultPlayback is PlayControl 14, waited for."""
    host.type("call ResumeDefaultPlayback")
    check(result(host, "ResumeDefaultPlayback") == expected, "%s: ResumeDefaultPlayback %d" % (what, expected))
    check(play_controls(fake)[-1:] == ["0E"], "%s: PlayControl 0E: %r" % (what, play_controls(fake)))


def ack_of(fake, command):
    """The accessory's next acknowledgement of command (those of other
    commands, the data's among them, are passed over)."""
    while True:
        ack = fake.wait_event("eap_ack")
        if ack["command"] == command:
            return ack


def external_accessory(fake, host, transport):
    fake.command("eap-open 5 1")
    check(host.wait_for("callback OnEAPSessionActivity(0,5,1,") is not None, "%s: session 5 announced" % transport)
    host.type("eap accept 5")
    ack = fake.wait_event("eap_ack")
    check((ack["status"], ack["command"]) == (0, 0x3F), "%s: open acknowledged 00 3F: %r" % (transport, ack))
    fake.command("eap-data 5 68656C6C6F")
    ack = fake.wait_event("eap_ack")
    check((ack["status"], ack["command"]) == (0, 0x43), "%s: data acknowledged 00 43: %r" % (transport, ack))
    host.type("eap read 5")
    check(host.wait_for("eap data 5: ") == "eap data 5: 68656C6C6F", "%s: the data read" % transport)
    host.type("eap send 5 0102")
    data = fake.wait_event("eap_data")
    check((data["session"], data["hex"]) == (5, "0102"), "%s: the fake has 0102: %r" % (transport, data))
    # 1 MiB each way, intact.
    blob = os.urandom(1 << 20)
    host.type("eap send 5 " + blob.hex())
    check(host.wait_for("eap send 5: ", seconds=60) == "eap send 5: 0 (ok)", "%s: 1 MiB sent" % transport)
    last = None
    while last is None or last["total"] < 2 + len(blob):
        last = fake.wait_event("eap_data", seconds=30)
    check(last["total"] == 2 + len(blob) and
          last["sha256"] == hashlib.sha256(bytes([1, 2]) + blob).hexdigest(), "%s: 1 MiB arrived intact" % transport)
    path = os.path.join(KEYS, "eap.bin")
    with open(path, "wb") as f:
        f.write(blob)
    fake.command("eap-data 5 @" + path)
    got = b""
    while len(got) < len(blob):
        host.type("eap read 5")
        line = host.wait_for("eap data 5: ", seconds=30)
        if line is None:
            break
        got += bytes.fromhex(line.split(": ", 1)[1])
    check(hashlib.sha256(got).hexdigest() == hashlib.sha256(blob).hexdigest(), "%s: 1 MiB read intact" % transport)
    # Dropped ten times: 113, and the session is gone.
    fake.command("eap-ack 0x17*10")
    host.type("eap send 5 03")
    check(result_of(host.wait_for("eap send 5: ", seconds=60)) == 113, "%s: 113 after ten drops" % transport)
    host.type("eap send 5 04")
    line = host.wait_for("eap send 5: ")
    check(line is not None and result_of(line) != 0, "%s: the removed session sends nothing: %r" % (transport, line))
    # Refusals of another session: status 1 -> 118, 2 -> 30; its close.
    fake.command("eap-open 6 1")
    host.wait_for("callback OnEAPSessionActivity(0,6,1,")
    host.type("eap accept 6")
    check(ack_of(fake, 0x3F)["status"] == 0, "%s: session 6 accepted" % transport)
    for status, code in ((1, 118), (2, 30)):
        fake.command("eap-ack %d" % status)
        host.type("eap send 6 05")
        line = host.wait_for("eap send 6: ")
        check(result_of(line) == code, "%s: status %d -> %d: %r" % (transport, status, code, line))
    fake.command("eap-close 6")
    check(ack_of(fake, 0x40)["status"] == 0, "%s: close acknowledged 00 40" % transport)


def location(fake, host, transport):
    gga = pynmea2.GGA("GP", "GGA", ("123519", "4807.038", "N", "01131.000", "E", "1", "08", "0.9", "545.4", "M",
                                    "46.9", "M", "", "")).render()
    rmc = pynmea2.RMC("GP", "RMC", ("123519", "A", "4807.038", "N", "01131.000", "E", "022.4", "084.4", "230394",
                                    "003.1", "W")).render()
    gsv = pynmea2.GSV("GP", "GSV", ("1", "1", "01", "01", "40", "083", "46")).render()
    host.type("location " + gga)
    check(result(host, "SendLocationInformation") == 85, "%s: location data off -> 85" % transport)
    fake.command("loc-control 0 0x04")
    check(fake.wait_event("loc_ack")["command"] == 0x05, "%s: SetAccessoryControl acknowledged" % transport)
    fake.command("loc-request GPGGA,GPRMC 2")
    check(host.wait_for("callback OnLocationInfoActivity(1,0x3)") is not None, "%s: START with mask 3" % transport)
    for sentence, kind in ((gga, "GGA"), (rmc, "RMC")):
        host.type("location '%s'" % sentence)
        check(result(host, "SendLocationInformation") == 0, "%s: %s sent" % (transport, kind))
        nmea = fake.wait_event("nmea")
        check(nmea["ok"] and nmea["type"] == kind and nmea["sentence"] == sentence,
              "%s: %s byte-exact and parsed: %r" % (transport, kind, nmea))
    check(nmea["fields"][2] == "4807.038", "%s: RMC latitude: %r" % (transport, nmea["fields"]))
    host.type("location " + gsv)
    check(result(host, "SendLocationInformation") == 11, "%s: GSV outside the mask -> 11" % transport)
    fake.command("loc-control 0 0x07")
    fake.wait_event("loc_ack")
    fake.command("loc-get 0")
    check(fake.wait_event("loc_control")["value"] & 0xFF == 0x07, "%s: control after 0x07" % transport)
    fake.command("loc-control 0 0x04")
    fake.wait_event("loc_ack")
    fake.command("loc-get 0")
    check(fake.wait_event("loc_control")["value"] & 0xFF == 0x04, "%s: control after 0x03 then 0x04" % transport)


def bluetooth_and_power(fake, host, transport):
    fake.command("acc-status 0x00000003")
    check(fake.wait_event("acc_status")["mask"] == 2, "%s: RetAccessoryStatusNotification 2" % transport)
    check(host.wait_for("callback OnInitialBluetoothComponentInformationRequest()") is not None,
          "%s: initial component information asked for" % transport)
    # The device core's defaults name a USB and a Bluetooth component without
    # an address; --bt-component added the third.
    host.type("btinfo 3,1,1,0x01020304,3,DeskUnit")
    check(result(host, "BluetoothComponentInformation") == 0, "%s: component information sent" % transport)
    note = fake.wait_event("acc_status_notification")
    check(note["type"] == 1 and note["entries"] == ["000000" "01" "000000" "01" "01020304" "03" "00" +
                                                    b"DeskUnit".hex().upper() + "00" * 8 + "0A0B0C0D0E0F"],
          "%s: the 36-byte entry: %r" % (transport, note))
    host.type("btinfo")
    check(result(host, "BluetoothComponentInformation") == 0, "%s: count 0" % transport)
    check(fake.wait_event("acc_status_notification")["entries"] == [], "%s: count 0 sends 01" % transport)
    for entry, why in (("3,1,,0x01020304,3,DeskUnit", "a missing value"), ("1,1,1,1,1,Usb", "a USB component")):
        host.type("btinfo " + entry)
        check(result(host, "BluetoothComponentInformation") == 11, "%s: %s -> 11" % (transport, why))
    fake.command("bt-status 0A:0B:0C:0D:0E:0F 0x5")
    check(host.wait_for("callback OnBluetoothUpdate(3,1,0x5)") is not None, "%s: the known component" % transport)
    host.type("call StartBluetoothConnectionUpdates")
    check(result(host, "StartBluetoothConnectionUpdates") == 162, "%s: no bit 17 -> 162" % transport)
    host.type("power 2100")
    check(result(host, "SendPowerSourceUpdate") == 0, "%s: power update" % transport)
    sent = [(l, c, p) for l, c, p in completion(fake) if (l, c) == (0, 0x54)]
    check(sent and sent[-1][2] == "0834", "%s: SetAvailableCurrent 08 34: %r" % (transport, sent))


def reopen(fake, host, transport):
    """A re-open identifies again on the same link: ReCreate, a second
    authentication, no new probe."""
    fake.wait_event("iap1_signature")  # the open's
    host.type("reopen")
    line = host.wait_for("reopen %s: " % URLS[transport], seconds=30)
    check(result_of(line) == 0, "%s: reopen 0: %r" % (transport, line))
    check(fake.wait_event("iap1_signature")["verified"], "%s: authenticated again" % transport)
    check(len(fake.received_probes()) == 1, "%s: no new probe: %r" % (transport, fake.received_probes()))
    starts = [e for e in completion_all(fake) if (e[0], e[1]) == (0, 0x38)]
    check(len(starts) == 2, "%s: StartIDPS twice on the one link: %r" % (transport, starts))


def completion_all(fake):
    """(lingo, command) of every accessory iAP1 packet."""
    out = []
    for entry in fake.recording():
        if entry.get("dir") == "recv":
            out += [(i["lingo"], i["command"]) for i in entry.get("decoded", []) if i.get("codec") == "iap1"]
    return out


def services(transport):
    """Accessory services against the fake's commands, checked at both ends."""
    fake = fake_for(transport)
    # The General and Extended lingoes named, so that the device learns the
    # Extended lingo's options (track information by GetPBTrackInfo).
    host = services_host(fake, transport, "--eap", "com.example.app", "--bt-component", "0A:0B:0C:0D:0E:0F",
                         "--pool-entry", "IAP_IAP1_LINGOS[0] = 0", "--pool-entry", "IAP_IAP1_LINGOS[1] = 4")
    try:
        line = host.wait_for("open %s: " % URLS[transport], seconds=30)
        check(line is not None and line.endswith(": 0 (ok)"), "%s: open 0: %r" % (transport, line))
        for case in (events_and_tracks, external_accessory, location, bluetooth_and_power, reopen):
            case(fake, host, transport)
        check(host.alive(), "%s: the host lives on" % transport)
    finally:
        host.stop()
        fake.stop()


def now_playing_artwork():
    """The now-playing track's artwork end to end: the track's metapool
    comes with the metadata first, then again with the PNG; artwork whose
    rows hold no pixels (width 100, row size 0) gives the metadata without
    image and the encoder's line."""
    rows = "1F00E0070000FFFF1F00E0070000FFFF"
    tracks = [{"title": "Cover", "uid": "0x3000000000000001", "caps": "0x4", "duration": 1000,
               "artwork": {"1": {"pixels": rows}}},
              {"title": "Broken", "uid": "0x3000000000000002", "caps": "0x4", "duration": 1000,
               "artwork": {"1": {"raw": "02" "0064" "0001" + "00" * 8 + "00000000"}}},
              {"title": "Plain", "uid": "0x3000000000000003", "caps": "0x0", "duration": 1000}]
    fake = FakeAppleDevice(SOURCE, "wifi", "--profile", "iap1-ack", "--wifi-port", "49710", "--iap1-device",
                           device_file(artwork_formats=[[1, 2, 4, 2]], now_playing={"index": 2, "tracks": tracks},
                                       command_status={"0x29": 4}))
    host = services_host(fake, "wifi", "--pool-entry", "IAP_IAP1_LINGOS[0] = 0", "--pool-entry",
                         "IAP_IAP1_LINGOS[1] = 4")
    try:
        check(result_of(host.wait_for("open wifi://phone: ", seconds=30)) == 0, "artwork: open 0")
        host.type("track new " + os.path.join(KEYS, "artwork.pcm"))
        host.type("track attach 1")
        check(host.wait_for("track attach 1: 0") is not None, "artwork: track attached")
        for index, title, image in ((0, '"Cover"', True), (1, '"Broken"', False)):
            fake.command("iap1 4 0x0027 01%08X" % index)
            pools = []
            while len(pools) < 2:
                pool = host.block("track 1 pool: ")
                if not pool:
                    break
                text = "\n".join(pool)
                if title in text:
                    pools.append(text)
                if not image:
                    break
            check(pools and "IMAGE[0]" not in pools[0], "artwork: %s metadata first, no image: %r" % (title, pools))
            if image:
                check(len(pools) == 2 and "IMAGE[0] = <" in pools[1] and "89 50 4E 47" in pools[1],
                      "artwork: %s then with its PNG: %r" % (title, pools[1:]))
        check(any("payload/header mismatch" in line for line in host.seen) or
              host.wait_for("payload/header mismatch") is not None, "artwork: the encoder's line")
        # This device refuses PlayControl: ResumeDefaultPlayback is not honoured.
        resume_default_playback(fake, host, "refused", 163)
        check(host.alive(), "artwork: the host lives on")
    finally:
        host.stop()
        fake.stop()


def device_file(**changes):
    """The example device with some keys changed, in a file of the run."""
    with open(DEVICE) as f:
        spec = json.load(f)
    spec.update(changes)
    path = os.path.join(KEYS, "device_%d.json" % len(os.listdir(KEYS)))
    with open(path, "w") as f:
        json.dump(spec, f)
    return path


def reconnects(times, expected):
    """RequestIdentify during identification on the first connections:
    each costs a connection with one probe; a third is the last try."""
    fake = FakeAppleDevice(SOURCE, "wifi", "--profile", "iap1-ack", "--wifi-port", "49710",
                           "--iap1-device", device_file(request_identify=times))
    host = host_for(fake, "wifi")
    try:
        line = host.wait_for("open wifi://phone: ", seconds=60)
        check(result_of(line) == expected, "RequestIdentify %d times: open %d: %r" % (times, expected, line))
        connections = min(times + 1, 3)
        probes = len(fake.received_probes())
        check(probes == connections, "RequestIdentify %d times: %d connections, one probe each: %d probes" %
              (times, connections, probes))
    finally:
        host.stop()
        fake.stop()


# Waits that a disconnection ends: (what, device file changes, request
# withheld).
WAITS = [
    ("the wait without IDPS", {"idps": False, "withhold": ["0:0x13"]}, (0, 0x13)),
    ("the authentication wait", {"withhold": ["0:0x15"]}, (0, 0x15)),
    ("the completion's commands", {"withhold": ["0:0x4F"]}, (0, 0x4F)),
]


# Threads of an iAP1 connection (their names as /proc shows them, cut to
# 15 characters): the link's three, the version detection, the signature,
# the audio reader, and the host's own thread that waits for the open. The
# device's callback executor lives with the device object, not with the
# connection.
CONNECTION_THREADS = ("DaxIAP1Link::", "DaxIAP1_auth_ch", "DaxIAPDetector:", "DaxIAPAudioRead", "iap_host open")


def host_threads(host):
    """The names of the host's threads (empty once it has ended)."""
    names = []
    task = "/proc/%d/task" % host.process.pid
    try:
        tids = os.listdir(task)
    except OSError:
        return names
    for tid in tids:
        # A thread that ends between the listing and the read is skipped,
        # not the rest of the listing with it.
        try:
            with open(os.path.join(task, tid, "comm")) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def threads_beside_the_connection(host):
    """The host's threads that are not the connection's, from one look."""
    return len([n for n in host_threads(host) if not n.startswith(CONNECTION_THREADS)])


def connection_left(host):
    return [n for n in host_threads(host) if n.startswith(CONNECTION_THREADS)]


def check_no_thread_left(host, what, others):
    """After a disconnection: none of the connection's threads is left,
    and the host has no more threads than it had beside them while
    connected (a joined thread may stay listed for a moment; a short-lived
    helper of the transport may have ended meanwhile)."""
    # A sanitizer's runtime starts a thread of its own when it likes.
    try:
        with open("/proc/%d/maps" % host.process.pid) as f:
            others += 1 if "libtsan" in f.read() else 0
    except OSError:
        pass
    poll(lambda: not connection_left(host) and len(host_threads(host)) <= others, seconds=30)
    threads = host_threads(host)
    check(not connection_left(host) and len(threads) <= others,
          "%s: no thread left: %r, %d beside the connection's before" % (what, threads, others))


def check_sanitizer_quiet(host, what):
    """A host that ended cleanly: exit 0 (ThreadSanitizer exits 66 after a
    report) and no report in its output."""
    code = host.stop()
    reports = [line for line in host.seen if "ThreadSanitizer" in line or "AddressSanitizer" in line]
    check(code == 0 and not reports, "%s: the host ended cleanly: exit %r, %r" % (what, code, reports[:3]))


def disconnects(what, changes, withheld, how):
    """A disconnection (the fake's unplug, or the host's close at Ctrl-C)
    while the accessory waits for the withheld answer: the open completes
    with 30 (not connected) within a second, long before any command
    time-out, and the connection leaves no thread."""
    fake = FakeAppleDevice(SOURCE, "wifi", "--profile", "iap1-ack", "--wifi-port", "49710",
                           "--iap1-device", device_file(**changes))
    host = services_host(fake, "wifi")
    try:
        held = fake.wait_event("iap1_withheld", seconds=30)
        check((held["lingo"], held["command"]) == withheld, "%s: held at %r" % (what, held))
        others = threads_beside_the_connection(host)
        start = time.monotonic()
        if how == "unplug":
            fake.command("unplug")
        else:
            host.process.send_signal(signal.SIGINT)
        line = host.wait_for("open wifi://phone: ", seconds=30)
        took = time.monotonic() - start
        check(result_of(line) == 30, "%s, %s: open 30: %r" % (what, how, line))
        check(took < 10, "%s, %s: completed after %.2f s, before any time-out" % (what, how, took))
        print("%s, %s: open completed %.3f s after the disconnection" % (what, how, took))
        if how == "unplug":
            check_no_thread_left(host, "%s, %s" % (what, how), others)
        else:
            check(host.wait_for("closed wifi://phone", seconds=30) is not None, "%s: the host closed" % what)
        check_sanitizer_quiet(host, "%s, %s" % (what, how))
    finally:
        host.stop()
        fake.stop()


def blocking_operation(how):
    """A disconnection during an operation that waits for the device
    (ResumeDefaultPlayback, its PlayControl withheld): 30."""
    fake = FakeAppleDevice(SOURCE, "wifi", "--profile", "iap1-ack", "--wifi-port", "49710",
                           "--iap1-device", device_file(withhold=["4:0x29"]))
    host = services_host(fake, "wifi")
    try:
        check(result_of(host.wait_for("open wifi://phone: ", seconds=30)) == 0, "blocking: open 0")
        host.type("call ResumeDefaultPlayback")
        fake.wait_event("iap1_withheld", seconds=30)
        others = threads_beside_the_connection(host)
        start = time.monotonic()
        if how == "unplug":
            fake.command("unplug")
        else:
            host.process.send_signal(signal.SIGINT)
        code = result(host, "ResumeDefaultPlayback", seconds=30)
        took = time.monotonic() - start
        check(code == 30, "ResumeDefaultPlayback, %s: 30: %r" % (how, code))
        check(took < 10, "ResumeDefaultPlayback, %s: answered after %.2f s" % (how, took))
        print("ResumeDefaultPlayback, %s: answered %.3f s after the disconnection" % (how, took))
        if how == "unplug":
            check_no_thread_left(host, "ResumeDefaultPlayback, unplug", others)
        check_sanitizer_quiet(host, "ResumeDefaultPlayback, %s" % how)
    finally:
        host.stop()
        fake.stop()


# Completion on USB by product and device: (what, product id, device file
# changes, extra host options, expected payloads by (lingo, command), the
# last of each; None: not sent). A refused power update is tolerated with
# its line.
POWER_REFUSED_LINE = "Apple device does not honor PowerSourceUpdates!"
COMPLETION_ROWS = [
    ("0x1266, four-byte notifications", "1266", {}, [],
     {(4, 0x26): "00000B0B", (3, 0x08): "00044186"}),
    ("0x1261, one-byte notifications, software 7", "1261", {"play_status_one_byte": True}, [],
     {(4, 0x26): "01", (3, 0x08): "0000418C"}),
    ("0x1260, one-byte notifications, software 2", "1260", {"play_status_one_byte": True, "software_version": [2, 0, 0]},
     [], {(4, 0x26): "01", (3, 0x08): "0000400F"}),
    ("0x1234, software 2", "1234", {"software_version": [2, 0, 0]}, [], {(4, 0x26): "00001B0F", (3, 0x08): "00004004"}),
    ("power update refused (status 4)", "1234", {"power_status": 4}, [],
     {(0, 0x54): "03E8", (0, 0x37): "01", (3, 0x08): "00004184"}),
    ("media engine disabled", "1234", {}, ["--pool-entry", "IAP_IAP1_CONFIG_FLAGS[0] = 1"],
     {(0, 0x54): "03E8", (0, 0x37): None, (4, 0x26): None, (3, 0x08): None, (4, 0x1C): None}),
]


def completion_rows():
    for what, product, changes, extra, expected in COMPLETION_ROWS:
        fake = FakeAppleDevice(SOURCE, "usb", "--profile", "iap1-ack", "--product-id", product,
                               "--iap1-device", device_file(remote_events_refused=[], **changes))
        host = services_host(fake, "usb", *extra)
        try:
            line = host.wait_for("open usb://1-1: ", seconds=30)
            check(result_of(line) == 0, "%s: open 0: %r" % (what, line))
            time.sleep(0.3)  # the last packets on their way into the recording
            last = {}
            for entry in fake.recording():
                if entry.get("dir") != "recv":
                    continue
                for item in entry.get("decoded", []):
                    if item.get("codec") == "iap1":
                        last[(item["lingo"], item["command"])] = item["payload"].upper()
            for key, payload in expected.items():
                check(last.get(key) == payload, "%s: %s sent %r, expected %r" % (what, key, last.get(key), payload))
            refused = changes.get("power_status", 0) != 0
            logged = any(POWER_REFUSED_LINE in seen for seen in host.seen)
            check(logged == refused, "%s: the power line %s" % (what, "logged" if refused else "not logged"))
        finally:
            host.stop()
            fake.stop()


def usb_audio():
    """A track's stream enabled on USB starts the device-mode audio: a 0x1209
    device plays 44100 Hz from the first sample; new audio attributes
    (48000) from the device reach the streaming track before the samples
    that follow, and are acknowledged."""
    tone = os.path.join(KEYS, "tone.pcm")
    with open(tone, "wb") as f:
        f.write(bytes(4 * 44100 * 3))  # 3 s, played in real time
    fake = FakeAppleDevice(SOURCE, "usb", "--profile", "iap1-ack", "--iap1-device", DEVICE, "--product-id", "1209",
                           "--audio-socket", "/tmp/iap_host_iap1_audio.sock", "--audio-file", tone, "--audio-pace")
    host = services_host(fake, "usb", "--transport-option", "audio_socket=/tmp/iap_host_iap1_audio.sock")
    try:
        check(result_of(host.wait_for("open usb://1-1: ", seconds=30)) == 0, "usb audio: open 0")
        host.type("track new " + os.path.join(KEYS, "usb.pcm"))
        host.type("track attach 1")
        check(host.wait_for("track attach 1: 0") is not None, "usb audio: attached")
        host.type("track enable 1")
        line = host.wait_for("track 1 format: ")
        check(line is not None and line.startswith("track 1 format: 44100 Hz") and line.endswith(" at byte 0"),
              "usb audio: 44100 from the first sample: %r" % line)
        fake.wait_event("audio_connected")
        time.sleep(0.5)
        fake.command("iap1 0x0A 0x04 0000BB80")
        # A slow start (AddressSanitizer) may report 44100 at byte 0 once
        # more, before any sample: the channel's own record of the format.
        line = host.wait_for("track 1 format: 48000 Hz")
        check(line is not None and not line.endswith(" at byte 0"),
              "usb audio: 48000 before the samples that follow: %r" % line)
        # The acknowledgement follows the format to the tracks: it may reach
        # the fake's record a moment after the host printed the format.
        deadline = time.monotonic() + scaled(30)
        acks = []
        while not acks and time.monotonic() < deadline:
            acks = [(l, c) for l, c in completion_all(fake) if l == 0x0A and c == 0x00]
            if not acks:
                time.sleep(0.05)
        check(acks, "usb audio: the new attributes acknowledged")
    finally:
        host.stop()
        fake.stop()


def products():
    """What a product changes on USB: 0x1266 reports a shuffle change as a
    new now-playing list (21) before the mode (37); 0x1261 offers no
    database engine to the multimedia passes; 0x129A reports no repeat
    change, so the device's own handler sends 38 before the response."""
    lingoes = ["--pool-entry", "IAP_IAP1_LINGOS[0] = 0", "--pool-entry", "IAP_IAP1_LINGOS[1] = 4"]
    for product, steps in (("1266", "shuffle"), ("1261", "pass 1"), ("129A", "repeat")):
        fake = FakeAppleDevice(SOURCE, "usb", "--profile", "iap1-ack", "--product-id", product,
                               "--iap1-device", device_file(remote_events_refused=[]))
        host = services_host(fake, "usb", *lingoes)
        try:
            check(result_of(host.wait_for("open usb://1-1: ", seconds=30)) == 0, "0x%s: open 0" % product)
            host.type("call AttachEvents 'iap://usb://1-1?pid=0' 0")
            check(result(host, "AttachEvents") == 0, "0x%s: attached" % product)
            if steps == "shuffle":
                fake.command("iap1 3 0x09 0702")
                first = host.wait_for("event ")
                second = host.wait_for("event ")
                check((first, second) == ("event 21(0)", "event 37(4)"), "0x1266: 21, then 37(4): %r %r" % (first, second))
            elif steps == "pass 1":
                host.type("ls 'iap://usb://1-1?pid=1&mmpass=1'")
                block = host.block("ls iap://usb://1-1?pid=1&mmpass=1: ")
                check(block and result_of(block[0]) == 0, "0x1261: pass 1: 0: %r" % block[:1])
                items = [line.strip() for line in block[1:] if not line.strip().startswith("metapool")]
                check(items == ["1: SupportsDBEngine[0] = 0 (0x00000000)"], "0x1261: only SupportsDBEngine 0: %r" % items)
            else:
                host.type("call SetRepeat 2")
                first = host.wait_for("event 38(")
                check(first == "event 38(2)", "0x129A: the handler's event: %r" % first)
                check(host.wait_for("response SetRepeat: ") is not None, "0x129A: then the response")
                index = host.seen.index(first)
                check(any(line.startswith("response SetRepeat: 0") for line in host.seen[index:]),
                      "0x129A: the response after event 38")
        finally:
            host.stop()
            fake.stop()


def usb_power():
    """--usb-power against iap_host's own identification file, whose power
    entries offer 1000 mA: the setting wins, the device is offered its
    current in SetAvailableCurrent (charging on)."""
    for setting, current in ((4, 2100), (1, 500), (5, 2400)):
        fake = fake_for("usb")
        host = services_host(fake, "usb", "--usb-power", str(setting))
        try:
            check(result_of(host.wait_for("open %s: " % URLS["usb"], seconds=30)) == 0,
                  "--usb-power %d: open 0" % setting)
            poll(lambda: {(l, c) for l, c, _ in completion(fake)} >= set(POWER))
            payloads = {(l, c): p for l, c, p in completion(fake)}
            check(payloads.get((0, 0x54)) == "%04X" % current, "--usb-power %d: SetAvailableCurrent %d mA, not %r" %
                  (setting, current, payloads.get((0, 0x54))))
            check(payloads.get((0, 0x56)) == "01", "--usb-power %d: charging on: %r" % (setting, payloads.get((0, 0x56))))
        finally:
            host.stop()
            fake.stop()


# The close's notification-offs once authenticated: SetEventNotification
# with mask 4, then play-status and remote-event notifications off.
NOTIFICATIONS_OFF = [(0, 0x49, "0000000000000004"), (4, 0x26, "00000000"), (3, 0x08, "00000000")]


def close_notifications_off():
    """iap_host's close (Ctrl-C) switches the device's notifications off
    while the link still runs: the fake records the three after the
    open's, in order, before the connection goes."""
    for transport in ("wifi", "usb"):
        fake = fake_for(transport)
        host = services_host(fake, transport)
        try:
            check(result_of(host.wait_for("open %s: " % URLS[transport], seconds=30)) == 0, "close: %s: open 0" % transport)
            check(fake.wait_event("iap1_signature")["verified"] is True, "close: %s: authenticated" % transport)
            host.type("call GetType")
            check(host.wait_for("  type = ") is not None, "close: %s: the host answers" % transport)
            before = len(fake.recording())
            check(host.stop() == 0, "close: %s: iap_host ends with 0" % transport)

            def offs():
                out = []
                for entry in fake.recording()[before:]:
                    if entry.get("dir") != "recv":
                        continue
                    for item in entry.get("decoded", []):
                        key = (item.get("lingo"), item.get("command"))
                        if item.get("codec") == "iap1" and key in [(l, c) for l, c, _ in NOTIFICATIONS_OFF]:
                            out.append((item["lingo"], item["command"], item["payload"].upper()))
                return out

            check(poll(lambda: len(offs()) >= len(NOTIFICATIONS_OFF), seconds=10) and offs() == NOTIFICATIONS_OFF,
                  "close: %s: the notification-offs reached the device: %r" % (transport, offs()))
        finally:
            host.stop()
            fake.stop()


def corrupt_length():
    """A corrupt long-form length (55 00 FF F0) from the device, the
    accessory having announced an incoming maximum of 100: the link drops
    its start byte at once, so the notification right behind it still
    arrives (an event 21 for its stop), and the link hears on."""
    fake = fake_for("wifi")
    host = services_host(fake, "wifi", "--pool-entry", "IAP_INCOMING_MAX_PAYLOAD_SIZE[0] = 100")
    try:
        check(result_of(host.wait_for("open wifi://phone: ", seconds=30)) == 0, "corrupt length: open 0")
        host.type("call AttachEvents 'iap://wifi://phone?pid=0' 0")
        check(result(host, "AttachEvents") == 0, "corrupt length: AttachEvents 0")
        for corrupt in ("5500FFF0", "5500FFFF040027"):
            fake.command("send %s" % corrupt)
            fake.command("iap1 4 0x0027 00")  # playback stopped
            check(host.wait_for("event 21(") is not None,
                  "corrupt length: the stop right behind %s arrives" % corrupt)
        host.type("call GetType")
        check(host.wait_for("  type = ") == "  type = 0x%08X" % TYPES["wifi"], "corrupt length: the link hears on")
        check(host.alive(), "corrupt length: the host lives on")
    finally:
        host.stop()
        fake.stop()


# Parts, each a test of its own (a whole run would take too long for one):
# "opens" (the open on each transport, the completion by product, USB
# audio), "services" (the accessory services over Wi-Fi, reconnections),
# "disconnects" (disconnections during the waits, also run under
# ThreadSanitizer), "products" (what a USB product changes), "link" (a
# corrupt length costs one packet), "power" (--usb-power against the host's
# own identification file) and "close" (the notification-offs of the
# close). Without a part named, the first three run.
PARTS = sys.argv[4:] or ["opens", "services", "disconnects"]
try:
    if "opens" in PARTS:
        for transport in ("wifi", "bluetooth", "usb"):
            opens(transport)
        completion_rows()
        usb_audio()
    if "services" in PARTS:
        services("wifi")
        now_playing_artwork()
        for times, expected in ((1, 0), (2, 0), (3, 113)):
            reconnects(times, expected)
    if "products" in PARTS:
        products()
    if "link" in PARTS:
        corrupt_length()
    if "power" in PARTS:
        usb_power()
    if "close" in PARTS:
        close_notifications_off()
    if "disconnects" in PARTS:
        for how in ("unplug", "close"):
            for what, changes, withheld in WAITS:
                disconnects(what, changes, withheld, how)
            blocking_operation(how)
finally:
    shutil.rmtree(KEYS, ignore_errors=True)
finish()
