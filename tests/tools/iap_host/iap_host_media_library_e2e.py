"""iap_host with libDaxIAP's own iAP2 stack against the fake Apple device
playing tests/data/iap2/library.json, as processes over Wi-Fi (in their
own namespaces: a fixed port).

library: iap_host's media-library client hears both libraries, the
StartMediaLibraryUpdates parameters are exact, after progress 100 the
client's library equals the data file item by item and playlist by
playlist (file-transfer version 1: item lists as UID lists; version 2 with
a content mask: contents as type-7 transfers), the progress comes back
once for the local library, a change reaches the client, the stops and the
status word send what they should.

nowplaying: a track attached starts the now-playing updates (parameters
exact), prints the play status and a pool with the track's title, artist,
album and duration; np-state paused is the paused status; the cover art
(640x640 JPEG made with ffmpeg) comes by file transfer, the fake hears
START and SUCCESS, the track's IMAGE item equals the file byte for byte
and ffprobe reads 640x640, the media-library client gets the artwork with
the item's identifier and duration; the same in one FIRSTANDONLY piece,
with the setup before the update, and with a CANCEL in the middle (no
image, later art still arrives).

playback: the device's playback operations through iap_host: a track, an
album and all songs played, selections of a genre's entry and of a queue
entry, a queue index, the default playback resumed and a restricted
collection played, each as the fake receives it; a seek refused until the
device allows it, then received; track information of a library item, an
unknown item, the current track and a bad queue index; the container type
with the Wi-Fi bits; the operations iAP2 does not offer answering 16.

held: the playlists' transfers never set up (the fake's ft-fault
no-setup): after the bound (a setting) each playlist goes on without its
items with a level-3 line and the 20 one-item changes held behind it reach
the client in order; with a bound out of reach, stopping the updates drops
what is held and a restart reads the whole library.

Usage: iap_host_media_library_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so> library|held|nowplaying|playback
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import json
import os
import re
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

HOST, PLUGIN, AUTH, MODE = sys.argv[1:5]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
DATA = os.path.join(SOURCE, "tests", "data", "iap2", "library.json")
WORK = tempfile.mkdtemp(prefix="iap_host_media_library_e2e_")
CERT = os.path.join(WORK, "cert.der")
KEY = os.path.join(WORK, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", KEY, "-outform", "DER", "-out", CERT],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s&key=%s" % (CERT, KEY)
LOCAL, CLOUD = "LIB-LOCAL-0001", "LIB-CLOUD-0002"
WAIT = 30
HOSTS = []  # printed with IAP_E2E_DUMP set, when a check failed
ITEM_ASKED = set(range(0, 20)) | {25, 27}
ITEM_NAMES = {"id": 0, "title": 1, "media_type": 2, "rating": 3, "duration_ms": 4, "album_id": 5, "album": 6,
              "track_number": 7, "track_count": 8, "disc_number": 9, "disc_count": 10, "artist_id": 11, "artist": 12,
              "album_artist_id": 13, "album_artist": 14, "genre_id": 15, "genre": 16, "composer_id": 17,
              "composer": 18, "compilation": 19, "resident": 25, "chapters": 27}


def session(ft_version, port="49712", extra=(), host_extra=()):
    fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", port, "--iap2", "--iap2-identify", "accept",
                           "--iap2-ft-version", str(ft_version), "--device-name", "Fake iPhone",
                           "--device-uuid", "1234-ABCD", "--library", DATA, "--library-batch", "4",
                           "--artwork-dir", WORK, *extra)
    command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL, "--wifi", "phone",
               "--wifi-port", port, *host_extra]
    host = IapHostProcess(command, fake.environment(), check, stdin=subprocess.PIPE)
    HOSTS.append(host)
    # Every wait on either process is bounded by what only a fault exceeds
    # on a loaded machine under a sanitizer.
    host_wait, fake_wait = host.wait_for, fake.wait_event
    host.wait_for = lambda text, seconds=WAIT: host_wait(text, seconds)
    fake.wait_event = lambda name, seconds=WAIT: fake_wait(name, seconds)
    check(result_of(host.wait_for("open wifi://phone: ")) == 0, "v%d: open 0" % ft_version)
    return fake, host


def saw(host, text, since):
    """Whether a line containing text came after host.seen[since] (or comes
    within the bound)."""
    return host.next_since(text, since)[0] is not None


def run(host, line, answer=None):
    host.type(line)
    return host.wait_for(answer or (" ".join(line.split()[:2]) + ": "))


def compare_library(host, data, uid, label):
    """The client's library against the data file: every item's properties
    asked for, every playlist's name, flags and items."""
    lib = [entry for entry in data["libraries"] if entry["uid"] == uid][0]
    host.type("library ls")
    header = host.wait_for("  %s " % uid)
    check(header is not None and ("%d items, %d playlists" % (len(lib["items"]), len(lib["playlists"]))) in header,
          "%s: counts %r" % (label, header))
    for playlist in sorted(lib["playlists"], key=lambda p: p["id"]):
        line = host.wait_for("    playlist %d: " % playlist["id"])
        got = json.loads(line.split(": ", 1)[1]) if line else {}
        want = {"id": playlist["id"], "name": playlist["name"], "genius": bool(playlist.get("genius")),
                "folder": bool(playlist.get("folder")), "radio": bool(playlist.get("radio")),
                "items": playlist.get("items", [])}
        if "parent" in playlist:
            want["parent"] = playlist["parent"]
        got.pop("content", None)
        check(got == want, "%s: playlist %d: %r" % (label, playlist["id"], got))
    for item in lib["items"]:
        line = run(host, "library item %d" % item["id"], "library item %d: " % item["id"])
        match = re.match(r"library item \d+: (\S+) (\{.*\}), artwork", line or "")
        got = json.loads(match.group(2)) if match else None
        want = {k: v for k, v in item.items() if k in ITEM_NAMES and ITEM_NAMES[k] in ITEM_ASKED}
        check(match and match.group(1) == uid and got == want, "%s: item %d: %r" % (label, item["id"], got))


def library(ft_version):
    data = json.load(open(DATA))
    fake, host = session(ft_version)
    label = "v%d" % ft_version
    # The callbacks a command brings may come before its answer.
    mark = len(host.seen)
    check(result_of(run(host, "library start 3")) == 0, "%s: library start 0" % label)
    fake.wait_event("library_information_start")
    for uid, kind in ((LOCAL, 0), (CLOUD, 2)):
        line, mark = host.next_since("callback OnOnMediaLibraryInformation(", mark)
        check(line is not None and line.strip().endswith(",%s,%d)" % (uid, kind)), "%s: announced %s" % (label, uid))
    content = "0x1043" if ft_version == 2 else None  # id, title, album, artist
    line = "library updates %s -" % LOCAL + (" " + content if content else "")
    mark = len(host.seen)
    answer = run(host, line)
    check(result_of(answer) == 0, "%s: updates 0: %r" % (label, answer))
    start = fake.wait_event("library_updates_start")
    params = start["params"]
    ids = [p["id"] for p in params]
    want_ids = [0, 2, 3, 4, 5, 6] + ([7] if content else [])
    check(ids == want_ids, "%s: 0x4C03 parameters %r" % (label, ids))
    by_id = {p["id"]: p for p in params}
    check(by_id[0].get("text") == LOCAL, "%s: the library" % label)
    check(by_id[2]["ids"] == list(range(0, 20)) + [25, 27], "%s: item properties %r" % (label, by_id[2]["ids"]))
    playlist_ids = list(range(0, 8)) if content else list(range(0, 7))
    check(by_id[3]["ids"] == playlist_ids, "%s: playlist properties %r" % (label, by_id[3]["ids"]))
    check(all(by_id[p]["length"] == 0 for p in (4, 5, 6)), "%s: 4, 5, 6 empty" % label)
    if content:
        check(by_id[7]["ids"] == [0, 1, 6, 12], "%s: content properties %r" % (label, by_id[7]["ids"]))
    check(saw(host, "library progress %s 100: " % LOCAL, mark), "%s: the progress reported" % label)
    compare_library(host, data, LOCAL, label)
    # A play command: the fake hears the collection and plays its first item.
    host.type("call PlayMediaLibraryCollection %s 7003 0 0 0 0" % LOCAL)
    check(result_of(host.wait_for("result PlayMediaLibraryCollection: ")) == 0, "%s: play collection 0" % label)
    event = fake.wait_event("play_command")
    check(event["id"] == "0x4C08" and event["params"] == [0, 1, 3] and event["collection"] == 7003
          and event["type"] == 0 and event["library"] == LOCAL, "%s: the play command %r" % (label, event))
    # The type-2 library, read back the same way.
    mark = len(host.seen)
    check(result_of(run(host, "library updates %s" % CLOUD)) == 0, "%s: cloud updates 0" % label)
    fake.wait_event("library_updates_start")
    while True:
        line, mark = host.next_since("callback OnOnMediaLibraryUpdate(%s," % CLOUD, mark)
        if line is None or line.endswith(",100)"):
            break
    check(line is not None, "%s: the cloud library's last update" % label)
    compare_library(host, data, CLOUD, label + " cloud")
    # A change after 100.
    fake.command('library-change {"revision": "r43", "items": [{"id": 1099, "title": "Late Addition"}], '
                 '"delete_items": [1004], "delete_playlists": [7005]}')
    line = host.wait_for("callback OnOnMediaLibraryUpdate(%s,1 items" % LOCAL)
    check(line is not None and "1 deleted,1 deleted playlists" in line, "%s: the change heard %r" % (label, line))
    host.type("library ls")
    line = host.wait_for("  %s " % LOCAL)
    lib = data["libraries"][0]
    check(line and ("%d items, %d playlists, revision r43" % (len(lib["items"]), len(lib["playlists"]) - 1)) in line,
          "%s: after the change %r" % (label, line))
    # The status word: updates paused and resumed from the last revision.
    mark = len(host.seen)
    check(result_of(run(host, "library status 2")) == 0, "%s: status 2" % label)
    stopped = sorted(fake.wait_event("library_updates_stop")["library"] for _ in range(2))
    check(stopped == [CLOUD, LOCAL], "%s: every started library stopped %r" % (label, stopped))
    check(saw(host, "callback OnOnStatus(0x2)", mark), "%s: OnOnStatus(2)" % label)
    mark = len(host.seen)
    check(result_of(run(host, "library status 0")) == 0, "%s: status 0" % label)
    resumed = {}
    for _ in range(2):
        event = fake.wait_event("library_updates_start")
        p = {e["id"]: e for e in event["params"]}
        resumed[p[0]["text"]] = p.get(1, {}).get("text")
    check(resumed == {LOCAL: "r43", CLOUD: "c7"}, "%s: resumed from the last revisions %r" % (label, resumed))
    check(saw(host, "callback OnOnStatus(0x0)", mark), "%s: OnOnStatus(0)" % label)
    # Information paused and resumed.
    check(result_of(run(host, "library status 1")) == 0, "%s: status 1" % label)
    fake.wait_event("library_information_stop")
    check(result_of(run(host, "library status 0")) == 0, "%s: status 0 again" % label)
    fake.wait_event("library_information_start")
    check(result_of(run(host, "library stop-updates %s" % LOCAL)) == 0, "%s: stop-updates 0" % label)
    check(fake.wait_event("library_updates_stop")["library"] == LOCAL, "%s: 0x4C05 for the local library" % label)
    check(result_of(run(host, "library stop")) == 0, "%s: library stop 0" % label)
    fake.wait_event("library_information_stop")
    host.type("quit")
    host.stop()
    fake.stop()


def start_library(host, fake, label):
    """library start 3, until the client has heard the local library."""
    mark = len(host.seen)
    check(result_of(run(host, "library start 3")) == 0, "%s: library start 0" % label)
    fake.wait_event("library_information_start")
    check(host.next_since(",%s,0)" % LOCAL, mark)[0] is not None, "%s: %s announced" % (label, LOCAL))


def held(ft_version):
    """Playlists whose items (version 1) or contents (version 2) the device
    never sets up: each gives up after the bound with a level-3 line, the
    updates held behind it reach the client in the device's order, and a
    stop of the updates drops what is held, so that a restart is heard."""
    data = json.load(open(DATA))
    lib = data["libraries"][0]
    label = "held v%d" % ft_version
    content = " 0x1043" if ft_version == 2 else ""
    fake, host = session(ft_version, host_extra=("--option", "iap.playlist_transfer_timeout_ms=1500"))
    fake.command("ft-fault no-setup")
    mark = len(host.seen)
    start_library(host, fake, label)
    check(result_of(run(host, "library updates %s -%s" % (LOCAL, content))) == 0, "%s: updates 0" % label)
    fake.wait_event("library_updates_start")
    withheld = fake.wait_event("ft_withheld")
    check(withheld is not None and withheld["type"] == (7 if content else 4), "%s: a transfer withheld %r"
          % (label, withheld))
    # Changes queue behind the waiting playlists, one item each.
    changes = list(range(1201, 1221))
    for n in changes:
        fake.command('library-change {"revision": "h%d", "items": [{"id": %d, "title": "Held %d"}]}' % (n, n, n))
    gave_up, _ = host.next_since("goes on without its", mark)
    check(gave_up is not None and "GiveUpPlaylistTransfers" in gave_up, "%s: the level-3 line %r" % (label, gave_up))
    # The walk's last update (its playlists) first, then every change.
    line, at = host.next_since("callback OnOnMediaLibraryUpdate(%s,0 items,2 playlists" % LOCAL, mark)
    check(line is not None and line.endswith(",100)"), "%s: the walk's last update %r" % (label, line))
    for n in changes:
        line, at = host.next_since("callback OnOnMediaLibraryUpdate(%s,1 items" % LOCAL, at)
        check(line is not None, "%s: change %d heard after the walk" % (label, n))
        if line is None:
            break
    host.type("library ls")
    header = host.wait_for("  %s " % LOCAL)
    want = "%d items, %d playlists, revision h%d" % (len(lib["items"]) + len(changes), len(lib["playlists"]),
                                                     changes[-1])
    check(header is not None and want in header, "%s: the library after the release %r" % (label, header))
    host.type("quit")
    host.stop()
    fake.stop()
    # A bound far away: only the stop can free what is held.
    fake, host = session(ft_version, host_extra=("--option", "iap.playlist_transfer_timeout_ms=600000"))
    fake.command("ft-fault no-setup")
    mark = len(host.seen)
    start_library(host, fake, label)
    check(result_of(run(host, "library updates %s -%s" % (LOCAL, content))) == 0, "%s: updates 0 again" % label)
    fake.wait_event("ft_withheld")
    host.type("library ls")
    header = host.wait_for("  %s " % LOCAL)
    check(header is not None and ", 0 playlists," in header and "progress 100" not in header,
          "%s: held while the playlist waits %r" % (label, header))
    check(result_of(run(host, "library stop-updates %s" % LOCAL)) == 0, "%s: stop-updates 0" % label)
    fake.wait_event("library_updates_stop")
    fake.command("ft-fault none")
    mark = len(host.seen)
    check(result_of(run(host, "library updates %s -%s" % (LOCAL, content))) == 0, "%s: restarted 0" % label)
    check(saw(host, "library progress %s 100: " % LOCAL, mark), "%s: the restart heard" % label)
    compare_library(host, data, LOCAL, label + " restarted")
    host.type("quit")
    host.stop()
    fake.stop()


def messages_since(fake, mark):
    """The ids of the control messages the fake received after the first
    mark of them, in order (the events so far, without waiting)."""
    while True:
        try:
            fake.backlog.append(fake.events.get_nowait())
        except Exception:  # queue.Empty
            break
    ids = [e["id"] for e in fake.backlog if e.get("event") == "iap2_msg"]
    return ids[mark:]


def wait_messages(fake, wanted, seconds=WAIT):
    """Until the fake has received every message id of wanted (bounded):
    whether it has."""
    deadline = time.monotonic() + scaled(seconds)
    while not set(wanted) <= set(messages_since(fake, 0)):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        try:
            fake.backlog.append(fake.events.get(timeout=left))
        except Exception:  # queue.Empty
            return False
    return True


# Features a client may start, the message that starts each and the one
# that stops it.
FEATURE_CALLS = [
    ("call StartVoiceOver", "result StartVoiceOver: ", "0x5612", "0x5613"),
    ("call StartAssistiveTouch", "result StartAssistiveTouch: ", "0x5400", "0x5401"),
    ("call StartAssistiveTouchInformation", "result StartAssistiveTouchInformation: ", "0x5402", "0x5404"),
    ("call StartRouteGuidanceUpdates 1 0 0", "result StartRouteGuidanceUpdates: ", "0x5200", "0x5203"),
    ("call StartAppDiscoveryUpdates startMarker0=1", "result StartAppDiscoveryUpdates: ", "0xAD00", "0xAD02"),
]


def close(ft_version):
    """The main client's close with the media library running, a track
    attached and the features started: every update the connection started
    is stopped, and nothing is started on the way out."""
    label = "close v%d" % ft_version
    fake, host = session(ft_version)
    start_library(host, fake, label)
    content = " 0x1043" if ft_version == 2 else ""
    mark = len(host.seen)
    check(result_of(run(host, "library updates %s -%s" % (LOCAL, content))) == 0, "%s: updates 0" % label)
    check(saw(host, "library progress %s 100: " % LOCAL, mark), "%s: the library read" % label)
    check(result_of(run(host, "track new " + os.path.join(WORK, "c.pcm"), "track new ")) == 0, "%s: track" % label)
    check(result_of(run(host, "track attach 1", "track attach 1: ")) == 0, "%s: track attach 0" % label)
    fake.wait_event("np_start")
    started = []
    for command, answer, start_id, stop_id in FEATURE_CALLS:
        if result_of(run(host, command, answer)) == 0:
            started.append((start_id, stop_id))
    check(len(started) == len(FEATURE_CALLS), "%s: every feature started: %r" % (label, started))
    # What the device had received before the close.
    check(wait_messages(fake, [start for start, _ in started]), "%s: the starts arrived" % label)
    before = len(messages_since(fake, 0))
    host.type("quit")
    check(host.stop() == 0, "%s: iap_host ends cleanly" % label)
    fake.wait_event("disconnected")
    sent = messages_since(fake, before)
    starts = [m for m in sent if m in ("0x5000", "0x4C00", "0x4C03") or m in [s for s, _ in started]]
    check(not starts, "%s: the close starts nothing: %r" % (label, sent))
    for wanted in ["0x4C05", "0x4C02", "0x5002"] + [stop for _, stop in started]:
        check(wanted in sent, "%s: the close sends %s: %r" % (label, wanted, sent))
    fake.stop()


def make_cover(path, size=640):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=%dx%d:rate=1" % (size, size), "-frames:v", "1", "-q:v", "3", path], check=True)


def image_size(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", path],
                         capture_output=True, text=True).stdout.strip()
    return out


def transfer(fake, label, path, first_id=None, fault=None):
    """One cover art by file transfer as the fake sees it: its setup, the
    accessory's START and (unless cancelled) SUCCESS {id, 0x05}; the id."""
    setup = fake.wait_event("ft_setup")
    check(setup["type"] == 2 and setup["bytes"] == os.path.getsize(path), "%s: cover setup %r" % (label, setup))
    if first_id is not None:
        check(setup["id"] == first_id, "%s: identifier %d: %r" % (label, first_id, setup))
    start = fake.wait_event("ft_start")
    check(start["id"] == setup["id"], "%s: START for %d" % (label, setup["id"]))
    if fault == "cancel":
        fake.wait_event("ft_cancel_sent")
        return setup["id"]
    sent = fake.wait_event("ft_sent")
    success = fake.wait_event("ft_success")
    check(success["id"] == setup["id"] and success["code"] == 5, "%s: SUCCESS {%d, 0x05}" % (label, setup["id"]))
    return setup["id"], sent["pieces"]


def track_image(host, label, path):
    """track artwork until the last pool holds path's bytes (bounded)."""
    got = os.path.join(WORK, "got.jpg")
    want = open(path, "rb").read()
    deadline = time.monotonic() + scaled(30)
    while time.monotonic() < deadline:
        run(host, "track artwork 1 " + got, "track artwork 1: ")
        if os.path.exists(got) and open(got, "rb").read() == want:
            return got
        time.sleep(0.2)
    check(False, "%s: the track's IMAGE item equals %s" % (label, os.path.basename(path)))
    return None


def nowplaying(ft_version):
    cover = os.path.join(WORK, "cover.jpg")    # the data file's artwork of track 1001
    small = os.path.join(WORK, "small.jpg")
    other = os.path.join(WORK, "other.jpg")
    make_cover(cover)
    make_cover(small, 16)
    make_cover(other, 320)
    fake, host = session(ft_version, extra=("--ft-piece", "4000"))
    label = "np v%d" % ft_version
    check(result_of(run(host, "library start 1")) == 0, "%s: library start 0" % label)
    check(result_of(run(host, "track new " + os.path.join(WORK, "t.pcm"), "track new ")) == 0, "%s: track new" % label)
    # The track's first status may come before the attach's answer.
    attached = len(host.seen)
    check(result_of(run(host, "track attach 1", "track attach 1: ")) == 0, "%s: track attach 0" % label)
    start = fake.wait_event("np_start")
    groups = start["groups"]
    check(groups.get("0") == [0, 1, 4, 6, 7, 8, 9, 10, 12, 16, 18, 21, 22, 23, 24, 26, 27],
          "%s: item attributes %r" % (label, groups.get("0")))
    # Version 2: 17 too, and 15 (the queue's transfer) as the player asks for the queue list.
    playback = list(range(0, 17)) if ft_version == 1 else list(range(0, 18))
    check(groups.get("1") == playback, "%s: playback attributes %r" % (label, groups.get("1")))
    if ft_version == 2:
        check(start["values"].get("17") == "00000000", "%s: 17 with four zero bytes" % label)
        check(groups.get("2") == [0, 1, 6, 12, 14, 16, 18], "%s: queue item attributes %r" % (label, groups.get("2")))
    else:
        check("2" not in groups, "%s: no queue group on version 1" % label)
    # The first update names cover art 200, sent in pieces of the peer's maximum payload.
    first, pieces = transfer(fake, label + " pieces", cover, first_id=200)
    check(pieces > 1, "%s: the cover went in %d pieces" % (label, pieces))
    check(saw(host, "track 1 play status: PLAYING id = 1001, ms = 12000", attached), "%s: playing 1001" % label)
    check(host.wait_for("callback OnOnArtwork(1001,%d bytes,181000 ms)" % os.path.getsize(cover)) is not None,
          "%s: the library client has the artwork with the item and its duration" % label)
    got = track_image(host, label + " pieces", cover)
    if got:
        check(image_size(got) == "640,640", "%s: ffprobe reads 640x640 (%s)" % (label, image_size(got)))
    last = max(i for i, line in enumerate(host.seen) if line.startswith("track 1 pool: "))
    pool = []
    for line in host.seen[last + 1:]:
        if not line.startswith("  "):
            break
        pool.append(line)
    text = "\n".join(pool)
    for value in ("Harbour Lights", "The Tide Clocks", "Coastline", "181000", "IMAGE"):
        check(value in text, "%s: the pool carries %s" % (label, value))
    fake.command("np-state paused")
    check(host.wait_for("track 1 play status: PAUSED id = 1001") is not None, "%s: paused" % label)
    # One FIRSTANDONLY piece.
    fake.command("np-artwork " + small)
    tid, pieces = transfer(fake, label + " one piece", small, first_id=first + 1)
    check(pieces == 1, "%s: FIRSTANDONLY" % label)
    check(host.wait_for("callback OnOnArtwork(1001,%d bytes," % os.path.getsize(small)) is not None,
          "%s: one piece heard" % label)
    track_image(host, label + " one piece", small)
    # The setup before the NowPlayingUpdate.
    fake.command("ft-fault setup-first")
    fake.command("np-artwork " + cover)
    transfer(fake, label + " setup first", cover, first_id=first + 2)
    check(host.wait_for("callback OnOnArtwork(1001,%d bytes," % os.path.getsize(cover)) is not None,
          "%s: setup first heard" % label)
    track_image(host, label + " setup first", cover)
    # A CANCEL in the middle: no artwork; nothing stuck, the next cover arrives.
    fake.command("ft-fault cancel")
    fake.command("np-artwork " + other)
    transfer(fake, label + " cancel", other, fault="cancel")
    fake.command("ft-fault none")
    fake.command("np-artwork " + small)
    transfer(fake, label + " after the cancel", small)
    line = host.wait_for("callback OnOnArtwork(1001,")
    check(line is not None and ("%d bytes" % os.path.getsize(small)) in line,
          "%s: the cancelled cover never reached the client, the next did: %r" % (label, line))
    track_image(host, label + " after the cancel", small)
    host.type("track detach 1")
    host.wait_for("track detach 1: ")
    host.type("quit")
    host.stop()
    fake.stop()


def played(fake, label, message_id, **want):
    """The next play command the fake heard: its id and the values wanted."""
    event = fake.wait_event("play_command") or {}
    got = {k: event.get(k) for k in want}
    check(event.get("id") == message_id and got == want, "%s: %s %r" % (label, message_id, event))


def set_information(fake, label, **want):
    event = fake.wait_event("np_set") or {}
    got = {k: event.get(k) for k in want}
    check(got == want, "%s: SetNowPlayingInformation %r" % (label, event))


def pool_after(host, line, answer):
    """The metapool lines iap_host prints after answer."""
    host.type(line)
    result = host.wait_for(answer)
    marks = [i for i, text in enumerate(host.seen) if text == result]
    mark = marks[-1] if marks else len(host.seen)
    # The dump follows its result line; the answer to a word typed after
    # it ends it.
    host.type("end-of-pool")
    host.wait_for("unknown command end-of-pool")
    lines = []
    for text in host.seen[mark + 1:]:
        if not text.startswith("  "):
            break
        lines.append(text)
    return result_of(result), "\n".join(lines)


def playback(ft_version):
    """The device's playback operations through iap_host against the fake:
    what the fake receives for each, and what comes back."""
    fake, host = session(ft_version)
    label = "playback v%d" % ft_version
    mark = len(host.seen)
    check(result_of(run(host, "library start 3")) == 0, "%s: library start 0" % label)
    fake.wait_event("library_information_start")
    for _ in range(2):
        line, mark = host.next_since("callback OnOnMediaLibraryInformation(", mark)
        check(line is not None, "%s: announced" % label)
    mark = len(host.seen)
    check(result_of(run(host, "library updates %s -" % LOCAL)) == 0, "%s: updates 0" % label)
    check(saw(host, "library progress %s 100: " % LOCAL, mark), "%s: the library complete" % label)
    lib = "lib=" + LOCAL
    track = "iaptrack://wifi://phone?pid=1&uid=1002&" + lib
    check(result_of(run(host, "call Play " + track, "result Play: ")) == 0, "%s: Play a track" % label)
    played(fake, label + " track", "0x4C07", items=[1002], library=LOCAL)
    album = "iap://wifi://phone?pid=1&ctype=2&cid=501&" + lib
    check(result_of(run(host, "call Play " + album, "result Play: ")) == 0, "%s: Play an album" % label)
    played(fake, label + " album", "0x4C08", collection=501, type=2, library=LOCAL)
    all_songs = "iap://wifi://phone?pid=1&ctype=6&" + lib
    check(result_of(run(host, "call Play " + all_songs, "result Play: ")) == 40,
          "%s: all songs of a library that never said it can: 40" % label)
    genre = "iap://wifi://phone?pid=1&ctype=4&genreCID=9004&" + lib
    check(result_of(run(host, "call Select %s 2 1003" % genre, "result Select: ")) == 0, "%s: Select" % label)
    played(fake, label + " select", "0x4C08", collection=9004, type=4, start_item=1003, library=LOCAL)
    check(result_of(run(host, "call Select %s 2 0 1" % album, "result Select: ")) == 11, "%s: a range 11" % label)
    check(result_of(run(host, "call Select iap://wifi://phone?pid=0 5", "result Select: ")) == 0,
          "%s: Select in the queue" % label)
    set_information(fake, label + " queue entry 5", params=[1], queue_index=4)
    check(result_of(run(host, "call PlayNowPlayingIndex 2", "response PlayNowPlayingIndex: ")) == 0,
          "%s: PlayNowPlayingIndex" % label)
    set_information(fake, label + " queue index 2", params=[1], queue_index=2)
    check(result_of(run(host, "call ResumeDefaultPlayback", "result ResumeDefaultPlayback: ")) == 0,
          "%s: ResumeDefaultPlayback" % label)
    played(fake, label + " resume", "0x4C06", library=LOCAL)
    # A restricted collection: the client lists the album's tracks of the
    # genre, which are played as identifiers.
    host.type("call PlayMediaLibraryCollection %s 501 0 9004 2 0" % LOCAL)
    check(result_of(host.wait_for("result PlayMediaLibraryCollection: ")) == 0, "%s: restricted 0" % label)
    played(fake, label + " restricted", "0x4C07", items=[1001, 1002, 1003, 1004], library=LOCAL)
    # Seeking needs the device's word that the elapsed time may be set: it
    # comes with the now-playing updates a player starts.
    check(result_of(run(host, "call Seek 30000", "response Seek: ")) == 163, "%s: Seek before: 163" % label)
    check(result_of(run(host, "track new " + os.path.join(WORK, "p.pcm"), "track new ")) == 0, "%s: track" % label)
    check(result_of(run(host, "track attach 1", "track attach 1: ")) == 0, "%s: attach" % label)
    fake.wait_event("np_start")
    deadline = time.monotonic() + scaled(WAIT)
    while result_of(run(host, "call CanSeek", "result CanSeek: ")) != 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    # The track's status, which the device's update brings, may come before
    # the answer to the seek.
    mark = len(host.seen)
    check(result_of(run(host, "call Seek 30000", "response Seek: ")) == 0, "%s: Seek 0" % label)
    set_information(fake, label + " seek", params=[0], elapsed=30000)
    check(saw(host, "ms = 30000", mark), "%s: the track's status after the seek" % label)
    # Track information: the library's item, an unknown one, the current track.
    code, pool = pool_after(host, "call GetTrackInfo iaptrack://wifi://phone?pid=1&uid=1001", "result GetTrackInfo: ")
    check(code == 0 and "Harbour Lights" in pool and "The Tide Clocks" in pool and "181000" in pool,
          "%s: the library item's pool %r" % (label, pool))
    code, pool = pool_after(host, "call GetTrackInfo iaptrack://wifi://phone?pid=1&uid=424242",
                            "result GetTrackInfo: ")
    check(code == 0 and "VFS_IAP_FLAGS" in pool and "1048576" in pool and "TITLE" not in pool,
          "%s: an unknown item's pool %r" % (label, pool))
    code, pool = pool_after(host, "call GetTrackInfo iaptrack://wifi://phone", "result GetTrackInfo: ")
    check(code == 0 and "TITLE" in pool, "%s: the current track's pool %r" % (label, pool))
    check(result_of(run(host, "call GetTrackInfo iaptrack://wifi://phone?pid=0&idx=0", "result GetTrackInfo: "))
          == 11, "%s: queue index 0: 11" % label)
    host.type("call GetContainerInfo iap://wifi://phone?pid=1")
    check(result_of(host.wait_for("result GetContainerInfo: ")) == 0, "%s: container 0" % label)
    check(host.wait_for("  container = %d" % 0x34A50662) is not None, "%s: Wi-Fi's bits" % label)
    for name, answer in (("GetAudiobookSpeed", "result"), ("ScanForward", "response"), ("ScanBackwards", "response")):
        check(result_of(run(host, "call " + name, "%s %s: " % (answer, name))) == 16, "%s: %s 16" % (label, name))
    host.type("track detach 1")
    host.wait_for("track detach 1: ")
    host.type("quit")
    host.stop()
    fake.stop()


def main():
    try:
        for version in (1, 2):
            if MODE == "library":
                library(version)
            elif MODE == "held":
                held(version)
            elif MODE == "close":
                close(version)
            elif MODE == "playback":
                if version == 2:
                    playback(version)
            else:
                nowplaying(version)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
        if os.environ.get("IAP_E2E_DUMP"):
            for host in HOSTS:
                print("\n".join(line for line in host.seen if not line.startswith("[Velmora")))
    return finish()


if __name__ == "__main__":
    sys.exit(main())
