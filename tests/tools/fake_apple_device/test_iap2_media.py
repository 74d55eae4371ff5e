"""The fake Apple device's media library, now playing and file transfers
against a recording link: what it sends for each start, by file-transfer
version, decoded with the fake's own message codec and read back into a
library that must equal the data file.

Usage: test_iap2_media.py <library.json>"""

import argparse
import copy
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                                "fake_apple_device"))
import iap2_media  # noqa: E402
import iap2_message  # noqa: E402

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)


class Link:
    def __init__(self, ft_version, maxlen=200):
        self.answer = {"sessions": [{"id": 10, "type": 0, "version": 1}, {"id": 11, "type": 1,
                                                                           "version": ft_version}]}
        self.maxlen = maxlen
        self.sent = []

    def host(self):
        return {"maxlen": self.maxlen}

    def send(self, session, payload):
        self.sent.append((session, payload))


class Control:
    def __init__(self, link):
        self.link = link

    def send(self, message_id, params=()):
        self.link.send(10, iap2_message.encode(message_id, params))


def make(ft_version, library, **options):
    parser = argparse.ArgumentParser()
    parser.add_argument("--library")  # the fake's own option, read by both protocols
    iap2_media.add_arguments(parser)
    args = parser.parse_args(["--library", library] + [a for k, v in options.items()
                                                       for a in ("--" + k.replace("_", "-"), str(v))])
    link = Link(ft_version)
    events = []
    media = iap2_media.Iap2Media(args, Control(link), lambda name, **f: events.append(dict(f, event=name)))
    return media, link, events


def messages(link, start=0):
    out = []
    for session, payload in link.sent[start:]:
        if session == 10:
            rc, (mid, params) = iap2_message.decode(payload)
            out.append((mid, params))
    return out


def datagrams(link, start=0):
    return [payload for session, payload in link.sent[start:] if session == 11]


def group(params):
    return iap2_message.encode_params(params)


def start_request(uid, content=True, revision=None):
    params = [(0, uid.encode() + b"\x00")]
    if revision:
        params.append((1, revision.encode() + b"\x00"))
    params += [(2, group([(i, b"") for i in list(range(0, 20)) + [25, 27]])),
               (3, group([(i, b"") for i in range(0, 8 if content else 7)])), (4, b""), (5, b""), (6, b"")]
    if content:
        params.append((7, group([(i, b"") for i in (0, 1, 4, 12)])))
    return params


def drain_transfers(media, link, start):
    """The accessory's side: START for every setup, SUCCESS for every
    completed transfer; the received files by identifier (of what was sent
    from link.sent[start] on)."""
    files = {}
    seen = 0
    while True:
        pending = datagrams(link, start)[seen:]
        if not pending:
            return files
        seen += len(pending)
        for d in pending:
            tid, code, data = d[0], d[1], d[2:]
            if code == iap2_media.SETUP:
                files[tid] = {"size": int.from_bytes(data[:8], "big"), "setup": data, "data": b""}
                media.file_transfer(bytes([tid, iap2_media.START]))
            elif code in (iap2_media.FIRSTANDONLY, iap2_media.FIRSTDATA, iap2_media.DATA, iap2_media.LASTDATA):
                files[tid]["data"] += data
                if code in (iap2_media.FIRSTANDONLY, iap2_media.LASTDATA):
                    files[tid]["done"] = True
                    media.file_transfer(bytes([tid, iap2_media.SUCCESS]))
            elif code == iap2_media.CANCEL:
                files[tid]["cancelled"] = True


def read_item(params):
    item = {}
    names = {pid: (name, kind) for name, (pid, kind) in iap2_media.ITEM.items()}
    for pid, data in params:
        if pid in names:
            name, kind = names[pid]
            item[name] = data[:-1].decode() if kind == "text" else (
                bool(data[0]) if kind == "bool" else int.from_bytes(data, "big"))
    return item


def library_round_trip(path, ft_version):
    media, link, events = make(ft_version, path, library_batch=3)
    data = json.load(open(path))
    media.message(iap2_media.START_LIBRARY_INFORMATION, [])
    (mid, params), = messages(link)
    check(mid == iap2_media.LIBRARY_INFORMATION and len(params) == 2, "v%d: two libraries announced" % ft_version)
    for lib in data["libraries"]:
        start = len(link.sent)
        media.message(iap2_media.START_LIBRARY_UPDATES, start_request(lib["uid"]))
        files = drain_transfers(media, link, start)
        got = {"items": [], "playlists": {}}
        progress = []
        for mid, params in messages(link, start):
            check(mid == iap2_media.LIBRARY_UPDATE, "v%d: only updates" % ft_version)
            for pid, pdata in params:
                if pid == 2:
                    got["items"].append(read_item(iap2_message.decode_params(pdata)[1]))
                elif pid == 3:
                    members = dict(iap2_message.decode_params(pdata)[1])
                    pl_id = int.from_bytes(members[0], "big")
                    if 5 in members:
                        blob = files[members[5][0]]["data"]
                        ids = [int.from_bytes(blob[i:i + 8], "big") for i in range(0, len(blob), 8)]
                    elif 7 in members:
                        (blob,) = [f["data"] for f in files.values()
                                   if len(f["setup"]) > 10 and f["setup"][8:10] == b"\x00\x07"
                                   and int.from_bytes(f["setup"][10:18], "big") == pl_id]
                        count = int.from_bytes(blob[4:8], "big")
                        ids, at = [], 16
                        while at < len(blob):
                            length = int.from_bytes(blob[at:at + 2], "big")
                            item = read_item(iap2_message.decode_params(blob[at + 4:at + length])[1])
                            ids.append(item["id"])
                            at += length
                        check(count == len(ids), "v%d: content count %d" % (ft_version, count))
                        check(ft_version == 2, "content transfers only on version 2")
                    else:
                        ids = None
                    got["playlists"][pl_id] = {"name": members[1][:-1].decode(), "items": ids}
                elif pid == 7:
                    progress.append(pdata[0])
        check(progress and progress[-1] == 100 and progress == sorted(progress),
              "v%d %s: progress up to 100: %r" % (ft_version, lib["uid"], progress))
        asked = set(range(0, 20)) | {25, 27}
        want_items = [{k: v for k, v in item.items() if k in iap2_media.ITEM and iap2_media.ITEM[k][0] in asked}
                      for item in lib["items"]]
        check(got["items"] == want_items, "v%d %s: items equal the data file" % (ft_version, lib["uid"]))
        for pl in lib["playlists"]:
            check(got["playlists"].get(pl["id"]) == {"name": pl["name"], "items": pl.get("items")},
                  "v%d %s: playlist %d: %r" % (ft_version, lib["uid"], pl["id"], got["playlists"].get(pl["id"])))
        check(all(f.get("done") for f in files.values()), "v%d: every transfer completed" % ft_version)
        if ft_version == 2:
            check(all(f["setup"][10:18] != b"" and f["setup"][18:] == lib["uid"].encode()
                      for f in files.values()), "v2: every setup names its library")
        else:
            check(all(len(f["setup"]) == 8 for f in files.values()), "v1: 8-byte setups")
    # The same revision again: one update of progress 100 only.
    start = len(link.sent)
    media.message(iap2_media.START_LIBRARY_UPDATES, start_request("LIB-LOCAL-0001", revision="r42"))
    (mid, params), = messages(link, start)
    check([pid for pid, _ in params] == [0, 1, 7] and params[2][1] == b"\x64", "current revision: nothing but 100")
    # A change: a new item, a deleted item and playlist.
    start = len(link.sent)
    media.command("library-change", json.dumps({"revision": "r43", "items": [{"id": 1099, "title": "New"}],
                                                 "delete_items": [1002], "delete_playlists": [7005]}))
    (mid, params), = messages(link, start)
    check([pid for pid, _ in params] == [0, 1, 2, 4, 5, 7], "change: %r" % [pid for pid, _ in params])
    check(params[1][1] == b"r43\x00", "change: the new revision")
    media.message(iap2_media.STOP_LIBRARY_UPDATES, [(0, b"LIB-LOCAL-0001\x00")])
    start = len(link.sent)
    media.command("library-change", json.dumps({"items": [{"id": 1100, "title": "Unsent"}]}))
    check(messages(link, start) == [], "after the stop no update goes out")
    check(any(e["event"] == "library_updates_stop" for e in events), "stop event")


def now_playing(path, ft_version):
    media, link, events = make(ft_version, path)
    art = os.path.join(os.path.dirname(path), "cover.jpg")
    media.artwork_dir = os.path.dirname(path)
    media.track_artwork = None
    items = [(i, b"") for i in (0, 1, 4, 6, 7, 8, 9, 10, 12, 16, 18, 21, 22, 23, 24, 26, 27)]
    playback = [(i, b"") for i in range(0, 18 if ft_version == 2 else 17)]
    media.message(iap2_media.START_NOW_PLAYING, [(0, group(items)), (1, group(playback))])
    (mid, params), = messages(link)
    check(mid == iap2_media.NOW_PLAYING_UPDATE and [p for p, _ in params] == [0, 1], "np: item and playback")
    item = read_item(iap2_message.decode_params(params[0][1])[1])
    check(item["id"] == 1001 and item["title"] == "Harbour Lights", "np: the data file's track %r" % item)
    attrs = dict(iap2_message.decode_params(params[1][1])[1])
    check(attrs[0] == b"\x01" and attrs[1] == (12000).to_bytes(4, "big"), "np: playing at 12 s")
    check(attrs[16] == b"com.apple.Music\x00", "np: bundle")
    start = len(link.sent)
    media.command("np-state", "paused")
    (mid, params), = messages(link, start)
    check([p for p, _ in params] == [1] and dict(iap2_message.decode_params(params[0][1])[1])[0] == b"\x02",
          "np-state paused: status 2 alone")
    # Cover art: the file made for the test, in pieces.
    with open(art, "wb") as f:
        f.write(bytes(range(256)) * 20)
    for number, fault in enumerate(("none", "cancel", "size", "pause", "setup-first")):
        media.command("ft-fault", fault)
        start = len(link.sent)
        media.command("np-artwork", art)
        files = drain_transfers(media, link, start)
        kinds = [("msg", m[0]) if s == 10 else ("ft", m[1]) for s, m in
                 ((s, iap2_message.decode(p)[1] if s == 10 else p) for s, p in link.sent[start:])]
        first_setup = kinds.index(("ft", iap2_media.SETUP))
        check((first_setup == 0) == (fault == "setup-first"), "%s: setup order %r" % (fault, kinds[:3]))
        check(list(files) == [200 + number], "%s: cover art identifier %r" % (fault, list(files)))
        f = files[200 + number]
        if fault == "cancel":
            check(f.get("cancelled") and not f.get("done"), "cancel: cancelled mid-way")
        elif fault == "size":
            check(f["size"] == 5121 and len(f["data"]) == 5120, "size: one byte more announced")
        else:
            check(f.get("done") and f["data"] == open(art, "rb").read(), "%s: the file whole" % fault)
        if fault == "pause":
            check(("ft", iap2_media.PAUSE) in kinds, "pause: a PAUSE went out")
        if ft_version == 2:
            check(f["setup"][8:10] == b"\x00\x02", "v2: cover art is type 2")
        media.command("ft-fault", "none")
    # Play commands.
    media.message(iap2_media.PLAY_ITEMS, [(0, (1012).to_bytes(8, "big") + (1013).to_bytes(8, "big")),
                                          (1, (1).to_bytes(4, "big")), (2, b"LIB-LOCAL-0001\x00")])
    event = [e for e in events if e["event"] == "play_command"][-1]
    check(event["items"] == [1012, 1013] and event["start_index"] == 1, "play items: %r" % event)
    check(media.track["id"] == 1013 and media.state["status"] == 1, "play items: 1013 playing")
    media.message(iap2_media.PLAY_COLLECTION, [(0, (7003).to_bytes(8, "big")), (1, b"\x00"),
                                               (3, b"LIB-LOCAL-0001\x00")])
    check(media.track["id"] == 1011, "play collection: the playlist's first item")
    start = len(link.sent)
    media.command("np-queue", "uids")
    files = drain_transfers(media, link, start)
    (mid, params), = messages(link, start)
    attrs = dict(iap2_message.decode_params(params[0][1])[1])
    if ft_version == 1:
        tid = attrs[15][0]
        check(len(files[tid]["data"]) == 8 * 11, "queue: the UID list of 11 items")
    else:
        tid = attrs[15][0]
        check(files[tid]["setup"][8:10] == b"\x00\x03" and len(files[tid]["data"]) == 8 * 11,
              "v2 queue: a type-3 setup of the UID list")
    check(attrs[14] == b"\x01", "queue: list available")
    start = len(link.sent)
    media.command("np-queue", "items")
    files = drain_transfers(media, link, start)
    (mid, params), = messages(link, start)
    attrs = dict(iap2_message.decode_params(params[0][1])[1])
    if ft_version == 2:
        (f,) = files.values()
        check(17 in attrs and 15 not in attrs and f["setup"][8:10] == b"\x00\x06",
              "v2 queue items: parameter 17 and a type-6 setup")
        check(int.from_bytes(f["data"][4:8], "big") == 11, "v2 queue items: 11 entries")
    else:
        check(files == {} and 15 not in attrs, "v1 queue items: no transfer")
    start = len(link.sent)
    media.command("np-queue", "empty")
    (mid, params), = messages(link, start)
    attrs = dict(iap2_message.decode_params(params[0][1])[1])
    check(attrs[3] == bytes(4) and attrs[14] == b"\x00" and datagrams(link, start) == [],
          "queue empty: count 0, list unavailable, no transfer")
    media.message(iap2_media.STOP_NOW_PLAYING, [])
    start = len(link.sent)
    media.command("np-state", "playing")
    check(messages(link, start) == [], "after the stop nothing goes out")
    os.unlink(art)


def main():
    path = sys.argv[1]
    work = os.path.join(os.environ.get("TMPDIR", "/tmp"), "test_iap2_media_%d" % os.getpid())
    os.makedirs(work, exist_ok=True)
    copy_path = os.path.join(work, "library.json")
    with open(copy_path, "w") as f:
        json.dump(copy.deepcopy(json.load(open(path))), f)
    for version in (1, 2):
        library_round_trip(copy_path, version)
        now_playing(copy_path, version)
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
