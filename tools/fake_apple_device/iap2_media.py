"""The fake Apple device's media library, now playing and file transfers,
written from the messages' wire tables alone (nothing of the head unit's
code).

--library <json> describes the libraries (tests/data/iap2/library.json):
{"libraries": [{"name", "uid", "type", "revision", "items": [...],
"playlists": [...]}], "now_playing": {...}}. An item has "id" and any of
the MediaItem properties by their names in ITEM (its "artwork" names an
image file, relative to --artwork-dir, default the data file's folder); a
playlist has "id", "name" and any of "parent", "genius", "folder", "radio"
and "items" (the ids of its items).

Media library: StartMediaLibraryInformation (0x4C00) is answered with
MediaLibraryInformation (0x4C01) naming every library; each
StartMediaLibraryUpdates (0x4C03) is one event "library_updates_start"
(its parameters as they came, the property ids of each group) and starts
the stream of MediaLibraryUpdate (0x4C04) for that library: the items in
updates of --library-batch items, then the playlists in updates of the
same size, each update with the library's identifier, its revision and a
progress that reaches 100 with the last. Only the properties asked for
are sent. A start naming the library's current revision gets one update
with progress 100 and nothing else. A playlist's item list follows as a
UID-list transfer (type 4; parameter 5 names it); when the start asked
for playlist contents (parameter 7) and the file-transfer session has
version 2, the playlist carries parameter 7 and its content follows as a
type-7 transfer whose setup names its PlaylistPID and the library.
library-change <json> changes a library and sends one update with what
changed: {"library": uid (default the first), "revision", "items",
"playlists", "delete_items", "delete_playlists", "reset"}.
StopMediaLibraryUpdates (0x4C05) and StopMediaLibraryInformation
(0x4C02) are events "library_updates_stop" and "library_information_stop"
and end the stream.

Now playing: StartNowPlayingUpdates (0x5000) is one event "np_start"
(the ids of each group, parameter 17's bytes) and answered with a
NowPlayingUpdate (0x5001) of the current track with the attributes asked
for; StopNowPlayingUpdates (0x5002) is "np_stop". Commands change the
state and, while updates run, send an update with what changed:
  np <track id or index into the first library's items>
  np-state stopped|playing|paused|ff|rw|<number>
  np-elapsed <ms> | np-shuffle <mode> | np-repeat <mode>
  np-app <name> <bundle> | np-radio <name> <id> | np-artwork <file>|none
  np-queue uids|items|empty
The cover art of a track goes by file transfer (MediaItem parameter 26; the
first with --np-artwork-id, default 200, each later one with the next
identifier up to 255), the playback queue as a UID list (type 3,
PlaybackAttributes 15 on version 1) or, on version 2, as items (type 6,
parameter 17).

File transfers: SETUP (version 1: the size; version 2: the size, the type
and for types 4 and 7 the PlaylistPID and the library's identifier), then
after the accessory's START the data: FIRSTANDONLY when it fits one
piece, else FIRSTDATA, DATA, LASTDATA of --ft-piece bytes (default: the
most one link payload carries). ft-fault cancel|size|pause|setup-first|
no-setup|none changes the next transfers: a CANCEL after the first piece,
a setup announcing one byte more than is sent, a PAUSE after the first
piece, the cover art's setup before its NowPlayingUpdate, no setup ever
for a playlist's items or content (event "ft_withheld" instead). Events: "ft_setup",
"ft_start" (the accessory's START), "ft_success", "ft_cancel" (from the
accessory), "ft_sent" (every piece went out).

Play commands PlayMediaLibraryCurrentSelection (0x4C06),
PlayMediaLibraryItems (0x4C07), PlayMediaLibraryCollection (0x4C08) and
PlayMediaLibrarySpecial (0x4C09) are events "play_command" with their
decoded parameters; each makes the track it names current and playing.
SetNowPlayingInformation (0x5003) is an event "np_set" with the elapsed
time (parameter 0) and the queue index (parameter 1) it carried: the
elapsed time becomes the current track's, a queue index inside the queue
(the first library's items) makes that track current; a NowPlayingUpdate
with what changed follows.
"""

import json
import os

import iap2_message

START_LIBRARY_INFORMATION = 0x4C00
LIBRARY_INFORMATION = 0x4C01
STOP_LIBRARY_INFORMATION = 0x4C02
START_LIBRARY_UPDATES = 0x4C03
LIBRARY_UPDATE = 0x4C04
STOP_LIBRARY_UPDATES = 0x4C05
PLAY_CURRENT_SELECTION = 0x4C06
PLAY_ITEMS = 0x4C07
PLAY_COLLECTION = 0x4C08
PLAY_SPECIAL = 0x4C09
START_NOW_PLAYING = 0x5000
NOW_PLAYING_UPDATE = 0x5001
STOP_NOW_PLAYING = 0x5002
SET_NOW_PLAYING_INFORMATION = 0x5003

FT_SESSION_TYPE = 1
DATA, START, CANCEL, PAUSE, SETUP, SUCCESS, FAILURE = 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06
LASTDATA, FIRSTDATA, FIRSTANDONLY = 0x40, 0x80, 0xC0
CODE_NAMES = {START: "start", CANCEL: "cancel", SUCCESS: "success", FAILURE: "failure", PAUSE: "pause"}

# MediaItem properties: name -> (id, kind). Kinds: u8, u16, u32, u64, text, bool.
ITEM = {
    "id": (0, "u64"), "title": (1, "text"), "media_type": (2, "u8"), "rating": (3, "u8"),
    "duration_ms": (4, "u32"), "album_id": (5, "u64"), "album": (6, "text"), "track_number": (7, "u16"),
    "track_count": (8, "u16"), "disc_number": (9, "u16"), "disc_count": (10, "u16"), "artist_id": (11, "u64"),
    "artist": (12, "text"), "album_artist_id": (13, "u64"), "album_artist": (14, "text"), "genre_id": (15, "u64"),
    "genre": (16, "text"), "composer_id": (17, "u64"), "composer": (18, "text"), "compilation": (19, "bool"),
    "like_supported": (21, "bool"), "ban_supported": (22, "bool"), "liked": (23, "bool"), "banned": (24, "bool"),
    "resident": (25, "bool"), "chapters": (27, "u16"),
}
ARTWORK_PARAMETER = 26
PLAYLIST = {"id": (0, "u64"), "name": (1, "text"), "parent": (2, "u64"), "genius": (3, "bool"),
            "folder": (4, "bool"), "radio": (6, "bool")}
PLAYLIST_ITEMS_PARAMETER = 5
PLAYLIST_CONTENT_PARAMETER = 7
WIDTHS = {"u8": 1, "bool": 1, "u16": 2, "u32": 4, "u64": 8}
STATES = {"stopped": 0, "playing": 1, "paused": 2, "ff": 3, "rw": 4}


def encode_value(kind, value):
    if kind == "text":
        return str(value).encode("utf-8") + b"\x00"
    if kind == "bool":
        return b"\x01" if value else b"\x00"
    return int(value).to_bytes(WIDTHS[kind], "big")


def group_ids(data):
    rc, params = iap2_message.decode_params(data)
    return [pid for pid, _ in params] if rc == iap2_message.OK else None


def item_params(item, asked, artwork_id=None):
    """A MediaItem group's parameters in id order, of the properties asked for."""
    out = []
    for name, (pid, kind) in sorted(ITEM.items(), key=lambda e: e[1][0]):
        if name in item and (asked is None or pid in asked):
            out.append((pid, encode_value(kind, item[name])))
    if artwork_id is not None and (asked is None or ARTWORK_PARAMETER in asked):
        out.append((ARTWORK_PARAMETER, bytes([artwork_id])))
        out.sort(key=lambda p: p[0])
    return out


class Transfer:
    def __init__(self, tid, data, file_type, uid=0, name=b"", on_start=None):
        self.tid = tid
        self.data = data
        self.file_type = file_type
        self.uid = uid
        self.name = name
        self.started = False
        self.on_start = on_start


class Iap2Media:
    def __init__(self, args, control, emit):
        self.args = args
        self.control = control
        self.emit = emit
        self.libraries = []
        self.now = {}
        self.artwork_dir = args.artwork_dir
        if args.library:
            with open(args.library) as f:
                data = json.load(f)
            self.libraries = data.get("libraries", [])
            self.now = dict(data.get("now_playing", {}))
            if self.artwork_dir is None:
                self.artwork_dir = os.path.dirname(os.path.abspath(args.library))
        self.batch = max(1, args.library_batch)
        self.artwork_tid = args.np_artwork_id
        self.fault = "none"
        self.reset()

    def reset(self):
        """A new link: nothing is started, no transfer runs."""
        self.updates = {}          # library uid -> its start's property ids
        self.information = False
        self.np_asked = None       # (item ids, playback ids, queue item ids) while updates run
        self.transfers = {}        # id -> Transfer
        self.next_tid = 128
        self.next_artwork = self.artwork_tid
        self.state = {"status": STATES.get(self.now.get("status", "stopped"), 0),
                      "elapsed": int(self.now.get("elapsed_ms", 0)), "shuffle": int(self.now.get("shuffle", 0)),
                      "repeat": int(self.now.get("repeat", 0)), "queue_index": 0, "queue_count": 0,
                      "app": self.now.get("app"), "bundle": self.now.get("bundle"), "radio": None,
                      "radio_id": None, "queue": "none", "speed": 10, "set_elapsed": 1}
        self.track = None
        self.track_artwork = None
        if "track" in self.now:
            self.select(self.now["track"])
            self.state["elapsed"] = int(self.now.get("elapsed_ms", 0))

    # --- helpers ---------------------------------------------------------------
    def ft_session(self):
        for s in (self.control.link.answer or {}).get("sessions", []):
            if s["type"] == FT_SESSION_TYPE:
                return s["id"], s["version"]
        return None, None

    def library(self, uid):
        for lib in self.libraries:
            if lib["uid"] == uid:
                return lib
        return None

    def all_items(self):
        for lib in self.libraries:
            for item in lib.get("items", []):
                yield item

    def find_item(self, track_id):
        for item in self.all_items():
            if item["id"] == track_id:
                return item
        return None

    def select(self, ref):
        """The current track by id, or by index into the first library's items."""
        ref = int(ref)
        item = self.find_item(ref)
        if item is None and self.libraries and 0 <= ref < len(self.libraries[0].get("items", [])):
            item = self.libraries[0]["items"][ref]
        if item is None:
            raise ValueError("no track %d" % ref)
        self.track = item
        self.track_artwork = self.artwork_path(item.get("artwork"))
        items = self.libraries[0].get("items", []) if self.libraries else []
        self.state["queue_count"] = len(items)
        self.state["queue_index"] = items.index(item) if item in items else 0
        self.state["elapsed"] = 0

    def artwork_path(self, name):
        if not name:
            return None
        return name if os.path.isabs(name) else os.path.join(self.artwork_dir or ".", name)

    def free_tid(self):
        """A playlist or queue transfer's identifier: from 128 up to below the
        cover art's range."""
        top = self.artwork_tid if self.artwork_tid > 128 else 256
        for _ in range(256):
            tid = self.next_tid
            self.next_tid = 128 if self.next_tid >= top - 1 else self.next_tid + 1
            if tid not in self.transfers:
                return tid
        raise ValueError("every transfer identifier is in use")

    def cover_tid(self):
        """Each new cover art gets the next identifier from --np-artwork-id
        up to 255, as a device cycles them (the accessory keeps the last
        finished cover under its identifier)."""
        tid = self.next_artwork
        self.next_artwork = self.artwork_tid if self.next_artwork >= 255 else self.next_artwork + 1
        return tid

    # --- file transfers ------------------------------------------------------------
    @staticmethod
    def transfer(tid, data, file_type, name=b""):
        """A transfer for setup() from another feature (app icons)."""
        return Transfer(tid, data, file_type, name=name)

    def datagram(self, tid, code, payload=b""):
        session, _ = self.ft_session()
        if session is None:
            self.emit("iap2_error", text="no file-transfer session")
            return
        self.control.link.send(session, bytes([tid, code]) + payload)

    def setup(self, transfer):
        _, version = self.ft_session()
        size = len(transfer.data) + (1 if self.fault == "size" else 0)
        record = size.to_bytes(8, "big")
        if version == 2:
            record += transfer.file_type.to_bytes(2, "big")
            if transfer.file_type in (4, 7):
                record += transfer.uid.to_bytes(8, "big") + transfer.name
            elif transfer.file_type == 8:
                record += transfer.name  # an app icon's bundle identifier
        self.transfers[transfer.tid] = transfer
        self.emit("ft_setup", id=transfer.tid, type=transfer.file_type, bytes=len(transfer.data), version=version)
        self.datagram(transfer.tid, SETUP, record)

    def piece(self):
        if self.args.ft_piece:
            return self.args.ft_piece
        # One datagram is one link payload: the link's header and the
        # datagram's two bytes come off the accessory's maximum.
        return max(1, self.control.link.host()["maxlen"] - 10 - 2)

    def send_data(self, transfer):
        data = transfer.data
        piece = self.piece()
        pieces = [data]
        if len(data) <= piece:
            self.datagram(transfer.tid, FIRSTANDONLY, data)
        else:
            pieces = [data[at:at + piece] for at in range(0, len(data), piece)]
            for index, chunk in enumerate(pieces):
                code = FIRSTDATA if index == 0 else (LASTDATA if index == len(pieces) - 1 else DATA)
                self.datagram(transfer.tid, code, chunk)
                if index == 0 and self.fault == "cancel":
                    self.datagram(transfer.tid, CANCEL)
                    self.transfers.pop(transfer.tid, None)
                    self.emit("ft_cancel_sent", id=transfer.tid)
                    return
                if index == 0 and self.fault == "pause":
                    self.datagram(transfer.tid, PAUSE)
        self.emit("ft_sent", id=transfer.tid, bytes=len(data), pieces=len(pieces))

    def file_transfer(self, payload):
        """A datagram of the accessory on the file-transfer session."""
        if len(payload) < 2:
            self.emit("iap2_error", text="file-transfer datagram of %d bytes" % len(payload))
            return
        tid, code = payload[0], payload[1]
        transfer = self.transfers.get(tid)
        name = CODE_NAMES.get(code, "0x%02X" % code)
        self.emit("ft_" + name, id=tid, code=code, known=transfer is not None, length=len(payload))
        if transfer is None:
            return
        if code == START and not transfer.started:
            transfer.started = True
            self.send_data(transfer)
        elif code in (SUCCESS, CANCEL, FAILURE):
            self.transfers.pop(tid, None)

    # --- the media library -------------------------------------------------------------
    def send_information(self):
        params = []
        for lib in self.libraries:
            params.append((0, [(0, encode_value("text", lib["name"])), (1, encode_value("text", lib["uid"])),
                               (2, bytes([int(lib.get("type", 0))]))]))
        self.control.send(LIBRARY_INFORMATION, params)

    def start_updates(self, params):
        values = {}
        described = []
        for pid, data in params:
            entry = {"id": pid, "length": len(data)}
            if pid in (2, 3, 7):
                entry["ids"] = group_ids(data)
            elif pid in (0, 1):
                entry["text"] = data.split(b"\x00")[0].decode("utf-8", "replace")
            described.append(entry)
            values.setdefault(pid, data)
        self.emit("library_updates_start", params=described)
        uid = values.get(0, b"").split(b"\x00")[0].decode("utf-8", "replace")
        lib = self.library(uid)
        if lib is None:
            self.emit("iap2_error", text="StartMediaLibraryUpdates for unknown library %r" % uid)
            return
        _, version = self.ft_session()
        asked = {"items": set(group_ids(values.get(2, b"")) or []),
                 "playlists": set(group_ids(values.get(3, b"")) or []),
                 "content": set(group_ids(values[7]) or []) if 7 in values else None}
        asked["content_by_transfer"] = asked["content"] is not None and version == 2
        self.updates[uid] = asked
        revision = values[1].split(b"\x00")[0].decode("utf-8", "replace") if 1 in values else None
        if revision is not None and revision == lib.get("revision"):
            self.send_update(lib, progress=100)
            return
        items = lib.get("items", [])
        playlists = lib.get("playlists", [])
        batches = [("items", items[at:at + self.batch]) for at in range(0, len(items), self.batch)]
        batches += [("playlists", playlists[at:at + self.batch]) for at in range(0, len(playlists), self.batch)]
        if not batches:
            batches = [("items", [])]
        for index, (kind, chunk) in enumerate(batches):
            progress = 100 if index == len(batches) - 1 else (index + 1) * 100 // len(batches)
            progress = min(progress, 99) if index < len(batches) - 1 else 100
            self.send_update(lib, progress=progress, **{kind: chunk})

    def playlist_param(self, lib, playlist, asked):
        """The MediaPlaylist group and the transfer that follows it (or None)."""
        group = []
        for name, (pid, kind) in sorted(PLAYLIST.items(), key=lambda e: e[1][0]):
            if name in playlist and (pid == 0 or pid in asked["playlists"]):
                group.append((pid, encode_value(kind, playlist[name])))
        members = playlist.get("items")
        transfer = None
        if members is not None:
            uid = int(playlist["id"])
            name = lib["uid"].encode("utf-8")
            if asked["content_by_transfer"] and asked["content"]:
                content = self.content_bytes([self.find_item(i) or {"id": i} for i in members], asked["content"])
                transfer = Transfer(self.free_tid(), content, 7, uid, name)
                group.append((PLAYLIST_CONTENT_PARAMETER, b""))
            elif PLAYLIST_ITEMS_PARAMETER in asked["playlists"] or not asked["playlists"]:
                data = b"".join(int(i).to_bytes(8, "big") for i in members)
                transfer = Transfer(self.free_tid(), data, 4, uid, name)
                group.append((PLAYLIST_ITEMS_PARAMETER, bytes([transfer.tid])))
            group.sort(key=lambda p: p[0])
        return group, transfer

    def content_bytes(self, items, asked):
        """A playlist-content (or queue-items) transfer: its 16-byte header and one entry per item."""
        entries = b""
        for item in items:
            group = iap2_message.encode_params(item_params(item, asked))
            entries += (len(group) + 4).to_bytes(2, "big") + (2).to_bytes(2, "big") + group
        return bytes(4) + len(items).to_bytes(4, "big") + bytes(4) + bytes(4) + entries

    def send_update(self, lib, progress=None, items=(), playlists=(), delete_items=(), delete_playlists=(),
                    reset=False):
        asked = self.updates.get(lib["uid"])
        if asked is None:
            return
        params = [(0, encode_value("text", lib["uid"]))]
        if lib.get("revision") is not None:
            params.append((1, encode_value("text", lib["revision"])))
        transfers = []
        for item in items:
            params.append((2, item_params(item, asked["items"] | {0})))
        for playlist in playlists:
            group, transfer = self.playlist_param(lib, playlist, asked)
            params.append((3, group))
            if transfer is not None:
                transfers.append(transfer)
        params += [(4, int(i).to_bytes(8, "big")) for i in delete_items]
        params += [(5, int(i).to_bytes(8, "big")) for i in delete_playlists]
        if reset:
            params.append((6, b""))
        if progress is not None:
            params.append((7, bytes([progress])))
        self.control.send(LIBRARY_UPDATE, params)
        self.emit("library_update_sent", library=lib["uid"], items=len(items), playlists=len(playlists),
                  progress=progress, transfers=[t.tid for t in transfers])
        for transfer in transfers:
            if self.fault == "no-setup":
                self.emit("ft_withheld", id=transfer.tid, type=transfer.file_type)
                continue
            self.setup(transfer)

    def library_change(self, change):
        lib = self.library(change["library"]) if "library" in change else (self.libraries or [None])[0]
        if lib is None:
            raise ValueError("no such library")
        if change.get("reset"):
            lib["items"], lib["playlists"] = [], []
        for key, deleted in (("items", change.get("delete_items", [])), ("playlists", change.get("delete_playlists", []))):
            lib[key] = [e for e in lib.get(key, []) if e["id"] not in deleted]
        for key in ("items", "playlists"):
            for entry in change.get(key, []):
                lib[key] = [e for e in lib.get(key, []) if e["id"] != entry["id"]] + [entry]
        if "revision" in change:
            lib["revision"] = change["revision"]
        self.send_update(lib, progress=100, items=change.get("items", []), playlists=change.get("playlists", []),
                         delete_items=change.get("delete_items", []),
                         delete_playlists=change.get("delete_playlists", []), reset=bool(change.get("reset")))

    # --- now playing ----------------------------------------------------------------------
    def start_now_playing(self, params):
        groups = {}
        extra = {}
        for pid, data in params:
            rc, members = iap2_message.decode_params(data)
            groups[str(pid)] = [m for m, _ in members] if rc == iap2_message.OK else None
            if pid == 1 and rc == iap2_message.OK:
                extra = {str(m): d.hex().upper() for m, d in members if d}
        self.emit("np_start", groups=groups, values=extra, order=[pid for pid, _ in params])
        self.np_asked = (set(groups.get("0") or []), set(groups.get("1") or []), set(groups.get("2") or []))
        self.send_now_playing(item=True, playback=True)

    def playback_params(self, asked, queue_transfer=None):
        s = self.state
        out = [(0, bytes([s["status"] & 0xFF])), (1, s["elapsed"].to_bytes(4, "big")),
               (2, (s["queue_index"] & 0xFFFFFFFF).to_bytes(4, "big")), (3, s["queue_count"].to_bytes(4, "big")),
               (5, bytes([s["shuffle"] & 0xFF])), (6, bytes([s["repeat"] & 0xFF])),
               (12, s["speed"].to_bytes(2, "big")), (13, bytes([s["set_elapsed"]]))]
        if s["app"] is not None:
            out.append((7, encode_value("text", s["app"])))
        if s["radio"] is not None:
            out.append((10, encode_value("text", s["radio"])))
            out.append((11, int(s["radio_id"]).to_bytes(8, "big")))
        out.append((14, bytes([1 if s["queue"] in ("uids", "items") else 0])))
        if queue_transfer is not None:
            if queue_transfer.file_type == 3:
                out.append((15, bytes([queue_transfer.tid])))
            else:
                out.append((17, b""))
        if s["bundle"] is not None:
            out.append((16, encode_value("text", s["bundle"])))
        out = [p for p in out if p[0] in asked]
        out.sort(key=lambda p: p[0])
        return out

    def send_now_playing(self, item=False, playback=False, queue=False):
        if self.np_asked is None:
            return
        item_asked, playback_asked, queue_asked = self.np_asked
        params = []
        cover = None
        if item and self.track is not None:
            artwork_id = None
            if self.track_artwork and os.path.exists(self.track_artwork):
                artwork_id = self.cover_tid()
                with open(self.track_artwork, "rb") as f:
                    cover = Transfer(artwork_id, f.read(), 2, int(self.track["id"]))
            params.append((0, item_params(self.track, item_asked, artwork_id)))
        queue_transfer = None
        if queue and self.state["queue"] in ("uids", "items"):
            _, version = self.ft_session()
            members = self.libraries[0].get("items", []) if self.libraries else []
            if self.state["queue"] == "uids":
                data = b"".join(int(m["id"]).to_bytes(8, "big") for m in members)
                queue_transfer = Transfer(self.free_tid(), data, 3)
            elif version == 2:
                queue_transfer = Transfer(self.free_tid(), self.content_bytes(members, queue_asked or None), 6)
        if playback or queue:
            params.append((1, self.playback_params(playback_asked, queue_transfer)))
        if not params:
            return
        if cover is not None and self.fault == "setup-first":
            self.setup(cover)
            cover = None
        self.control.send(NOW_PLAYING_UPDATE, params)
        self.emit("np_sent", track=self.track["id"] if self.track else None, status=self.state["status"],
                  artwork=cover.tid if cover else None)
        for transfer in (cover, queue_transfer):
            if transfer is not None:
                self.setup(transfer)

    # --- play commands ------------------------------------------------------------------
    def play_command(self, message_id, params):
        values = {}
        for pid, data in params:
            values.setdefault(pid, data)

        def number(pid):
            return int.from_bytes(values[pid], "big") if pid in values else None

        def text(pid):
            return values[pid].split(b"\x00")[0].decode("utf-8", "replace") if pid in values else None

        event = {"id": "0x%04X" % message_id, "params": [pid for pid, _ in params]}
        target = None
        if message_id == PLAY_CURRENT_SELECTION:
            event["library"] = text(0)
        elif message_id == PLAY_ITEMS:
            data = values.get(0, b"")
            event["items"] = [int.from_bytes(data[i:i + 8], "big") for i in range(0, len(data) - 7, 8)]
            event["start_index"], event["library"] = number(1), text(2)
            if event["items"]:
                target = event["items"][min(event["start_index"] or 0, len(event["items"]) - 1)]
        elif message_id == PLAY_COLLECTION:
            event.update(collection=number(0), type=number(1), start_index=number(2), library=text(3),
                         start_item=number(4))
            target = event["start_item"]
            if target is None:
                members = self.collection(event["library"], event["collection"])
                index = event["start_index"] or 0
                target = members[index] if 0 <= index < len(members) else (members[0] if members else None)
        elif message_id == PLAY_SPECIAL:
            event.update(library=text(0), all_songs=1 in values, radio=number(2))
            lib = self.library(event["library"] or "")
            if lib and lib.get("items"):
                target = lib["items"][0]["id"]
        self.emit("play_command", **event)
        if target is not None and self.find_item(target) is not None:
            self.select(target)
        self.state["status"] = STATES["playing"]
        self.send_now_playing(item=target is not None, playback=True)

    def set_now_playing_information(self, params):
        values = {}
        for pid, data in params:
            values.setdefault(pid, data)
        elapsed = int.from_bytes(values[0], "big") if len(values.get(0, b"")) == 4 else None
        index = int.from_bytes(values[1], "big") if len(values.get(1, b"")) == 4 else None
        self.emit("np_set", params=[pid for pid, _ in params], elapsed=elapsed, queue_index=index)
        items = self.libraries[0].get("items", []) if self.libraries else []
        moved = index is not None and 0 <= index < len(items)
        if moved:
            self.select(items[index]["id"])
        if elapsed is not None:
            self.state["elapsed"] = elapsed
        self.send_now_playing(item=moved, playback=True)

    def collection(self, uid, collection):
        lib = self.library(uid or "")
        if lib is None:
            return []
        for playlist in lib.get("playlists", []):
            if playlist["id"] == collection:
                return list(playlist.get("items", []))
        for key in ("album_id", "artist_id", "album_artist_id", "genre_id", "composer_id"):
            members = [i["id"] for i in lib.get("items", []) if i.get(key) == collection]
            if members:
                return members
        return []

    # --- the device's dispatch ---------------------------------------------------------------
    def message(self, message_id, params):
        """True when the message was one of this module's."""
        if message_id == START_LIBRARY_INFORMATION:
            self.information = True
            self.emit("library_information_start")
            self.send_information()
        elif message_id == STOP_LIBRARY_INFORMATION:
            self.information = False
            self.updates.clear()
            self.emit("library_information_stop")
        elif message_id == START_LIBRARY_UPDATES:
            self.start_updates(params)
        elif message_id == STOP_LIBRARY_UPDATES:
            uid = dict(params).get(0, b"").split(b"\x00")[0].decode("utf-8", "replace")
            self.updates.pop(uid, None)
            self.emit("library_updates_stop", library=uid, params=[pid for pid, _ in params])
        elif message_id in (PLAY_CURRENT_SELECTION, PLAY_ITEMS, PLAY_COLLECTION, PLAY_SPECIAL):
            self.play_command(message_id, params)
        elif message_id == START_NOW_PLAYING:
            self.start_now_playing(params)
        elif message_id == SET_NOW_PLAYING_INFORMATION:
            self.set_now_playing_information(params)
        elif message_id == STOP_NOW_PLAYING:
            self.np_asked = None
            self.emit("np_stop")
        else:
            return False
        return True

    def command(self, verb, rest):
        words = rest.split()
        s = self.state
        if verb == "library-change":
            self.library_change(json.loads(rest))
        elif verb == "np":
            self.select(words[0])
            self.send_now_playing(item=True, playback=True)
        elif verb == "np-state":
            s["status"] = STATES[words[0]] if words[0] in STATES else int(words[0], 0)
            self.send_now_playing(playback=True)
        elif verb == "np-elapsed":
            s["elapsed"] = int(words[0], 0)
            self.send_now_playing(playback=True)
        elif verb in ("np-shuffle", "np-repeat"):
            s[verb[3:]] = int(words[0], 0)
            self.send_now_playing(playback=True)
        elif verb == "np-app":
            s["app"], s["bundle"] = words[0], words[1]
            self.send_now_playing(playback=True)
        elif verb == "np-radio":
            s["radio"], s["radio_id"] = words[0], int(words[1], 0)
            self.send_now_playing(playback=True)
        elif verb == "np-artwork":
            self.track_artwork = None if words[0] == "none" else self.artwork_path(words[0])
            self.send_now_playing(item=True)
        elif verb == "np-queue":
            if words[0] not in ("uids", "items", "empty"):
                raise ValueError("np-queue uids|items|empty")
            s["queue"] = words[0]
            if words[0] == "empty":
                s["queue_count"], s["queue_index"] = 0, -1
            self.send_now_playing(queue=True)
        elif verb == "ft-fault":
            if words[0] not in ("cancel", "size", "pause", "setup-first", "no-setup", "none"):
                raise ValueError("ft-fault cancel|size|pause|setup-first|no-setup|none")
            self.fault = words[0]
        else:
            return False
        return True


COMMANDS = ("library-change", "np", "np-state", "np-elapsed", "np-shuffle", "np-repeat", "np-app", "np-radio",
            "np-artwork", "np-queue", "ft-fault")


def add_arguments(parser):
    parser.add_argument("--library-batch", type=int, default=50, help="items (or playlists) per MediaLibraryUpdate")
    parser.add_argument("--artwork-dir", help="folder of the items' artwork files (default: the library file's)")
    parser.add_argument("--np-artwork-id", type=int, default=200, help="file-transfer identifier of the cover art")
    parser.add_argument("--ft-piece", type=int, default=0,
                        help="bytes per file-transfer datagram (default: what one link payload carries)")
