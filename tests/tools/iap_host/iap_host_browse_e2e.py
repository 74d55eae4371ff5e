"""iap_host with libDaxIAP's own iAP2 stack browsing the fake Apple device
playing tests/data/iap2/library.json, as processes over Wi-Fi (in their own
namespaces: a fixed port), with iap_host's media-library client answering
the collection queries: the device root (the name's hash as UUID, the
NowPlaying entries), the audio root, the categories of the data file,
genres -> artists -> albums -> tracks down to the tracks of an album in
track order, a page with an "all" entry, the MMID mode with its list
decoded, a track played from its browsed URL (the fake plays it, the
attached track's status and metadata carry it and its title), and the
playback queue after the fake sends it.

Usage: iap_host_browse_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import IapHostProcess, result_of  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
DATA = os.path.join(SOURCE, "tests", "data", "iap2", "library.json")
WORK = tempfile.mkdtemp(prefix="iap_host_browse_e2e_")
CERT, KEY = os.path.join(WORK, "cert.der"), os.path.join(WORK, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=accessory", "-days", "1",
                "-keyout", KEY, "-outform", "DER", "-out", CERT],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
AUTH_URL = "appleauth://chip?cert=%s&key=%s" % (CERT, KEY)
LOCAL = "LIB-LOCAL-0001"
WAIT = 30
DEV = "iap://wifi://phone"
LINE = re.compile(r"^\s*\d+: (\w+)\[(\d+)\] = (.*)$")


def fnv1a(text):
    h = 0xcbf29ce484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def value(text):
    """A dumped value: a text without its quotes, a number as int."""
    if text.startswith('"'):
        return text[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    m = re.match(r"^(\d+)", text)
    return int(m.group(1)) if m else text


def listing(host, url):
    """ls url: its result, {entry: {key: value}} and the MMID values."""
    host.type("ls " + url)
    block = host.block("ls %s: " % url, WAIT)
    check(bool(block), "ls %s answered" % url)
    entries = {}
    mmids = None
    for line in block[1:]:
        m = LINE.match(line)
        if m:
            entries.setdefault(int(m.group(2)), {})[m.group(1)] = value(m.group(3))
        elif line.strip().startswith("mmids ("):
            mmids = [int(v) for v in line.split(":", 1)[1].split()]
    return (result_of(block[0]) if block else None), entries, mmids


def children(entries):
    return [entries[e] for e in sorted(entries) if e > 0]


def child(entries, name):
    for c in children(entries):
        if c.get("VFS_NAME") == name:
            return c
    check(False, "a child named %s in %r" % (name, [c.get("VFS_NAME") for c in children(entries)]))
    return {}


def saw(host, text, since):
    """Whether a line containing text came after host.seen[since] (or comes
    within the bound)."""
    return any(text in line for line in host.seen[since:]) or host.wait_for(text, WAIT) is not None


def track_pool_with(host, since, text):
    """Whether a pool of track 1 printed after host.seen[since] (or within
    the bound) has a line containing text."""
    def found():
        head = ""
        for line in host.seen[since:]:
            if line.startswith("[Velmora/"):
                continue  # a log line between a pool's lines
            if not line.startswith("  "):
                head = line
            elif text in line and head.startswith("track 1 pool: "):
                return True
        return False
    deadline = time.monotonic() + scaled(WAIT)
    while not found() and time.monotonic() < deadline:
        host.wait_for(text, max(0.1, deadline - time.monotonic()))
    return found()


def main():
    fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", "49713", "--iap2", "--iap2-identify", "accept",
                           "--iap2-ft-version", "1", "--device-name", "Fake iPhone", "--device-uuid", "1234-ABCD",
                           "--library", DATA, "--artwork-dir", WORK)
    host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--auth-url", AUTH_URL, "--wifi", "phone",
                           "--wifi-port", "49713"], fake.environment(), check, stdin=subprocess.PIPE)
    try:
        check(result_of(host.wait_for("open wifi://phone: ", WAIT)) == 0, "open 0")
        # The callbacks a command brings may come before its answer: they
        # are looked for from where the command was typed.
        mark = len(host.seen)
        host.type("library start 3")
        check(result_of(host.wait_for("library start: ", WAIT)) == 0, "library start 0")
        fake.wait_event("library_information_start", WAIT)
        for _ in range(2):
            line, mark = host.next_since("callback OnOnMediaLibraryInformation(", mark, WAIT)
            check(line is not None, "a library announced")
        mark = len(host.seen)
        host.type("library updates %s -" % LOCAL)
        check(result_of(host.wait_for("library updates: ", WAIT)) == 0, "library updates 0")
        complete = host.next_since("library progress %s 100: " % LOCAL, mark, WAIT)[0] is not None
        check(complete, "the local library complete")
        if not complete:
            print("\n".join(host.seen[-40:]))
            return

        # The device root.
        result, root, _ = listing(host, DEV)
        check(result == 0, "root 0")
        check(root.get(0, {}).get("VFS_UUID") == "%d_iAP2" % fnv1a("Fake iPhone"), "root UUID %r" % root.get(0))
        check(root.get(0, {}).get("VFS_NAME") == "Fake iPhone", "root name")
        check([c.get("VFS_PATH") for c in children(root)] ==
              ["iaptrack://wifi://phone", DEV + "?pid=0", DEV + "?pid=1"], "root children %r" % children(root))
        check([c.get("VFS_NAME") for c in children(root)] == ["NowPlaying", "NowPlaying", "Fake iPhone"],
              "root names")
        check((root[0].get("VFS_INDEX"), root[0].get("VFS_COUNT"), root[0].get("VFS_TOTAL")) == (1, 3, 3),
              "root closing")

        # The audio root and the categories of the data file.
        result, audio, _ = listing(host, DEV + "?pid=1")
        check(result == 0 and len(children(audio)) == 1, "audio root")
        audio_url = children(audio)[0].get("VFS_PATH", "") if children(audio) else ""
        check(audio_url == DEV + "?pid=1&ctx=1&lib=" + LOCAL, "audio URL %r" % audio_url)
        result, categories, _ = listing(host, audio_url)
        check(result == 0, "categories 0")
        names = [c.get("VFS_NAME") for c in children(categories)]
        check(names == ["Playlists", "Artists", "Albums", "Genres", "Composers", "Tracks", "Audiobooks", "Podcasts",
                        "Genius Mixes", "iTunes Radio"], "categories %r" % names)

        # Genres -> artists -> albums -> tracks.
        genres_url = child(categories, "Genres").get("VFS_PATH", "")
        result, genres, _ = listing(host, genres_url)
        check(result == 0 and [c.get("VFS_NAME") for c in children(genres)] == ["Rock", "Podcast", "Audiobook"],
              "genres %r" % [c.get("VFS_NAME") for c in children(genres)])
        result, artists, _ = listing(host, child(genres, "Rock").get("VFS_PATH", ""))
        check(result == 0 and [c.get("VFS_NAME") for c in children(artists)] == ["The Tide Clocks", "Vera Moss"],
              "artists of Rock %r" % [c.get("VFS_NAME") for c in children(artists)])
        check(child(artists, "The Tide Clocks").get("VFS_PATH") ==
              DEV + "?pid=1&ctx=1&cid=301&ctype=3&genreCID=9004&lib=" + LOCAL, "an album artist's URL")
        result, albums, _ = listing(host, child(artists, "The Tide Clocks").get("VFS_PATH", ""))
        check(result == 0 and [c.get("VFS_NAME") for c in children(albums)] == ["Coastline"], "albums")
        result, tracks, _ = listing(host, child(albums, "Coastline").get("VFS_PATH", ""))
        check(result == 0 and [c.get("VFS_NAME") for c in children(tracks)] ==
              ["Harbour Lights", "Salt Road", "Northern Line", "Lanterns"], "tracks in track order")
        check([c.get("VFS_IAP_UID") for c in children(tracks)] == [1001, 1002, 1003, 1004], "track UIDs")
        check(children(tracks) and children(tracks)[0].get("VFS_PATH") ==
              "iaptrack://wifi://phone?cid=501&ctype=2&uid=1001&lib=" + LOCAL, "a track's URL")

        # A page with an "all" entry, and the MMID mode of the same folder.
        result, page, _ = listing(host, genres_url + "&expand=All&count=2")
        check(result == 0 and [c.get("VFS_NAME") for c in children(page)] == ["All", "Rock"], "page with all")
        check((page[0].get("VFS_INDEX"), page[0].get("VFS_COUNT"), page[0].get("VFS_TOTAL")) == (1, 2, 4),
              "page closing %r" % page.get(0))
        result, mmid, values = listing(host, genres_url + "&expand=All&mmids=999")
        check(result == 0 and values == [1, 9004, 9007, 9009], "MMID list %r" % values)
        check(mmid.get(0, {}).get("VFS_COUNT") == 0 and not children(mmid), "MMID mode writes no children")

        # A track played from its browsed URL: the fake plays it and the
        # attached track's metadata carries its title.
        host.type("track new " + os.path.join(WORK, "t.pcm"))
        check(result_of(host.wait_for("track new ", WAIT)) == 0, "track new")
        host.type("track attach 1")
        check(result_of(host.wait_for("track attach 1: ", WAIT)) == 0, "track attach")
        fake.wait_event("np_start", WAIT)
        # The new track's first status may come before the attach's answer.
        check(host.seen_or_wait("track 1 play status: PLAYING id = 1001", WAIT) is not None,
              "the fake's track at first")
        fake.command("np-state paused")
        check(host.wait_for("track 1 play status: PAUSED id = 1001", WAIT) is not None, "paused before the Play")
        played_url = child(tracks, "Northern Line").get("VFS_PATH", "")
        host.type("call Play " + played_url)
        mark = len(host.seen)
        check(result_of(host.wait_for("result Play: ", WAIT)) == 0, "Play of the browsed URL 0")
        event = fake.wait_event("play_command", WAIT) or {}
        check(event.get("id") == "0x4C07" and event.get("items") == [1003] and event.get("library") == LOCAL,
              "the fake is asked to play the browsed track %r" % event)
        sent = fake.wait_event("np_sent", WAIT) or {}
        while sent.get("track") == 1001:  # the updates of the start and the pause
            sent = fake.wait_event("np_sent", WAIT) or {}
        check(sent.get("track") == 1003 and sent.get("status") == 1, "the fake reports it playing %r" % sent)
        check(saw(host, "track 1 play status: PLAYING id = 1003", mark), "the attached track plays the browsed track")
        check(track_pool_with(host, mark, 'TITLE[0] = "Northern Line"'),
              "the attached track's metadata carries the title")

        # The playback queue once the fake sent it.
        fake.command("np-queue uids")
        deadline = time.monotonic() + scaled(WAIT)
        queue = {}
        while time.monotonic() < deadline:
            result, queue, _ = listing(host, DEV + "?pid=0")
            if children(queue):
                break
            time.sleep(0.2)
        items = [c.get("VFS_NAME") for c in children(queue)]
        check(items[:4] == ["Harbour Lights", "Salt Road", "Northern Line", "Lanterns"] and len(items) == 11,
              "the queue %r" % items)
        check(children(queue) and children(queue)[0].get("VFS_PATH") == "iaptrack://wifi://phone?uid=1001",
              "a queue entry's URL")
        host.type("quit")
    finally:
        host.stop()
        fake.stop()
        if os.environ.get("IAP_E2E_DUMP"):
            print("\n".join(host.seen))
    finish()


if __name__ == "__main__":
    main()
