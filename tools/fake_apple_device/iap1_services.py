"""The fake iAP1 device's accessory services, typed into its standard
input: External Accessory sessions, location data, Bluetooth connection
status and accessory status notifications. Written from the iAP1 wire
tables; it shares nothing with the head unit.

Commands:
  eap-open <session> <protocol index>   OpenDataSessionForProtocol (General 0x3F)
  eap-data <session> <hex>|@<file>      iPodDataTransfer (General 0x43), a file in
                                        packets of 500 data bytes
  eap-close <session>                   CloseDataSession (General 0x40)
  eap-ack <status>[*<n>]...             the statuses that the next AccessoryDataTransfer
                                        packets are acknowledged with (then 0), e.g. 0x17*10
  loc-control <type> <value>            SetAccessoryControl (Location 0x05)
  loc-get <type>                        GetAccessoryControl (Location 0x03)
  loc-request <GPGGA,GPRMC,...> [sections]  SetAccessoryData (Location 0x08) in as many
                                        sections (default 1)
  bt-status <AA:BB:CC:DD:EE:FF> <profiles>  iPodNotification type 17
  acc-status <mask>                     SetAccessoryStatusNotification (General 0x46)
  np-burst <count> <tracks>|position [first]  PlayStatusChangeNotification count times at
                                        once: track index changes cycling through 0 to tracks - 1
                                        from index first, or track positions (item 4, 1000 ms
                                        apart from first s)

Events: eap_ack {status, command}, eap_data {session, bytes, total, sha256,
hex (the first 64 bytes)}, eap_dropped {session, status} for a chunk
acknowledged with a status other than 0, loc_ack {status, command},
loc_control {type, value}, nmea {ok, type, fields, sentence, error} for
each AsyncAccessoryData (checked: header 01 80 00 00 00 00, length field
= sentence + 2, CRLF, pynmea2.parse(sentence, check=True)), acc_status
{mask} (RetAccessoryStatusNotification), acc_status_notification {type,
entries: [{hex}], bytes}.
"""

import hashlib

import iap_wire

GENERAL = 0x00
LOCATION = 0x0E
LOCATION_ACK = 0x80
COMMANDS = ("eap-open", "eap-data", "eap-close", "eap-ack", "loc-control", "loc-get", "loc-request", "bt-status",
            "acc-status", "np-burst")
_EAP_CHUNK = 500
_ENTRY_BYTES = 36


def _number(text):
    return int(text, 0)


class Iap1Services:
    def __init__(self, emit):
        self.emit = emit
        self.ack_statuses = []
        self.received = {}  # session -> (bytes, sha256 object)

    # --- commands -----------------------------------------------------------
    def command(self, verb, words, device):
        if verb == "eap-open":
            self._send(device, GENERAL, 0x3F, _number(words[0]).to_bytes(2, "big") + bytes([_number(words[1])]))
        elif verb == "eap-data":
            session = _number(words[0]).to_bytes(2, "big")
            if words[1].startswith("@"):
                with open(words[1][1:], "rb") as f:
                    data = f.read()
                for at in range(0, len(data), _EAP_CHUNK):
                    self._send(device, GENERAL, 0x43, session + data[at:at + _EAP_CHUNK])
            else:
                self._send(device, GENERAL, 0x43, session + (b"" if words[1] == "-" else bytes.fromhex(words[1])))
        elif verb == "eap-close":
            self._send(device, GENERAL, 0x40, _number(words[0]).to_bytes(2, "big"))
        elif verb == "eap-ack":
            for word in words:
                status, _, times = word.partition("*")
                self.ack_statuses += [_number(status)] * (_number(times) if times else 1)
        elif verb == "loc-control":
            self._send(device, LOCATION, 0x05, bytes([_number(words[0])]) + _number(words[1]).to_bytes(8, "big"))
        elif verb == "loc-get":
            self._send(device, LOCATION, 0x03, bytes([_number(words[0])]))
        elif verb == "loc-request":
            self._location_request(device, words[0].encode(), _number(words[1]) if len(words) > 1 else 1)
        elif verb == "bt-status":
            address = bytes(int(part, 16) for part in words[0].split(":"))
            if len(address) != 6:
                raise ValueError("bt-status <AA:BB:CC:DD:EE:FF> <profiles>")
            self._send(device, GENERAL, 0x4A, bytes([17]) + address + _number(words[1]).to_bytes(8, "big"))
        elif verb == "acc-status":
            self._send(device, GENERAL, 0x46, _number(words[0]).to_bytes(4, "big"))
        elif verb == "np-burst":
            count = _number(words[0])
            first = _number(words[2]) if len(words) > 2 else 0
            packets = []
            for i in range(count):
                if words[1] == "position":
                    payload = bytes([0x04]) + (1000 * (first + i + 1)).to_bytes(4, "big")
                else:
                    payload = bytes([0x01]) + ((first + i) % _number(words[1])).to_bytes(4, "big")
                packets.append(iap_wire.IAP1Packet(0x04, 0x0027, payload, device.iap1.own_tid()).encode())
            device.send(b"".join(packets))
            self.emit("np_burst", count=count)
        else:
            return False
        return True

    def _send(self, device, lingo, command, payload):
        device.send(iap_wire.IAP1Packet(lingo, command, bytes(payload), device.iap1.own_tid()).encode())

    def _location_request(self, device, text, sections):
        """SetAccessoryData: byte 0 = 1, byte 1 = 0, current and last section,
        then (section 0) the total length and the first part of the text."""
        sections = max(1, sections)
        size = (len(text) + sections - 1) // sections or 1
        parts = [text[i * size:(i + 1) * size] for i in range(sections)]
        last = sections - 1
        for index, part in enumerate(parts):
            head = bytes([1, 0]) + index.to_bytes(2, "big") + last.to_bytes(2, "big")
            if index == 0:
                head += len(text).to_bytes(4, "big")
            self._send(device, LOCATION, 0x08, head + part)

    # --- the accessory's packets --------------------------------------------
    def handle(self, packet, p, device, answer):
        """Answers one decoded accessory packet; False when it is none of ours.
        answer(lingo, command, payload) replies with the packet's id."""
        lingo, c = packet["lingo"], packet["command"]
        if lingo == GENERAL and c == 0x41 and len(p) >= 2:  # AccessoryAck
            self.emit("eap_ack", status=p[0], command=p[1])
        elif lingo == GENERAL and c == 0x42 and len(p) >= 2:  # AccessoryDataTransfer
            status = self.ack_statuses.pop(0) if self.ack_statuses else 0
            answer(GENERAL, 0x02, [status, 0x42])
            session = int.from_bytes(p[:2], "big")
            if status:
                self.emit("eap_dropped", session=session, status=status)
                return True
            data, digest = self.received.setdefault(session, [0, hashlib.sha256()])
            digest.update(p[2:])
            self.received[session][0] = data + len(p) - 2
            self.emit("eap_data", session=session, bytes=len(p) - 2, total=self.received[session][0],
                      sha256=digest.hexdigest(), hex=p[2:66].hex().upper())
        elif lingo == GENERAL and c == 0x47 and len(p) == 4:  # RetAccessoryStatusNotification
            self.emit("acc_status", mask=int.from_bytes(p, "big"))
        elif lingo == GENERAL and c == 0x48 and p:  # AccessoryStatusNotification
            entries = [p[at:at + _ENTRY_BYTES].hex().upper() for at in range(1, len(p), _ENTRY_BYTES)]
            self.emit("acc_status_notification", type=p[0], entries=entries, bytes=len(p))
        elif lingo == LOCATION and c == 0x00 and len(p) >= 2:  # AccessoryAck
            self.emit("loc_ack", status=p[0], command=p[1])
        elif lingo == LOCATION and c == 0x04 and len(p) == 9:  # RetAccessoryControl
            self.emit("loc_control", type=p[0], value=int.from_bytes(p[1:], "big"))
        elif lingo == LOCATION and c == 0x09:  # AsyncAccessoryData
            self._nmea(p)
            answer(LOCATION, LOCATION_ACK, [0, 0x09])
        else:
            return False
        return True

    def _nmea(self, p):
        event = {"ok": False, "bytes": len(p)}
        if len(p) < 12 or p[:6] != bytes([1, 0x80, 0, 0, 0, 0]):
            event["error"] = "header %s" % p[:6].hex()
        elif int.from_bytes(p[6:10], "big") != len(p) - 10:
            event["error"] = "length field %d for %d bytes" % (int.from_bytes(p[6:10], "big"), len(p) - 10)
        elif p[-2:] != b"\r\n":
            event["error"] = "no CRLF"
        else:
            sentence = p[10:-2].decode("ascii", "replace")
            event["sentence"] = sentence
            try:
                import pynmea2
                parsed = pynmea2.parse(sentence, check=True)
                event.update(ok=True, type=parsed.sentence_type, fields=list(parsed.data))
            except Exception as error:  # pynmea2 raises several kinds
                event["error"] = "%s: %s" % (type(error).__name__, error)
        self.emit("nmea", **event)
