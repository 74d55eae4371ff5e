"""The plug-in's navigator end to end through iap_host's "nav" commands:
the fake Apple device as a process plays a tone on the Wi-Fi port's audio
channel, the test plug-in's script answers as a stack, and the navigator
plays the "iaptrack" object into the host's recording output. What the
output wrote is the tone, byte for byte; the device's statuses, answers
and the end of an item come back as the navigator's status and events.

Usage: iap_host_nav_e2e.py <iap_host> <libDaxIAPTest.so> <libDaxAppleAuth.so> [plays|format]
("format": the fake's change to 48 kHz; HEADUNIT_SOURCE_DIR names the
source tree.)"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_checks import check, finish  # noqa: E402
from iap_audio_session import TONE, AudioSession, digest  # noqa: E402
from iap_host_process import nav_calls, nav_ending, result_of  # noqa: E402


def ffprobe_seconds(path):
    """The duration ffprobe gives the file as raw 44.1 kHz stereo."""
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "s16le", "-ar", "44100", "-ac", "2", "-show_entries",
                          "format=duration", "-of", "csv=p=0", path], capture_output=True, text=True)
    return float(out.stdout.strip() or 0)


def calls_of(s, name):
    """The output's calls, as the JSON lines it wrote."""
    return nav_calls(s.path(name))


def now_playing_plays_the_tone():
    """A now-playing navigator plays the whole tone into the output; a
    status of the device becomes its status, a speed goes to the device and
    the device's refusal comes back as an operation error."""
    what = "now playing"
    with AudioSession(paced=True) as s:
        s.open(what)
        s.script.command("trackinfo 0 1 0 1")
        line = s.run("nav open iaptrack://wifi://phone --out " + s.path("nav.pcm"), "nav open ")
        check(result_of(line.split(", ")[0]) == 0 and line.endswith(", now playing"), "%s: made: %r" % (what, line))
        check(result_of(s.run("nav play", "nav play: ")) == 0, "%s: play" % what)
        s.fake.wait_event("audio_connected")
        s.fake.command("audio-start")
        s.seen_until("output: format 44100 Hz 2 ch 16 bit", "output: cue left")
        s.script.command("status state=4 position=3000 duration=10000")
        line = None
        for _ in range(100):
            line = s.run("nav status", "nav status ")
            if "position 3000 ms" in line:
                break
        check("domain 4" in line and "speed 0" in line and "position 3000 ms" in line,
              "%s: the device's status: %r" % (what, line))
        check(result_of(s.run("nav speed 2000", "nav speed 2000: ")) == 0, "%s: speed" % what)
        check(s.script.wait_call("iAP2 SetSpeed(2000)"), "%s: the device's speed: %r" % (what, s.script.calls()))
        s.script.command("answer SetSpeed 17")
        check(result_of(s.run("nav speed 2000", "nav speed 2000: ")) == 0, "%s: speed again" % what)
        s.seen_until("nav event 35 OPERATION_ERROR 17 17 2000")
        audio = s.file_when("nav.pcm", len(TONE))
        check(digest(audio) == digest(TONE), "%s: the output holds the tone, %d of %d bytes" % (what, len(audio),
                                                                                              len(TONE)))
        check(abs(ffprobe_seconds(s.path("nav.pcm")) - 3.0) < 0.001, "%s: ffprobe gives 3 s" % what)
        check(result_of(s.run("nav close", "nav close: ")) == 0, "%s: closed" % what)
        calls = s.script.calls()
        check(not any(c.startswith("iAP2 Play(") or c.startswith("iAP2 Stop(") for c in calls),
              "%s: the device's own queue is left alone: %r" % (what, calls))
        formats = [c for c in calls_of(s, "nav.pcm") if c["call"] == "OnNavFormat"]
        check(formats and formats[0]["rate"] == 44100, "%s: the output's format: %r" % (what, formats))


def track_by_track_plays_an_item_to_its_end():
    """A track-by-track navigator pauses on Play until a speed is set, then
    starts the item on the device; the whole tone plays and the item's
    statuses end it: the end sample, the device's stop, EOF, the
    end-of-stream wait and FINISHED, in this order. The output file is the
    tone the fake played, whole (cmp)."""
    what = "track by track"
    with AudioSession(paced=True) as s:
        s.open(what)
        s.script.command("trackinfo 42 0x30A40062 10000 2")
        line = s.run("nav open iaptrack://wifi://phone?uid=42 --out " + s.path("item.pcm"), "nav open ")
        check(line.endswith(", track by track"), "%s: made: %r" % (what, line))
        check(result_of(s.run("nav play", "nav play: ")) == 0, "%s: play" % what)
        line = s.run("nav status", "nav status ")
        check("domain 4" in line and "puops 0xfff7ff8" in line, "%s: paused at speed 0: %r" % (what, line))
        check(not any(c.startswith("iAP2 Play(") for c in s.script.calls()), "%s: not started yet" % what)
        check(result_of(s.run("nav speed 1000", "nav speed 1000: ")) == 0, "%s: speed" % what)
        check(s.script.wait_call("iAP2 Play(") and
              any(c.startswith("iAP2 Play(iaptrack://wifi://phone?uid=42") for c in s.script.calls()),
              "%s: the device plays the item: %r" % (what, s.script.calls()))
        # The track takes the device's audio once the item's first status
        # says it started.
        s.script.command("status id=42 state=1 position=100 duration=10000")
        s.fake.wait_event("audio_connected")
        s.fake.command("audio-start")
        s.seen_until("output: cue left")
        # A playing device reports its position as it goes: the track takes
        # a long silence of the device for a lost one.
        for step in range(1, 6):
            s.file_when("item.pcm", step * len(TONE) // 6)
            s.script.command("status id=42 state=1 position=%d duration=10000" % (100 + step * 500))
        sent = s.fake.wait_event("audio_sent")
        check(sent.get("bytes") == len(TONE), "%s: the fake sent the tone: %r" % (what, sent))
        played = s.file_when("item.pcm", len(TONE))
        check(len(played) == len(TONE), "%s: the whole tone read before the end, %d of %d bytes"
              % (what, len(played), len(TONE)))
        s.script.command("status id=42 state=1 position=9400 duration=10000")
        s.seen_until("nav event 19 EOF", "nav event 20 FINISHED")
        lines = list(s.host.seen)
        check(lines.index(next(l for l in lines if "nav event 19 EOF" in l)) <
              lines.index(next(l for l in lines if "nav event 20 FINISHED" in l)), "%s: EOF before FINISHED" % what)
        # An iAP2 device is stopped with speed 0.
        check(s.script.wait_call("iAP2 SetSpeed(0)"), "%s: the device is stopped: %r" % (what, s.script.calls()))
        check(result_of(s.run("nav close", "nav close: ")) == 0, "%s: closed" % what)
        calls = [c.split("(")[0] for c in s.script.calls() if c.startswith("iAP2 Play(") or c.startswith("iAP2 SetSpeed(")]
        check(calls == ["iAP2 Play", "iAP2 SetSpeed"], "%s: the item played once, then stopped: %r" % (what, calls))
        # The navigator's thread writes the end sample, the events and the
        # end-of-stream wait into one log, in the order they happened.
        ending = nav_ending(calls_of(s, "item.pcm"))
        check(ending == ["end 257", "event 19", "wait", "event 20"],
              "%s: the end sample, EOF, the end-of-stream wait, FINISHED: %r" % (what, ending))
        check(subprocess.call(["cmp", s.path("tone.pcm"), s.path("item.pcm")]) == 0,
              "%s: the output file is the tone the fake played (cmp)" % what)
        check(abs(ffprobe_seconds(s.path("item.pcm")) - 3.0) < 0.001, "%s: ffprobe gives 3 s" % what)


def a_silent_device_ends_its_item_with_86():
    """A track-by-track item whose device falls silent while it plays (no
    play status within the now-playing time-out, 1 s here) ends with 86:
    nothing but the navigator's own timer asks the track."""
    what = "silent device"
    with AudioSession(paced=True, host_options=("--option", "iap.now_playing_timeout_ms=1000")) as s:
        s.open(what)
        s.script.command("trackinfo 42 0x30A40062 10000 2")
        line = s.run("nav open iaptrack://wifi://phone?uid=42 --out " + s.path("item.pcm"), "nav open ")
        check(line.endswith(", track by track"), "%s: made: %r" % (what, line))
        check(result_of(s.run("nav play", "nav play: ")) == 0, "%s: play" % what)
        check(result_of(s.run("nav speed 1000", "nav speed 1000: ")) == 0, "%s: speed" % what)
        check(s.script.wait_call("iAP2 Play("), "%s: the device plays the item: %r" % (what, s.script.calls()))
        s.script.command("status id=42 state=1 position=100 duration=10000")
        # Then nothing more from the device: the events until one carries 86.
        line, at = None, 0
        while True:
            line, at = s.host.next_since("nav event ", at)
            if line is None or " 86" in line:
                break
        check(line is not None, "%s: the item ends with 86: %r" % (what, [l for l in s.host.seen if "nav " in l]))
        line = s.run("nav status", "nav status ")
        check("error 86" in line, "%s: the navigator's error: %r" % (what, line))
        check(result_of(s.run("nav close", "nav close: ")) == 0, "%s: closed" % what)


def a_new_sample_rate_starts_a_new_presentation():
    """The fake changes to 48 kHz half way through the tone: the first
    presentation ends, the next one announces 48000 Hz and starts again in
    the cue, and the audio goes on: the output holds every byte the fake
    sent, before and after the change."""
    what = "48 kHz"
    change = len(TONE) // 2
    with AudioSession("%d:params:48000,2,16" % change, paced=True) as s:
        s.open(what)
        s.script.command("trackinfo 0 1 0 1")
        line = s.run("nav open iaptrack://wifi://phone --out " + s.path("nav.pcm"), "nav open ")
        check(result_of(line.split(", ")[0]) == 0, "%s: made: %r" % (what, line))
        check(result_of(s.run("nav play", "nav play: ")) == 0, "%s: play" % what)
        s.fake.wait_event("audio_connected")
        s.fake.command("audio-start")
        s.seen_until("output: format 44100 Hz 2 ch 16 bit", "output: cue left", "output: format 48000 Hz 2 ch 16 bit")
        sent = s.fake.wait_event("audio_sent")
        check(sent.get("bytes") == len(TONE) and not sent.get("shutdown"),
              "%s: the fake sent the tone: %r" % (what, sent))
        audio = s.file_when("nav.pcm", len(TONE))
        check(len(audio) == len(TONE) and audio == TONE,
              "%s: the output holds the whole tone across the change, %d of %d bytes" % (what, len(audio), len(TONE)))
        check(result_of(s.run("nav close", "nav close: ")) == 0, "%s: closed" % what)
        calls = calls_of(s, "nav.pcm")
        formats = [c["rate"] for c in calls if c["call"] == "OnNavFormat"]
        check(formats == [44100, 48000], "%s: the output's formats: %r" % (what, formats))
        # The second presentation begins after the new format, in the cue
        # (the output stands still until its audio is buffered), and
        # leaves it on its own audio: the rest of the tone.
        starts = [i for i, c in enumerate(calls) if c["call"] == "OnNavFormat"]
        after = calls[starts[-1]:] if len(starts) == 2 else []
        order = [c["call"] for c in after if c["call"] in ("OnNavBegin", "Deliver", "SetPlayspeed")]
        check(order[:2] == ["OnNavBegin", "Deliver"] and
              any(c["call"] == "SetPlayspeed" and c["speed"] == 1000 for c in after),
              "%s: a new presentation in the cue, left again: %r" % (what, order[:6]))
        delivered = sum(c["bytes"] for c in after if c["call"] == "Deliver")
        check(delivered == len(TONE) - change,
              "%s: %d bytes after the change, %d sent" % (what, delivered, len(TONE) - change))


# "plays" (the default) or "format" after the three files picks the cases,
# so that CTest runs the two halves side by side.
PART = sys.argv[4] if len(sys.argv) > 4 else "plays"
if PART == "plays":
    now_playing_plays_the_tone()
    track_by_track_plays_an_item_to_its_end()
    a_silent_device_ends_its_item_with_86()
elif PART == "format":
    a_new_sample_rate_starts_a_new_presentation()
else:
    check(False, "unknown part %r" % PART)
finish()
