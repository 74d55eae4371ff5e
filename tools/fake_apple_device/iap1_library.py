"""The fake Apple device's media library (--library <json>): the database
an iAP1 device lets an accessory walk by selection. Written from the iAP1
wire tables; it shares nothing with the head unit.

The library file (JSON; every key optional):
  {"category_names": ["", "Playlists", "Artists", ...],  # the device's own names
                                      # (position = category); absent: it has none
   "library_name": "Desk Library",    # playlist 0, the whole library
   "tracks": [{"title": "One", "artist": "A", "album": "B", "genre": "G",
               "composer": "C", "uid": "0x...", "caps": "0x0",  # absent: from the kind
               "kind": "audiobook" | "podcast" | "itunesu",
               "podcast": "Show", "course": "Lectures",
               "artwork": {"2": {"pixels": "@cover.rgb565"}}}, ...],  # as in the device file
   "videos": [{"title": "Clip", ...}],           # hierarchy 2
   "playlists": [{"name": "Road", "tracks": [0, 2], "info": 1,
                  "playlists": [{"name": "Inner", "tracks": [1]}]}, ...],
   "genius_mixes": ["Mix"],
   "counts": {"2": 30},               # category counts answered instead of the real ones
   "refuse": {"0x001A": 4}}           # database commands acknowledged with a status instead

The selection: ResetDBSelection (0x0016) and ResetDBSelectionHierarchy
(0x003B, hierarchy 1 audio or 2 video) empty it; SelectDBRecord (0x0017)
narrows it by one record of a category (an artist, an album, a playlist, a
nested playlist ...), 0xFFFFFFFF goes back up one step, an index out of
range is refused with status 4. GetNumberCategorizedDBRecords (0x0018)
counts and RetrieveCategorizedDatabaseRecords (0x001A) lists the records
of a category under the selection, one ReturnCategorizedDatabaseRecord per
record (a range with no record is acknowledged: 0 when empty, else 4);
category 0 lists the device's category names. GetPlaylistInfo (0x0048)
answers a playlist's "info" byte, GetDBTrackInfo (0x0040) the selected
tracks' information one entry per packet. Selecting a record of tracks
(categories 5 and 7) or PlayCurrentSelection (0x0028) makes the tracks the
now-playing list and plays the chosen one: event iap1_now_playing {index,
count, title}. Every database command is emitted as iap1_db {command,
payload}.
"""

TRACK_CATEGORIES = (5, 7, 10)


def _number(value, default=0):
    if value is None:
        return default
    return int(value, 0) if isinstance(value, str) else int(value)


class Iap1Library:
    def __init__(self, spec, emit, play=None):
        self.spec = spec
        self.emit = emit
        self.play = play  # play(tracks, index): the device's new now-playing list
        self.hierarchy = 1
        self.steps = []  # (category, record) pairs selected so far

    # --- the selection -------------------------------------------------------
    def _all_tracks(self):
        return list(self.spec.get("videos" if self.hierarchy == 2 else "tracks", []))

    def _tracks_of(self, playlist):
        tracks = self.spec.get("tracks", [])
        return [tracks[i] for i in playlist.get("tracks", []) if 0 <= i < len(tracks)]

    def _state(self):
        """The selected tracks and the playlists one level below."""
        tracks = self._all_tracks()
        nested = self.spec.get("playlists", [])
        for category, record in self.steps:
            if category == 1:
                if record["index"] > 0:
                    tracks = self._tracks_of(record["value"])
                    nested = record["value"].get("playlists", [])
            elif category == 9:
                tracks = self._tracks_of(record["value"])
                nested = record["value"].get("playlists", [])
            elif category in (2, 3, 4, 6):
                key = {2: "artist", 3: "album", 4: "genre", 6: "composer"}[category]
                tracks = [t for t in tracks if t.get(key) == record["value"]]
            elif category == 8:
                tracks = [t for t in tracks if t.get("podcast") == record["value"]]
            elif category == 11:
                tracks = [t for t in tracks if t.get("course") == record["value"]]
        return tracks, nested

    def records(self, category):
        """(name, value) of each record of category under the selection."""
        tracks, nested = self._state()

        def unique(key, pool):
            seen = []
            for t in pool:
                v = t.get(key)
                if v and v not in seen:
                    seen.append(v)
            return [(v, v) for v in seen]

        if category == 0:
            return [(n, n) for n in self.spec.get("category_names", [])]
        if category == 1:
            top = [(self.spec.get("library_name", "Library"), None)]
            return top + [(p.get("name", ""), p) for p in self.spec.get("playlists", [])]
        if category == 9:
            return [(p.get("name", ""), p) for p in nested]
        if category in (2, 3, 4, 6):
            return unique({2: "artist", 3: "album", 4: "genre", 6: "composer"}[category],
                          [t for t in tracks if t.get("kind") not in ("podcast", "itunesu")])
        if category == 5:
            return [(t.get("title", ""), t) for t in tracks]
        if category == 7:
            return [(t.get("title", ""), t) for t in tracks if t.get("kind") == "audiobook"]
        if category == 8:
            return unique("podcast", tracks)
        if category == 10:
            return [(m, m) for m in self.spec.get("genius_mixes", [])]
        if category == 11:
            return unique("course", tracks)
        return []

    def count(self, category):
        override = self.spec.get("counts", {}).get(str(category))
        return _number(override) if override is not None else len(self.records(category))

    def selected_tracks(self):
        return self._state()[0]

    def _play(self, tracks, index):
        self.emit("iap1_now_playing", index=index, count=len(tracks), title=tracks[index].get("title", ""))
        if self.play:
            self.play(tracks, index)

    # --- the accessory's commands ----------------------------------------------
    def handle(self, command, p, answer, ack):
        """Answers one Extended-lingo database command; False for others."""
        if command not in (0x0016, 0x003B, 0x0017, 0x0018, 0x001A, 0x0048, 0x0040, 0x0028):
            return False
        self.emit("iap1_db", command=command, payload=p.hex().upper())
        refused = {_number(k): _number(v) for k, v in self.spec.get("refuse", {}).items()}
        if command in refused:
            ack(refused[command])
            return True
        if command == 0x0016:
            self.hierarchy, self.steps = 1, []
            ack(0)
        elif command == 0x003B and len(p) == 1:
            if p[0] not in (1, 2):
                ack(4)
            else:
                self.hierarchy, self.steps = p[0], []
                ack(0)
        elif command == 0x0017 and len(p) == 5:
            category, index = p[0], int.from_bytes(p[1:5], "big")
            if index == 0xFFFFFFFF:
                if self.steps:
                    self.steps.pop()
                ack(0)
                return True
            records = self.records(category)
            if index >= len(records):
                ack(4)
                return True
            if category not in TRACK_CATEGORIES:
                self.steps.append((category, {"index": index, "value": records[index][1]}))
            elif category != 10:
                # Selecting a track plays it, in the list of its category.
                self._play([value for _, value in records], index)
            ack(0)
        elif command == 0x0028 and len(p) == 4:
            tracks = self.selected_tracks()
            index = int.from_bytes(p, "big")
            if index >= len(tracks) and index != 0xFFFFFFFF:
                ack(4)
                return True
            self._play(tracks, 0 if index == 0xFFFFFFFF else index)
            ack(0)
        elif command == 0x0018 and len(p) == 1:
            answer(0x0019, self.count(p[0]).to_bytes(4, "big"))
        elif command == 0x001A and len(p) == 9:
            category = p[0]
            start, count = int.from_bytes(p[1:5], "big"), int.from_bytes(p[5:9], "big")
            records = self.records(category)
            chosen = records[start:start + count] if count != 0xFFFFFFFF else records[start:]
            if not chosen:
                ack(0 if count == 0 else 4)
                return True
            for offset, (name, _) in enumerate(chosen):
                answer(0x001B, (start + offset).to_bytes(4, "big") + (name or "").encode() + b"\0")
        elif command == 0x0048 and len(p) == 5:
            index = int.from_bytes(p[1:5], "big")
            playlists = self.spec.get("playlists", [])
            info = _number(playlists[index - 1].get("info"), 0) if 1 <= index <= len(playlists) else 0
            answer(0x0049, index.to_bytes(4, "big") + bytes([info]))
        elif command == 0x0040 and len(p) == 12:
            return "track_info"
        else:
            ack(4)
        return True
