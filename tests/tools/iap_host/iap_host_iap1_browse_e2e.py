"""iap_host with libDaxIAP's own iAP1 stack browsing the fake Apple
device's media library (tools/fake_apple_device/examples/library.json)
over Wi-Fi, as processes, with the real authentication component: each
listing dumped as metapool text equals its golden file
(iap1_browse_golden/), the database commands in the fake's record are
those of the walk, and playing, selecting and describing tracks reach the
fake; the now-playing track's artwork is written by GetTrackInfo --image
as a PNG whose pixels PIL decodes to the fake's rows; the playback
commands reach the fake as typed; the multimedia passes 2 and 4 equal
their golden dumps. HEADUNIT_UPDATE_GOLDEN=1 writes the golden files
instead.

Usage: iap_host_iap1_browse_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from headunit_e2e import poll  # noqa: E402
from iap_host_process import IapHostProcess, result_of  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
EXAMPLES = os.path.join(SOURCE, "tools", "fake_apple_device", "examples")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "iap1_browse_golden")
UPDATE = os.environ.get("HEADUNIT_UPDATE_GOLDEN") == "1"
KEYS = tempfile.mkdtemp(prefix="iap_host_iap1_browse_e2e_")
CERT, KEY = os.path.join(KEYS, "cert.der"), os.path.join(KEYS, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", KEY, "-outform", "DER", "-out", CERT],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s&key=%s" % (CERT, KEY)

# (golden file, folder URL, database commands the listing sends as
# "command:payload"; None: not checked).
LISTINGS = [
    ("root", "", []),
    ("hierarchies", "iap://wifi://phone?pid=1", []),
    ("categories", "iap://wifi://phone?pid=1&ctx=1",
     ["0016:", "0018:00", "001A:000000000000000000"] + ["0018:%02X" % c for c in range(1, 12)]),
    ("artists_expanded", "iap://wifi://phone?pid=1&ctx=1-2&index=1&count=10&expand=All&expand_type=1",
     ["0016:", "0018:02", "001A:020000000000000003"]),
    ("album_tracks", "iap://wifi://phone?pid=1&ctx=1-3-0-5",
     ["0016:", "0018:03", "0017:0300000000", "0018:05", "001A:050000000000000002"]),
    ("album_tracks_page_2", "iap://wifi://phone?pid=1&ctx=1-3-0-5&index=2&count=1",
     ["0018:05", "001A:050000000100000001"]),
    ("playlists", "iap://wifi://phone?pid=1&ctx=1-1", None),
    ("nested_playlists", "iap://wifi://phone?pid=1&ctx=1-9", None),
    ("now_playing", "iap://wifi://phone?pid=0", []),
]


# (typed, the host's response line, the fake's playback commands as
# "lingo:command:payload").
PLAYBACK = [
    ("call KeyUserEvent 1 7 0", "response KeyUserEvent: 40 (changed), value 1000", []),
    ("call RefreshKeyUserEvents", "response RefreshKeyUserEvents: 0", ["4:29:05"]),
    ("call KeyUserEvent 0 7 0", "response KeyUserEvent: 0", ["4:29:07"]),
    ("call SetRepeat 1", "response SetRepeat: 0", ["4:31:0200"]),
    ("call SetShuffle 2", "response SetShuffle: 0", ["4:2E:0100"]),
    ("call NextTrack", "response NextTrack: 0", ["4:29:08"]),
    ("call Seek 30000", "response Seek: 0", ["3:0E:0000007530"]),
    ("call Stop", "result Stop: 0", ["4:29:02"]),
]

PASSES = [
    ("mm_tracks", "iap://wifi://phone?pid=1&mmpass=2&index=1&count=6"),
    ("mm_playlists", "iap://wifi://phone?pid=1&mmpass=4"),
]


def drain(fake, name):
    while True:
        try:
            fake.wait_event(name, seconds=0.01)
        except TimeoutError:
            return


def check_png(path, rows, width, height):
    """The PNG, decoded by PIL, holds the RGB 565 rows (little-endian)
    widened to 8 bits per channel as c * 255 / max."""
    from PIL import Image
    with open(rows, "rb") as f:
        raw = f.read()
    with Image.open(path) as picture:
        check(picture.size == (width, height), "the image is %dx%d: %r" % (width, height, picture.size))
        pixels = picture.convert("RGBA").load()
        wrong = 0
        for y in range(0, height, 7):
            for x in range(0, width, 5):
                v = raw[2 * (y * width + x)] | (raw[2 * (y * width + x) + 1] << 8)
                r, g, b = v >> 11, (v >> 5) & 0x3F, v & 0x1F
                want = (r * 255 // 31, g * 255 // 63, b * 255 // 31, 255)
                wrong += pixels[x, y] != want
        check(wrong == 0, "%d sampled pixels differ from the rows" % wrong)


def database_commands(fake):
    """The fake's database commands since the last call."""
    fake.command("mark")
    seen = []
    while True:
        try:
            event = fake.wait_event("iap1_db", seconds=0.01)
        except TimeoutError:
            return seen
        seen.append("%04X:%s" % (event["command"], event["payload"]))


def listing(host, url):
    """The dump of one ls, without its first line."""
    host.type("ls '%s'" % url if url else "ls")
    block = host.block("ls %s: " % (url or "wifi://phone"))
    check(block and result_of(block[0]) == 0, "ls %s: 0: %r" % (url, block[:1]))
    return block[1:]


def compare(name, lines):
    # The dump's first line names the pool's address.
    lines = [line for line in lines if not line.lstrip().startswith("metapool 0x")]
    path = os.path.join(GOLDEN, name + ".txt")
    text = "\n".join(lines) + "\n"
    if UPDATE:
        os.makedirs(GOLDEN, exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return
    with open(path) as f:
        golden = f.read()
    check(text == golden, "%s: the listing equals %s:\n%s" % (name, path, text))


def main():
    fake = FakeAppleDevice(SOURCE, "wifi", "--profile", "iap1-ack", "--wifi-port", "49710", "--iap1-device",
                           os.path.join(EXAMPLES, "iap1_device.json"), "--library",
                           os.path.join(EXAMPLES, "library.json"))
    command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL, "--wifi", "phone",
               "--wifi-port", "49710", "--pool-entry", "IAP_IAP1_LINGOS[0] = 0", "--pool-entry",
               "IAP_IAP1_LINGOS[1] = 4", "--pool-entry", "IAP_IAP1_LINGOS[2] = 3"]
    host = IapHostProcess(command, fake.environment(), check)
    try:
        check(result_of(host.wait_for("open wifi://phone: ", seconds=30)) == 0, "open 0")
        database_commands(fake)
        for name, url, commands in LISTINGS:
            compare(name, listing(host, url))
            sent = database_commands(fake)
            if commands is not None:
                check(sent == commands, "%s: the database commands: %r" % (name, sent))

        # Playing, selecting and describing tracks of these listings.
        host.type("call Play 'iaptrack://wifi://phone?pid=1&ctx=1-3-1-5&fid=1'")
        check(result_of(host.wait_for("result Play: ")) == 0, "Play: 0")
        check(fake.wait_event("iap1_now_playing")["title"] == "Evening", "Play: Late Shift's first track plays")
        host.type("call Select 'iap://wifi://phone?pid=1&ctx=1-3' 3")
        check(result_of(host.wait_for("result Select: ")) == 0, "Select: 0")
        check(fake.wait_event("iap1_now_playing")["title"] == "Rain", "Select: entry 3, Seasons, plays from its first")
        host.type("call GetTrackInfo 'iaptrack://wifi://phone?pid=1&ctx=1-3-0-5&fid=2'")
        block = host.block("result GetTrackInfo: ")
        check(block and result_of(block[0]) == 0, "GetTrackInfo: 0: %r" % block[:1])
        compare("track_info", block[1:])
        host.type("call Play 'iaptrack://wifi://phone?pid=1&ctx=1-2&fid=1'")
        check(result_of(host.wait_for("result Play: ")) == 11, "Play: artists are not playable")

        # The now-playing track's artwork into a file: a PNG of the fake's
        # RGB 565 rows (Evening plays again).
        host.type("call Play 'iaptrack://wifi://phone?pid=1&ctx=1-3-1-5&fid=1'")
        check(result_of(host.wait_for("result Play: ")) == 0, "Play Evening: 0")
        image = os.path.join(KEYS, "cover.png")
        host.type("call GetTrackInfo 'iaptrack://wifi://phone?fid=1&artwork=1' --image %s" % image)
        check(result_of(host.wait_for("result GetTrackInfo: ")) == 0, "GetTrackInfo with artwork: 0")
        check(host.wait_for("image %s: " % image) is not None, "the image is written")
        check_png(image, os.path.join(EXAMPLES, "evening_320.rgb565"), 320, 320)

        # Playback control, each command against the fake's record.
        fake.command("mark")
        drain(fake, "iap1_play")
        for typed, response, sent in PLAYBACK:
            host.type(typed)
            line = host.wait_for(response)
            check(line is not None, "%s: %s" % (typed, response))
            got = []
            for _ in sent:
                try:
                    event = fake.wait_event("iap1_play", seconds=10)
                except TimeoutError:
                    break
                got.append("%d:%02X:%s" % (event["lingo"], event["command"], event["payload"]))
            check(got == sent, "%s: the fake received %r" % (typed, got))
        # The device reports the new mode in a notification of its own after
        # the acknowledgement, and the stack reads it in its own time: asked
        # again until the report is in (30 s at most).
        modes = []

        def repeat_reported():
            host.type("call GetRepeat")
            modes.append(host.wait_for("mode = "))
            return modes[-1] == "  mode = 1"

        check(poll(repeat_reported, seconds=30, interval=0.1),
              "GetRepeat: all, as the device reported it: %r" % modes[-3:])

        # The multimedia passes against their golden dumps.
        for name, url in PASSES:
            compare(name, listing(host, url))
        check(host.alive(), "the host lives on")
    finally:
        host.stop()
        fake.stop()
        shutil.rmtree(KEYS, ignore_errors=True)


main()
finish()
