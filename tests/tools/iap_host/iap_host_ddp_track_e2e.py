"""The remote track proxy ("ddpiaptrack") end to end through iap_host's
vtrack commands, against tools/ddp_iap_server as the process that serves
the track, over AF_UNIX and TCP loopback: the track's creation, streaming
started through the response the server completes, the served PCM read
whole into a file (compared with cmp) with the server's 13, 106 and 50
acted on, and the stop; then iap_host's navigator ("nav") on a served
track-by-track item, its output equal to the served PCM.

Usage: iap_host_ddp_track_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from ddp_iap_server_process import DdpIapServerProcess  # noqa: E402
from e2e_checks import check, failures, finish  # noqa: E402
from iap_host_process import IapHostProcess, nav_calls, nav_ending, result_of  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
PATH = "?PATH=iaptrack%3A%2F%2Fwifi%3A%2F%2Fphone%3Fuid%3D7"


def case(unix, folder):
    where = "unix" if unix else "tcp"
    tone = os.path.join(folder, "tone.pcm")
    out = os.path.join(folder, "remote-%s.pcm" % where)
    # Half a second of 44.1 kHz stereo: a ramp that no fault keeps intact.
    with open(tone, "wb") as f:
        f.write(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(88200)))
    options = ["--track-pcm", tone, "--track-values", "0x30A5,0"]
    with DdpIapServerProcess(SOURCE, unix=unix, options=options) as server:
        check(server.command("read-code 30000 13"), where + ": read-code 13")
        check(server.command("read-code 60000 106"), where + ": read-code 106")
        host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH], dict(os.environ), check)
        try:
            url = "ddpiaptrack" + server.url[len("ddpiapdevice"):] + PATH
            host.type("vtrack open " + url)
            check(result_of(host.wait_for("vtrack open")) == 0, where + ": vtrack open")
            create = server.wait_event("message") or {}
            check(create.get("request") == "Create" and create.get("stub") == 24,
                  where + ": Create with the flag word as stub id: %s" % create.get("values"))
            host.type("vtrack read " + out)
            check(host.wait_for("vtrack read: attach 0 "), where + ": attach")
            check(host.wait_for("vtrack read: streaming 0 "),
                  where + ": streaming, completed by the server's OperationResult")
            check(host.wait_for("vtrack read: playback 0 "), where + ": playback")
            check(host.wait_for("vtrack read: format 44100 Hz 2 ch 16 bit at byte 0"), where + ": the format first")
            check(host.wait_for("vtrack read: play status"), where + ": 13 collects the play status")
            check(host.wait_for("vtrack read: metadata, 4 items"), where + ": and the metadata")
            check(host.wait_for("vtrack read: format 44100 Hz 2 ch 16 bit at byte 60000"),
                  where + ": 106 collects the format again")
            check(host.wait_for("vtrack read: ended after 88200 bytes"), where + ": 50 ends the reading")
            host.type("vtrack close")
            check(host.wait_for("vtrack close"), where + ": vtrack close")
            check(subprocess.call(["cmp", tone, out]) == 0, where + ": the file equals the served PCM (cmp)")
            # A second track of the same server reads from its own start.
            again = out + ".again"
            host.type("vtrack open " + url)
            check(result_of(host.wait_for("vtrack open")) == 0, where + ": vtrack open again")
            host.type("vtrack read " + again)
            check(host.wait_for("vtrack read: ended after 88200 bytes"), where + ": the second track read whole")
            host.type("vtrack close")
            check(host.wait_for("vtrack close"), where + ": vtrack close again")
            check(subprocess.call(["cmp", tone, again]) == 0, where + ": the second file equals the served PCM (cmp)")
        finally:
            check(host.stop() == 0, where + ": iap_host ends cleanly")


def served_requests(server):
    """The track requests the server decoded so far: (name, values after
    the request name)."""
    requests = []
    while True:
        message = server.wait_event("message", 1)
        if message is None:
            return requests
        if message.get("service") == "DaxVfsDDPIAPTrack":
            requests.append((message.get("request"), [v[1] for v in message.get("values", [])[3:]]))


def navigator_plays_a_served_item(unix, folder):
    """iap_host's navigator on a served track-by-track item: Play pauses at
    device speed 0, a speed starts the item in the serving process, the
    served PCM plays whole (cmp) through a status the track answers 13 for
    and a new format (106, a second presentation), and the server's 50 ends
    the item: the end sample, the device's stop, EOF, the end-of-stream wait
    and FINISHED."""
    where = "navigator, " + ("unix" if unix else "tcp")
    tone = os.path.join(folder, "item.pcm")
    out = os.path.join(folder, "nav-%s.pcm" % ("unix" if unix else "tcp"))
    # A second of 44.1 kHz stereo, a ramp that no lost or doubled chunk
    # keeps.
    with open(tone, "wb") as f:
        f.write(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(176400)))
    with DdpIapServerProcess(SOURCE, unix=unix, options=["--track-pcm", tone]) as server:
        # Any media type but 1 is a library item: track by track.
        check(server.command('rule GetIAPMediaType 0 [["u32", 2]]'), where + ": media type 2")
        check(server.command("read-code 88200 13"), where + ": read-code 13")
        check(server.command("read-code 132300 106"), where + ": read-code 106")
        host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH], dict(os.environ), check)
        try:
            url = "ddpiaptrack" + server.url[len("ddpiapdevice"):] + PATH
            host.type("nav open %s --out %s" % (url, out))
            line = host.wait_for("nav open ")
            check(line is not None and result_of(line.split(", ")[0]) == 0 and line.endswith(", track by track"),
                  where + ": made: %r" % line)
            host.type("nav play")
            check(result_of(host.wait_for("nav play: ")) == 0, where + ": play")
            host.type("nav status")
            line = host.wait_for("nav status ")
            check(line is not None and "domain 4" in line and "puops 0xfff7ff8" in line,
                  where + ": paused at device speed 0: %r" % line)
            before = served_requests(server)
            check(not any(name == "ChangeDevicePlayback" for name, _ in before),
                  where + ": the item waits for a speed: %r" % before)
            host.type("nav speed 1000")
            check(result_of(host.wait_for("nav speed 1000: ")) == 0, where + ": speed")
            # The navigator's thread may print before the console printed
            # the answer to the speed.
            check(host.seen_or_wait("output: format 44100 Hz 2 ch 16 bit") is not None, where + ": the served format")
            check(host.seen_or_wait("nav event 19 EOF") is not None, where + ": EOF")
            formats = [line for line in host.seen if line.startswith("output: format ")]
            check(formats == ["output: format 44100 Hz 2 ch 16 bit"] * 2, where + ": the 106 announced the format "
                  "again: %r" % formats)
            check(host.seen_or_wait("nav event 20 FINISHED") is not None, where + ": FINISHED")
            host.type("nav close")
            check(result_of(host.wait_for("nav close: ")) == 0, where + ": closed")
            check(subprocess.call(["cmp", tone, out]) == 0, where + ": the output equals the served PCM (cmp)")
            calls = nav_calls(out)
            ending = nav_ending(calls)
            check(ending == ["end 257", "event 19", "wait", "event 20"],
                  where + ": the end sample, EOF, the end-of-stream wait, FINISHED: %r" % ending)
            # The quarter second after the 106 is shorter than the cue lead:
            # the output, holding the end of the stream in the cue, reported
            # the audio ready, and the cue was left for it.
            last = max(i for i, c in enumerate(calls) if c["call"] == "OnNavBegin")
            after = ["ready" if c["call"] == "SignalAudio" else "speed %d" % c["speed"] for c in calls[last:]
                     if c["call"] in ("SignalAudio", "SetPlayspeed")]
            check(after == ["ready", "speed 1000"], where + ": the last presentation left the cue at its end: %r" % after)
            # What the navigator asked of the served track, in order (a run
            # of Reads counted once): streaming on, the status, the item
            # started once a speed was set, its format, read to the status
            # the 13 announced, on to the 106 and its format, and on to the
            # server's 50, the item stopped, streaming off.
            order = []
            for name, values in before + served_requests(server):
                if name == "ChangeDevicePlayback":
                    name = "start" if values == [True] else "stop" if values == [False] else repr(values)
                elif name not in ("ReadPlayStatus", "ReadFormat", "Read", "EnableStreaming", "DisableStreaming"):
                    continue
                if order[-1:] != ["Read"] or name != "Read":
                    order.append(name)
            check(order == ["EnableStreaming", "ReadPlayStatus", "start", "ReadFormat", "Read", "ReadPlayStatus", "Read",
                            "ReadFormat", "Read", "stop", "DisableStreaming"],
                  where + ": the served track's requests: %r" % order)
        finally:
            check(host.stop() == 0, where + ": iap_host ends cleanly")
            if failures:
                print("iap_host's last lines:\n  " + "\n  ".join(host.seen[-60:]), flush=True)


with tempfile.TemporaryDirectory() as scratch:
    case(True, scratch)
    case(False, scratch)
    navigator_plays_a_served_item(True, scratch)
    navigator_plays_a_served_item(False, scratch)
finish()
