"""The fake Apple device's side of the accessory's feature flows, written
from the messages' wire tables alone (nothing of the head unit's code).

Location: loc-start <ids> sends StartLocationInformation (0xFFFA) with an
empty parameter per id (comma-separated; "-" for none: a start without
parameters), loc-stop StopLocationInformation (0xFFFC), gprmc-status <ids>
GPRMCDataStatusValuesNotification (0xFFF0) likewise. Each sentence of the
accessory's LocationInformation (0xFFFB) is parsed with pynmea2 (checksum
checked) into one event "location": its index in the message, the text,
the sentence type, every field pynmea2 named, and "error" when it did not
parse.

Vehicle status: vehicle-start <ids> sends StartVehicleStatusUpdates
(0xA100) with an empty parameter per id ("-" for none), vehicle-stop
StopVehicleStatusUpdates (0xA102). The accessory's VehicleStatusUpdate
(0xA101) becomes one event "vehicle_status" with each value by name, read
big-endian in its width (temperature signed); a value of the wrong width
is reported under "bad".

Bluetooth pairing: bt-pair-start <id> <hex> sends StartBluetoothPairing
(0x0B00) with the 16-bit identifier and the pairing data, bt-pair-stop
<id> [1] [2] [3] StopBluetoothPairing (0x0B03) with the identifier and an
empty parameter per flag named. Out-of-band pairing: oob-start and
oob-stop send StartOOBBTPairing (0x00B0) and StopOOBBTPairing (0x00B4),
oob-linkkey <hex> <hex> OOBBTPairingLinkKeyInformation (0x00B2) with the
two byte values. The accessory's answers come as iap2_msg events.
"""

import pynmea2

START_LOCATION = 0xFFFA
LOCATION_INFORMATION = 0xFFFB
STOP_LOCATION = 0xFFFC
GPRMC_STATUS = 0xFFF0
START_VEHICLE_STATUS = 0xA100
VEHICLE_STATUS_UPDATE = 0xA101
STOP_VEHICLE_STATUS = 0xA102
START_OOB_PAIRING = 0x00B0
OOB_LINK_KEY = 0x00B2
STOP_OOB_PAIRING = 0x00B4
START_BT_PAIRING = 0x0B00
STOP_BT_PAIRING = 0x0B03

# id: (name, width, signed)
VEHICLE_VALUES = {
    3: ("range", 2, False),
    4: ("temperature", 2, True),
    6: ("range_warning", 1, False),
    9: ("range_gasoline", 2, False),
    10: ("range_diesel", 2, False),
    11: ("range_electric", 2, False),
    12: ("range_cng", 2, False),
    13: ("range_warning_gasoline", 1, False),
    14: ("range_warning_diesel", 1, False),
    15: ("range_warning_electric", 1, False),
    16: ("range_warning_cng", 1, False),
}

COMMANDS = ("loc-start", "loc-stop", "gprmc-status", "vehicle-start", "vehicle-stop", "bt-pair-start", "bt-pair-stop",
            "oob-start", "oob-linkkey", "oob-stop")


def empty_markers(words):
    """The empty parameters named by a comma-separated id list ("-": none)."""
    if not words or words[0] == "-":
        return []
    return [(int(v, 0), b"") for v in words[0].split(",")]


class AccessoryFeatures:
    def __init__(self, control, emit):
        self.control = control
        self.emit = emit

    def message(self, message_id, params):
        """A message from the accessory: True when it was one of these flows."""
        if message_id == LOCATION_INFORMATION:
            for index, (pid, data) in enumerate(params):
                self.location(index, pid, data)
        elif message_id == VEHICLE_STATUS_UPDATE:
            values, bad = {}, []
            for pid, data in params:
                name, width, signed = VEHICLE_VALUES.get(pid, ("id%d" % pid, len(data), False))
                if len(data) != width:
                    bad.append(pid)
                    continue
                values[name] = int.from_bytes(data, "big", signed=signed)
            self.emit("vehicle_status", bad=bad, **values)
        else:
            return False
        return True

    def location(self, index, pid, data):
        sentence = data[:-1] if data.endswith(b"\x00") else data
        text = sentence.decode("ascii", "replace")
        event = {"index": index, "param": pid, "text": text, "terminated": data.endswith(b"\x00")}
        try:
            parsed = pynmea2.parse(text, check=True)
        except (pynmea2.ParseError, pynmea2.ChecksumError, ValueError, AttributeError) as error:
            self.emit("location", error=str(error), **event)
            return
        fields = {}
        for entry in parsed.fields:
            name = entry[1]
            fields[name] = getattr(parsed, name, None)
        self.emit("location", type=parsed.sentence_type, talker=getattr(parsed, "talker", ""),
                  fields={k: str(v) for k, v in fields.items()}, **event)

    def command(self, verb, rest):
        words = rest.split()
        send = self.control.send
        if verb == "loc-start":
            send(START_LOCATION, empty_markers(words))
        elif verb == "loc-stop":
            send(STOP_LOCATION, [])
        elif verb == "gprmc-status":
            send(GPRMC_STATUS, empty_markers(words))
        elif verb == "vehicle-start":
            send(START_VEHICLE_STATUS, empty_markers(words))
        elif verb == "vehicle-stop":
            send(STOP_VEHICLE_STATUS, [])
        elif verb == "bt-pair-start":
            send(START_BT_PAIRING, [(0, int(words[0], 0).to_bytes(2, "big")), (1, bytes.fromhex(words[1]))])
        elif verb == "bt-pair-stop":
            flags = [(int(w), b"") for w in words[1:] if w in ("1", "2", "3")]
            send(STOP_BT_PAIRING, [(0, int(words[0], 0).to_bytes(2, "big"))] + flags)
        elif verb == "oob-start":
            send(START_OOB_PAIRING, [])
        elif verb == "oob-linkkey":
            send(OOB_LINK_KEY, [(0, bytes.fromhex(words[0])), (1, bytes.fromhex(words[1]))])
        elif verb == "oob-stop":
            send(STOP_OOB_PAIRING, [])
        else:
            return False
        return True
