"""The fake iAP1 device's playback: what PlayControl, SetiPodStateInfo,
SetCurrentPlayingTrack, SetRepeat, SetShuffle, SetAudiobookSpeed,
PrepareUIDList and PlayPreparedUIDList do to the device's play state, and
the notifications a device sends about it. Written from the iAP1 wire
tables; it shares nothing with the head unit.

State (in the device file, changed as the commands arrive):
  "play_status": {"state": 0 stopped | 1 playing | 2 paused, "position": ms},
  "now_playing": {"index": ..., "tracks": [...]}, "repeat": 0 | 1 one | 2 all,
  "shuffle": 0 | 1 tracks | 2 albums, "audiobook_speed": 0 | 0xFF | 1,
  "play_control_status": {"8": 2}   # PlayControl codes acknowledged with a status

PlayControl codes: 1 play/pause, 2 stop, 3 and 8 next track, 4 and 9
previous track, 5 start fast forward, 6 start rewind, 7 end the scan (back
to play), 10 play, 11 pause, others acknowledged without a change. Track
changes emit iap1_now_playing {index, count, title}; every command emits
iap1_play {lingo, command, payload} before it is answered.

Notifications (after the acknowledgement): PlayStatusChangeNotification
(0x0027) item 1 with the new track index and item 6 with the play status
(2 stopped, 5 fast forward, 6 rewind, 7 scan ended, 10 playing, 11
paused); RemoteEventNotification (Display Remote 0x09) 7 shuffle and 8
repeat unless the device's software major version is below 3 (older
devices report no mode changes), 14 the audiobook speed.
"""

import iap_wire

DISPLAY_REMOTE = 0x03
EXTENDED = 0x04
COMMANDS = (0x0029, 0x0037, 0x0031, 0x002E, 0x000B, 0x004A, 0x004B)
_STATUS_OF_STATE = {0: 2, 1: 10, 2: 11}


def _number(value, default=0):
    if value is None:
        return default
    return int(value, 0) if isinstance(value, str) else int(value)


class Iap1Playback:
    def __init__(self, spec, emit):
        self.spec = spec
        self.emit = emit
        self.prepared = []

    # --- helpers -------------------------------------------------------------
    def _status(self):
        return self.spec.setdefault("play_status", {})

    def _playing(self):
        return self.spec.setdefault("now_playing", {})

    def _notify(self, device, lingo, command, payload):
        device.send(iap_wire.IAP1Packet(lingo, command, bytes(payload), device.iap1.own_tid()).encode())

    def _play_state(self, device, status):
        self._notify(device, EXTENDED, 0x0027, [6, status])

    def _track(self, device, index):
        playing = self._playing()
        tracks = playing.get("tracks") or []
        if not 0 <= index < len(tracks):
            return
        playing["index"] = index
        self.emit("iap1_now_playing", index=index, count=len(tracks), title=tracks[index].get("title", ""))
        self._notify(device, EXTENDED, 0x0027, [1] + list(index.to_bytes(4, "big")))

    def _reports_modes(self):
        return _number((self.spec.get("software_version") or [7])[0]) >= 3

    # --- the accessory's commands ----------------------------------------------
    def handle(self, lingo, command, p, device, ack):
        """Carries out one playback command; False for others."""
        if not ((lingo == EXTENDED and command in COMMANDS) or (lingo == DISPLAY_REMOTE and command == 0x0E)):
            return False
        self.emit("iap1_play", lingo=lingo, command=command, payload=p.hex().upper())
        statuses = {_number(k): _number(v) for k, v in self.spec.get("command_status", {}).items()}
        if lingo == EXTENDED and command in statuses:
            ack(statuses[command])
            return True
        if lingo == DISPLAY_REMOTE:
            self._state_info(p, ack)
        elif command == 0x0029 and len(p) == 1:
            self._play_control(p[0], device, ack)
        elif command == 0x0037 and len(p) == 4:
            index = int.from_bytes(p, "big")
            tracks = self._playing().get("tracks") or []
            if index >= len(tracks):
                ack(4)
                return True
            ack(0)
            self._track(device, index)
        elif command in (0x0031, 0x002E) and len(p) >= 1:
            if p[0] > 2:
                ack(4)
                return True
            self.spec["repeat" if command == 0x0031 else "shuffle"] = p[0]
            ack(0)
            if self._reports_modes():
                self._notify(device, DISPLAY_REMOTE, 0x09, [8 if command == 0x0031 else 7, p[0]])
        elif command == 0x000B and len(p) >= 1:
            self.spec["audiobook_speed"] = p[0]
            ack(0)
            self._notify(device, DISPLAY_REMOTE, 0x09, [14, p[0]])
        elif command == 0x004A and len(p) >= 4:
            # Section index, then UIDs; an empty list starts over.
            if int.from_bytes(p[0:2], "big") == 0:
                self.prepared = []
            self.prepared += [p[i:i + 8] for i in range(4, len(p) - 7, 8)]
            ack(0)
        elif command == 0x004B and len(p) == 9:
            uid = int.from_bytes(p[1:9], "big")
            tracks = self._playing().get("tracks") or []
            index = next((i for i, t in enumerate(tracks) if _number(t.get("uid"), 0) == uid), None)
            if p[1:9] not in self.prepared:
                ack(4)
                return True
            ack(0)
            if index is not None:
                self._track(device, index)
        else:
            ack(4)
        return True

    def _state_info(self, p, ack):
        """SetiPodStateInfo: type 0 the track position, 2 the chapter."""
        if len(p) == 5 and p[0] == 0:
            self._status()["position"] = int.from_bytes(p[1:5], "big")
            ack(0)
        elif len(p) == 3 and p[0] == 2:
            self._status()["chapter"] = int.from_bytes(p[1:3], "big")
            ack(0)
        else:
            ack(4)

    def _play_control(self, code, device, ack):
        refused = {_number(k): _number(v) for k, v in self.spec.get("play_control_status", {}).items()}
        if code in refused:
            ack(refused[code])
            return
        status = self._status()
        state = _number(status.get("state"), 0)
        ack(0)
        if code == 1:
            status["state"] = 2 if state == 1 else 1
            self._play_state(device, _STATUS_OF_STATE[status["state"]])
        elif code in (2, 10, 11):
            status["state"] = {2: 0, 10: 1, 11: 2}[code]
            self._play_state(device, _STATUS_OF_STATE[status["state"]])
        elif code in (3, 8, 4, 9):
            index = _number(self._playing().get("index"), 0)
            self._track(device, index + 1 if code in (3, 8) else index - 1)
        elif code in (5, 6):
            self._play_state(device, code)
        elif code == 7:
            status["state"] = 1
            self._play_state(device, 7)
            self._play_state(device, 10)
