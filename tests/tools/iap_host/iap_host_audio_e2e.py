"""The Apple device's audio end to end through iap_host: the fake Apple
device as a process plays a tone on the Wi-Fi port's audio channel,
iap_host with the test plug-in (libDaxIAPTest: the plug-in's own device
object and audio reader, recording protocol devices) opens the port, and
the "track" commands a user types attach tracks that write the audio to
files and start and stop their streams. What reaches the files is compared
with the tone; the format, error and play-status lines iap_host prints for
each track are checked against the byte offsets of the fake's stream.

Usage: iap_host_audio_e2e.py <iap_host> <libDaxIAPTest.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_checks import check, finish  # noqa: E402
from iap_audio_session import TONE, AudioSession, digest  # noqa: E402
from iap_host_process import result_of  # noqa: E402

TRACK_LINE = re.compile(r"^track (\d+) (format|error): (\d+)(?: Hz, (\d+) channels, (\d+) bits, codec 0x([0-9A-F]+))?"
                        r".* at byte (\d+)$")


def marks(lines, number, kind):
    """(value, byte offset) of every format or error line of a track, in
    order; a format line's value is its sample rate."""
    found = []
    for line in lines:
        m = TRACK_LINE.match(line)
        if m and int(m.group(1)) == number and m.group(2) == kind:
            found.append((int(m.group(3)), int(m.group(7))))
    return found


def formats_of(lines, number):
    """(rate, channels, bits, codec) of every format line of a track."""
    found = []
    for line in lines:
        m = TRACK_LINE.match(line)
        if m and int(m.group(1)) == number and m.group(2) == "format":
            found.append((int(m.group(3)), int(m.group(4)), int(m.group(5)), int(m.group(6), 16)))
    return found


# What a user may mistype, with what iap_host answers (track 1 exists and
# is attached).
BAD_COMMANDS = [
    ("track new /nonexistent/x.pcm", "track new /nonexistent/x.pcm: cannot open the file (No such file or directory)"),
    ("track attach 9", "track 9: no such track"),
    ("track enable x", "track x: no such track"),
    ("track attach 1", "track attach 1: already attached"),
    ("track", "usage: track new <file>"),
    ("track frob 1", "unknown track command frob"),
]


def tone_to_two_tracks():
    """3 s of tone reach two streaming tracks byte for byte; an attached
    track that does not stream gets nothing; stopping both closes the
    channel; deleting the last player detaches the device's player."""
    what = "tone"
    with AudioSession() as s:
        s.open(what)
        first, second, idle = s.new_tracks(what, "first.pcm", "second.pcm", "idle.pcm")
        for command, answer in BAD_COMMANDS:
            check(s.run(command, answer) is not None, "%s: %r answers %r" % (what, command, answer))
        check(s.script.wait_call("iAP2 PlayerAttached()") and s.script.calls().count("iAP2 PlayerAttached()") == 1,
              "%s: PlayerAttached for the first player only: %r" % (what, s.script.calls()))
        line = s.run("track enable %d" % first, "track enable %d: " % first)
        check(result_of(line) == 0, "%s: the first stream starts: %r" % (what, line))
        s.fake.wait_event("audio_connected")
        line = s.run("track enable %d" % second, "track enable %d: " % second)
        check(result_of(line) == 0, "%s: the second stream starts: %r" % (what, line))
        s.fake.command("audio-start")

        for name in ("first.pcm", "second.pcm"):
            audio = s.file_when(name, len(TONE))
            check(len(audio) == len(TONE) and digest(audio) == digest(TONE),
                  "%s: %s holds the tone byte for byte (%d of %d bytes)" % (what, name, len(audio), len(TONE)))
        check(os.path.getsize(s.path("idle.pcm")) == 0, "%s: the track that does not stream gets no audio" % what)

        s.run("track ls", "track ls: 3 tracks")
        lines = s.seen_until("  %d " % first, "  %d " % second, "  %d " % idle)
        listing = [l for l in lines if l.startswith("  ") and "first.pcm" in l]
        check(listing and listing[-1].endswith(": attached, streaming, %d bytes, 44100 Hz" % len(TONE)),
              "%s: the listing shows the track streaming: %r" % (what, listing))
        for n in (first, second):
            check(formats_of(lines, n) == [(44100, 2, 16, 0x1023)] and marks(lines, n, "format") == [(44100, 0)],
                  "%s: track %d gets the format once, before the audio: %r" % (what, n, marks(lines, n, "format")))
            check(marks(lines, n, "error") == [], "%s: track %d gets no error" % (what, n))
        check(marks(lines, idle, "format") == [], "%s: formats go to streaming tracks only" % what)
        check(any(l.startswith("track %d play status: STOPPED" % first) for l in lines),
              "%s: an attached track gets the stored play status" % what)
        check(not any(c.startswith("iAP2 StartUSBDeviceModeAudio") for c in s.script.calls()),
              "%s: no device-mode audio on a port without it: %r" % (what, s.script.calls()))

        for n in (first, second):
            line = s.run("track disable %d" % n, "track disable %d: " % n)
            check(result_of(line) == 0, "%s: track %d stops: %r" % (what, n, line))
        s.fake.wait_event("audio_closed")
        for n in (first, second, idle):
            line = s.run("track delete %d" % n, "track delete %d: " % n)
            check(result_of(line) == 0, "%s: track %d deleted: %r" % (what, n, line))
        check(s.script.wait_call("iAP2 PlayerDetached()") and s.script.calls().count("iAP2 PlayerDetached()") == 1,
              "%s: PlayerDetached when the last player left: %r" % (what, s.script.calls()))
        line = s.run("track ls", "track ls: ")
        check(line == "track ls: 0 tracks", "%s: no track left: %r" % (what, line))
        status = s.host.stop()
        check(status == 0, "%s: iap_host ends with 0 at Ctrl-C, not %r" % (what, status))


def rate_change_discontinuity_and_shutdown():
    """A change to 48 kHz reaches each streaming track as a format line
    before the bytes after its offset, a discontinuity as error 31 with the
    reading going on, the shutdown as error 166 to every attached track; a
    track that starts afterwards learns why; the close tells the rest 30."""
    what = "stream events"
    change, gap, end = 200000, 300000, len(TONE)
    with AudioSession("%d:params:48000,2,16" % change, "%d:discontinuity" % gap, "%d:shutdown" % end) as s:
        s.open(what)
        first, second, idle = s.new_tracks(what, "first.pcm", "second.pcm", "idle.pcm")
        for n in (first, second):
            line = s.run("track enable %d" % n, "track enable %d: " % n)
            check(result_of(line) == 0, "%s: track %d streams: %r" % (what, n, line))
        s.fake.command("audio-start")

        lines = s.seen_until(*("track %d error: 166" % n for n in (first, second, idle)))
        for n, name in ((first, "first.pcm"), (second, "second.pcm")):
            audio = s.file_when(name, end)
            check(digest(audio) == digest(TONE), "%s: %s holds every byte, %d of %d" % (what, name, len(audio), end))
            check(marks(lines, n, "format") == [(44100, 0), (48000, change)],
                  "%s: track %d: formats %r" % (what, n, marks(lines, n, "format")))
            check(formats_of(lines, n)[-1:] == [(48000, 2, 16, 0x1023)], "%s: track %d: the new format whole" % (what, n))
            check(marks(lines, n, "error") == [(31, gap), (166, end)],
                  "%s: track %d: errors %r" % (what, n, marks(lines, n, "error")))
        check(marks(lines, idle, "error") == [(31, 0), (166, 0)] and marks(lines, idle, "format") == [],
              "%s: the attached track that does not stream gets the errors only: %r" % (what, marks(lines, idle, "error")))

        # The reading ended by itself: a track that starts now gets its end
        # result, not silence.
        late = 4
        line = s.run("track new " + s.path("late.pcm"), "track new ")
        check(line is not None and line.endswith(" -> %d" % late), "%s: a fourth track: %r" % (what, line))
        check(result_of(s.run("track attach %d" % late, "track attach %d: " % late)) == 0, "%s: attached" % what)
        line = s.run("track enable %d" % late, "track enable %d: " % late)
        check(result_of(line) == 166, "%s: a stream started after the shutdown answers 166: %r" % (what, line))

        status = s.host.stop()
        check(status == 0, "%s: iap_host ends with 0 at Ctrl-C, not %r" % (what, status))
        for n in (first, second, idle, late):
            check(any(l.startswith("track %d error: 30" % n) for l in s.host.seen),
                  "%s: the close tells track %d 30" % (what, n))


def rate_typed_into_the_fake():
    """A rate typed into the fake while it plays in real time reaches the
    track as a format line at the offset where the fake put it."""
    what = "typed rate"
    with AudioSession(paced=True) as s:
        s.open(what)
        (track,) = s.new_tracks(what, "track.pcm")
        check(result_of(s.run("track enable %d" % track, "track enable %d: " % track)) == 0, "%s: streams" % what)
        s.fake.command("audio-start")
        s.file_when("track.pcm", 100000)
        s.fake.command("audio-params 48000,2,16")
        offset = s.fake.wait_event("audio_params_sent")["bytes"]
        check(0 < offset < len(TONE), "%s: the fake changes the rate while playing, at %d" % (what, offset))
        audio = s.file_when("track.pcm", len(TONE))
        check(digest(audio) == digest(TONE), "%s: the file holds the tone, %d of %d bytes" % (what, len(audio), len(TONE)))
        lines = s.seen_until("track %d format: 48000 Hz" % track)
        check(marks(lines, track, "format") == [(44100, 0), (48000, offset)],
              "%s: formats %r, the change at %d" % (what, marks(lines, track, "format"), offset))


tone_to_two_tracks()
rate_change_discontinuity_and_shutdown()
rate_typed_into_the_fake()

finish()
