"""What the end-to-end tests of the Apple device's audio through iap_host
share: a 3 s tone, and a session of the fake Apple device playing it on the
Wi-Fi port's audio channel, a script for the test plug-in and iap_host with
the plug-in on that port. The test's arguments are
<iap_host> <libDaxIAPTest.so> <libDaxAppleAuth.so> (HEADUNIT_SOURCE_DIR
names the source tree)."""

import array
import hashlib
import math
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, failures  # noqa: E402
from iap_host_process import HostSession, IapHostProcess, result_of  # noqa: E402
from iap_script import IapScript  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
WIFI_PORT = 49712


def tone(seconds):
    """A 440 Hz tone, 16-bit little-endian stereo at 44.1 kHz (the right
    channel inverted, so that a swap of the channels shows)."""
    samples = array.array("h")
    for i in range(int(44100 * seconds)):
        value = int(12000 * math.sin(2 * math.pi * 440 * i / 44100))
        samples.append(value)
        samples.append(-value)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples.tobytes()


TONE = tone(3.0)


def digest(data):
    return hashlib.sha256(data).hexdigest()


class AudioSession(HostSession):
    """The fake playing TONE with the given stream events, a script for the
    test plug-in and iap_host on the fake's Wi-Fi port, in a directory of
    their own; ended together."""

    def __init__(self, *events, paced=False, profile="iap2-echo", fake_options=(), host_options=()):
        """fake_options and host_options are added to the fake's and the
        host's command lines (the protocol start-up the fake plays and the
        authentication for a plug-in with its own stacks)."""
        self.dir = tempfile.mkdtemp(prefix="iap_host_audio_")
        source = self.path("tone.pcm")
        with open(source, "wb") as f:
            f.write(TONE)
        audio_socket = self.path("audio.sock")
        script_socket = self.path("script.sock")
        self.script = IapScript(script_socket)
        options = ["--wifi-port", str(WIFI_PORT), "--profile", profile, "--audio-socket", audio_socket,
                   "--audio-file", source, "--audio-wait"] + (["--audio-pace"] if paced else [])
        for event in events:
            options += ["--audio-event", event]
        options += list(fake_options)
        self.fake = FakeAppleDevice(SOURCE, "wifi", *options)
        self.host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH,
                                    "--option", "iap.test.script_socket=" + script_socket,
                                    "--wifi", "phone", "--wifi-port", str(self.fake.ready["port"]),
                                    "--transport-option", "audio_socket=" + audio_socket] + list(host_options),
                                   self.fake.environment(), check)

    def path(self, name):
        return os.path.join(self.dir, name)

    def __exit__(self, *exc):
        super().__exit__(*exc)
        shutil.rmtree(self.dir, ignore_errors=True)
        if failures or exc[0] is not None:
            print("iap_host's last lines:\n  " + "\n  ".join(self.host.seen[-80:]), flush=True)

    def run(self, command, answer):
        """Types command and returns the line that contains answer."""
        self.host.type(command)
        return self.host.wait_for(answer)

    def open(self, what):
        line = self.host.wait_for("open wifi://phone: ")
        check(result_of(line) == 0, "%s: the open succeeds: %r" % (what, line))

    def new_tracks(self, what, *names):
        """Makes a track per file name and attaches it; their numbers."""
        numbers = []
        for name in names:
            line = self.run("track new " + self.path(name), "track new ")
            check(line is not None and line.endswith(" -> %d" % (len(numbers) + 1)) and result_of(line.split(" ->")[0]) == 0,
                  "%s: track %s made: %r" % (what, name, line))
            numbers.append(len(numbers) + 1)
        for n in numbers:
            line = self.run("track attach %d" % n, "track attach %d: " % n)
            check(result_of(line) == 0, "%s: track %d attached: %r" % (what, n, line))
        return numbers

    def seen_until(self, *texts):
        """Waits until each text has appeared in a line; the lines so far."""
        for text in texts:
            check(self.host.seen_or_wait(text) is not None, "iap_host prints %r" % text)
        return list(self.host.seen)

    def file_when(self, name, size, seconds=20):
        """The bytes of a track's file once it has size bytes or time is up."""
        deadline = time.monotonic() + scaled(seconds)
        while os.path.getsize(self.path(name)) < size and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(self.path(name), "rb") as f:
            return f.read()
