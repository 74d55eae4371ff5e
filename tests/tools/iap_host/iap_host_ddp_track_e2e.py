"""The remote track proxy ("ddpiaptrack") end to end through iap_host's
vtrack commands, against tools/ddp_iap_server as the process that serves
the track, over AF_UNIX and TCP loopback: the track's creation, streaming
started through the response the server completes, the served PCM read
whole into a file (compared with cmp) with the server's 13, 106 and 50
acted on, and the stop.

Usage: iap_host_ddp_track_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from ddp_iap_server_process import DdpIapServerProcess  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import IapHostProcess, result_of  # noqa: E402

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
        finally:
            check(host.stop() == 0, where + ": iap_host ends cleanly")


with tempfile.TemporaryDirectory() as scratch:
    case(True, scratch)
    case(False, scratch)
finish()
