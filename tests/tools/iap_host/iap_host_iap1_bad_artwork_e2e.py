"""iap_host with libDaxIAP's own iAP1 stack against the fake Apple device
sending malformed artwork (a header without its rows, rows that do not
match the header, a pixel format that is not RGB 565), over Wi-Fi, as
processes: GetTrackInfo with artwork=1 of a now-playing index and of a
database track ends with 38 and leaves no image ("--image" writes none),
while a well-formed image of the same device still arrives as a PNG; the
now-playing track attached to a track of iap_host takes no image from a
malformed transfer either.

Usage: iap_host_iap1_bad_artwork_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import IapHostProcess, result_of  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
EXAMPLES = os.path.join(SOURCE, "tools", "fake_apple_device", "examples")
WORK = tempfile.mkdtemp(prefix="iap_host_iap1_bad_artwork_e2e_")
CERT, KEY = os.path.join(WORK, "cert.der"), os.path.join(WORK, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", KEY, "-outform", "DER", "-out", CERT],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s&key=%s" % (CERT, KEY)


def header(pixel, width, height, row_size):
    return bytes([pixel]) + width.to_bytes(2, "big") + height.to_bytes(2, "big") + bytes(8) + row_size.to_bytes(4, "big")


# (what, the artwork data as the device sends it). The same bytes seed the
# artwork decoder's fuzz target.
HEADER_ONLY = ("a header without its rows (17 bytes)", header(2, 10, 10, 20))
# By now-playing index the sections run until the rows the header names
# have come, so only data at least that long end a transfer there.
MALFORMED = [
    ("rows that do not match the header (415 bytes)", header(2, 10, 10, 20) + bytes(398)),
    ("pixel format 1, rows as the header says", header(1, 2, 2, 4) + bytes(8)),
]
# The now-playing tracks, one per malformed case, then one with a good image.
GOOD_INDEX = len(MALFORMED)
GOOD_SIDE = 16
GOOD_ROWS = bytes((x * 7 + y) & 0xFF for y in range(GOOD_SIDE) for x in range(2 * GOOD_SIDE))


def device_file():
    """iap1_device.json whose now-playing tracks carry artwork: the
    malformed cases first, then good 16 x 16 rows."""
    with open(os.path.join(EXAMPLES, "iap1_device.json")) as f:
        spec = json.load(f)
    tracks = spec["now_playing"]["tracks"]
    for track, (_, data) in zip(tracks, MALFORMED):
        track["caps"] = "0x4"
        track["artwork"] = {"1": {"raw": data.hex()}}
    tracks[GOOD_INDEX]["caps"] = "0x4"
    # Its own UID: the library's tracks share the example's.
    tracks[GOOD_INDEX]["uid"] = "0x3000000000000001"
    tracks[GOOD_INDEX]["artwork"] = {"1": {"pixels": GOOD_ROWS.hex()}}
    # One small format keeps the transfers short; the device starts on the
    # first malformed track.
    spec["artwork_formats"] = [[1, 2, GOOD_SIDE, GOOD_SIDE]]
    spec["now_playing"]["index"] = 0
    path = os.path.join(WORK, "device.json")
    with open(path, "w") as f:
        json.dump(spec, f)
    return path


def library_file():
    """library.json whose one track with artwork (Late Shift's Evening)
    sends a header without its rows (by database index the device names
    its last section, so the transfer ends there)."""
    with open(os.path.join(EXAMPLES, "library.json")) as f:
        library = json.load(f)
    for track in library["tracks"]:
        if "artwork" in track:
            track["artwork"] = {"1": {"raw": HEADER_ONLY[1].hex()}}
    path = os.path.join(WORK, "library.json")
    with open(path, "w") as f:
        json.dump(library, f)
    return path


def track_info_with_image(host, url, image):
    """The result of GetTrackInfo url with "--image image" and what it
    said of the image."""
    host.type("call GetTrackInfo '%s' --image %s" % (url, image))
    code = result_of(host.wait_for("result GetTrackInfo: "))
    return code, host.wait_for("image %s: " % image)


def has_image(pool):
    """Whether a pool dump holds an IMAGE item."""
    return any(": IMAGE[" in line for line in pool)


def main():
    fake = FakeAppleDevice(SOURCE, "wifi", "--profile", "iap1-ack", "--wifi-port", "49710", "--iap1-device",
                           device_file(), "--library", library_file())
    command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL, "--wifi", "phone",
               "--wifi-port", "49710", "--pool-entry", "IAP_IAP1_LINGOS[0] = 0", "--pool-entry",
               "IAP_IAP1_LINGOS[1] = 4", "--pool-entry", "IAP_IAP1_LINGOS[2] = 3"]
    host = IapHostProcess(command, fake.environment(), check)
    try:
        check(result_of(host.wait_for("open wifi://phone: ", seconds=30)) == 0, "open 0")
        # The open fetches the now-playing track's artwork: malformed.
        event = fake.wait_event("iap1_artwork")
        check(event["bytes"] == len(MALFORMED[0][1]), "the open's transfer: %r" % event)

        # The synchronous path, by now-playing index: 38 and no image.
        for index, (what, _) in enumerate(MALFORMED):
            image = os.path.join(WORK, "np_%d.png" % index)
            code, said = track_info_with_image(host, "iaptrack://wifi://phone?fid=%d&artwork=1" % (index + 1), image)
            check(code == 38, "%s: GetTrackInfo by index ends with 38, not %r" % (what, code))
            check(said == "image %s: none" % image, "%s: no image: %r" % (what, said))
            check(not os.path.exists(image), "%s: nothing written" % what)
        image = os.path.join(WORK, "good.png")
        code, said = track_info_with_image(host, "iaptrack://wifi://phone?fid=%d&artwork=1" % (GOOD_INDEX + 1), image)
        check(code == 0 and said is not None and said.endswith(" bytes"), "a good image: 0, written: %r %r" %
              (code, said))
        with open(image, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "the good image is a PNG")

        # The synchronous path, by database track: 38 and no image.
        image = os.path.join(WORK, "db.png")
        code, said = track_info_with_image(host, "iaptrack://wifi://phone?pid=1&ctx=1-3-1-5&fid=1&artwork=1", image)
        check(code == 38, "%s, by database track: GetTrackInfo ends with 38, not %r" % (HEADER_ONLY[0], code))
        check(said == "image %s: none" % image, "%s, by database track: no image: %r" % (HEADER_ONLY[0], said))

        # The asynchronous path: the attached track follows the now-playing
        # index to a track whose transfer is malformed, then to the good
        # one. Both transfers end on the link's control thread in order, so
        # once the good image has reached the track, the malformed one has
        # been handled: no pool before it had an image.
        host.type("track new %s" % os.path.join(WORK, "track.pcm"))
        check(host.wait_for("track new ") is not None, "a track")
        host.type("track attach 1")
        check(host.wait_for("track attach 1: 0") is not None, "track attached")
        fake.command("iap1 4 0x0027 01%08X" % 1)  # pixel format 1
        # The artwork events of the fetches before come first.
        sent = [fake.wait_event("iap1_artwork")]
        while sent[-1]["bytes"] != len(MALFORMED[1][1]) and len(sent) < 8:
            sent.append(fake.wait_event("iap1_artwork"))
        check(sent[-1]["bytes"] == len(MALFORMED[1][1]), "the fake sent the malformed artwork: %r" % sent)
        fake.command("iap1 4 0x0027 01%08X" % GOOD_INDEX)
        pools = []
        while True:
            pool = host.block("track 1 pool: ")
            check(pool, "a pool with the good image (%d pools before)" % len(pools))
            if not pool:
                break
            pools.append(pool)
            if has_image(pool):
                break
        for pool in pools[:-1]:
            check(not has_image(pool), "no pool before the good one has an image: %r" % pool)
        if pools:
            check(any('TITLE[0] = "Long Story"' in line for line in pools[-1]),
                  "the image came with the good track: %r" % pools[-1])
        check(host.alive(), "the host lives on")
    finally:
        host.stop()
        fake.stop()
        shutil.rmtree(WORK, ignore_errors=True)


main()
finish()
