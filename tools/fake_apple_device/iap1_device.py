"""The fake Apple device as an iAP1 device (--iap1-device <json>): it
answers the accessory's identification (IDPS, or IdentifyDeviceLingoes
when it refuses StartIDPS), its device-information and remote-UI queries,
and authenticates the accessory: it asks for the certificate, loads it
with python3-cryptography, sends a challenge and verifies the signature.
Written from the iAP1 wire tables; it shares nothing with the head unit.

The device file (JSON; every key optional):
  {"name": "Desk iPod", "serial": "DESK0001", "software_version": [7, 1, 2],
   "max_payload": 506,                 # or {"ack": 4} / {"ack": 16}
   "idps": true,                       # false: StartIDPS acknowledged with 4
   "lingoes": {"0": {"options": "0x802000", "version": [1, 9]},
               "3": {"options": "0", "version": [1, 5]},
               "4": {"options": "0x2", "version": [1, 14]},
               "10": {"refuse": 4}},   # refused lingoes: GetiPodOptionsForLingo with 4
   "tokens": {"0x01": 3},              # FID subtype -> status of its acknowledgement
   "busy_lingoes": [3],                # listed when the IdentifyToken is refused with 4
   "identify_status": 0,               # IdentifyDeviceLingoes acknowledgement
   "event_notifications": "0x804",     # or {"ack": 4}
   "remote_events_refused": ["0x40000"],  # bits whose presence is refused with 4
   "play_status_one_byte": false,      # four-byte SetPlayStatusChangeNotification refused with 4
   "ui_mode": 0, "extended_mode": 1,
   "power_status": 0,                  # acknowledgement of the power commands
   "play_status": {"length": 240000, "position": 1000, "state": 1},
   "now_playing": {"count": 9, "index": 3}, "repeat": 0, "shuffle": 0,
   "itunes_db": {"0": "0x0102030405060708", "1": [1, 2, 3, 4, 5, 600], "2": 20,
                 "3": {"refuse": 4}},
   "artwork_formats": [[1, 2, 320, 320]], "artwork_times": [0, 5000],
                                       # [format id, pixel format, width, height]
   "auth": {"section_status": {"1": 0}, "status": null, "challenge_bytes": 20},
   "request_identify": 1,              # StartIDPS of the first n connections answered with RequestIdentify
   "withhold": ["0:0x17", "4:0x29"]}   # requests never answered (lingo:command), to hold the accessory waiting

The now-playing list: "now_playing": {"index": 1, "tracks": [{"title": "One",
"artist": "A", "album": "B", "genre": "G", "composer": "C", "duration": 200000,
"uid": "0x0102030405060708", "caps": "0x2005", "chapters": [{"start": 0,
"name": "Intro"}, ...], "track_number": 1, "disc_number": 1,
"date": "2011-06-05T14:03:09" (or "year": 1999), "rating": 80,
"bit_rate": 256}, ...]}: GetPlayStatus answers the current track's
duration, GetNumPlayingTracks the list's length ("count" overrides it),
GetCurrentPlayingTrackIndex "index", and GetPBTrackInfo one RetPBTrackInfo
packet per entry, every requested type in ascending order (chapter times
and names once per chapter); GetIndexedPlayingTrackTitle, ArtistName and
AlbumName the track's texts; GetUIDTrackInfo a now-playing or library
track's by UID, one RetUIDTrackInfo per type (an unknown UID refused with
status 4). A track's artwork, per format id:
"artwork": {"1": {"pixels": "@/path/rows.raw" or hex, "row_size": 8}}
(the descriptor made from the format's pixel format, width and height;
row size 2 x width unless given) or {"1": {"raw": hex or "@file"}} (the
data as they stand, a bad descriptor among them). GetTrackArtworkData
(now-playing index) and GetArtworkData (by UID, or by index into the same
list, or with a library by database index into its selection; "@" files
relative to the library's folder too) send them in sections of the maximum payload and emit iap1_artwork
{command, tid, bytes, sections}; a track without artwork in that format is
refused with status 4. Without "tracks", GetPBTrackInfo and
GetIndexedPlayingTrackInfo/Title/ArtistName/AlbumName are refused with
status 4 (bad parameter): the device describes no now-playing track.

With a library (--library <json>, iap1_library.py) the database commands
walk its selection and answer its counts, records and track information.

Playback commands change the device's play state and send its
notifications (iap1_playback.py; event iap1_play).

Database and playback commands (PlayControl, SelectDBRecord, SetRepeat,
SetShuffle, SetCurrentPlayingTrack, PrepareUIDList, ...) are acknowledged
with status 0, or with "command_status": {"0x29": 4} per command id; the
recording has their bytes.

The accessory services typed into standard input are iap1_services.py's.

Events: iap1_certificate {bytes, sections, last_index, subject, sha256},
iap1_signature {verified, bytes}, iap1_accessory_info {type, ok, value},
iap1_withheld {lingo, command, tid, payload}, iap1_artwork {command, tid,
bytes, sections}, iap1_cancel {lingo, command, tid} (a CancelCommand,
acknowledged with 0).
"""

import hashlib
import json
import os

import iap1_library
import iap1_playback
import iap1_services
import iap_wire

GENERAL = 0x00
DISPLAY_REMOTE = 0x03
EXTENDED = 0x04
PRODUCTS_ASKING_TWICE = (0x1261, 0x1263)
# GetAccessoryInfo types a device without IDPS asks once authenticated.
INFO_TYPES = (0x00, 0x01, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09)


# Database and playback commands the device acknowledges (Extended lingo).
PLAYBACK_COMMANDS = (0x0004, 0x000B, 0x0016, 0x0017, 0x0028, 0x0029, 0x002E, 0x0031, 0x0037, 0x003B, 0x0044, 0x0045,
                     0x004A, 0x004B)
_TRACK_TEXTS = {1: "title", 2: "artist", 3: "album", 4: "genre", 5: "composer", 12: "description"}


def _track_entries(track, kind):
    """The data of a track's entries of one information type."""
    def text(value):
        return (value or "").encode() + b"\0"

    chapters = track.get("chapters", [])
    if kind in _TRACK_TEXTS:
        return [text(track.get(_TRACK_TEXTS[kind]))]
    if kind == 0:
        # Without "caps" the library's kinds: audiobook bit 0, podcast episode bit 4.
        default = {"audiobook": 0x1, "podcast": 0x10}.get(track.get("kind"), 0)
        return [_number(track.get("caps"), default).to_bytes(4, "big")]
    if kind == 6:
        return [_number(track.get("duration"), 0).to_bytes(4, "big")]
    if kind == 7:
        return [_number(track.get("uid"), 0).to_bytes(8, "big")]
    if kind == 8:
        return [len(chapters).to_bytes(2, "big")]
    if kind == 9:
        return [i.to_bytes(2, "big") + _number(ch.get("start"), 0).to_bytes(4, "big") for i, ch in enumerate(chapters)]
    if kind == 10:
        return [i.to_bytes(2, "big") + text(ch.get("name")) for i, ch in enumerate(chapters)]
    if kind == 11:
        return [bytes(4) + text(track.get("lyrics"))]
    if kind == 13:
        return [_number(track.get("track_number"), 0).to_bytes(2, "big")]
    if kind == 14:
        return [_number(track.get("disc_number"), 0).to_bytes(2, "big")]
    if kind in (17, 18):
        date = track.get("date") if kind == 17 else None
        if not date:
            return [] if kind == 17 and "year" in track else [bytes(7)]
        day, time_of_day = date.split("T")
        year, month, mday = (int(x) for x in day.split("-"))
        hours, minutes, seconds = (int(x) for x in time_of_day.split(":"))
        return [bytes([seconds, minutes, hours, mday, month]) + year.to_bytes(2, "big")]
    if kind == 19:
        return [_number(track.get("year"), 0).to_bytes(2, "big")] if "year" in track or not track.get("date") else []
    if kind in (15, 16, 25, 26):
        return [_number(track.get("bit_rate") if kind == 25 else 0, 0).to_bytes(4, "big")]
    if kind in (20, 23):
        return [bytes([_number(track.get("rating") if kind == 20 else 0, 0)])]
    if kind in (22, 24):
        return [bytes(2)]
    if kind == 21:
        return [b"\0"]
    if kind == 27:
        return [bytes(8)]
    return [b""]  # types 28 to 31 carry no data


def _number(value, default=0):
    if value is None:
        return default
    return int(value, 0) if isinstance(value, str) else int(value)


class Iap1Device:
    def __init__(self, path, product_id, emit, library=None):
        with open(path) as f:
            self.spec = json.load(f)
        self.library = None
        self.library_dir = os.path.dirname(os.path.abspath(library)) if library else None
        if library:
            with open(library) as f:
                self.library = iap1_library.Iap1Library(json.load(f), emit, self._play)
        self.product_id = product_id
        self.emit = emit
        self.sections = {}
        self.last_index = None
        self.certificate = None
        self.challenge = None
        self.full_identifies = 0
        self.asked_again = False
        self.info_asked = False
        self.ui_mode = _number(self.spec.get("ui_mode"), 0)
        self.services = iap1_services.Iap1Services(emit)
        self.playback = iap1_playback.Iap1Playback(self.spec, emit)
        self.idps_starts = 0
        self.withheld = set()
        for entry in self.spec.get("withhold", []):
            lingo, command = entry.split(":")
            self.withheld.add((_number(lingo), _number(command)))

    def _play(self, tracks, index):
        self.spec["now_playing"] = {"tracks": tracks, "index": index}

    # --- sending ---------------------------------------------------------------
    def _answer(self, device, packet, command, payload, lingo=GENERAL):
        tid = device.iap1.tid(packet.get("tid"))
        device.send(iap_wire.IAP1Packet(lingo, command, bytes(payload), tid).encode())

    def _ack(self, device, packet, status):
        lingo, command = packet["lingo"], packet["command"]
        if lingo == EXTENDED:
            self._answer(device, packet, 0x0001, [status, command >> 8, command & 0xFF], EXTENDED)
        else:
            self._answer(device, packet, 0x02 if lingo == GENERAL else 0x00, [status, command & 0xFF], lingo)

    def _ask(self, device, command, payload=b""):
        device.send(iap_wire.IAP1Packet(GENERAL, command, bytes(payload), device.iap1.own_tid()).encode())

    # --- the accessory's packets -----------------------------------------------
    def handle(self, packet, device):
        """Answers one decoded accessory packet; False when it is none of ours."""
        if packet.get("codec") != "iap1":
            return False
        payload = bytes.fromhex(packet.get("payload", ""))

        def answer(lingo, command, body):
            self._answer(device, packet, command, body, lingo)

        if (packet["lingo"], packet["command"]) in self.withheld:
            self.emit("iap1_withheld", lingo=packet["lingo"], command=packet["command"], tid=packet.get("tid"),
                      payload=packet.get("payload", ""))
            return True
        if self.services.handle(packet, payload, device, answer):
            return True
        handler = {GENERAL: self._general, DISPLAY_REMOTE: self._display_remote,
                   EXTENDED: self._extended}.get(packet["lingo"])
        return bool(handler and handler(packet, payload, device))

    def _general(self, packet, p, device):
        s = self.spec
        c = packet["command"]
        if c == 0x38:  # StartIDPS
            self.idps_starts += 1
            if self.idps_starts <= _number(s.get("request_identify"), 0):
                self._ask(device, 0x00)  # RequestIdentify: the accessory starts over
                return True
            self._ack(device, packet, 0 if s.get("idps", True) else 4)
        elif c == 0x11:  # RequestTransportMaxPayloadSize
            size = s.get("max_payload", 506)
            if isinstance(size, dict):
                self._ack(device, packet, _number(size.get("ack"), 4))
            else:
                self._answer(device, packet, 0x12, _number(size).to_bytes(2, "big"))
            if not s.get("idps", True) and not self.info_asked:
                # The first GetAccessoryInfo, which the accessory leaves unanswered.
                self.info_asked = True
                self._ask(device, 0x27, [0x01])
        elif c == 0x4B and len(p) == 1:  # GetiPodOptionsForLingo
            lingo = self.spec.get("lingoes", {}).get(str(p[0]))
            if lingo is None or "refuse" in lingo:
                self._ack(device, packet, _number((lingo or {}).get("refuse"), 4))
            else:
                self._answer(device, packet, 0x4C, bytes([p[0]]) + _number(lingo.get("options")).to_bytes(8, "big"))
        elif c == 0x39:  # SetFIDTokenValues
            self._answer(device, packet, 0x3A, self._token_acks(p))
        elif c == 0x3B:  # EndIDPS
            self._answer(device, packet, 0x3C, [0])
            self._ask(device, 0x14)
        elif c == 0x13:  # IdentifyDeviceLingoes
            status = _number(s.get("identify_status"), 0)
            self._ack(device, packet, status)
            full = len(p) == 12 and p[:4] != b"\x00\x00\x00\x01"
            if full and status == 0:
                self.full_identifies += 1
                twice = self.product_id in PRODUCTS_ASKING_TWICE
                if self.full_identifies == 1 or (twice and self.full_identifies == 2):
                    self._ask(device, 0x14)
        elif c == 0x09:  # RequestiPodSoftwareVersion
            self._answer(device, packet, 0x0A, s.get("software_version", [7, 1, 2]))
            if s.get("idps", True) and self.product_id in PRODUCTS_ASKING_TWICE and not self.asked_again:
                self.asked_again = True
                self._ask(device, 0x14)  # the first request went unanswered
        elif c == 0x07:
            self._answer(device, packet, 0x08, s.get("name", "Desk iPod").encode() + b"\0")
        elif c == 0x0B:
            self._answer(device, packet, 0x0C, s.get("serial", "DESK0001").encode() + b"\0")
        elif c == 0x50 and len(p) == 5:  # CancelCommand: nothing of the request is left to send
            self.emit("iap1_cancel", lingo=p[0], command=int.from_bytes(p[1:3], "big"),
                      tid=int.from_bytes(p[3:5], "big"))
            self._ack(device, packet, 0)
        elif c == 0x0F and len(p) == 1:  # RequestLingoProtocolVersion
            version = self.spec.get("lingoes", {}).get(str(p[0]), {}).get("version", [1, 0])
            self._answer(device, packet, 0x10, [p[0], version[0], version[1]])
        elif c == 0x4F:  # GetSupportedEventNotification
            mask = s.get("event_notifications", "0x804")
            if isinstance(mask, dict):
                self._ack(device, packet, _number(mask.get("ack"), 4))
            else:
                self._answer(device, packet, 0x51, _number(mask).to_bytes(8, "big"))
        elif c in (0x49, 0x05):  # SetEventNotification, EnterExtendedInterfaceMode
            self._ack(device, packet, 0)
        elif c == 0x03:  # RequestExtendedInterfaceMode
            self._answer(device, packet, 0x04, [_number(s.get("extended_mode"), 1)])
        elif c == 0x35:
            self._answer(device, packet, 0x36, [self.ui_mode])
        elif c == 0x37 and len(p) == 1:
            self.ui_mode = p[0]
            self._ack(device, packet, 0)
        elif c in (0x54, 0x56):  # SetAvailableCurrent, SetInternalBatteryChargingState
            self._ack(device, packet, _number(s.get("power_status"), 0))
        elif c == 0x15:  # RetAccessoryAuthenticationInfo
            self._section(packet, p, device)
        elif c == 0x18:  # RetAccessoryAuthenticationSignature
            self._signature(packet, p, device)
        elif c == 0x28:  # RetAccessoryInfo
            self._accessory_info(p)
        else:
            return False
        return True

    def _token_acks(self, p):
        statuses = {_number(k): _number(v) for k, v in self.spec.get("tokens", {}).items()}
        acks = bytearray([p[0] if p else 0])
        at = 1
        while at + 2 < len(p):
            subtype = p[at + 2]
            status = statuses.get(subtype, 0)
            ack = bytes([0x00, subtype, status])
            if subtype == 0x00 and status == 4:
                ack += bytes(self.spec.get("busy_lingoes", []))
            acks += bytes([len(ack)]) + ack
            at += p[at] + 1
        return bytes(acks)

    def _display_remote(self, packet, p, device):
        if self.playback.handle(DISPLAY_REMOTE, packet["command"], p, device,
                                lambda status: self._ack(device, packet, status)):
            return True
        if packet["command"] != 0x08 or len(p) != 4:
            return False
        mask = int.from_bytes(p, "big")
        refused = [_number(b) for b in self.spec.get("remote_events_refused", [])]
        self._ack(device, packet, 4 if any(mask & bit for bit in refused) else 0)
        return True

    def _extended(self, packet, p, device):
        s = self.spec
        c = packet["command"]
        status = s.get("play_status", {})
        playing = s.get("now_playing", {})
        tracks = playing.get("tracks")
        current = None
        if tracks:
            index = _number(playing.get("index"), 0)
            current = tracks[index] if 0 <= index < len(tracks) else None

        def answer(command, payload):
            self._answer(device, packet, command, payload, EXTENDED)

        handled = self.library.handle(c, p, lambda command, body: answer(command, body),
                                      lambda status: self._ack(device, packet, status)) if self.library else False
        if handled == "track_info":
            self._track_info(device, packet, self.library.selected_tracks(), p, 0x0041)
            return True
        if handled or self.playback.handle(EXTENDED, c, p, device, lambda status: self._ack(device, packet, status)):
            return True
        if c == 0x001C:
            length = _number(current.get("duration"), 240000) if current else _number(status.get("length"), 240000)
            answer(0x001D, length.to_bytes(4, "big")
                   + _number(status.get("position"), 0).to_bytes(4, "big") + bytes([_number(status.get("state"), 0)]))
        elif c == 0x0035:
            answer(0x0036, _number(playing.get("count"), len(tracks or [])).to_bytes(4, "big"))
        elif c == 0x001E:
            answer(0x001F, _number(playing.get("index"), 0).to_bytes(4, "big"))
        elif c == 0x002F:
            answer(0x0030, [_number(s.get("repeat"), 0)])
        elif c == 0x002C:
            answer(0x002D, [_number(s.get("shuffle"), 0)])
        elif c == 0x0026:  # SetPlayStatusChangeNotification
            self._ack(device, packet, 4 if s.get("play_status_one_byte") and len(p) == 4 else 0)
        elif c == 0x003C and len(p) == 1:  # GetDBiTunesInfo
            value = s.get("itunes_db", {}).get(str(p[0]))
            if value is None or isinstance(value, dict):
                self._ack(device, packet, _number((value or {}).get("refuse"), 4))
            elif p[0] == 0:
                answer(0x003D, bytes([0]) + _number(value).to_bytes(8, "big"))
            elif p[0] == 1:
                answer(0x003D, bytes([1] + list(value[:5])) + int(value[5]).to_bytes(2, "big"))
            else:
                answer(0x003D, bytes([p[0]]) + _number(value).to_bytes(4, "big"))
        elif c == 0x000E:
            body = b""
            for fid, pixel, width, height in s.get("artwork_formats", []):
                body += fid.to_bytes(2, "big") + bytes([pixel]) + width.to_bytes(2, "big") + height.to_bytes(2, "big")
            answer(0x000F, body)
        elif c == 0x004C:
            answer(0x004D, b"".join(int(t).to_bytes(4, "big") for t in s.get("artwork_times", [])))
        elif c == 0x0042 and tracks and len(p) == 12:
            self._track_info(device, packet, tracks, p)
        elif c == 0x003E and len(p) == 12:  # GetUIDTrackInfo
            self._uid_track_info(device, packet, p)
        elif c == 0x0010 and len(p) == 10:  # GetTrackArtworkData (now-playing index)
            index, fid = int.from_bytes(p[0:4], "big"), int.from_bytes(p[4:6], "big")
            track = tracks[index] if tracks and 0 <= index < len(tracks) else None
            self._send_artwork(device, packet, self._artwork_of(track, fid), 0x0011, None)
        elif c == 0x004E and len(p) in (11, 15):  # GetArtworkData by index or by UID
            if len(p) == 15:
                uid, fid = int.from_bytes(p[1:9], "big"), int.from_bytes(p[9:11], "big")
                track = self._track_of_uid(uid)
            else:
                index, fid = int.from_bytes(p[1:5], "big"), int.from_bytes(p[5:7], "big")
                # Selector 2 with a library: its selected tracks' database index.
                listed = self.library.selected_tracks() if self.library and p[0] == 2 else tracks
                track = listed[index] if listed and 0 <= index < len(listed) else None
            self._send_artwork(device, packet, self._artwork_of(track, fid), 0x004F, p[:-6])
        elif c in (0x0020, 0x0022, 0x0024) and tracks and len(p) == 4:
            # GetIndexedPlayingTrackTitle, ArtistName, AlbumName.
            index = int.from_bytes(p, "big")
            if not 0 <= index < len(tracks):
                self._ack(device, packet, 4)
            else:
                key = {0x0020: "title", 0x0022: "artist", 0x0024: "album"}[c]
                answer(c + 1, (tracks[index].get(key) or "").encode() + b"\0")
        elif c in PLAYBACK_COMMANDS:
            statuses = {_number(k): _number(v) for k, v in s.get("command_status", {}).items()}
            self._ack(device, packet, statuses.get(c, 0))
        elif c in (0x0042, 0x000C, 0x0020, 0x0022, 0x0024):
            # GetPBTrackInfo and the older indexed track commands: this
            # device describes no now-playing track.
            self._ack(device, packet, 4)
        else:
            return False
        return True

    def _artwork_of(self, track, fid):
        """The artwork data of a track in format fid as the device sends
        them (descriptor and rows), or None when it has none."""
        art = (track or {}).get("artwork", {}).get(str(fid))
        if art is None:
            return None

        def load(value):
            if value.startswith("@"):
                path = value[1:]
                # A library's files may be named relative to the library.
                if not os.path.isabs(path) and not os.path.exists(path) and self.library_dir:
                    path = os.path.join(self.library_dir, path)
                with open(path, "rb") as f:
                    return f.read()
            return bytes.fromhex(value)

        if "raw" in art:
            return load(art["raw"])
        formats = {f[0]: f for f in self.spec.get("artwork_formats", [])}
        _, pixel, width, height = formats.get(fid, (fid, 2, 0, 0))
        row = _number(art.get("row_size"), 2 * width)
        return (bytes([pixel]) + width.to_bytes(2, "big") + height.to_bytes(2, "big") + bytes(8)
                + row.to_bytes(4, "big") + load(art.get("pixels", "")))

    def _send_artwork(self, device, packet, data, answer, head):
        """data in sections of the maximum payload: RetTrackArtworkData
        (section index), or RetArtworkData (section and last index, the
        request's selector and id in front of the first; on 0x1266/0x1267
        the later sections carry the section index alone). No data: the
        request is refused with status 4."""
        if data is None:
            self._ack(device, packet, 4)
            return
        size = self.spec.get("max_payload", 506)
        size = (size if isinstance(size, int) else 506) - 8
        chunks = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
        last = len(chunks) - 1
        for number, chunk in enumerate(chunks):
            front = number.to_bytes(2, "big")
            if head is not None and (number == 0 or self.product_id not in (0x1266, 0x1267)):
                front += last.to_bytes(2, "big")
            if head is not None and number == 0:
                front += bytes(head)
            self._answer(device, packet, answer, front + chunk, EXTENDED)
        self.emit("iap1_artwork", command=packet["command"], tid=packet.get("tid"), bytes=len(data),
                  sections=len(chunks))

    def _track_of_uid(self, uid):
        """The now-playing or library track with uid, or None."""
        pools = [self.spec.get("now_playing", {}).get("tracks") or []]
        if self.library:
            pools += [self.library.spec.get("tracks", []), self.library.spec.get("videos", [])]
        return next((t for pool in pools for t in pool if _number(t.get("uid"), 0) == uid), None)

    def _uid_track_info(self, device, packet, p):
        """RetUIDTrackInfo: one packet per requested type in ascending
        order, the UID in front; an unknown UID is refused with status 4."""
        uid = int.from_bytes(p[0:8], "big")
        track = self._track_of_uid(uid)
        if track is None:
            self._ack(device, packet, 4)
            return
        mask = int.from_bytes(p[8:12], "little")
        for kind in range(32):
            if mask & (1 << kind):
                for data in _track_entries(track, kind):
                    self._answer(device, packet, 0x003F, p[0:8] + bytes([kind]) + data, EXTENDED)

    def _track_info(self, device, packet, tracks, p, reply=0x0043):
        start, count = int.from_bytes(p[0:4], "big"), int.from_bytes(p[4:8], "big")
        mask = int.from_bytes(p[8:12], "little")
        end = start + count
        if reply == 0x0041:
            end = min(end, len(tracks))  # the database's tracks: no more than it has
        for index in range(start, end):
            track = tracks[index] if 0 <= index < len(tracks) else {}
            for kind in range(32):
                if not mask & (1 << kind):
                    continue
                for data in _track_entries(track, kind):
                    self._answer(device, packet, reply, index.to_bytes(4, "big") + bytes([kind]) + data, EXTENDED)

    # --- authentication ----------------------------------------------------------
    def _section(self, packet, p, device):
        if len(p) < 4:
            self._answer(device, packet, 0x16, [1])
            return
        index, last = p[2], p[3]
        status = _number(self.spec.get("auth", {}).get("section_status", {}).get(str(index)), 0)
        self._answer(device, packet, 0x16, [status])
        if status:
            return
        self.sections[index] = p[4:]
        self.last_index = last
        if index != last or len(self.sections) != last + 1:
            return
        data = b"".join(self.sections[i] for i in range(last + 1))
        event = {"bytes": len(data), "sections": last + 1, "last_index": last,
                 "section_bytes": [len(self.sections[i]) for i in range(last + 1)],
                 "sha256": hashlib.sha256(data).hexdigest()}
        try:
            from cryptography import x509
            self.certificate = x509.load_der_x509_certificate(data)
            event["subject"] = self.certificate.subject.rfc4514_string()
        except ValueError as error:
            event["error"] = str(error)
        self.emit("iap1_certificate", **event)
        self.sections = {}
        if self.certificate is not None:
            size = _number(self.spec.get("auth", {}).get("challenge_bytes"), 20)
            self.challenge = os.urandom(size)
            self._ask(device, 0x17, self.challenge + b"\x01")

    def _signature(self, packet, p, device):
        verified = False
        if self.certificate is not None and self.challenge is not None and p:
            from cryptography.exceptions import InvalidSignature
            from cryptography.hazmat.primitives import hashes
            from cryptography.hazmat.primitives.asymmetric import padding
            try:
                self.certificate.public_key().verify(bytes(p), self.challenge, padding.PKCS1v15(), hashes.SHA1())
                verified = True
            except (InvalidSignature, ValueError, TypeError):
                verified = False
        self.emit("iap1_signature", verified=verified, bytes=len(p))
        scripted = self.spec.get("auth", {}).get("status")
        status = _number(scripted) if scripted is not None else (0 if verified else 1)
        self._ask(device, 0x19, [status])
        if not self.spec.get("idps", True) and status == 0:
            # Authenticated: a device without IDPS now learns the accessory.
            for info_type in INFO_TYPES:
                self._ask(device, 0x27, [info_type])

    def _accessory_info(self, p):
        if not p:
            self.emit("iap1_accessory_info", type=None, ok=False, value="")
            return
        kind, value = p[0], p[1:]
        if kind in (0x01, 0x06, 0x07, 0x08):
            ok = value.endswith(b"\0") and b"\0" not in value[:-1]
            shown = value[:-1].decode("utf-8", "replace") if ok else value.hex()
        else:
            ok = len(value) == {0x00: 4, 0x04: 3, 0x05: 3, 0x09: 2}.get(kind, -1)
            shown = value.hex()
        self.emit("iap1_accessory_info", type=kind, ok=bool(ok), value=shown)
