"""The plug-in's own track object ("iaptrack") end to end through iap_host:
the fake Apple device as a process plays a tone on the Wi-Fi port's audio
channel, iap_host loads the plug-in given as an argument (the test
plug-in, whose recording protocol devices a script drives as a stack
would) and its "vtrack" commands read the track as the navigator does:
attach, streaming, playback, blocking reads. What the reads collect is
compared with the tone and the stream events the fake puts at byte
offsets; a script's play statuses reach the track through the plug-in's
audio reader.

With "stacks" after the three files the plug-in is libDaxIAP.so with its
own iAP1 and iAP2 stacks: the fake plays their start-ups (its protocol
profiles) and each front end meets the stack's own answers.

Usage: iap_host_vtrack_e2e.py <iap_host> <plug-in> <libDaxAppleAuth.so> [stacks]
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_checks import check, finish  # noqa: E402
from iap_audio_session import TONE, AudioSession, digest  # noqa: E402
from iap_host_process import result_of  # noqa: E402

READ_CODE = re.compile(r"^vtrack read: (\d+)(?: \(.*\))? at byte (\d+)$")
FORMAT = re.compile(r"^vtrack read: format (\d+) Hz (\d+) ch (\d+) bit at byte (\d+)$")
ENDED = re.compile(r"^vtrack read: ended after (\d+) bytes \((\d+)")
STACKS = sys.argv[4:5] == ["stacks"]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]


def stack_authentication():
    """The real stacks authenticate the accessory: a certificate and key
    for the authentication module, made for this run."""
    keys = tempfile.mkdtemp(prefix="iap_host_vtrack_e2e_")
    cert, key = os.path.join(keys, "cert.der"), os.path.join(keys, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                    "-keyout", key, "-outform", "DER", "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return keys, "appleauth://chip?cert=%s&key=%s" % (cert, key)


KEYS, AUTH_URL = stack_authentication() if STACKS else (None, None)


def session(protocol, *events, paced=False):
    """The fake playing protocol's start-up (iap1 or iap2) over Wi-Fi with
    the tone, and the host: with the test plug-in the script's recording
    device answers, with the stacks the fake's own device does."""
    if not STACKS:
        return AudioSession(*events, paced=paced, profile="iap1-identify" if protocol == "iap1" else "iap2-echo")
    if protocol == "iap1":
        device = os.path.join(SOURCE, "tools", "fake_apple_device", "examples", "iap1_device.json")
        return AudioSession(*events, paced=paced, profile="iap1-ack", fake_options=["--iap1-device", device],
                            host_options=["--auth-url", AUTH_URL])
    return AudioSession(*events, paced=paced,
                        fake_options=["--iap2", "--iap2-identify", "accept", "--device-name", "Fake iPhone",
                                      "--device-uuid", "1234-ABCD"],
                        host_options=["--auth-url", AUTH_URL])


def codes(lines):
    """(code, byte offset) of every read code iap_host printed."""
    return [(int(m.group(1)), int(m.group(2))) for m in map(READ_CODE.match, lines) if m]


def formats(lines):
    return [(int(m.group(1)), int(m.group(4))) for m in map(FORMAT.match, lines) if m]


def open_track(s, what, url, info):
    s.open(what)
    s.script.command("trackinfo " + info)
    line = s.run("vtrack open " + url, "vtrack open ")
    check(result_of(line.split(", ")[0]) == 0, "%s: the track is made: %r" % (what, line))
    return line


def start_reading(s, what, name):
    s.host.type("vtrack read " + s.path(name))
    for step in ("attach", "streaming", "playback"):
        line = s.host.wait_for("vtrack read: %s " % step)
        check(result_of(line.replace("vtrack read: %s " % step, "x: ")) == 0, "%s: %s: %r" % (what, step, line))


def now_playing_reads_the_tone():
    """A now-playing track reads 3 s of tone byte for byte; a play status
    from the stack stops the read with 13 and is collected; the device's
    playback is never touched."""
    what = "now playing"
    with AudioSession(paced=True) as s:
        line = open_track(s, what, "iaptrack://wifi://phone", "0 1 0 1")
        check(line.endswith(", media type 1, device type 0x34000000"), "%s: media and device type: %r" % (what, line))
        start_reading(s, what, "np.pcm")
        s.fake.wait_event("audio_connected")
        s.fake.command("audio-start")
        s.file_when("np.pcm", 100000)
        s.script.command("status state=1 position=1000 duration=10000")
        s.seen_until("vtrack read: play status PLAYING 1000/10000")
        audio = s.file_when("np.pcm", len(TONE))
        check(digest(audio) == digest(TONE), "%s: the reads hold the tone, %d of %d bytes" % (what, len(audio), len(TONE)))
        lines = list(s.host.seen)
        check(formats(lines) == [(44100, 0)], "%s: the format first: %r" % (what, formats(lines)))
        # The reader's stored status at the attach, then the script's.
        found = codes(lines)
        check(len(found) == 2 and found[0] == (13, 0) and found[1][0] == 13 and found[1][1] > 0,
              "%s: one 13 for each status: %r" % (what, found))
        check(result_of(s.run("vtrack close", "vtrack close: ")) == 0, "%s: closed" % what)
        calls = s.script.calls()
        check(not any(c.startswith("iAP2 Play(") or c.startswith("iAP2 Stop(") for c in calls),
              "%s: no playback command: %r" % (what, calls))


def stream_events_reach_the_reads():
    """A change to 48 kHz gives 106 and then the new format, a discontinuity
    exactly one 31, the shutdown 166, which ends the reads. A code reaches
    the reader as soon as it is written, ahead of audio the track still
    holds: a reader that keeps up with the paced stream meets each at its
    offset, a late one (a loaded machine) before it, and the shutdown then
    leaves the rest unread."""
    what = "stream events"
    change, gap = 200000, 300000
    with AudioSession("%d:params:48000,2,16" % change, "%d:discontinuity" % gap, "%d:shutdown" % len(TONE),
                      paced=True) as s:
        open_track(s, what, "iaptrack://wifi://phone", "0 1 0 1")
        start_reading(s, what, "events.pcm")
        s.fake.wait_event("audio_connected")
        s.fake.command("audio-start")
        s.seen_until("vtrack read: ended after ")
        lines = list(s.host.seen)
        end = [m for m in map(ENDED.match, lines) if m]
        check(end and int(end[0].group(2)) == 166, "%s: the shutdown ends the reads: %r" % (what, end[:1]))
        found = codes(lines)
        offsets = [offset for _, offset in found]
        check([code for code, _ in found] == [13, 106, 31, 166] and offsets == sorted(offsets) and
              offsets[1] <= change and offsets[2] <= gap and offsets[3] <= len(TONE),
              "%s: the stored status, then one code per event, none after its offset: %r" % (what, found))
        rates = formats(lines)
        check([rate for rate, _ in rates] == [44100, 48000] and rates[0][1] == 0 and rates[1][1] == found[1][1],
              "%s: the formats, the new one where 106 came: %r" % (what, rates))
        with open(s.path("events.pcm"), "rb") as f:
            audio = f.read()
        check(0 < len(audio) <= len(TONE) and audio == TONE[:len(audio)] and len(audio) == int(end[0].group(1)),
              "%s: what was read is the tone from its start, %d of %d bytes" % (what, len(audio), len(TONE)))
        check(result_of(s.run("vtrack close", "vtrack close: ")) == 0, "%s: closed" % what)


def item_ends_by_its_statuses():
    """A track of one library item plays it on the device, and the stack's
    statuses end it: 50 once the position is within 700 ms of the end."""
    what = "track by track"
    with AudioSession(paced=True) as s:
        line = open_track(s, what, "iaptrack://wifi://phone?uid=7", "7 1 10000 2")
        check(line.endswith(", media type 2, device type 0x34000000"), "%s: media type: %r" % (what, line))
        start_reading(s, what, "item.pcm")
        check(s.script.wait_call("iAP2 Play(") and
              any(c == "iAP2 Play(iaptrack://wifi://phone?uid=7, null)" for c in s.script.calls()),
              "%s: the device is told to play the item: %r" % (what, s.script.calls()))
        s.script.command("status id=7 state=1 position=100 duration=10000")
        s.seen_until("vtrack read: play status PLAYING 100/10000")
        s.script.command("status id=7 state=1 position=9500 duration=10000")
        s.seen_until("vtrack read: ended after ")
        end = [m for m in map(ENDED.match, s.host.seen) if m]
        check(end and int(end[0].group(2)) == 50, "%s: the item ended with 50: %r" % (what, [m.group(0) for m in end]))
        check(result_of(s.run("vtrack close", "vtrack close: ")) == 0, "%s: closed" % what)
        # An iAP2 device stops by playing at speed 0.
        check(s.script.wait_call("iAP2 SetSpeed(0)"), "%s: closing stops the device's playback" % what)


def folders_and_the_selector():
    """A folder lists what the stack's Browse writes, the playlist selector
    turns the listing's second entry into one play request of the three
    identifiers, repeat and shuffle belong to the root folder."""
    what = "folders"
    with AudioSession() as s:
        s.open(what)
        s.script.command('listing [{"VFS_PATH":"iaptrack://wifi://phone?uid=11&lib=L1","VFS_TYPE":1},'
                         '{"VFS_PATH":"iaptrack://wifi://phone?uid=12&lib=L1"},'
                         '{"VFS_PATH":"iaptrack://wifi://phone?uid=13&lib=L1"}]')
        s.script.command("modes 2 1")
        line = s.run("folder ls iap://wifi://phone?pid=0", "folder ls ")
        check(result_of(line) == 0, "%s: listed: %r" % (what, line))
        lines = s.seen_until('VFS_PATH[3] = "iaptrack://wifi://phone?uid=13&lib=L1"', "VFS_COUNT[0] = 3")
        check(any("VFS_INDEX[0] = 1" in l for l in lines) and any("VFS_TYPE[1] = 1" in l for l in lines),
              "%s: index, count and the entries' values: %r" % (what, lines[-12:]))
        # The calls reach the script over its socket, after the host's lines.
        check(s.script.wait_call("iAP2 Browse(") and
              any(c.startswith("iAP2 Browse(iap://wifi://phone?pid=0, ") for c in s.script.calls()),
              "%s: the device's Browse: %r" % (what, s.script.calls()))
        line = s.run("selector 2", "selector 2: ")
        check(result_of(line) == 0, "%s: the selector plays: %r" % (what, line))
        check(s.script.wait_call("iAP2 PlayUIDSelection("), "%s: one play request" % what)
        plays = [c for c in s.script.calls() if c.startswith("iAP2 PlayUIDSelection(")]
        check(plays == ["iAP2 PlayUIDSelection(L1, [11 12 13], 1)"],
              "%s: library L1's identifiers, from the second entry: %r" % (what, plays))
        # A second selection asks for the same identifiers, none added.
        line = s.run("selector 2", "selector 2: ")
        check(result_of(line) == 0, "%s: the selector plays again: %r" % (what, line))
        check(s.script.wait_call("iAP2 PlayUIDSelection(", count=2), "%s: a second play request" % what)
        plays = [c for c in s.script.calls() if c.startswith("iAP2 PlayUIDSelection(")]
        check(plays[1:] == ["iAP2 PlayUIDSelection(L1, [11 12 13], 1)"],
              "%s: the second selection's identifiers: %r" % (what, plays))
        line = s.run("folder repeat iap://wifi://phone?pid=3 2", "folder repeat iap://wifi://phone?pid=3: ")
        check(result_of(line) == 27, "%s: not the root: %r" % (what, line))
        line = s.run("folder repeat iap://wifi://phone?pid=0", "folder repeat iap://wifi://phone?pid=0: ")
        check(line.endswith("0 (ok), mode 2"), "%s: the root's repeat mode: %r" % (what, line))
        line = s.run("folder shuffle iap://wifi://phone?pid=0", "folder shuffle iap://wifi://phone?pid=0: ")
        check(line.endswith("0 (ok), mode 1"), "%s: the root's shuffle mode: %r" % (what, line))
        reply = s.script.command("event 74")
        # Both folders, and the Wi-Fi port that watches its connection.
        check(reply == "ok event 3", "%s: both folders are registered for events: %r" % (what, reply))
        s.seen_until("folder event 74")


def a_held_answer_keeps_set_repeat_waiting():
    """On an iAP1 device the root folder's SetRepeat waits for the device's
    answer: the script holds it and completes it later with 17."""
    what = "held answer"
    with AudioSession(profile="iap1-identify") as s:
        s.open(what)
        check(s.script.command("hold SetRepeat") == "ok hold SetRepeat", "%s: held" % what)
        s.host.type("folder repeat iap://wifi://phone?pid=0 2")
        check(s.script.wait_call("iAP1 SetRepeat(2)"), "%s: the device is asked: %r" % (what, s.script.calls()))
        check(not any(l.startswith("folder repeat ") for l in s.host.seen), "%s: the folder waits" % what)
        check(s.script.command("release SetRepeat 17") == "ok release 1", "%s: one response released" % what)
        line = s.host.wait_for("folder repeat iap://wifi://phone?pid=0: ")
        check(result_of(line) == 17, "%s: the device's late answer: %r" % (what, line))


# The device's type word by protocol, over Wi-Fi.
VIEW_TYPES = {"iap2": 0x34A5066A, "iap1": 0x30A5066A}


def the_device_view_forwards(protocol):
    """The device view of the connected device: its type word, an open of
    its own beside the host's port, operations by name with their arguments
    as typed, a refused argument calling nothing, close and release; a URL
    without a device name is refused."""
    what = "device view " + protocol
    with session(protocol) as s:
        s.open(what)
        line = s.run("vdev open iapdevice://wifi://phone?x=1", "vdev open ")
        check(result_of(line.split(", ")[0]) == 0 and ", type 0x" in line, "%s: made: %r" % (what, line))
        kind = int(line.rsplit("0x", 1)[1], 16)
        check(kind == VIEW_TYPES[protocol], "%s: the device's type word: %r" % (what, line))
        s.host.type("vdev openiap")
        check(result_of(s.host.wait_for("vdev openiap: ")) == 0, "%s: the view's open completes" % what)
        refused = s.run("vdev SendEAPData 70000 01", "vdev SendEAPData")
        check(refused == "bad arguments for vdev SendEAPData: argument 1 '70000' is not a number from 0 to 65535; "
              "nothing called", "%s: a number beyond its type calls nothing: %r" % (what, refused))
        if protocol == "iap2":
            launch = s.run("vdev RequestAppLaunch com.example.app 1", "vdev RequestAppLaunch: ")
            check(result_of(launch) == 0, "%s: app launch: %r" % (what, launch))
            if STACKS:
                event = s.fake.wait_event("app_launch")
                check(event["bundle"] == "com.example.app" and event["alert"] == 1, "%s: the fake: %r" % (what, event))
            else:
                check(s.script.wait_call("iAP2 RequestAppLaunch("), "%s: the recording device is called" % what)
                launches = [c for c in s.script.calls() if c.startswith("iAP2 RequestAppLaunch(")]
                check(launches == ["iAP2 RequestAppLaunch(com.example.app, 1)"], "%s: once: %r" % (what, launches))
            line = s.run("vdev GetFileTransferSessionVersion", "vdev GetFileTransferSessionVersion: ")
            check(result_of(line) == 0, "%s: file-transfer version: %r" % (what, line))
        check(result_of(s.run("vdev closeiap", "vdev closeiap: ")) == 0, "%s: closed" % what)
        check(result_of(s.run("vdev release", "vdev release: ")) == 0, "%s: released" % what)
        line = s.run("vdev open iapdevice://?x=1", "vdev open iapdevice://?x=1: ")
        check(result_of(line) == 11, "%s: no device name: %r" % (what, line))
        # The device is still the host's: the port's operations go on.
        line = s.run("call GetType", "result GetType: ")
        check(result_of(line) == 0, "%s: the port's device after the release: %r" % (what, line))


def the_stacks_answer_the_front_ends(protocol):
    """Folders and tracks over the real stacks. A folder is made once the
    stack told it what container its URL names (GetContainerInfo): the iAP1
    stack does, and its root folder's repeat mode is the stack's while any
    other folder answers 27 without asking. The iAP1 stack lists its
    now-playing list and describes the now-playing track; the iAP2 stack
    names its containers, lists its playback queue (empty here) and
    describes the now-playing track too, and the device goes on."""
    what = "front ends over the %s stack" % protocol
    with session(protocol) as s:
        s.open(what)
        repeat = "folder repeat iap://wifi://phone?pid=0"
        line = s.run(repeat, repeat + ": ")
        if protocol == "iap1":
            check(line.endswith(": 0 (ok), mode 0"), "%s: the root's repeat mode from the stack: %r" % (what, line))
            line = s.run("folder repeat iap://wifi://phone?pid=3 2", "folder repeat iap://wifi://phone?pid=3: ")
            check(result_of(line) == 27, "%s: not the root: %r" % (what, line))
        else:
            check(line.endswith(": 0 (ok), mode 0"), "%s: the container's repeat mode from the stack: %r" % (what, line))
        if protocol == "iap1":
            line = s.run("folder ls iap://wifi://phone?pid=0", "VFS_TOTAL[0] = ")
            check(line.endswith("= 4 (0x00000004)"), "%s: the now-playing list from the stack: %r" % (what, line))
            check(any('VFS_NAME[2] = "Noon"' in l for l in s.host.seen),
                  "%s: the second track's title in the listing" % what)
            line = s.run("vtrack open iaptrack://wifi://phone", "vtrack open ")
            check(result_of(line) == 0 and "media type 1" in line,
                  "%s: the now-playing track described by the stack: %r" % (what, line))
        else:
            line = s.run("folder ls iap://wifi://phone?pid=0", "folder ls ")
            check(result_of(line) == 0, "%s: the queue's listing from the stack: %r" % (what, line))
            line = s.run("vtrack open iaptrack://wifi://phone", "vtrack open ")
            check(result_of(line) == 0 and "media type 1" in line,
                  "%s: the now-playing track described by the stack: %r" % (what, line))
        line = s.run("call GetType", "result GetType: ")
        check(result_of(line) == 0, "%s: the device goes on: %r" % (what, line))

if STACKS:
    for name in ("iap2", "iap1"):
        the_device_view_forwards(name)
        the_stacks_answer_the_front_ends(name)
    shutil.rmtree(KEYS, ignore_errors=True)
else:
    now_playing_reads_the_tone()
    stream_events_reach_the_reads()
    a_held_answer_keeps_set_repeat_waiting()
    folders_and_the_selector()
    item_ends_by_its_statuses()
    the_device_view_forwards("iap2")

finish()
